// A lock one process at a time may hold, by name, across every process of
// the user: an exclusive flock on "<name>.lock" in the single-instance
// guard's folder (SingleInstanceFolder). The address-book scan takes
// "<guard name>-ScanningAddressbooks", so one scan runs per user and data
// folder.
//
// The descriptor is close-on-exec, and the kernel drops the lock when the
// holder ends however it ends. Two holders in one process conflict too
// (flock locks open file descriptions).
//
// Threads: an object is used by one thread at a time; any thread may probe.
#pragma once

#include <string>

namespace halvorn::platform {

class TNamedFileLock {
 public:
  explicit TNamedFileLock(std::string name);
  // Releases the lock when held.
  ~TNamedFileLock();
  TNamedFileLock(const TNamedFileLock&) = delete;
  TNamedFileLock& operator=(const TNamedFileLock&) = delete;

  // Takes the lock without waiting. False when another holder has it, or
  // the file cannot be made (ErrorText then says why).
  bool TryAcquire();
  void Release();
  bool Held() const { return FFd >= 0; }
  const std::string& Path() const { return FPath; }
  const std::string& ErrorText() const { return FError; }

 private:
  std::string FPath;
  std::string FError;
  int FFd = -1;
};

// True when another holder has the lock of that name now (probed by taking
// and releasing it; a file that cannot be made counts as free).
bool NamedFileLockTaken(const std::string& name);

}  // namespace halvorn::platform
