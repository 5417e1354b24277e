/*
 * Holds a named lock for as long as FFd keeps its locked descriptor; -1 means not held.
 */
#include "platform/scan_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/single_instance.h"

namespace halvorn::platform {

TNamedFileLock::TNamedFileLock(std::string name) {
  const std::string folder = SingleInstanceFolder();
  if (!folder.empty()) FPath = folder + "/" + name + ".lock";
}

TNamedFileLock::~TNamedFileLock() { Release(); }

bool TNamedFileLock::TryAcquire() {
  if (FFd >= 0) return true;
  FError.clear();
  if (FPath.empty()) {
    FError = "no runtime folder of this user's for the lock";
    return false;
  }
  int fd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    FError = FPath + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere leaves FError empty; NamedFileLockTaken relies on this to tell "taken"
    // from a failure.
    if (errno != EWOULDBLOCK) FError = FPath + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  FFd = fd;
  return true;
}

// The file stays in place: if it were removed, one process could lock the old file and another a
// new one of the same name.
void TNamedFileLock::Release() {
  if (FFd < 0) return;
  ::flock(FFd, LOCK_UN);
  ::close(FFd);
  FFd = -1;
}

bool NamedFileLockTaken(const std::string& name) {
  TNamedFileLock probe(name);
  if (probe.TryAcquire()) return false;
  return probe.ErrorText().empty();
}

}  // namespace halvorn::platform
