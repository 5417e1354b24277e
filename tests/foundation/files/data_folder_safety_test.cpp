#include "foundation/files/data_folder_safety.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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
    bool Socket = false; // the entry is a socket of ours (a running start's)
  } rows[] = {
      {"as the program makes it", "", 0, false, false, "", 0700},
      {"the folder open to all", "", 0777, false, false, "", 0700},
      {"a queue folder others may write", "Incoming", 0773, false, false, "", 0700},
      {"a queue folder others may read", "Incoming", 0755, false, false, "", 0700},
      {"the folder others may read (umask 022)", "", 0755, false, false, "", 0700},
      {"the accounts file written by hand (umask 022)", "QuorAccounts.txt", 0644, false, false,
       "", 0600},
      {"the accounts file readable by the group", "QuorAccounts.txt", 0640, false, false, "",
       0600},
      {"a file others may run", "QuorSettings.txt", 0755, false, false, "", 0600},
      {"a file of ours the owner may only read", "QuorSettings.txt", 0444, false, false, "",
       0400},
      {"the day's log others may write", dayLog, 0622, false, false, "", 0600},
      {"the day's log made by another user", dayLog, 0622, true, false, "belongs to another user",
       0},
      {"the Log folder of another user", "Log", 0755, true, false, "belongs to another user", 0},
      {"the folder of another user", "", 0700, true, false, "belongs to another user", 0},
      {"a link of ours to another user's file", "elsewhere.txt", 0, false, true, "", 0},
      // A second start walks past the running one's socket: its owner's
      // bits are no exposure, and a change there would be a change under
      // the running program.
      {"the running program's socket as it makes it", "Halvorn.sock", 0700, false, false, "",
       0700, true},
      {"a socket others may connect to", "Halvorn.sock", 0777, false, false, "", 0700, true},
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
    ASSERT_TRUE(test::WriteFileBytes(folder + "/QuorAccounts.txt", "PassWord=secret\r\n"));
    ASSERT_TRUE(test::WriteFileBytes(folder + "/" + dayLog, "S=Main\r\n"));
    for (const std::string& file :
         {std::string("/QuorSettings.txt"), std::string("/QuorAccounts.txt"), "/" + dayLog})
      ASSERT_EQ(chmod((folder + file).c_str(), 0600), 0);
    const std::string entry = row.Entry.empty() ? folder : folder + "/" + row.Entry;
    if (row.Link) {
      const std::string foreign = root_.Sub("foreign.txt");
      ASSERT_TRUE(test::WriteFileBytes(foreign, "theirs"));
      ASSERT_EQ(chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      ASSERT_EQ(symlink(foreign.c_str(), entry.c_str()), 0);
    }
    if (row.Socket) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      // Bound by its name inside the folder: a work tree's path may be
      // longer than a socket address holds.
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", row.Entry.c_str());
      const std::filesystem::path was = std::filesystem::current_path();
      std::filesystem::current_path(folder);
      EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
          << entry;
      std::filesystem::current_path(was);
      close(fd);
    }
    if (row.Mode != 0) {
      ASSERT_EQ(chmod(entry.c_str(), row.Mode), 0);
    }
    if (row.AnotherUsers) {
      ASSERT_EQ(chown(entry.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    std::vector<std::string> mended;
    const std::string problem = CheckDataFolderSafety(folder, &mended);
    if (row.Problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(entry + " " + row.Problem), std::string::npos) << problem;
    }
    if (row.ModeAfter != 0) {
      EXPECT_EQ(test::ModeOf(entry), row.ModeAfter);
    }
    // What was mended is said, with the entry's path, and nothing else is.
    const bool changed = row.Mode != 0 && row.ModeAfter != 0 && row.Mode != row.ModeAfter;
    ASSERT_EQ(mended.size(), changed ? 1u : 0u) << ::testing::PrintToString(mended);
    if (changed) {
      EXPECT_EQ(mended[0].rfind(entry + ": mode ", 0), 0u) << mended[0];
      char after[8];
      std::snprintf(after, sizeof after, "%04o", static_cast<unsigned>(row.ModeAfter));
      EXPECT_NE(mended[0].find(std::string("made ") + after), std::string::npos) << mended[0];
    }
    // Once mended, a second start finds nothing more to say.
    if (row.Problem.empty()) {
      mended.clear();
      EXPECT_EQ(CheckDataFolderSafety(folder, &mended), "");
      EXPECT_TRUE(mended.empty()) << ::testing::PrintToString(mended);
    }
  }
  EXPECT_EQ(CheckDataFolderSafety("/nonexistent/halvorn-data"), "");
}

// The folders above the data folder: one that another user may write
// without the sticky bit (or that another user owns) lets that user move
// the data folder away and put their own in its place, so the folder is
// refused, naming the folder above it; a sticky one such as /tmp is fit.
TEST(DataFolderSafety, AFolderAboveThatOthersMayWriteIsRefused) {
  const passwd* nobody = getpwnam("nobody");
  const bool root = geteuid() == 0 && nobody != nullptr;
  struct Row {
    const char* Case;
    mode_t Mode;        // given to the folder above the data folder
    bool AnotherUsers;  // which then belongs to nobody
    bool DataMissing;   // the data folder is not made yet
    std::string Problem;
  } rows[] = {
      {"the folder above open to all", 0777, false, false,
       ": other users may write in it, and it has no sticky bit"},
      {"the same before the data folder is made", 0777, false, true,
       ": other users may write in it, and it has no sticky bit"},
      {"the folder above writable by another group", 0775, false, false,
       ": other users may write in it, and it has no sticky bit"},
      {"the folder above open to all but sticky", 01777, false, false, ""},
      {"the folder above readable by all", 0755, false, false, ""},
      {"the folder above belongs to another user", 0755, true, false,
       " belongs to another user"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    if (row.AnotherUsers && !root) continue;
    test::TempFolder scratch;
    const std::string above = scratch.Sub("above");
    const std::string folder = above + "/data";
    ASSERT_TRUE(std::filesystem::create_directories(above));
    if (!row.DataMissing) {
      ASSERT_TRUE(std::filesystem::create_directories(folder));
      ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    }
    ASSERT_EQ(chmod(above.c_str(), row.Mode), 0);
    // A group of its own that is not the user's, for the group row.
    if (row.Mode == 0775) {
      if (!root) continue;
      ASSERT_EQ(chown(above.c_str(), static_cast<uid_t>(-1), nobody->pw_gid), 0);
    }
    if (row.AnotherUsers) {
      ASSERT_EQ(chown(above.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // Written with a trailing slash, as a user may set it.
    for (const std::string& given : {folder, folder + "/"}) {
      const std::string problem = CheckDataFolderSafety(given);
      if (row.Problem.empty()) {
        EXPECT_EQ(problem, "") << given;
      } else {
        EXPECT_EQ(problem.rfind(above + row.Problem, 0), 0u) << given << ": " << problem;
      }
    }
    ASSERT_EQ(chmod(above.c_str(), 0700), 0);  // so the scratch folder goes
  }
}

}  // namespace
}  // namespace halvorn
