#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings are errors) in build/fuzz.
#
#   bash scripts/fuzz.sh
#       builds them and runs every input of each target's seed folder
#       (fuzz/seeds/<target>/) through it once; exits non-zero when an input
#       fails. (The test command replays the seed folders in its own
#       sanitizer build instead: the tests FuzzSeeds.<target>.)
#   bash scripts/fuzz.sh run SECONDS [TARGET...]
#       builds the targets named (all without names) and fuzzes each for
#       SECONDS, starting from its seed folder and, where the target reads
#       mail, from seeds cut out of the mail corpus (fuzz/corpus_seeds.py). What it learns stays in
#       build/fuzz/work/<target>/, inputs that fail land in
#       build/fuzz/findings/<target>/ (copy them into the seed folder once
#       fixed). HALVORN_FUZZ_JOBS targets run at a time (default 1), at the
#       lowest priority; each one's output goes to build/fuzz/logs/<target>.log,
#       whole, also that of a process that failed (it is started again while
#       time is left).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
mode=${1:-replay}

if [ "${HALVORN_FUZZ_NO_SETUP:-}" = "" ]; then bash "$root/scripts/setup.sh" test; fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_QUICK_CHECK=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DHALVORN_FUZZ=ON -DHALVORN_TESTS=OFF -DHALVORN_BENCH=OFF \
  -DHALVORN_WERROR=ON >/dev/null
# Every target, or only those a run names.
build_targets=(fuzz_targets)
if [ "$mode" = run ] && [ $# -gt 2 ]; then
  build_targets=()
  for target in "${@:3}"; do build_targets+=("${target}_fuzz"); done
fi
cmake --build "$build" --target "${build_targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Messages a target saves outside a queue land in a folder of this run's own.
fuzz_temp=$(mktemp -d)
trap 'rm -rf "$fuzz_temp"' EXIT
export TMPDIR="$fuzz_temp"

all_targets=()
for source in "$root"/fuzz/*_fuzz.cpp; do all_targets+=("$(basename "$source" _fuzz.cpp)"); done

if [ "$mode" = replay ]; then
  failed=()
  for target in "${all_targets[@]}"; do
    seeds="$root/fuzz/seeds/$target"
    mapfile -t inputs < <(find "$seeds" -type f 2>/dev/null | sort)
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "fuzz: $target has no seeds: add inputs to fuzz/seeds/$target/" >&2
      failed+=("$target")
      continue
    fi
    log="$build/replay-$target.log"
    if "$build/fuzz/${target}_fuzz" "${inputs[@]}" >"$log" 2>&1; then
      echo "fuzz: $target: ${#inputs[@]} seeds pass"
    else
      cat "$log" >&2
      echo "fuzz: $target FAILED on a seed (log above)" >&2
      failed+=("$target")
    fi
  done
  [ ${#failed[@]} -eq 0 ] || { echo "fuzz: failed: ${failed[*]}" >&2; exit 1; }
  exit 0
fi

[ "$mode" = run ] || { echo "usage: fuzz.sh [run SECONDS [TARGET...]]" >&2; exit 2; }
seconds=${2:?"usage: fuzz.sh run SECONDS [TARGET...]"}
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
corpus=""
if [ -z "${HALVORN_CORPUS_DIR:-}" ]; then
  corpus=$(bash "$root/scripts/fetch-corpus.sh") || corpus=""
else
  corpus=$HALVORN_CORPUS_DIR
fi
mkdir -p "$build/logs"

fuzz_one() {
  local target=$1
  local work="$build/work/$target" findings="$build/findings/$target"
  local mail="$build/corpus-seeds/$target"
  mkdir -p "$work" "$findings"
  if [ -n "$corpus" ] && [ ! -d "$mail" ]; then
    /usr/bin/python3 "$root/fuzz/corpus_seeds.py" "$target" "$corpus" "$mail" >/dev/null
  fi
  local dirs=("$work" "$root/fuzz/seeds/$target")
  [ -d "$mail" ] && [ -n "$(ls -A "$mail")" ] && dirs+=("$mail")
  local options=()
  case $target in
    # Whole messages are cut at 64 KiB in the seeds; let inputs grow that far.
    email_msg_part | email_header | mime_decoders | html_parser | email_msg_html | email_msg_notice)
      options+=(-max_len=65536) ;;
  esac
  # One process at a time, started again after a failure (a crash, a time-out,
  # running out of memory) until the time is used, so one finding does not
  # end the run. Every process's whole output stays in the log, the report of
  # one that failed with what it printed before: libFuzzer's own fork mode
  # keeps only the ERROR lines of a failed job and removes the rest.
  # Three failures in a row within 10 s of their start end the target: the
  # seeds themselves fail (the replay says which).
  local log="$build/logs/$target.log" started=$SECONDS began left status runs=0 failures=0 quick=0
  : >"$log"
  while :; do
    left=$((seconds - (SECONDS - started)))
    [ "$left" -gt 0 ] || break
    runs=$((runs + 1))
    began=$SECONDS
    echo "fuzz: $target: process $runs, $left s left" >>"$log"
    status=0
    nice -n 19 "$build/fuzz/${target}_fuzz" -max_total_time="$left" "${options[@]}" \
      -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
      "${dirs[@]}" >>"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] && break
    failures=$((failures + 1))
    echo "fuzz: $target: process $runs ended with $status (its output above)" >>"$log"
    if [ $((SECONDS - began)) -lt 10 ]; then quick=$((quick + 1)); else quick=0; fi
    [ "$quick" -lt 3 ] || { echo "fuzz: $target: failing at once; stopped" >>"$log"; break; }
  done
  echo "fuzz: $target: $runs processes, $failures failed; findings: $(ls "$findings" | wc -l); log: $log"
}
export -f fuzz_one
export build root seconds corpus
printf '%s\n' "${targets[@]}" |
  xargs -P "${HALVORN_FUZZ_JOBS:-1}" -I{} bash -c 'fuzz_one "$1"' _ {}
