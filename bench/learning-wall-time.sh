#!/usr/bin/env bash
# Wall time against CPU time of learning: the Release halvorn-classify of
# scripts/train-defaults.sh (build/train) learns 500 training messages of the
# mail corpus (400 training ham as personal, then 100 spam as spam, each
# evenly spread over its sorted list) into a fresh data folder on the
# work disk (under build/), as a user's categorisations do, pinned to one
# core. Prints wall seconds, CPU seconds (user + system), the seconds it
# waited for a CPU while runnable (other processes' load), wall / CPU (goal:
# at most 1.5) and the same without that wait, then the flushes (fsync,
# fdatasync, syncfs) of one more run under strace, in wall seconds. Asserts
# nothing.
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
# One run, timed: wall seconds, CPU seconds (user + system, from the
# process's rusage), and from the kernel's scheduling figures of its threads
# (/proc/PID/task/*/schedstat, read every 2 ms) the time it waited for a CPU
# while runnable. That wait is other processes' load, not the program's:
# wall - wait is what the program itself took (CPU plus blocking on the
# disk).
cat >"$work/timed.py" <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
waits = {}
while True:
    pid, status, usage = os.wait4(child.pid, os.WNOHANG)
    if pid:
        break
    try:
        for tid in os.listdir("/proc/%d/task" % child.pid):
            with open("/proc/%d/task/%s/schedstat" % (child.pid, tid)) as f:
                waits[tid] = int(f.read().split()[1]) / 1e9
    except (OSError, ValueError):
        pass
    time.sleep(0.002)
wall = time.monotonic() - start
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit("learning failed (%d)" % os.waitstatus_to_exitcode(status))
cpu = usage.ru_utime + usage.ru_stime
wait = sum(waits.values())
print("%9.2f %9.2f %9.2f %7.2f %11.2f" % (wall, cpu, wait, wall / cpu, (wall - wait) / cpu))
PY
printf '%-4s %9s %9s %9s %7s %11s\n' run wall-s cpu-s cpu-wait wall/cpu '(wall-wait)/cpu'
for i in $(seq 1 "$runs"); do
  rm -rf "$work/data"
  printf '%-4s ' "$i"
  /usr/bin/python3 "$work/timed.py" "${pin[@]}" "$classify" --data "$work/data" \
    --learn-ham "${ham[@]}" --learn-spam "${spam[@]}" 2>/dev/null
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
if command -v strace >/dev/null; then
  rm -rf "$work/data"
  strace -f -w -c -e trace=fsync,fdatasync,syncfs,sync -o "$work/strace.txt" "${pin[@]}" "$classify" \
    --data "$work/data" --learn-ham "${ham[@]}" --learn-spam "${spam[@]}" >/dev/null
  echo "flushes of one run (strace -c):"
  sed -n '/^% time/,$p' "$work/strace.txt"
fi
