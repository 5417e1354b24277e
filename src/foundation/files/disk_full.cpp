#include "foundation/files/disk_full.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/time/clock.h"

namespace halvorn {

namespace {

std::mutex gLock;
// Read without the lock on every write: the common case costs nothing.
std::atomic<bool> gFull{false};
TDiskFull gState;
std::size_t gSmallestRefused = 0;

}  // namespace

void NoteWriteRefused(int error, const std::string& path, std::size_t bytes) {
  if (error != ENOSPC && error != EDQUOT) return;
  std::lock_guard<std::mutex> lock(gLock);
  if (!gState.Full) {
    gState.Full = true;
    gState.Since = Now();
    gSmallestRefused = bytes;
  } else if (bytes < gSmallestRefused) {
    gSmallestRefused = bytes;
  }
  gState.Path = path;
  gState.Reason = std::strerror(error);
  gFull.store(true);
}

void NoteWriteDone(std::size_t bytes) {
  if (!gFull.load()) return;
  std::lock_guard<std::mutex> lock(gLock);
  if (!gState.Full || bytes < gSmallestRefused) return;
  gState = TDiskFull();
  gSmallestRefused = 0;
  gFull.store(false);
}

TDiskFull DiskFullState() {
  if (!gFull.load()) return {};
  std::lock_guard<std::mutex> lock(gLock);
  return gState;
}

void ResetDiskFullForTests() {
  std::lock_guard<std::mutex> lock(gLock);
  gState = TDiskFull();
  gSmallestRefused = 0;
  gFull.store(false);
}

}  // namespace halvorn
