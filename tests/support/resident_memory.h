// How much memory a process holds, for the tests that bound what a client
// can make the program keep.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace halvorn::test {

// The resident memory of the process (this one when 0) in KiB, as
// /proc/<pid>/status says (VmRSS); 0 when it cannot be read.
inline long ResidentKilobytes(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word)
    if (word == "VmRSS:") {
      long kilobytes = 0;
      status >> kilobytes;
      return kilobytes;
    }
  return 0;
}

}  // namespace halvorn::test
