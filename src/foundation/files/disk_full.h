// Whether the disk refuses the program's writes for want of room.
//
// The durability mechanism (durability_batch.h), through which every file
// that holds mail, a mark or a setting is written, tells this unit of each
// write the disk took and of each it refused with ENOSPC or EDQUOT. The disk
// counts as full from a refused write until a write at least as large as the
// smallest one refused since then goes through: a small file that fits in the
// last free blocks does not make room for the mail that waits. The main
// window shows the state with what waits for room; the workers whose commits
// fail back off before they try again.
//
// Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/time/date_time.h"

namespace halvorn {

struct TDiskFull {
  bool Full = false;
  TDateTime Since = 0;     // the program clock's time of the first refusal
  std::string Path;        // the file the last refused write was for
  std::string Reason;      // the system's words ("No space left on device")
};

// A write of `bytes` for `path` failed with the errno `error`; only ENOSPC
// and EDQUOT mark the disk full, any other error does nothing.
void NoteWriteRefused(int error, const std::string& path, std::size_t bytes);
// A write of `bytes` went through.
void NoteWriteDone(std::size_t bytes);
TDiskFull DiskFullState();
// Forgets a refusal (tests).
void ResetDiskFullForTests();

}  // namespace halvorn
