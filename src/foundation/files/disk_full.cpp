#include "foundation/files/disk_full.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/files/atomic_file.h"
#include "foundation/time/clock.h"

namespace halvorn {

namespace {

std::mutex gLock;
// Read without the lock on every write: the common case costs nothing.
std::atomic<bool> gFull{false};
TDiskFull gState;
std::size_t gSmallestRefused = 0;

// ProbeDiskRoom's test write: the size waited for, within these bounds (a
// probe every few seconds must stay cheap while the disk is full).
constexpr std::size_t kMinProbeBytes = 4096;
constexpr std::size_t kMaxProbeBytes = 1u << 20;
constexpr const char* kProbeName = ".room-probe";

void ClearLocked() {
  gState = TDiskFull();
  gSmallestRefused = 0;
  gFull.store(false);
}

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

void NoteCommitDone(std::size_t bytes) {
  if (!gFull.load()) return;
  std::lock_guard<std::mutex> lock(gLock);
  if (!gState.Full || bytes < gSmallestRefused) return;
  ClearLocked();
}

bool ProbeDiskRoom(const std::string& folder) {
  if (!gFull.load()) return false;
  std::size_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(gLock);
    bytes = std::clamp<std::size_t>(gSmallestRefused, kMinProbeBytes, kMaxProbeBytes);
  }
  // Through the one writer, as mail is written: written, flushed, renamed.
  const std::string path = folder + "/" + kProbeName;
  const bool took = WriteFileAtomically(path, std::string(bytes, '\0')).empty();
  ::unlink(path.c_str());
  if (took) {
    // Room for the size waited for (or a megabyte of it): the mail goes on,
    // and a refusal of a larger one marks the disk full again.
    std::lock_guard<std::mutex> lock(gLock);
    ClearLocked();
  }
  return gFull.load();
}

TDiskFull DiskFullState() {
  if (!gFull.load()) return {};
  std::lock_guard<std::mutex> lock(gLock);
  return gState;
}

void ResetDiskFullForTests() {
  std::lock_guard<std::mutex> lock(gLock);
  ClearLocked();
}

}  // namespace halvorn
