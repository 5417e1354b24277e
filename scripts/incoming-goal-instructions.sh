#!/usr/bin/env bash
# The incoming goal benchmark's first ratio by instructions (callgrind),
# steadier than CPU seconds on a shared machine: the instructions halvorn-
# classify spends judging the sample (its run less its start-up) over those
# the incoming thread's run spends on the same messages (every thread of the
# benchmark from the resume to idle), on tmpfs, with the default rules.
# Both sides judge the same messages, so the ratio is that of messages per
# instruction.
#
#   bash scripts/incoming-goal-instructions.sh BUILD [OUTPUT-FOLDER]
#
# BUILD is a Release build folder with the benchmarks; HALVORN_CORPUS_DIR
# names the corpus as for the benchmark. The callgrind files stay in
# OUTPUT-FOLDER (a new temporary folder when none is given) for
# callgrind_annotate.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: incoming-goal-instructions.sh BUILD [OUTPUT-FOLDER]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=${2:-$(mktemp -d)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
(cd "$out" && valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$out/cg.%p" \
  "$build/bench/incoming_goal_bench" --benchmark_filter=DefaultRules/tmpfs >run.log 2>&1)
exec /usr/bin/python3 - "$out" <<'PY'
import glob, sys
out = sys.argv[1]
def field(path, name):
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith(name):
                return line[len(name):].strip()
    return ""
thread = empty = sample = None
for path in glob.glob(out + "/cg.*"):
    total = int(field(path, "totals:") or field(path, "summary:") or 0)
    command = field(path, "cmd:")
    if field(path, "desc: Trigger:") == "Client Request: the thread's run":
        thread = total
    elif "halvorn-classify" in command:
        if command.endswith("/empty"):
            empty = total
        else:
            sample = total
if None in (thread, empty, sample) or thread == 0:
    sys.exit("incoming-goal-instructions: a callgrind file is missing in " + out)
print("thread's run        %15d instructions" % thread)
print("judging (less start-up) %11d instructions" % (sample - empty))
print("ratio (goal at least 0.8): %.3f" % ((sample - empty) / thread))
print("callgrind files: " + out)
PY
