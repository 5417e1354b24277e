#!/usr/bin/env bash
# Compares benchmarks at two commits: builds the named benchmark programs at
# each (Release, no sanitizers, in build/compare/), then runs them
# interleaved, old and new in turn (which one goes first alternates with the
# round), ROUNDS rounds (5) on the work disk and again with the data folders
# on tmpfs (/dev/shm). Prints, for each benchmark and disk, the medians of
# the old and new times and their ratio new/old, and the same for the
# counters that measure flushes and memory.
#
#   bash scripts/bench-compare.sh OLD NEW PROGRAM...
#   bash scripts/bench-compare.sh HEAD~3 HEAD mail_store_bench process_incoming_bench
#
# ROUNDS=n sets the rounds, BENCH_FILTER a --benchmark_filter for every
# program, DISKS="work" or "tmpfs" one of the two. The raw results stay in
# build/compare/results/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 3 ]; then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
old=$(git -C "$root" rev-parse --short "$1")
new=$(git -C "$root" rev-parse --short "$2")
shift 2
programs=("$@")
rounds=${ROUNDS:-5}
disks=${DISKS:-"work tmpfs"}
bash "$root/scripts/setup.sh" test
compare="$root/build/compare"
mkdir -p "$compare"

# The sources of each commit in a detached worktree of its own, built there.
build_at() {
  local commit=$1 source="$compare/src-$1" build="$compare/build-$1"
  if [ ! -d "$source" ]; then
    git -C "$root" worktree add --detach --force "$source" "$commit" >/dev/null
  fi
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_SANITIZE= \
    -DHALVORN_BENCH=ON >/dev/null
  cmake --build "$build" --target "${programs[@]}"
}
build_at "$old"
build_at "$new"

if corpus=$(bash "$root/scripts/fetch-corpus.sh"); then
  export HALVORN_CORPUS_DIR="$corpus"
else
  echo "bench-compare: the mail corpus could not be fetched; the corpus benchmarks will say so" >&2
fi

results="$compare/results/$old-$new-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$results"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="$old $new"; else order="$new $old"; fi
  for disk in $disks; do
    for program in "${programs[@]}"; do
      for commit in $order; do
        echo "== round $round, $disk, $program at $commit" >&2
        if [ "$disk" = tmpfs ]; then benchDir=/dev/shm; else benchDir=; fi
        HALVORN_BENCH_DIR="$benchDir" "$compare/build-$commit/bench/$program" \
          ${BENCH_FILTER:+--benchmark_filter="$BENCH_FILTER"} \
          --benchmark_format=json --benchmark_out_format=json \
          --benchmark_out="$results/$program.$disk.$commit.$round.json" >/dev/null
      done
    done
  done
done
/usr/bin/python3 "$root/scripts/bench-compare-table.py" "$results" "$old" "$new"
