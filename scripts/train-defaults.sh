#!/usr/bin/env bash
# The one entry point for every trained default the program ships. Each
# stage trains from the training set of the mail corpus only, as
# scripts/corpus-split.sh makes it: easy-ham-1, spam-1 and the
# even-numbered half of hard-ham-1 (sorted by name, positions 0, 2, 4, ...).
# The measurement set is never read here, neither for training nor for a
# choice. Every run is deterministic (sorted files,
# fixed random seeds), so the committed files can be checked:
#
#   bash scripts/train-defaults.sh          trains every stage and writes its
#                                           files into the tree
#   bash scripts/train-defaults.sh --check  trains every stage into a
#                                           temporary folder and compares with
#                                           the committed files (exit 1 when
#                                           any differs)
#   bash scripts/train-defaults.sh [--check] STAGE...  only the named stages
#   bash scripts/train-defaults.sh teaching_check  checks that teaching the
#                                           held-out kind's fit as personal
#                                           lowers its errors (writes nothing;
#                                           see stage_teaching_check)
#   bash scripts/train-defaults.sh [--check] --sample [STAGE...]
#                                           the same on the sample of the
#                                           training set (every tenth file,
#                                           scripts/corpus-split.sh), its
#                                           files under tests/data/train-sample/
#                                           at their paths in the tree
#
# The sample's files are no defaults: they pin what the stages' code makes of
# a fixed tenth of the training set, so that the tests see in a minute that
# the code has changed what it would train (tests/classify/
# train_defaults_check.sh); the whole run with --check says whether the
# committed defaults are still what the code makes. A change that alters one
# alters the other: train both again, whole and --sample.
#
# The programs are built in Release in build/train, unless
# HALVORN_CLASSIFY_PROGRAM names a halvorn-classify to use (the tests pass
# their own). HALVORN_TRAIN_NO_SETUP=1 skips the installation of packages.
# HALVORN_TRAIN_JOBS runs that many trainings at a time (default 3).
#
# Stages (a later one may use what an earlier one wrote):
# Below, "the ham" is the training set's ham (easy-ham-1, then the even half
# of hard-ham-1) and "the spam" its spam (spam-1).
#
#   seed_dictionaries  src/classify/data/SpamBayesianDictionary.seed and
#       PersBayesianDictionary.seed: the dictionaries `halvorn-classify
#       --from-scratch` leaves after learning the ham as personal and
#       the spam as spam, with chain length 1. The length was chosen by the
#       built-in test's own validation (the folds and the held-out kind of
#       quorvantis_weights, run with each length): 97 errors with length 1
#       against 144 with length 2. The Bayesian test alone errs less with
#       length 2 (273 against 313 of 3125 in 5-fold cross-validation), but
#       the verdict is the built-in test's, and pairs of words make its
#       Bayesian inputs sure of mail they should not be sure of.
#   rule_link_hosts  src/classify/rules/rule_link_hosts.h: the advertised link
#       hosts that rules 133, 600, 602 to 607 and 620 of the rule catalogue
#       look for, and the names of rules 600 and 602 to 607. Deterministic
#       (files sorted, ties broken by name):
#       candidates  host names (not IP addresses) in http/https links, counted
#                   once per message, found in the spam and in no ham
#                   message; a leading "www." is dropped
#       620         the candidates whose links in the spam carry a further address
#                   (a redirector): "http:" or "http%3a" after the host, or
#                   "url=" / "redirect" in the path; at most 5
#       133         the candidates of spam messages that cite the bill S. 1618;
#                   at most 5
#       600, 602-607  the 7 most frequent remaining candidates found in at least
#                   3 spam messages, one each; the rule's name is the host's
#                   first label in capitals + "_URL"
#   bigram_counts  src/classify/content/bigram_counts.cpp: how often each pair of
#       adjacent characters occurs in the decoded text parts and subjects of
#       the ham, for the random-subject rules (scripts/make-bigram-counts.py;
#       prints the table's M and L).
#   spam_assassin_weights  src/classify/data/SpamAssassinTestWeights.txt: the
#       rule-set test's default network weights, fitted to its inputs
#       (`halvorn-classify --inputs TSpamAssassinTest`) on the ham (0) and
#       the spam (1) by `halvorn-classify --fit`, the fit the program itself
#       retrains the test with (src/classify/networks/network_fit.h; prints the
#       cross-validation figures). Needs the committed bigram table and rule
#       hosts of the stages before it.
#   quorvantis_weights  src/classify/data/QuorvantisTestWeights.txt and
#       training-report.txt beside it: the built-in test's default network
#       weights (945 inputs), fitted as above to `--inputs TQuorvantisTest`
#       with that class's settings (its Bayesian inputs at the strength, the
#       others at 100 times it, and the bias lowered until at most 0.5 % of
#       the ham's held-out outputs reach 0.77: the verdict is spam above
#       76 %). Its Bayesian inputs must be out-of-fold (in-sample, Bayes is
#       near 0 or 1 for every message, and a network fitted on that trusts
#       it blindly): file i of a group (ham, spam) is in fold i mod 5, and
#       each fold's inputs are printed after learning the other four from
#       scratch (with the committed seeds' chain length) in a folder of its
#       own. The report says the corpus, the files, the held-out errors of
#       the folds and of the held-out kind: the fit made without the
#       training ham that has an HTML part (commercial and HTML mail; picked
#       by Python's email module: some part of type text/html), judged on
#       that ham with dictionaries that never saw it. That figure predicts
#       how the weights judge mail unlike the training mail. Last the later
#       spam: the latest 100 spam (spam-1's files are in the order they were
#       received) left out of the dictionaries and the fit, whose inputs are
#       made out-of-fold without them, and judged by that fit. That figure
#       predicts how the weights judge spam written after the training spam.
#
# A stage is a function stage_<name> OUT that writes its files under OUT at
# their paths in the tree, and lists those paths in the array stage_files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=write
sample=""
while [ $# -gt 0 ]; do
  case $1 in
    --check) mode=check ;;
    --sample) sample=1 ;;
    *) break ;;
  esac
  shift
done
# Where the stages' files belong: the tree, or the sample's folder.
home="$root"
[ -z "$sample" ] || home="$root/tests/data/train-sample"

[ -n "${HALVORN_TRAIN_NO_SETUP:-}" ] || bash "$root/scripts/setup.sh" test
corpus=$(bash "$root/scripts/fetch-corpus.sh")

build="$root/build/train"
classify="${HALVORN_CLASSIFY_PROGRAM:-$build/src/programs/classify/halvorn-classify}"
# Builds halvorn-classify once, for the stages that run it.
build_classify() {
  [ -n "${classify_built:-}${HALVORN_CLASSIFY_PROGRAM:-}" ] && return
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_SANITIZE= \
    -DHALVORN_TESTS=OFF -DHALVORN_BENCH=OFF -DHALVORN_WERROR=OFF >/dev/null
  cmake --build "$build" --target halvorn-classify
  classify_built=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${HALVORN_TRAIN_JOBS:-3}
# The training set, one message file a line.
ham=$work/ham.list
spam=$work/spam.list
bash "$root/scripts/corpus-split.sh" "$corpus" "training-ham${sample:+-sample}" >"$ham"
bash "$root/scripts/corpus-split.sh" "$corpus" "training-spam${sample:+-sample}" >"$spam"

stage_files=()

stage_seed_dictionaries() {
  local out=$1 length=1
  build_classify
  mkdir -p "$out/src/classify/data"
  "$classify" --data "$work/seeds" --from-scratch --chain-length "$length" \
    --learn-ham $(cat "$ham") --learn-spam $(cat "$spam") --write-seeds "$out/src/classify/data"
  stage_files+=(src/classify/data/SpamBayesianDictionary.seed src/classify/data/PersBayesianDictionary.seed)
}

stage_rule_link_hosts() {
  local out=$1
  mkdir -p "$out/src/classify/rules"
  /usr/bin/python3 - "$ham" "$spam" "$out/src/classify/rules/rule_link_hosts.h" <<'PY'
import collections, os, re, sys

ham_dir, spam_dir, out = sys.argv[1:4]
LINK = re.compile(rb'https?://([A-Za-z0-9.-]+)([^\s"\'<>]*)', re.I)
IP = re.compile(r'^\d+(\.\d+){3}$')
REDIRECT = re.compile(r'(https?(:|%3a)|url=|redirect)', re.I)
BILL = re.compile(rb'(S\.? ?1618|Bill +1618|1618,? +Title)', re.I)


def host_of(raw):
    host = raw.decode('latin-1').lower().rstrip('.')
    return host[4:] if host.startswith('www.') else host


def scan(listing):
    counts, redirects, bill = collections.Counter(), collections.Counter(), collections.Counter()
    with open(listing) as f:
        paths = [line.strip() for line in f if line.strip()]
    for path in paths:
        with open(path, 'rb') as f:
            data = f.read()
        links = [(host_of(h), p.decode('latin-1')) for h, p in LINK.findall(data)]
        hosts = {h for h, _ in links if h and not IP.match(h)}
        counts.update(hosts)
        redirects.update({h for h, p in links if h in hosts and REDIRECT.search(p)})
        if BILL.search(data):
            bill.update(hosts)
    return counts, redirects, bill


ham, _, _ = scan(ham_dir)
spam, spam_redirects, spam_bill = scan(spam_dir)


def ranked(counter, least=1):
    rows = [(n, h) for h, n in counter.items() if n >= least and ham[h] == 0]
    return [h for n, h in sorted(rows, key=lambda r: (-r[0], r[1]))]


redirectors = ranked(spam_redirects)[:5]
bill_hosts = [h for h in ranked(spam_bill) if h not in redirectors][:5]
used = set(redirectors) | set(bill_hosts)
sites = [h for h in ranked(spam, 3) if h not in used][:7]
if len(sites) < 7 or not redirectors or not bill_hosts:
    sys.exit('rule_link_hosts: too few candidates')


def escaped(host):
    return host.replace('.', r'\\.').replace('-', r'\\-')


def alternatives(hosts):
    return '(?:' + '|'.join(escaped(h) for h in hosts) + ')'


names = []
for host in sites:
    name = re.sub(r'[^A-Z0-9]+', '_', host.split('.')[0].upper()).strip('_') + '_URL'
    if name[0].isdigit() or name in names:
        name = re.sub(r'[^A-Z0-9]+', '_', host.upper()).strip('_') + '_URL'
    names.append(name)

lines = [
    '// Written by the rule_link_hosts stage of scripts/train-defaults.sh from',
    '// the training groups of the mail corpus; do not edit by hand. Included',
    '// by the rule tables only.',
    '#pragma once',
    '',
    '// Hosts of redirectors that bulk mail links through (rule 620).',
    '#define HALVORN_RULE_620_TEXT "/https?:\\\\/\\\\/([a-z0-9-]+\\\\.)*' + alternatives(redirectors) + '\\\\b/i"',
    '// Hosts linked from mail that cites the bill (rule 133).',
    '#define HALVORN_RULE_133_TEXT "/https?:\\\\/\\\\/([a-z0-9-]+\\\\.)*' + alternatives(bill_hosts) + '\\\\b/i"',
    '// Advertised web sites, one per rule (600, 602 to 607).',
]
for number, name, host in zip([600, 602, 603, 604, 605, 606, 607], names, sites):
    lines.append('#define HALVORN_RULE_%d_NAME %s' % (number, name))
    lines.append('#define HALVORN_RULE_%d_TEXT "/\\\\b%s\\\\b/i"' % (number, host))
with open(out, 'w') as f:
    f.write('\n'.join(lines) + '\n')
PY
  stage_files+=(src/classify/rules/rule_link_hosts.h)
}

stage_bigram_counts() {
  local out=$1
  mkdir -p "$out/src/classify/content"
  /usr/bin/python3 "$root/scripts/make-bigram-counts.py" "$ham" \
    "$out/src/classify/content/bigram_counts.cpp"
  stage_files+=(src/classify/content/bigram_counts.cpp)
}

stage_spam_assassin_weights() {
  local out=$1
  build_classify
  mkdir -p "$out/src/classify/data"
  "$classify" --data "$work/sa-ham" --inputs TSpamAssassinTest $(cat "$ham") >"$work/sa-ham.txt"
  "$classify" --data "$work/sa-spam" --inputs TSpamAssassinTest $(cat "$spam") >"$work/sa-spam.txt"
  "$classify" --fit TSpamAssassinTest "$work/sa-ham.txt" "$work/sa-spam.txt" \
    "$out/src/classify/data/SpamAssassinTestWeights.txt"
  stage_files+=(src/classify/data/SpamAssassinTestWeights.txt)
}

stage_quorvantis_weights() {
  local out=$1 seed=$out/src/classify/data/SpamBayesianDictionary.seed
  build_classify
  mkdir -p "$out/src/classify/data"
  [ -f "$seed" ] || seed=$home/src/classify/data/SpamBayesianDictionary.seed
  [ -f "$seed" ] || seed=$root/src/classify/data/SpamBayesianDictionary.seed
  # The chain length is byte 8 of a dictionary's header.
  local length
  length=$(od -An -tu1 -j8 -N1 "$seed" | tr -d ' ')
  # Out-of-fold inputs of the whole training set ("oof"), and those of the
  # held-out kind ("kind"): each spam fold, and the HTML ham, judged by
  # dictionaries learned without the HTML ham (and without that spam fold);
  # then those of the later spam ("later"): the ham and the earlier spam
  # out-of-fold with the latest spam never learnt, and the latest spam
  # judged after learning everything else.
  /usr/bin/python3 - "$classify" "$ham" "$spam" "$work" "$jobs" "$length" <<'PY'
import concurrent.futures, email, os, subprocess, sys

classify, ham_list, spam_list, work, jobs, length = sys.argv[1:7]
FOLDS = 5
LATER = 100
def files(listing):
    with open(listing) as f:
        return [line.strip() for line in f if line.strip()]
ham, spam = files(ham_list), files(spam_list)
earlier, later = spam[:-LATER], spam[-LATER:]
def has_html(path):
    with open(path, "rb") as f:
        return any(part.get_content_type() == "text/html" for part in email.message_from_binary_file(f).walk())
html = [has_html(f) for f in ham]
with open(os.path.join(work, "qv-html.txt"), "w") as f:
    f.write("".join("%d\n" % h for h in html))

def run(job):
    kind, fold = job
    if kind == "oof":
        learn_ham = [f for i, f in enumerate(ham) if i % FOLDS != fold]
        judge_ham = [f for i, f in enumerate(ham) if i % FOLDS == fold]
    elif kind == "kind":
        learn_ham = [f for f, h in zip(ham, html) if not h]
        judge_ham = [f for f, h in zip(ham, html) if h] if fold == 0 else []
    else:
        learn_ham = [f for i, f in enumerate(ham) if i % FOLDS != fold or kind == "later"]
        judge_ham = [f for i, f in enumerate(ham) if i % FOLDS == fold and kind == "earlier"]
    group = earlier if kind == "earlier" else spam
    learn_spam = [f for i, f in enumerate(group) if i % FOLDS != fold]
    judge_spam = [f for i, f in enumerate(group) if i % FOLDS == fold]
    if kind == "later":
        learn_spam, judge_spam = earlier, later
    args = [classify, "--data", os.path.join(work, "qv-%s-%d" % job), "--from-scratch",
            "--chain-length", length, "--learn-ham", *learn_ham, "--learn-spam", *learn_spam,
            "--inputs", "TQuorvantisTest", *judge_ham, *judge_spam]
    lines = subprocess.run(args, check=True, capture_output=True, text=True).stdout.splitlines()
    if len(lines) != len(judge_ham) + len(judge_spam):
        sys.exit("%s fold %d: %d input lines for %d messages" % (kind, fold, len(lines), len(judge_ham) + len(judge_spam)))
    return job, (lines[:len(judge_ham)], lines[len(judge_ham):])

with concurrent.futures.ThreadPoolExecutor(int(jobs)) as pool:
    results = dict(pool.map(run, [(k, f) for k in ("oof", "kind", "earlier") for f in range(FOLDS)] + [("later", 0)]))
# Back in file order, so that the fit's folds are these folds.
def write(name, lines):
    with open(os.path.join(work, name), "w") as f:
        f.write("".join(line + "\n" for line in lines))
write("qv-ham.txt", [results[("oof", i % FOLDS)][0][i // FOLDS] for i in range(len(ham))])
write("qv-spam.txt", [results[("oof", i % FOLDS)][1][i // FOLDS] for i in range(len(spam))])
write("qv-ham-plain.txt", [results[("oof", i % FOLDS)][0][i // FOLDS] for i in range(len(ham)) if not html[i]])
write("qv-kind-ham.txt", results[("kind", 0)][0])
write("qv-kind-spam.txt", [results[("kind", i % FOLDS)][1][i // FOLDS] for i in range(len(spam))])
write("qv-earlier-ham.txt", [results[("earlier", i % FOLDS)][0][i // FOLDS] for i in range(len(ham))])
write("qv-earlier-spam.txt", [results[("earlier", i % FOLDS)][1][i // FOLDS] for i in range(len(earlier))])
write("qv-later-spam.txt", results[("later", 0)][1])
PY
  local report=$out/src/classify/data/training-report.txt
  {
    echo "Default weights of the built-in test (scripts/train-defaults.sh quorvantis_weights)"
    echo "corpus: $(basename "$corpus"), training set${sample:+ sample} (scripts/corpus-split.sh)"
    echo "files: $(wc -l <"$ham") ham as personal (9): easy-ham-1 $(grep -c /easy-ham-1/ "$ham"), hard-ham-1 even half $(grep -c /hard-ham-1/ "$ham"); $(wc -l <"$spam") spam-1 as commercial spam (8); sha256 of names and contents $(cd "$corpus" && sed "s|^$corpus/||" "$ham" "$spam" | xargs sha256sum | sha256sum | cut -c1-16)"
    echo "folds: 5, file i of a group (sorted) in fold i mod 5; Bayesian chain length $length"
    echo
    echo "== the folds: the fit on every fold's out-of-fold inputs"
  } >"$report"
  "$classify" --fit TQuorvantisTest "$work/qv-ham.txt" "$work/qv-spam.txt" \
    "$out/src/classify/data/QuorvantisTestWeights.txt" --report "$report"
  {
    echo
    echo "== the held-out kind: $(grep -c 1 "$work/qv-html.txt") training ham with an HTML part left out of the dictionaries and the fit"
  } >>"$report"
  "$classify" --fit TQuorvantisTest "$work/qv-ham-plain.txt" "$work/qv-spam.txt" \
    "$work/qv-kind-weights.txt" --report "$report"
  # How a fit's weights judge inputs it never saw: WEIGHTS LABEL HAM SPAM (an
  # empty HAM file leaves the ham out of the line).
  cat >"$work/judge.py" <<'PY'
import base64, math, struct, sys
text = open(sys.argv[1]).read().strip()
record = base64.b64decode(text[1:])
count = struct.unpack_from("<iii", record)[2]
weights = struct.unpack_from("<%dd" % count, record, 12)
def judged_spam(line):
    z = weights[-1] + sum(w * float(v) for w, v in zip(weights, line.split()))
    return math.floor(100.0 / (1.0 + math.exp(-z))) >= 77
def count_of(path, spam):
    lines = [l for l in open(path) if l.strip()]
    return sum(judged_spam(l) == spam for l in lines), len(lines)
fp, nh = count_of(sys.argv[3], True)
fn, ns = count_of(sys.argv[4], False)
parts = ["ham judged spam %d of %d (%.2f%%)" % (fp, nh, 100.0 * fp / nh)] if nh else []
parts.append("spam missed %d of %d (%.2f%%)" % (fn, ns, 100.0 * fn / ns))
print("%s, judged by that fit: %s" % (sys.argv[2], "; ".join(parts)))
PY
  /usr/bin/python3 "$work/judge.py" "$work/qv-kind-weights.txt" "held-out kind" \
    "$work/qv-kind-ham.txt" "$work/qv-kind-spam.txt" >>"$report"
  {
    echo
    echo "== the later spam: the latest $(tail -n 100 "$spam" | wc -l) spam-1 files (received last) left out of the dictionaries and the fit"
  } >>"$report"
  "$classify" --fit TQuorvantisTest "$work/qv-earlier-ham.txt" "$work/qv-earlier-spam.txt" \
    "$work/qv-later-weights.txt" --report "$report"
  : >"$work/qv-no-ham.txt"
  /usr/bin/python3 "$work/judge.py" "$work/qv-later-weights.txt" "later spam" \
    "$work/qv-no-ham.txt" "$work/qv-later-spam.txt" >>"$report"
  stage_files+=(src/classify/data/QuorvantisTestWeights.txt src/classify/data/training-report.txt)
}

# Not a trained default: a check of teaching, run only when named
# (bash scripts/train-defaults.sh teaching_check). It takes the held-out
# kind's fit of quorvantis_weights (that stage's dictionaries, learned
# without the training ham that has an HTML part, and its weights; the stage
# runs first, into a scratch folder, unless it ran in this invocation),
# judges that ham, teaches the even positions of the misjudged ones (sorted
# by name) with --learn-ham in a copy of the folder, and judges the whole
# kind again with the same weights. Prints the ham judged spam before and
# after among the taught half and the other half, and every message of the
# kind whose spam % or Bayesian % rose; fails when teaching does not lower
# the other half's count, or raises any message's spam %. Writes no file;
# HALVORN_KEEP_TEACHING_FIT=DIR keeps the fit's folder, weights and list of
# the kind there, for scripts/teaching-check.py.
stage_teaching_check() {
  local out=$1
  if [ ! -d "$work/qv-kind-0" ]; then
    local kept=("${stage_files[@]}")
    stage_quorvantis_weights "$work/teaching-fit" >/dev/null
    stage_files=("${kept[@]}")
  fi
  paste -d' ' "$work/qv-html.txt" "$ham" | awk '$1 == 1 { print $2 }' >"$work/qv-kind.list"
  local keep=${HALVORN_KEEP_TEACHING_FIT:-}
  if [ -n "$keep" ]; then
    # The fit, kept for running scripts/teaching-check.py again by hand.
    rm -rf "$keep" && mkdir -p "$keep"
    cp -a "$work/qv-kind-0" "$keep/data"
    cp "$work/qv-kind-weights.txt" "$keep/weights.txt"
    cp "$work/qv-kind.list" "$keep/kind.list"
  fi
  /usr/bin/python3 "$root/scripts/teaching-check.py" "$classify" "$work/qv-kind-0" \
    "$work/qv-kind-weights.txt" "$work/qv-kind.list" "$work/teaching-data"
}

stages=(seed_dictionaries rule_link_hosts bigram_counts spam_assassin_weights quorvantis_weights)
if [ $# -gt 0 ]; then
  for stage in "$@"; do
    if ! declare -F "stage_$stage" >/dev/null; then
      echo "usage: train-defaults.sh [--check] [--sample] [STAGE...]; stages: ${stages[*]}" >&2
      exit 2
    fi
  done
  stages=("$@")
fi

if [ "$mode" = write ]; then out="$home"; else out="$work/out"; fi
for stage in "${stages[@]}"; do
  echo "== $stage"
  "stage_$stage" "$out"
done

if [ "$mode" = check ]; then
  status=0
  for file in "${stage_files[@]}"; do
    if cmp -s "$out/$file" "$home/$file"; then
      echo "same: $file"
    else
      echo "DIFFERS: $file" >&2
      status=1
    fi
  done
  exit $status
fi
