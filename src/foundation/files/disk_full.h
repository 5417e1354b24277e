// Whether the disk refuses the program's writes for want of room.
//
// The durability mechanism (durability_batch.h), through which every file
// that holds mail, a mark or a setting is written, tells this unit of each
// write the disk refused with ENOSPC or EDQUOT, of each flush it refused so
// (counted as a refusal of the whole commit's bytes), and of each commit it
// took whole (written and flushed). The disk counts as full from a refusal
// until a commit at least as large as the smallest one refused since then
// goes through: a small file that fits in the last free blocks does not make
// room for the mail that waits. While it is full, ProbeDiskRoom, run at each
// status tick, tries a write of that size (up to 1 MiB) in the data folder,
// so the state ends as soon as room is made, not only when the next mail
// comes. The main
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

// A write (or the flush of a commit) of `bytes` for `path` failed with the
// errno `error`; only ENOSPC and EDQUOT mark the disk full, any other error
// does nothing.
void NoteWriteRefused(int error, const std::string& path, std::size_t bytes);
// A commit of `bytes` was written and flushed.
void NoteCommitDone(std::size_t bytes);
TDiskFull DiskFullState();
// While the disk counts as full: writes a test file ".room-probe" of the
// size still waited for (at least 4 KiB, at most 1 MiB) in the folder
// through the one writer (atomic_file.h), and removes it;
// when the disk took it, the disk no longer counts as full (the next refused
// commit says so again). Answers whether the disk counts as full afterwards. Does nothing (false) while it is not
// full. Any thread; the main window's status tick calls it.
bool ProbeDiskRoom(const std::string& folder);
// Forgets a refusal (tests).
void ResetDiskFullForTests();

}  // namespace halvorn
