// The hosts-file look-up of the service host: its reading rules, and the
// kept copy that every message asks, read again whenever the file changes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "lists/qch/qch_service.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Sets the file's modification time `seconds` past the epoch, so that a
// rewrite within one clock tick still counts as a change.
void SetModified(const std::string& path, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(QchHostsFile, LinesAreReadAsAHostsFile) {
  test::TempFolder folder;
  const std::string path = folder.Sub("hosts");
  ASSERT_TRUE(test::WriteFileBytes(path,
                                   "# 10.0.0.9 commented.invalid\n"
                                   "::1 six.invalid\n"
                                   "10.0.0 short.invalid\n"
                                   "127.0.0.2 first.invalid Mixed.Invalid # 10.0.0.8 tail.invalid\n"
                                   "\t127.0.0.3   first.invalid second.invalid\n"));
  struct Row {
    const char* Name;
    std::uint32_t Expected;
  };
  const Row rows[] = {
      {"first.invalid", 0x0200007F},   // the first line naming it wins
      {"FIRST.INVALID", 0x0200007F},   // case does not count
      {"mixed.invalid", 0x0200007F},
      {"second.invalid", 0x0300007F},  // blanks and tabs separate fields
      {"commented.invalid", 0},
      {"tail.invalid", 0},
      {"six.invalid", 0},  // IPv4 lines only
      {"short.invalid", 0},
      {"absent.invalid", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(LookupHostsFile(row.Name, path), row.Expected) << row.Name;
  EXPECT_EQ(LookupHostsFile("first.invalid", folder.Sub("none")), 0u);
}

TEST(QchHostsFile, AChangedFileIsReadAgain) {
  test::TempFolder folder;
  const std::string path = folder.Sub("hosts");
  ASSERT_TRUE(test::WriteFileBytes(path, "127.0.0.2 qch.halvorn.invalid\n"));
  SetModified(path, 1000);
  EXPECT_EQ(LookupHostsFile(kQchServiceHost, path), 0x0200007Fu);
  EXPECT_EQ(LookupHostsFile(kQchServiceHost, path), 0x0200007Fu);

  // The same size written in place: only the time tells.
  ASSERT_TRUE(test::WriteFileBytes(path, "127.0.0.3 qch.halvorn.invalid\n"));
  SetModified(path, 2000);
  EXPECT_EQ(LookupHostsFile(kQchServiceHost, path), 0x0300007Fu);

  // Another size with the same time.
  ASSERT_TRUE(test::WriteFileBytes(path, "127.0.0.44 qch.halvorn.invalid\n"));
  SetModified(path, 2000);
  EXPECT_EQ(LookupHostsFile(kQchServiceHost, path), 0x2C00007Fu);

  // Replaced by another file of the same size and time.
  const std::string other = folder.Sub("other");
  ASSERT_TRUE(test::WriteFileBytes(other, "127.0.0.45 qch.halvorn.invalid\n"));
  SetModified(other, 2000);
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(LookupHostsFile(kQchServiceHost, path), 0x2D00007Fu);

  // The line removed, then the file.
  ASSERT_TRUE(test::WriteFileBytes(path, "# none\n"));
  EXPECT_EQ(LookupHostsFile(kQchServiceHost, path), 0u);
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(LookupHostsFile(kQchServiceHost, path), 0u);
  ASSERT_TRUE(test::WriteFileBytes(path, "127.0.0.6 qch.halvorn.invalid\n"));
  EXPECT_EQ(LookupHostsFile(kQchServiceHost, path), 0x0600007Fu);
}

}  // namespace
}  // namespace halvorn
