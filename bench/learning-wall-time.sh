#!/usr/bin/env bash
# Wall time against CPU time of learning: the Release halvorn-classify of
# scripts/train-defaults.sh (build/train) learns 500 training messages of the
# mail corpus (400 training ham as personal, then 100 spam as spam, each
# evenly spread over its sorted list) into a fresh data folder on the
# work disk (under build/), as a user's categorisations do, pinned to one
# core. Prints wall seconds, CPU seconds (user + system, of the process and
# its children) and their ratio (goal: at most 1.5), then the flushes (fsync,
# fdatasync, syncfs) of a second run under strace. Asserts nothing.
#
#   bash bench/learning-wall-time.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
build="$root/build/train"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_SANITIZE= \
  -DHALVORN_TESTS=OFF -DHALVORN_BENCH=OFF -DHALVORN_WERROR=OFF >/dev/null
cmake --build "$build" --target halvorn-classify >/dev/null
classify="$build/src/programs/classify/halvorn-classify"
corpus=$(bash "$root/scripts/fetch-corpus.sh")
work=$(mktemp -d "$root/build/learning-time.XXXXXX")
trap 'rm -rf "$work"' EXIT
# COUNT files evenly spread over a sorted list.
spread() {
  awk -v n="$1" '{ line[NR] = $0 } END { for (i = 0; i < n; i++) print line[int(i * NR / n) + 1] }'
}
mapfile -t ham < <(bash "$root/scripts/corpus-split.sh" "$corpus" training-ham | spread 400)
mapfile -t spam < <(bash "$root/scripts/corpus-split.sh" "$corpus" training-spam | spread 100)
echo "messages: ${#ham[@]} ham, ${#spam[@]} spam"
pin=()
command -v taskset >/dev/null && pin=(taskset -c "${HALVORN_CORE:-0}")
printf '%-4s %9s %9s %7s\n' run wall-s cpu-s wall/cpu
for i in $(seq 1 "$runs"); do
  rm -rf "$work/data"
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "${pin[@]}" "$classify" --data "$work/data" \
    --learn-ham "${ham[@]}" --learn-spam "${spam[@]}" >/dev/null
  read -r wall user sys <"$work/time.txt"
  awk -v i="$i" -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { printf "%-4s %9.2f %9.2f %7.2f\n", i, w, u + s, w / (u + s) }'
done
if command -v strace >/dev/null; then
  rm -rf "$work/data"
  strace -f -c -e trace=fsync,fdatasync,syncfs,sync -o "$work/strace.txt" "${pin[@]}" "$classify" \
    --data "$work/data" --learn-ham "${ham[@]}" --learn-spam "${spam[@]}" >/dev/null
  echo "flushes of one run (strace -c):"
  sed -n '/^% time/,$p' "$work/strace.txt"
fi
