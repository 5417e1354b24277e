// CPU time as the benchmarks read it: on a machine shared with other work
// the wall clock counts the others too, a CPU clock only this program.
#pragma once

#include <time.h>

namespace halvorn::bench {

// Seconds a CPU clock (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID)
// shows now; only the difference of two readings means anything.
inline double CpuClockSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU seconds of every thread of the process.
inline double ProcessCpuSeconds() {
  return CpuClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

// The CPU seconds of the calling thread.
inline double ThreadCpuSeconds() {
  return CpuClockSeconds(CLOCK_THREAD_CPUTIME_ID);
}

}  // namespace halvorn::bench
