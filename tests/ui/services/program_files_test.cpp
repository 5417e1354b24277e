// The program's files served without a window, over plain settings fields:
// what one run saves the next reads, a run that could not read a file
// writes nothing over it, and the link port is read ahead of the settings
// without a write.
#include <filesystem>
#include <string>

#include "foundation/files/install_folders.h"
#include "support/crash_states.h"
#include "ui/app/settings_file.h"
#include "ui/main_form_test_support.h"
#include "ui/services/program_files.h"

namespace halvorn::test {
namespace {

TEST_F(MainFormTest, TheSettingsOneRunSavesTheNextReads) {
  TSettingsFields fields;
  {
    TProgramFiles files(fields);
    files.ReadSettings();
    EXPECT_TRUE(files.SettingsDefaults());
    EXPECT_EQ(files.SettingsSaveRefusal(), "");
    fields.PortEdit = "2345";
    fields.SmtpClientTimeoutEdit = "77";
    // A port the search chose is not saved as the user's.
    files.SaveSettingsText(files.BuildSettingsText(true, false));
    EXPECT_FALSE(files.SettingsDefaults());
  }
  TSettingsFields again;
  TProgramFiles files(again);
  files.ReadSettings();
  EXPECT_FALSE(files.SettingsDefaults());
  EXPECT_EQ(again.PortEdit, "110");
  EXPECT_EQ(again.SmtpClientTimeoutEdit, "77");
}

// A folder where the settings file should be, and an accounts file of
// garbage: the run keeps its hands off both.
TEST_F(MainFormTest, FilesThatCouldNotBeReadAreNeverWrittenOver) {
  const std::string settings = GetSettingsFilePath();
  std::filesystem::create_directories(settings);
  const std::string accounts = GetAccountsFilePath();
  const std::string garbage = "\x89PNG\r\n\x1a\n not accounts\x7f\xff";
  ASSERT_TRUE(WriteFileBytes(accounts, garbage));

  TSettingsFields fields;
  TProgramFiles files(fields);
  files.ReadSettings();
  EXPECT_FALSE(files.SettingsSavable());
  EXPECT_NE(files.SettingsSaveRefusal(), "");
  files.SaveSettingsText(files.BuildSettingsText(false, false));
  EXPECT_TRUE(std::filesystem::is_directory(settings));

  files.LoadAccounts();
  EXPECT_TRUE(files.AccountsUnreadable());
  files.SaveAccounts();
  EXPECT_EQ(ReadFileBytes(accounts), garbage);
  std::filesystem::remove_all(settings);
}

// A first run has no accounts file until its first save: that save makes the
// backup too, so a run ended before the next start still leaves one. A later
// save leaves the backup alone (only a start whose load succeeded refreshes
// it).
TEST_F(MainFormTest, TheFirstAccountsSaveMakesTheBackup) {
  const std::string accounts = GetAccountsFilePath();
  const std::string backup = GetDataDir() + "/QuorAccounts.txt.bak";
  std::filesystem::remove(accounts);
  std::filesystem::remove(backup);
  TSettingsFields fields;
  TProgramFiles files(fields);
  files.LoadAccounts();
  files.SaveAccounts();
  ASSERT_TRUE(std::filesystem::exists(accounts));
  const std::string first = ReadFileBytes(accounts);
  EXPECT_EQ(ReadFileBytes(backup), first);
  ASSERT_TRUE(WriteFileBytes(backup, "[LocalAccounts]\r\n"));
  files.SaveAccounts();
  EXPECT_EQ(ReadFileBytes(backup), "[LocalAccounts]\r\n");
}

// The link server starts before the settings are read, on the port their
// file names, read as the load will read it: a save of ours or a
// hand-written file as it stands; a damaged one (a cut save) gives way to a
// whole backup, else to what can be salvaged from it; and with no write at
// all, not even the damaged copy the load keeps. The load then comes to the
// same port.
TEST_F(MainFormTest, TheLinkPortIsReadAheadOfTheSettingsWithoutAWrite) {
  const std::string full = ReadFileBytes(DataPath("settings_file_full.txt"));  // names 6200
  const std::string byHand = "[RemoteOptions]\r\nCategoryRequestPort=6199\r\n";
  const std::string cut = full.substr(0, full.find("[HalvornSaveEnds]"));
  std::string other = full;  // a whole save naming 6201
  other.replace(other.find("CategoryRequestPort=6200"), 24, "CategoryRequestPort=6201");
  const std::string otherCut = other.substr(0, other.find("[HalvornSaveEnds]"));
  const std::string cutEarly = full.substr(0, full.find("[RemoteOptions]"));
  struct Row {
    const char* Name;
    std::string File;  // "<none>": missing; "<dir>": a folder in its place
    std::int32_t Port;
    std::string Backup = "<none>";
  };
  const Row rows[] = {
      {"missing", "<none>", 0},
      {"a folder", "<dir>", 0},
      {"blank", "\r\n \r\n", 0},
      {"a save of ours", full, 6200},
      {"a save of ours, a backup naming another port", full, 6200, other},
      {"by hand", byHand, 6199},
      {"by hand, blanks around", "[RemoteOptions]\r\nCategoryRequestPort= 6199 \r\n", 6199},
      {"by hand, a line unreadable", "\x01\x02 no key\r\n" + byHand, 6199},
      {"a cut save, a whole backup", cut, 6201, other},
      {"a cut save, a hand-written backup", cut, 6199, byHand},
      {"a cut save, the backup cut too", cut, 6200, otherCut},
      {"a cut save, no backup", cut, 6200},
      {"a save cut before the port, a whole backup", cutEarly, 6201, other},
      {"a save cut before the port, no backup", cutEarly, 0},
      {"a save cut before the port, a backup without one", cutEarly, 0,
       "[RemoteOptions]\r\nHostName=qch.example.org\r\n"},
      {"no port", "[RemoteOptions]\r\nHostName=qch.example.org\r\n", 0},
      {"port 0", "[RemoteOptions]\r\nCategoryRequestPort=0\r\n", 0},
      {"port 65536", "[RemoteOptions]\r\nCategoryRequestPort=65536\r\n", 0},
      {"port -6199", "[RemoteOptions]\r\nCategoryRequestPort=-6199\r\n", 0},
      {"no number", "[RemoteOptions]\r\nCategoryRequestPort=61x9\r\n", 0},
  };
  const std::string path = GetSettingsFilePath();
  const std::string backup = GetInstallDir() + "/QuorSettings.txt.bak";
  const auto clear = [&] {
    std::filesystem::remove_all(path);
    std::filesystem::remove(backup);
    for (const auto& entry : std::filesystem::directory_iterator(GetInstallDir()))
      if (entry.path().filename().string().find(".damaged") != std::string::npos)
        std::filesystem::remove(entry.path());
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    clear();
    if (row.File == "<dir>") {
      std::filesystem::create_directories(path);
    } else if (row.File != "<none>") {
      ASSERT_TRUE(WriteFileBytes(path, row.File));
    }
    if (row.Backup != "<none>") {
      ASSERT_TRUE(WriteFileBytes(backup, row.Backup));
    }
    const TFiles before = SnapshotFiles(GetInstallDir());
    EXPECT_EQ(TProgramFiles::SettingsLinkPort(), row.Port);
    EXPECT_EQ(SnapshotFiles(GetInstallDir()), before);
    if (row.File == "<dir>") continue;
    // The load's own reading: the same port (0 there is the default).
    TSettingsFields fields;
    TProgramFiles files(fields);
    files.ReadSettings();
    if (row.Port > 0) {
      EXPECT_EQ(CategoryRequestPortOf(fields), row.Port);
    }
  }

  // A cut save whose backup setting names a folder: its backup is there,
  // not in the install folder.
  clear();
  const std::string folder = GetInstallDir() + "/backups";
  std::filesystem::create_directories(folder);
  std::string named = cut;
  named.replace(named.find("BackupDir=/home/user/Halvorn backups"), 36, "BackupDir=" + folder);
  ASSERT_TRUE(WriteFileBytes(path, named));
  ASSERT_TRUE(WriteFileBytes(folder + "/QuorSettings.txt.bak", other));
  ASSERT_TRUE(WriteFileBytes(backup, byHand));
  EXPECT_EQ(TProgramFiles::SettingsLinkPort(), 6201);
  TSettingsFields fields;
  TProgramFiles files(fields);
  files.ReadSettings();
  EXPECT_EQ(CategoryRequestPortOf(fields), 6201);
  SetBackupDir("");
  std::filesystem::remove_all(folder);
  clear();
}

}  // namespace
}  // namespace halvorn::test
