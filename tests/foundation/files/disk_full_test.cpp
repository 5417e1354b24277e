#include "foundation/files/disk_full.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/files/atomic_file.h"
#include "foundation/time/clock.h"
#include "support/network_namespace.h"
#include "support/small_file_system.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Writes through the program's one writer, the first one failing at the
// step as the system would have answered `error` (0: none fails).
std::string Write(const std::string& path, std::size_t bytes, int error = 0,
                  AtomicWriteStep step = AtomicWriteStep::Write) {
  if (error != 0) FailNextAtomicWriteForTests(step, error);
  return WriteFileAtomically(path, std::string(bytes, 'm'));
}

// Only a want of room marks the disk full, and only a write at least as
// large as the smallest refused one since clears it.
TEST(DiskFull, ARefusalForWantOfRoomLastsUntilAsMuchFits) {
  ResetDiskFullForTests();
  test::TempFolder folder;
  const std::string path = folder.Sub("message.eml");
  const TDateTime when = EncodeDateTime(2026, 6, 5, 10, 0);
  ScopedClockForTests clock(when);

  EXPECT_NE(Write(path, 100, EACCES), "");
  EXPECT_FALSE(DiskFullState().Full);

  EXPECT_NE(Write(path, 5000, ENOSPC), "");
  TDiskFull state = DiskFullState();
  EXPECT_TRUE(state.Full);
  EXPECT_EQ(state.Since, when);
  EXPECT_EQ(state.Path, path);
  EXPECT_EQ(state.Reason, "No space left on device");

  struct Row {
    const char* What;
    std::size_t Bytes;
    int Error;
    bool FullAfter;
  } rows[] = {
      {"a smaller refusal", 3000, EDQUOT, true},
      {"a small file fits", 100, 0, true},
      {"smaller than the smallest refusal", 2999, 0, true},
      {"as large as the smallest refusal", 3000, 0, false},
      {"room again: a small one is fine", 10, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    Write(path, row.Bytes, row.Error);
    EXPECT_EQ(DiskFullState().Full, row.FullAfter);
  }
  EXPECT_EQ(DiskFullState().Path, "");
}

// A refused flush refuses the whole commit: it counts as many bytes as the
// commit wrote, never as 0, after which any small write would pass for room
// made while the mail still could not be stored.
TEST(DiskFull, ARefusedFlushLastsUntilACommitAsLargeGoesThrough) {
  ResetDiskFullForTests();
  test::TempFolder folder;
  const std::string path = folder.Sub("message.eml");
  struct Row {
    const char* What;
    std::size_t Bytes;
    int Error;
    AtomicWriteStep Step;
    bool FullAfter;
  } rows[] = {
      {"the flush of 4000 bytes is refused", 4000, ENOSPC, AtomicWriteStep::Sync, true},
      {"a small file is written and flushed", 100, 0, AtomicWriteStep::None, true},
      {"a smaller commit", 3999, 0, AtomicWriteStep::None, true},
      {"a flush refused for another reason", 10, EIO, AtomicWriteStep::Sync, true},
      {"a commit as large", 4000, 0, AtomicWriteStep::None, false},
      {"a refused flush of a small commit", 10, EDQUOT, AtomicWriteStep::Sync, true},
      {"any commit as large as that", 10, 0, AtomicWriteStep::None, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    Write(path, row.Bytes, row.Error, row.Step);
    EXPECT_EQ(DiskFullState().Full, row.FullAfter);
  }
}

// A real file system that fills up: the write it refuses marks the disk
// full; the tick's test write sees no room while there is none, and sees
// room as soon as it is made, without any mail being written.
TEST(DiskFull, AFullFileSystemIsSeenAndRoomMadeIsSeenByTheProbe) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  test::SmallFileSystem disk(64 * 1024);
  if (!disk.Error().empty()) GTEST_SKIP() << disk.Error();
  ResetDiskFullForTests();
  EXPECT_FALSE(ProbeDiskRoom(disk.Path())) << "nothing to probe while not full";
  ASSERT_TRUE(disk.Fill("filler"));
  EXPECT_NE(Write(disk.Sub("message.eml"), 20000), "");
  EXPECT_TRUE(DiskFullState().Full);
  EXPECT_FALSE(std::filesystem::exists(disk.Sub("message.eml")));
  EXPECT_TRUE(ProbeDiskRoom(disk.Path()));
  EXPECT_TRUE(DiskFullState().Full);
  std::filesystem::remove(disk.Sub("filler"));
  EXPECT_FALSE(ProbeDiskRoom(disk.Path()));
  EXPECT_FALSE(DiskFullState().Full);
  // The probe leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(disk.Path()));
  EXPECT_EQ(Write(disk.Sub("message.eml"), 20000), "");
  EXPECT_FALSE(DiskFullState().Full);
}

}  // namespace
}  // namespace halvorn
