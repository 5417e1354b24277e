/*
 * Lifts the process's soft limit on open descriptors to its hard limit and reports the limit that
 * results.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace halvorn::platform {

std::uint64_t RaiseOpenFileLimit(std::string& error) {
  error.clear();
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = std::strerror(errno);
    return 0;
  }
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  const rlim_t before = limit.rlim_cur;
  // Only the soft value changes; a process may raise it up to the hard limit without privileges.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = std::strerror(errno);
    return before;
  }
  return limit.rlim_cur;
}

}  // namespace halvorn::platform
