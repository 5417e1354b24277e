"""Teaching the held-out kind's fit: does a user's --learn-ham correct it?

  python3 teaching-check.py CLASSIFY FIT_DATA WEIGHTS KIND_LIST SCRATCH [--retrain]

FIT_DATA is the data folder of the fit made without a kind of ham (from
scripts/train-defaults.sh quorvantis_weights: dictionaries learned without
the training ham that has an HTML part), WEIGHTS that fit's built-in network
weights (the --fit output), KIND_LIST the left-out ham, one path a line.
SCRATCH is made a copy of FIT_DATA (the fit's folder is never written).

The kind is judged with the fit (the network's inputs from halvorn-classify
--inputs TQuorvantisTest, the verdict spam when the output's percentage is
above 76, as the built-in protection action's default threshold); the
misjudged ones, sorted by name, are split into the even positions (taught)
and the odd ones (the other half). The taught half is learned with
--learn-ham in the copy, and the whole kind judged again with the same
weights: only what teaching changes in the folder (the dictionaries) moves
the verdicts. Prints the counts before and after and each misjudged
message's spam % and Bayesian %; exits 1 when teaching did not lower the
other half's count or raised any message's spam %.

--retrain teaches as the program does instead: halvorn-classify's learning
form (which also retrains the networks from the folder's training sets, as a
user's categorisations do) learns the taught half, and the kind is judged
after it by that form with the folder's retrained networks (its spam %
column); the figures before are the fit's, as without it.
"""

import base64
import math
import os
import shutil
import struct
import subprocess
import sys

SPAM = 77  # spam when the commercial spam % is above 76


def main():
    retrain = sys.argv[6:] == ["--retrain"]
    if len(sys.argv) != 6 + retrain:
        sys.exit(__doc__.strip().splitlines()[2])
    classify, fit_data, weights_path, kind_list, scratch = sys.argv[1:6]
    kind = [line.strip() for line in open(kind_list) if line.strip()]
    record = base64.b64decode(open(weights_path).read().strip()[1:])
    count = struct.unpack_from("<iii", record)[2]
    weights = struct.unpack_from("<%dd" % count, record, 12)
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.copytree(fit_data, scratch, symlinks=True)

    def spam_percent(line):
        z = weights[-1] + sum(w * float(v) for w, v in zip(weights, line.split()))
        return math.floor(100.0 / (1.0 + math.exp(-z)))

    def judged(learn):
        """{path: (spam %, Bayesian P)} of the kind, after learning `learn` as ham."""
        args = [classify, "--data", scratch]
        if learn:
            args += ["--learn-ham", *learn]
        out = subprocess.run(args + ["--inputs", "TQuorvantisTest", *kind, "--judge", *kind],
                             check=True, capture_output=True, text=True).stdout.splitlines()
        if len(out) != 2 * len(kind):
            sys.exit("teaching-check: %d lines for %d messages" % (len(out), len(kind)))
        result = {}
        for path, inputs, verdict in zip(kind, out[:len(kind)], out[len(kind):]):
            if verdict.split("\t")[-1] != path:
                sys.exit("teaching-check: out of order: " + verdict)
            result[path] = (spam_percent(inputs), float(verdict.split("\t")[0]))
        return result

    def retrained(learn):
        """{path: (spam %, Bayesian P)} of the kind after the learning form taught `learn`."""
        subprocess.run([classify, "--data", scratch, "--learn-ham", *learn], check=True,
                       capture_output=True)
        out = subprocess.run([classify, "--data", scratch, *kind], capture_output=True, text=True)
        if out.returncode > 1:
            sys.exit("teaching-check: judging failed: " + out.stderr[-1000:])
        spam = {}
        for line in out.stdout.splitlines():
            cols = line.split("\t")
            spam[cols[-1]] = int(cols[1])
        bayes = judged([])
        return {p: (spam[p], bayes[p][1]) for p in kind}

    before = judged([])
    misjudged = sorted(p for p in kind if before[p][0] >= SPAM)
    taught, other = misjudged[0::2], misjudged[1::2]
    after = retrained(taught) if retrain else judged(taught)
    if retrain:
        print("taught by the learning form, the networks retrained from the folder's training sets")

    def fp(result, paths):
        return sum(result[p][0] >= SPAM for p in paths)

    def name(path):
        return os.path.join(os.path.basename(os.path.dirname(path)), os.path.basename(path))

    def bayes(p):
        return "too little text" if p < 0 else "%.2f" % (100 * p)

    print("held-out kind: %d ham; the fit without them judges %d spam" % (len(kind), len(misjudged)))
    print("taught with --learn-ham: %d (even positions of the misjudged, sorted by name)" % len(taught))
    for label, paths in (("taught half", taught), ("other half", other), ("whole kind", kind)):
        print("%s: judged spam %d of %d before, %d after"
              % (label, fp(before, paths), len(paths), fp(after, paths)))
    for p in misjudged:
        print("  %-5s %s: spam %% %d -> %d, Bayesian %% %s -> %s"
              % ("taught" if p in taught else "other", name(p), before[p][0], after[p][0],
                 bayes(before[p][1]), bayes(after[p][1])))
    rose = [p for p in kind if after[p][0] > before[p][0]]
    bayes_rose = [p for p in kind if after[p][1] > before[p][1]]
    print("spam %% rose for %d of %d; Bayesian %% rose for %d" % (len(rose), len(kind), len(bayes_rose)))
    for p in sorted(set(rose) | set(bayes_rose)):
        print("  %s: spam %% %d -> %d, Bayesian %% %s -> %s"
              % (name(p), before[p][0], after[p][0], bayes(before[p][1]), bayes(after[p][1])))
    failed = []
    if other and fp(after, other) >= fp(before, other):
        failed.append("teaching did not lower the other half's count")
    if rose:
        failed.append("teaching raised a message's spam %")
    for reason in failed:
        print("teaching-check: FAILED: " + reason)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
