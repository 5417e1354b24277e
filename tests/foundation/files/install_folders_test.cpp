/*
 * Checks the functions that answer the install folder, the folders beneath it and the paths of the
 * settings files, against real folders under a temporary root. The install folder comes from
 * HALVORN_HOME when that is set, otherwise from a pointer file in the config folder, and otherwise
 * from a default data folder. Most folder getters also create what they name, so the tests look at
 * the disk after the call as well as at the returned text. Answers are cached, so a test that
 * changes HALVORN_HOME after a look-up must call ResetFolderCachesForTests before the next one.
 */
#include "foundation/files/install_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "folder_test_env.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::ReadFileBytes;
using test::ScopedEnv;
using test::TempFolder;
using test::WriteFileBytes;

// Every entry below a folder, as paths relative to it.
std::set<std::string> TreeOf(const std::string& root) {
  std::set<std::string> names;
  // The directory iterator throws on a missing root, so a root that was not made gives an empty
  // set instead.
  if (!fs::exists(root)) return names;
  for (const auto& e : fs::recursive_directory_iterator(root))
    names.insert(fs::relative(e.path(), root).string());
  return names;
}

using InstallFoldersTest = test::FolderEnvTest;

TEST_F(InstallFoldersTest, BuildsTheWholeTreeInsideHalvornHomeOnly) {
  const std::string home = FRoot.Sub("home");
  // Holds a callable rather than a finished path, so each getter runs inside the loop, where the
  // trace names the row that failed.
  struct Row {
    std::function<std::string()> get;
    const char* relative;
  };
  const std::string user = "SingleUser";
  const Row rows[] = {
      {[] { return GetInstallDir(); }, ""},
      {[] { return GetLogDir(); }, "Log"},
      {[] { return GetImagesDir(); }, "Images"},
      {[&] { return GetUserDir(user); }, "Users/SingleUser"},
      {[&] { return GetReportsDir(user); }, "Users/SingleUser/Reports"},
      {[&] { return GetPartialsDir(user); }, "Users/SingleUser/Partials"},
      {[&] { return GetMessagesDir(user); }, "Users/SingleUser/Messages"},
      {[&] { return GetUnprocessedIncomingDir(user); },
       "Users/SingleUser/Messages/UnProcessedIncoming"},
      {[&] { return GetProcessedIncomingDir(user); },
       "Users/SingleUser/Messages/ProcessedIncoming"},
      {[&] { return GetProcessedOutgoingDir(user); },
       "Users/SingleUser/Messages/ProcessedOutGoing"},
      {[&] { return GetUnprocessedOutgoingDir(user); },
       "Users/SingleUser/Messages/UnprocessedOutGoing"},
      {[&] { return GetPendholdDir(user); }, "Users/SingleUser/Messages/Pendhold"},
      {[&] { return GetTrashDir(user); }, "Users/SingleUser/Messages/Trash"},
      {[&] { return GetBackupsDir(user); }, "Users/SingleUser/Messages/Backups"},
      {[&] { return GetRelayProbesDir(user); }, "Users/SingleUser/Messages/Relay/Probes"},
      {[&] { return GetRelaySpamDir(user); }, "Users/SingleUser/Messages/Relay/Spam"},
  };
  std::set<std::string> expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relative);
    std::string path = row.get();
    // An empty relative path stands for the install folder itself, which is answered without a
    // trailing slash.
    EXPECT_EQ(path, *row.relative ? home + "/" + row.relative : home);
    EXPECT_TRUE(fs::is_directory(path));
    if (*row.relative) expected.insert(row.relative);
  }
  // Intermediate folders with no operation of their own.
  expected.insert("Users");
  expected.insert("Users/SingleUser/Messages/Relay");
  // Comparing whole sets catches an extra folder as well as a missing one. Fifteen rows have a
  // name of their own, and the two intermediate folders make seventeen entries.
  EXPECT_EQ(TreeOf(home), expected);
  EXPECT_EQ(ModeOf(home), 0700u);
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    // Intermediate folders must be closed to other users too, not just the last folder of a path.
    EXPECT_EQ(ModeOf(home + "/" + name), 0700u);
  }
  EXPECT_EQ(ReadFileBytes(FRoot.Sub("config/Quorvantis.ini")), "");
  // An empty read would also fit an empty pointer file. The absent config folder shows that none
  // was written while HALVORN_HOME decides.
  EXPECT_FALSE(fs::exists(FRoot.Sub("config")));
  EXPECT_FALSE(fs::exists(FRoot.Sub("data")));
}

TEST_F(InstallFoldersTest, SettingsFilePaths) {
  const std::string home = FRoot.Sub("home");
  const std::string user = home + "/Users/SingleUser";
  struct Row {
    std::string actual, expected;
  };
  // The rows hold strings, so all the getters have run before the loop starts.
  const Row rows[] = {
      {GetSettingsFilePath(), home + "/QuorSettings.txt"},
      {GetAccountsFilePath(), home + "/QuorAccounts.txt"},
      {GetDefaultPhrasesFilePath("anything"), home + "/DefaultPhrases.txt"},
      {GetRulesFilePath("Global"), home + "/QuorRules.txt"},
      // Only the exact word selects the install folder.
      {GetRulesFilePath("global"), user + "/QuorRules.txt"},
      {GetRulesFilePath("GLOBAL"), user + "/QuorRules.txt"},
      {GetRulesFilePath("SingleUser"), user + "/QuorRules.txt"},
      {GetFileExtensionsFilePath("Global"), home + "/FileExtensionsInfo.txt"},
      {GetFileExtensionsFilePath("global"), user + "/FileExtensionsInfo.txt"},
      // One user, whatever the name.
      {GetUserDir("Someone Else"), user},
      {GetUserDir(""), user},
      {GetPendholdDir("x"), user + "/Messages/Pendhold"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected);
  EXPECT_FALSE(IsMultiUser());
  EXPECT_FALSE(fs::exists(home + "/QuorSettings.txt"));  // paths only
}

TEST_F(InstallFoldersTest, LogFolderIsBuiltOnceAndNotRecreated) {
  std::string log = GetLogDir();
  EXPECT_EQ(log, FRoot.Sub("home") + "/Log");
  ASSERT_TRUE(fs::is_directory(log));
  // The filesystem call removes a directory only when it is empty, so this relies on nothing
  // having been written to the log folder.
  fs::remove(log);
  EXPECT_EQ(GetLogDir(), log);
  // The path still comes back although the folder is gone, so a caller cannot conclude from the
  // answer that the folder exists.
  EXPECT_FALSE(fs::exists(log));
  // The other folders are made on every call.
  std::string images = GetImagesDir();
  fs::remove(images);
  EXPECT_EQ(GetImagesDir(), images);
  EXPECT_TRUE(fs::is_directory(images));
}

// A folder check scope spares its own thread the looks at the disk, and
// only that thread and only while it lives: another thread, and the same
// thread afterwards, get a removed folder made again.
TEST_F(InstallFoldersTest, AFolderCheckScopeTrustsWhatItFoundOnItsThreadOnly) {
  const std::string backups = GetBackupsDir("SingleUser");
  ASSERT_TRUE(fs::is_directory(backups));
  {
    TFolderCheckScope scope;
    // This call lets the scope meet the folder while it still exists. The removal has to come
    // after it, or there would be nothing remembered to answer from.
    EXPECT_EQ(GetBackupsDir("SingleUser"), backups);
    fs::remove(backups);
    EXPECT_EQ(GetBackupsDir("SingleUser"), backups);
    // The remembered folder is recognised with a trailing slash too, and the answer is true
    // although the disk no longer has it.
    EXPECT_TRUE(IsExistingFolder(backups + "/"));
    EXPECT_FALSE(fs::exists(backups));
    std::thread other([&] { EXPECT_EQ(GetBackupsDir("SingleUser"), backups); });
    // Joining first makes sure the other thread's call has finished before the disk is checked for
    // the folder it made again.
    other.join();
    EXPECT_TRUE(fs::is_directory(backups));
    // A folder it has not met yet is looked at.
    EXPECT_FALSE(IsExistingFolder(FRoot.Sub("never-made")));
    {
      TFolderCheckScope inner;
    }
    // The inner scope ended, the outer one still knows.
    fs::remove(backups);
    EXPECT_TRUE(IsExistingFolder(backups));
  }
  // IsExistingFolder only looks and creates nothing, so it can show that the memory ended with the
  // scope. The getter after it makes the folder again.
  EXPECT_FALSE(IsExistingFolder(backups));
  EXPECT_EQ(GetBackupsDir("SingleUser"), backups);
  EXPECT_TRUE(fs::is_directory(backups));
}

// The generation tells caches under the install folder whether the folder
// found is still the one they were made in: the same folder made again keeps
// it, a reset changes it.
TEST_F(InstallFoldersTest, VanishedInstallFolderIsFoundAgain) {
  std::string home = GetInstallDir();
  const std::uint64_t generation = InstallDirGeneration();
  fs::remove_all(home);
  EXPECT_EQ(GetInstallDir(), home);
  EXPECT_TRUE(fs::is_directory(home));
  // Caches must compare generations for equality only. A folder emptied by its removal and made
  // again at the same path still counts as the same one.
  EXPECT_EQ(InstallDirGeneration(), generation);
  ResetFolderCachesForTests();
  EXPECT_NE(InstallDirGeneration(), generation);
}

TEST_F(InstallFoldersTest, RelativeHomeIsMadeAbsolute) {
  // No folder "a" is made here, yet "a/.." is folded away and the final slash dropped, leaving the
  // plain path of "b".
  ScopedEnv home("HALVORN_HOME", FRoot.Sub("a/../b/"));
  ResetFolderCachesForTests();
  EXPECT_EQ(GetInstallDir(), FRoot.Sub("b"));

  std::string cwd = fs::current_path().string();
  fs::current_path(FRoot.Path());
  // Declared after the outer setting, so it is destroyed first and the two changes are undone in
  // reverse order.
  ScopedEnv relative("HALVORN_HOME", "rel");
  ResetFolderCachesForTests();
  std::string found = GetInstallDir();
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked. The relative value was resolved during the look-up.
  fs::current_path(cwd);
  EXPECT_EQ(found, FRoot.Sub("rel"));
}

TEST_F(InstallFoldersTest, PointerFileDecidesWithoutHalvornHome) {
  // An empty HALVORN_HOME counts as unset, which lets the pointer file decide.
  ScopedEnv noHome("HALVORN_HOME", "");
  const std::string ini = FRoot.Sub("config/Quorvantis.ini");
  const std::string data = FRoot.Sub("data/Halvorn");
  const std::string existing = FRoot.Sub("existing");
  fs::create_directories(existing);
  EXPECT_EQ(GetMachineIniPath(), ini);

  struct Row {
    const char* name;
    // An absent value and an empty text differ: only the absent one leaves the file unwritten.
    std::optional<std::string> pointer;  // content before; absent: no file
    std::string installDir;
    std::string pointerAfter;
  };
  // A rewrite replaces just the InstallDir line and normalises it. For example,
  // "installdir=/no/such/folder" ending in a bare line feed becomes "InstallDir=", the data
  // folder, a slash and a carriage return with line feed.
  const Row rows[] = {
      {"no pointer file", std::nullopt, data, "InstallDir=" + data + "/\r\n"},
      {"missing folder: rewritten, other lines kept",
       "Other=1\r\n[Section]\r\nInstallDir=/no/such/folder/\r\nLast=x\r\n", data,
       "Other=1\r\n[Section]\r\nInstallDir=" + data + "/\r\nLast=x\r\n"},
      {"name matched ignoring case", "installdir=/no/such/folder\n", data,
       "InstallDir=" + data + "/\r\n"},
      {"relative folder is not trusted", "InstallDir=existing\n", data,
       "InstallDir=" + data + "/\r\n"},
      {"existing folder: used, file untouched", "A=b\nInstallDir=" + existing + "/\n", existing,
       "A=b\nInstallDir=" + existing + "/\n"},
      {"existing folder without slash", "InstallDir=" + existing, existing,
       "InstallDir=" + existing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both folders go before each row, so neither a pointer file nor a data folder left by the row
    // before can affect the result. The "existing" folder stays because the last two rows point at
    // it.
    fs::remove_all(FRoot.Sub("config"));
    fs::remove_all(FRoot.Sub("data"));
    if (row.pointer) {
      fs::create_directories(FRoot.Sub("config"));
      ASSERT_TRUE(WriteFileBytes(ini, *row.pointer));
    }
    ResetFolderCachesForTests();
    EXPECT_EQ(GetInstallDir(), row.installDir);
    EXPECT_TRUE(fs::is_directory(row.installDir));
    EXPECT_EQ(ReadFileBytes(ini), row.pointerAfter);
    // Modes are checked only where the look-up itself created the folder and wrote the file; in
    // the other rows the test made them.
    if (row.installDir == data) {
      EXPECT_EQ(ModeOf(data), 0700u);
      EXPECT_EQ(ModeOf(ini), 0600u);
    }
  }
  EXPECT_FALSE(fs::exists(FRoot.Sub("home")));
}

TEST_F(InstallFoldersTest, PointedFolderThatVanishesIsReplaced) {
  ScopedEnv noHome("HALVORN_HOME", "");
  const std::string ini = FRoot.Sub("config/Quorvantis.ini");
  const std::string chosen = FRoot.Sub("chosen");
  fs::create_directories(chosen);
  fs::create_directories(FRoot.Sub("config"));
  ASSERT_TRUE(WriteFileBytes(ini, "InstallDir=" + chosen + "\n"));
  EXPECT_EQ(GetInstallDir(), chosen);
  const std::uint64_t generation = InstallDirGeneration();
  fs::remove_all(chosen);
  // No reset is needed: the look-up notices the loss itself. Unlike a HALVORN_HOME folder, a
  // vanished pointed folder is not made again but gives way to the default, and the pointer file
  // is rewritten to match.
  EXPECT_EQ(GetInstallDir(), FRoot.Sub("data/Halvorn"));
  // The path is now another one, so anything cached under the old folder must be seen as out of
  // date.
  EXPECT_NE(InstallDirGeneration(), generation);
  EXPECT_EQ(ReadFileBytes(ini), "InstallDir=" + FRoot.Sub("data/Halvorn") + "/\r\n");
}

TEST_F(InstallFoldersTest, DataFolderFollowsAnExistingBackupSetting) {
  const std::string home = FRoot.Sub("home");
  EXPECT_EQ(GetDataDir(), home);
  fs::create_directories(FRoot.Sub("backup"));
  // The slash is there to show that the data folder is answered without it.
  SetBackupDir(FRoot.Sub("backup") + "/");
  EXPECT_EQ(GetDataDir(), FRoot.Sub("backup"));
  SetBackupDir(FRoot.Sub("missing"));
  EXPECT_EQ(GetDataDir(), home);
  // A missing backup folder is passed over in favour of the install folder, and asking does not
  // create it.
  EXPECT_FALSE(fs::exists(FRoot.Sub("missing")));
  SetBackupDir("");
  EXPECT_EQ(GetDataDir(), home);
}

TEST_F(InstallFoldersTest, SystemFoldersAndTrailingSlash) {
  // Despite the function's name, the character added is a forward slash. An empty path stays
  // empty, since a slash alone would mean the root, and a final backslash is an ordinary
  // character, so it still gets a slash after it.
  const std::pair<std::string, std::string> slashes[] = {
      {"", ""}, {"/", "/"}, {"a", "a/"}, {"a/", "a/"}, {"/x/y", "/x/y/"}, {"a\\", "a\\/"}};
  for (const auto& [in, out] : slashes) EXPECT_EQ(AddTrailingBackslash(in), out) << in;

  {
    // TMPDIR is followed without a cache reset, and an empty value falls back to /tmp.
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(GetTempDir(), "/var/tmp/");
  }
  {
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(GetTempDir(), "/tmp/");
  }
  EXPECT_EQ(GetStartupFolder(), FRoot.Sub("config") + "/autostart");
  {
    // A relative XDG value is invalid; the home folder's default applies.
    ScopedEnv config("XDG_CONFIG_HOME", "relative");
    // HOME is pointed into the temporary root so that the expected default does not depend on who
    // runs the test.
    ScopedEnv homeVar("HOME", FRoot.Sub("user"));
    EXPECT_EQ(GetStartupFolder(), FRoot.Sub("user") + "/.config/autostart");
    EXPECT_EQ(GetMachineIniPath(), FRoot.Sub("user") + "/.config/Quorvantis.ini");
  }
  EXPECT_FALSE(fs::exists(FRoot.Sub("config")));
}

TEST_F(InstallFoldersTest, InstallDirKeyTellsFoldersApart) {
  std::string first = GetInstallDirKey();
  EXPECT_EQ(first.size(), 12u);
  // Finding no character outside the set means the key is all lowercase hexadecimal digits.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(GetInstallDirKey(), first);
  ScopedEnv other("HALVORN_HOME", FRoot.Sub("other"));
  ResetFolderCachesForTests();
  EXPECT_NE(GetInstallDirKey(), first);
}

TEST_F(InstallFoldersTest, ThreadsAgreeOnTheFolders) {
  // Sized in advance so that each thread writes only its own elements, without a lock and without
  // a vector moving its storage.
  std::vector<std::string> installs(8), logs(8), queues(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads are running. No
    // folder was asked for earlier in this test, so the threads may meet in the first look-up.
    threads.emplace_back([&, i] {
      installs[i] = GetInstallDir();
      logs[i] = GetLogDir();
      queues[i] = GetUnprocessedIncomingDir("SingleUser");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(installs[i], FRoot.Sub("home"));
    EXPECT_EQ(logs[i], FRoot.Sub("home") + "/Log");
    EXPECT_TRUE(fs::is_directory(queues[i]));
  }
}

TEST_F(InstallFoldersTest, UncreatableFoldersStillAnswerTheirPaths) {
  // A file where the install folder should be: nothing can be created under it.
  ASSERT_TRUE(WriteFileBytes(FRoot.Sub("blocked"), "x"));
  ScopedEnv home("HALVORN_HOME", FRoot.Sub("blocked/home"));
  ResetFolderCachesForTests();
  // The getters answer the path without throwing or reporting the failure, so a caller learns of
  // it only when it uses the folder. CreateFolderTree does report it, by answering false.
  EXPECT_EQ(GetInstallDir(), FRoot.Sub("blocked/home"));
  EXPECT_EQ(GetTrashDir("SingleUser"), FRoot.Sub("blocked/home/Users/SingleUser/Messages/Trash"));
  EXPECT_EQ(GetLogDir(), FRoot.Sub("blocked/home/Log"));
  EXPECT_FALSE(CreateFolderTree(FRoot.Sub("blocked/x")));
  EXPECT_FALSE(CreateFolderTree(""));
}

}  // namespace
}  // namespace halvorn
