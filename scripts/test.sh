#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors), and runs every test: the
# concurrency tests under ThreadSanitizer too, and the fuzz targets over their
# seed folders (FuzzSeeds.<target>: the same build runs them through one
# replay program; scripts/fuzz.sh builds them with clang to fuzz). Exits
# non-zero when a test fails, or when a test file does not compile on its own
# (outside its batch). HALVORN_SANITIZE=thread (or empty) picks another
# build; HALVORN_SKIP_TSAN, HALVORN_SKIP_FUZZ and HALVORN_SKIP_ALONE leave
# those passes out. The benchmarks are only compiled here; HALVORN_CI_BENCH=1
# also builds their programs in Release (scripts/bench.sh runs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" test

sanitize=${HALVORN_SANITIZE-address}
build="$root/build/test-${sanitize:-plain}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_QUICK_CHECK=ON \
  -DHALVORN_SANITIZE="$sanitize" -DHALVORN_BENCH=OFF -DHALVORN_WERROR=ON >/dev/null

# The concurrency tests run under ThreadSanitizer as well. tests/tsan.list
# names them, a file and a pattern of its suites a line; only those files are
# built there, into one program, concurrency_tests. That build runs beside
# the main build and the main run at the lowest priority, so that it takes
# only the time they leave idle (a link, a test waiting for a server), and
# its tests run after the main run.
mapfile -t tsan_rows < <(grep -v '^\s*\(#\|$\)' "$root/tests/tsan.list")
tsan_file_list=(); tsan_suites=()
for row in "${tsan_rows[@]}"; do
  read -r file suites <<<"$row"
  tsan_file_list+=("$file"); tsan_suites+=("$suites")
done
tsan_files=$(IFS=";"; echo "${tsan_file_list[*]}")
tsan_tests="^($(IFS='|'; echo "${tsan_suites[*]}"))\$"
tsan_build=""
tsan_pid=""
if [ "$sanitize" != "thread" ] && [ -z "${HALVORN_SKIP_TSAN:-}" ]; then
  tsan_build="$root/build/test-thread"
  cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_QUICK_CHECK=ON \
    -DHALVORN_SANITIZE=thread -DHALVORN_BENCH=OFF -DHALVORN_WERROR=ON \
    -DHALVORN_CONCURRENCY_TESTS="$tsan_files" >/dev/null
  # Ninja itself, not through cmake --build: an early end of this script (a
  # failed build, Ctrl-C) stops it, and it stops its compiles. It stays in
  # this session, since the kernel shares the processor between sessions
  # before it looks at priorities: in a session of its own the build got half.
  nice -n 19 ninja -C "$tsan_build" -j "$(nproc)" concurrency_tests >"$tsan_build/build.log" 2>&1 &
  tsan_pid=$!
  trap '[ -z "$tsan_pid" ] || kill "$tsan_pid" 2>/dev/null || true' EXIT
fi

cmake --build "$build"

# The batches hide a test file that compiles only beside its neighbours,
# which a plain build (tests file by file) stops at: each test file is
# compiled alone too, to syntax only, at the lowest priority beside the main
# run as the ThreadSanitizer build is; once the runs are over, what is left
# of it goes on at the normal priority (the flag file below), and its verdict
# comes at the end.
alone_pid=""
alone_foreground="$build/alone.foreground"
rm -f "$alone_foreground"
if [ -z "${HALVORN_SKIP_ALONE:-}" ]; then
  HALVORN_ALONE_FOREGROUND="$alone_foreground" \
    python3 "$root/scripts/check-files-alone.py" "$build" "$(nproc)" >"$build/alone.log" 2>&1 &
  alone_pid=$!
  trap '[ -z "$tsan_pid" ] || kill "$tsan_pid" 2>/dev/null || true; [ -z "$alone_pid" ] || kill "$alone_pid" 2>/dev/null || true' EXIT
fi

if [ -n "${HALVORN_CI_BENCH:-}" ]; then
  bench_build="$root/build/bench"
  # Not with -Werror: at -O3 g++ 12 gives false -Wrestrict warnings in the
  # standard library's string code.
  cmake -S "$root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_SANITIZE= \
    -DHALVORN_BENCH=ON -DHALVORN_WERROR=OFF >/dev/null
  cmake --build "$bench_build" --target benchmarks
fi

# The mail corpus some tests read; they skip with a notice when it cannot be had.
if corpus=$(bash "$root/scripts/fetch-corpus.sh"); then
  export HALVORN_CORPUS_DIR="$corpus"
else
  echo "test: the mail corpus could not be fetched; the tests that read it will skip" >&2
fi

# A freed block waits in a quarantine of 64 MB (not the default 256) before
# its memory is used again, which still shows a use after free in any test:
# the default's fresh pages cost the corpus-wide tests a third of their time.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# CTest starts the longest tests first when it knows their times: a fresh
# build takes those of tests/ctest-costs.txt (the tests of 2 s or more, as one
# run on two cores measured them). Two slots beyond the cores fill the time
# the tests that wait for servers and children leave idle.
seed_costs() {
  mkdir -p "$1/Testing/Temporary"
  [ -f "$1/Testing/Temporary/CTestCostData.txt" ] ||
    cp "$root/tests/ctest-costs.txt" "$1/Testing/Temporary/CTestCostData.txt"
}
slots=$(( $(nproc) + 2 ))

# The main run: every test, the fuzz targets' seed folders among them (the
# inputs that once failed are kept there).
skip=()
if [ -n "${HALVORN_SKIP_FUZZ:-}" ]; then skip=(-E '^FuzzSeeds\.'); fi
rm -rf "$build/test-scratch"
cd "$build"
seed_costs "$build"
main_status=0
ctest --output-on-failure -j "$slots" "${skip[@]}" "$@" || main_status=$?

tsan_status=0
if [ -n "$tsan_pid" ]; then
  # Until now the ThreadSanitizer build took what the main build and run left
  # idle. If it is not done, it goes on at the normal priority: beside other
  # work of the machine it would get next to nothing at the lowest. Ninja
  # stopped and started again keeps what it had built.
  if kill -0 "$tsan_pid" 2>/dev/null; then
    kill "$tsan_pid" 2>/dev/null || true
    wait "$tsan_pid" 2>/dev/null || true
    ninja -C "$tsan_build" -j "$(nproc)" concurrency_tests >>"$tsan_build/build.log" 2>&1 &
    tsan_pid=$!
  fi
  if ! wait "$tsan_pid"; then
    tsan_pid=""
    tail -n 60 "$tsan_build/build.log" >&2
    echo "test: the ThreadSanitizer build failed (all of it in $tsan_build/build.log);" \
      "the main run's exit was $main_status" >&2
    exit 1
  fi
  tsan_pid=""
  rm -rf "$tsan_build/test-scratch"
  cd "$tsan_build"
  seed_costs "$tsan_build"
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --output-on-failure -j "$slots" -R "$tsan_tests" || tsan_status=$?
fi

alone_status=0
if [ -n "$alone_pid" ]; then
  touch "$alone_foreground"
  wait "$alone_pid" || alone_status=$?
  alone_pid=""
  if [ "$alone_status" -ne 0 ]; then tail -n 80 "$build/alone.log" >&2; else tail -n 1 "$build/alone.log"; fi
fi

if [ "$main_status" -ne 0 ] || [ "$tsan_status" -ne 0 ] || [ "$alone_status" -ne 0 ]; then
  echo "test: FAILED (main run exit $main_status, ThreadSanitizer run exit $tsan_status," \
    "files compiled alone exit $alone_status)" >&2
  exit 1
fi
echo "test: every test passed"
