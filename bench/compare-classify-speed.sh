#!/usr/bin/env bash
# Compares how fast two builds of halvorn-classify judge: the current tree
# and an earlier commit (by default the last landed one). Both are built in
# Release as scripts/train-defaults.sh builds the program (the earlier one
# from a git worktree of its own under build/), then judge the same 1 000
# training messages of the mail corpus (every 3.125th file of the training
# set, ham and spam alike) from an empty data folder on the work disk,
# network tests off, pinned to one core, in alternating runs so that both
# see the same machine load. Prints every run's messages per CPU-second
# (from --summary) and per wall second, the medians and the ratio
# current / earlier of the CPU rates. Asserts nothing.
#
#   bash bench/compare-classify-speed.sh [--build-only] [COMMIT [RUNS [CORE]]]
#
# COMMIT defaults to 306df47, RUNS (of each build) to 5, CORE to 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
commit=${1:-306df47}
runs=${2:-5}
core=${3:-0}
jobs=${HALVORN_BUILD_JOBS:-4}

build_release() {  # SOURCE BUILD
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_SANITIZE= \
    -DHALVORN_TESTS=OFF -DHALVORN_BENCH=OFF -DHALVORN_WERROR=OFF >/dev/null
  cmake --build "$2" --target halvorn-classify -j "$jobs" >/dev/null
}

# The earlier commit's tree, checked out once and kept for the next run.
earlier_src=$root/build/speed-earlier-src
wanted=$(git -C "$root" rev-parse --verify "$commit^{commit}")
if [ ! -d "$earlier_src" ]; then
  git -C "$root" worktree add --detach "$earlier_src" "$wanted" >/dev/null
elif [ "$(git -C "$earlier_src" rev-parse HEAD)" != "$wanted" ]; then
  git -C "$earlier_src" checkout --detach -q "$wanted"
fi
echo "building current tree in build/train and $commit in build/speed-earlier" >&2
build_release "$root" "$root/build/train"
build_release "$earlier_src" "$root/build/speed-earlier"
[ "$build_only" = 1 ] && exit 0

current=$root/build/train/src/programs/classify/halvorn-classify
earlier=$root/build/speed-earlier/src/programs/classify/halvorn-classify
corpus=$(bash "$root/scripts/fetch-corpus.sh")
work=$(mktemp -d "$root/build/speed-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
{
  bash "$root/scripts/corpus-split.sh" "$corpus" training-ham
  bash "$root/scripts/corpus-split.sh" "$corpus" training-spam
} >"$work/all.list"
awk '{ line[NR] = $0 } END { for (i = 0; i < 1000; i++) print line[int(i * NR / 1000) + 1] }' \
  "$work/all.list" >"$work/files.list"
mapfile -t files <"$work/files.list"

pin=()
command -v taskset >/dev/null && pin=(taskset -c "$core")
# One run: prints "CPU-RATE WALL-RATE".
run_once() {  # PROGRAM NAME N
  local data=$work/data-$2-$3
  local start end
  start=$(date +%s%N)
  set +e
  "${pin[@]}" "$1" --data "$data" --summary "${files[@]}" >"$work/out-$2-$3.txt" 2>/dev/null
  local status=$?
  set -e
  end=$(date +%s%N)
  if [ "$status" -gt 1 ]; then
    echo "compare-classify-speed: $2 run $3 failed ($status)" >&2
    exit 1
  fi
  rm -rf "$data"
  local rate
  rate=$(tail -1 "$work/out-$2-$3.txt" | sed -n 's/.*; \([0-9.]*\) messages per CPU-second.*/\1/p')
  [ -n "$rate" ] || { echo "compare-classify-speed: no summary line from $2" >&2; exit 1; }
  awk -v r="$rate" -v n="${#files[@]}" -v ns=$((end - start)) 'BEGIN { printf "%s %.1f\n", r, n / (ns / 1e9) }'
}

printf '%-4s %-8s %12s %13s\n' run build msg/cpu-s msg/wall-s
: >"$work/current.txt"
: >"$work/earlier.txt"
for i in $(seq 1 "$runs"); do
  for which in current earlier; do
    program=$current
    [ "$which" = earlier ] && program=$earlier
    read -r cpu wall < <(run_once "$program" "$which" "$i")
    echo "$cpu $wall" >>"$work/$which.txt"
    printf '%-4s %-8s %12s %13s\n' "$i" "$which" "$cpu" "$wall"
  done
done
# Both builds must also agree on every verdict of the first run.
if ! cmp -s <(cut -f1,2,5 "$work/out-current-1.txt" | head -n -1) \
            <(cut -f1,2,5 "$work/out-earlier-1.txt" | head -n -1); then
  echo "note: the two builds' verdicts or spam % differ on some message" >&2
fi
/usr/bin/python3 - "$work/current.txt" "$work/earlier.txt" "$commit" "${#files[@]}" <<'PY'
import statistics, sys
def rates(path):
    rows = [line.split() for line in open(path) if line.strip()]
    return [float(r[0]) for r in rows], [float(r[1]) for r in rows]
cur_cpu, cur_wall = rates(sys.argv[1])
old_cpu, old_wall = rates(sys.argv[2])
m = statistics.median
print("messages: %s, runs of each: %d" % (sys.argv[4], len(cur_cpu)))
print("current: median %.1f msg/cpu-s (%.1f-%.1f), wall %.1f msg/s (wall/cpu %.2f)"
      % (m(cur_cpu), min(cur_cpu), max(cur_cpu), m(cur_wall), m(cur_wall) / m(cur_cpu)))
print("%s: median %.1f msg/cpu-s (%.1f-%.1f), wall %.1f msg/s (wall/cpu %.2f)"
      % (sys.argv[3], m(old_cpu), min(old_cpu), max(old_cpu), m(old_wall), m(old_wall) / m(old_cpu)))
print("ratio current / %s (CPU rate medians): %.3f" % (sys.argv[3], m(cur_cpu) / m(old_cpu)))
PY
