"""Verdicts that hold when a message's text parts are re-encoded.

Re-encodes every text part of training messages of the mail corpus as base64
and as quoted-printable (Python's email package: the part's decoded bytes,
its Content-Transfer-Encoding replaced, nothing else touched), judges the
originals and both copies with halvorn-classify from an empty scratch data
folder (the shipped defaults, network tests off) and counts the verdicts
that differ from the original's. At most 0.3 % of the re-encoded verdicts
may flip.

  python3 reencode_verdicts_test.py PROGRAM SOURCE_ROOT [--show]

By default a fixed sample of 300 training messages (evenly spread over the
sorted training set, ham and spam); HALVORN_FULL_CORPUS=1 takes the whole
training set. --show prints each flipped message with both verdicts and
spam %. Exits 77 (skipped) without a corpus (HALVORN_CORPUS_DIR, else
scripts/fetch-corpus.sh's folder when it is there).
"""

import base64
import email
import email.generator
import email.policy
import io
import os
import quopri
import subprocess
import sys
import tempfile

BOUND = 0.003
SAMPLE = 300


def corpus_dir(root):
    folder = os.environ.get("HALVORN_CORPUS_DIR", "")
    if folder:
        return folder if os.path.isdir(folder) else ""
    folder = os.path.expanduser("~/.cache/halvorn/spam-assassin-0.2.3")
    return folder if os.path.isdir(os.path.join(folder, "spam-1")) else ""


def training_files(root, corpus):
    files = []
    for part in ("training-ham", "training-spam"):
        out = subprocess.run(["bash", os.path.join(root, "scripts/corpus-split.sh"), corpus, part],
                             check=True, capture_output=True, text=True).stdout
        files += [line for line in out.splitlines() if line]
    return files


def reencoded(data, how):
    """The message with every text part's body re-encoded; None if it has none."""
    msg = email.message_from_bytes(data, policy=email.policy.compat32)
    changed = False
    for part in msg.walk():
        if part.is_multipart() or part.get_content_maintype() != "text":
            continue
        body = part.get_payload(decode=True)
        if body is None:
            continue
        if how == "base64":
            text = base64.encodebytes(body).decode("ascii")
        else:
            text = quopri.encodestring(body).decode("ascii")
        del part["Content-Transfer-Encoding"]
        part["Content-Transfer-Encoding"] = "base64" if how == "base64" else "quoted-printable"
        part.set_payload(text)
        changed = True
    if not changed:
        return None
    buffer = io.BytesIO()
    generator = email.generator.BytesGenerator(buffer, mangle_from_=False, maxheaderlen=0)
    generator.flatten(msg, unixfrom=msg.get_unixfrom() is not None)
    return buffer.getvalue()


def judge(program, work, name, paths):
    """{path: (verdict, spam %)} for the paths, from an empty data folder."""
    listing = subprocess.run([program, "--data", os.path.join(work, "data-" + name), *paths],
                             capture_output=True, text=True, errors="replace")
    if listing.returncode > 1:
        sys.exit("halvorn-classify failed (%d) on the %s copies: %s"
                 % (listing.returncode, name, listing.stderr[-2000:]))
    verdicts = {}
    for line in listing.stdout.splitlines():
        cols = line.split("\t")
        if len(cols) == 5:
            verdicts[cols[4]] = (cols[0], cols[1])
    missing = [p for p in paths if p not in verdicts]
    if missing:
        sys.exit("no verdict for %d %s messages, first %s" % (len(missing), name, missing[0]))
    return verdicts


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: reencode_verdicts_test.py PROGRAM SOURCE_ROOT [--show]")
    program, root = sys.argv[1], sys.argv[2]
    show = "--show" in sys.argv[3:]
    corpus = corpus_dir(root)
    if not corpus:
        print("no mail corpus: skipped")
        return 77
    files = training_files(root, corpus)
    if os.environ.get("HALVORN_FULL_CORPUS") != "1":
        files = [files[i * len(files) // SAMPLE] for i in range(SAMPLE)]
    with tempfile.TemporaryDirectory() as work:
        originals, copies = [], {"base64": [], "quoted-printable": []}
        source = {}
        for index, path in enumerate(files):
            with open(path, "rb") as f:
                data = f.read()
            for how in copies:
                text = reencoded(data, how)
                if text is None:
                    continue
                copy = os.path.join(work, how, "%05d.eml" % index)
                os.makedirs(os.path.dirname(copy), exist_ok=True)
                with open(copy, "wb") as f:
                    f.write(text)
                copies[how].append(copy)
                source[copy] = path
            originals.append(path)
        judged = judge(program, work, "original", originals)
        flips = 0
        total = 0
        for how, paths in copies.items():
            if not paths:
                continue
            verdicts = judge(program, work, how, paths)
            flipped = [p for p in paths if verdicts[p][0] != judged[source[p]][0]]
            print("%s: %d of %d verdicts flipped" % (how, len(flipped), len(paths)))
            for p in flipped if show else []:
                print("  %s %s %s%% -> %s %s%%" % (source[p], judged[source[p]][0], judged[source[p]][1],
                                                   verdicts[p][0], verdicts[p][1]))
            flips += len(flipped)
            total += len(paths)
    share = flips / max(total, 1)
    print("messages %d; re-encoded verdicts %d, flipped %d (%.2f%%; bound %.1f%%)"
          % (len(files), total, flips, 100.0 * share, 100.0 * BOUND))
    return 0 if share <= BOUND else 1


if __name__ == "__main__":
    sys.exit(main())
