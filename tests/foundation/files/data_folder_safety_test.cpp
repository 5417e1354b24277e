#include "foundation/files/data_folder_safety.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/files/folder_test_env.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// A data folder like the program's (settings, a queue, the day's log), with
// one entry changed per row: what another user may write or owns makes it
// unfit, naming the entry; one of ours that others may write is mended.
TEST(DataFolderSafety, AnotherUsersEntryIsRefusedAndOursAreMended) {
  const passwd* nobody = getpwnam("nobody");
  const bool root = geteuid() == 0 && nobody != nullptr;
  const std::string dayLog = "Log/Halvorn - 17 Dec 2026.log";
  struct Row {
    const char* Case;
    std::string Entry;   // relative; "" the folder itself
    mode_t Mode;         // given to the entry (0: left as made)
    bool AnotherUsers;   // the entry then belongs to nobody
    bool Link;           // the entry is a link of ours to another user's file
    std::string Problem; // a part of the answer; "" when fit
    mode_t ModeAfter;    // the entry's mode afterwards (0: not checked)
  } rows[] = {
      {"as the program makes it", "", 0, false, false, "", 0700},
      {"the folder open to all", "", 0777, false, false, "", 0700},
      {"a queue folder others may write", "Incoming", 0773, false, false, "", 0700},
      {"a queue folder others may read", "Incoming", 0755, false, false, "", 0755},
      {"the day's log others may write", dayLog, 0622, false, false, "", 0600},
      {"the day's log made by another user", dayLog, 0622, true, false, "belongs to another user",
       0},
      {"the Log folder of another user", "Log", 0755, true, false, "belongs to another user", 0},
      {"the folder of another user", "", 0700, true, false, "belongs to another user", 0},
      {"a link of ours to another user's file", "elsewhere.txt", 0, false, true, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    if ((row.AnotherUsers || row.Link) && !root) continue;
    test::TempFolder root_;
    const std::string folder = root_.Sub("data");
    for (const std::string& sub : {folder + "/Log", folder + "/Incoming"}) {
      ASSERT_TRUE(std::filesystem::create_directories(sub));
      ASSERT_EQ(chmod(sub.c_str(), 0700), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    ASSERT_TRUE(test::WriteFileBytes(folder + "/QuorSettings.txt", "[x]\r\n"));
    ASSERT_TRUE(test::WriteFileBytes(folder + "/" + dayLog, "S=Main\r\n"));
    const std::string entry = row.Entry.empty() ? folder : folder + "/" + row.Entry;
    if (row.Link) {
      const std::string foreign = root_.Sub("foreign.txt");
      ASSERT_TRUE(test::WriteFileBytes(foreign, "theirs"));
      ASSERT_EQ(chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      ASSERT_EQ(symlink(foreign.c_str(), entry.c_str()), 0);
    }
    if (row.Mode != 0) {
      ASSERT_EQ(chmod(entry.c_str(), row.Mode), 0);
    }
    if (row.AnotherUsers) {
      ASSERT_EQ(chown(entry.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    const std::string problem = CheckDataFolderSafety(folder);
    if (row.Problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(entry + " " + row.Problem), std::string::npos) << problem;
    }
    if (row.ModeAfter != 0) {
      EXPECT_EQ(test::ModeOf(entry), row.ModeAfter);
    }
  }
  EXPECT_EQ(CheckDataFolderSafety("/nonexistent/halvorn-data"), "");
}

}  // namespace
}  // namespace halvorn
