// The benchmark program's resident memory, for figures of what a structure
// or a run keeps.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace halvorn::bench {

// Resident memory now, in megabytes (0 where /proc cannot be read).
inline double ResidentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The most the process has held resident since it started, in kilobytes.
inline long PeakResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The same in megabytes.
inline double PeakResidentMegabytes() {
  return static_cast<double>(PeakResidentKilobytes()) / 1024.0;
}

// What the program's allocations hold now, in megabytes: the heap in use,
// without the free memory the allocator keeps. Resident memory that grows
// while this stays flat is the allocator's, not a structure's.
inline double HeapInUseMegabytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
}

}  // namespace halvorn::bench
