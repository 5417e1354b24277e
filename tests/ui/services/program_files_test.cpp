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

// The link server starts before the settings are read, on the port their
// file names: read as the load reads a file it takes as it stands (a save
// of ours or a hand-written file), never from a damaged one, whose backup
// the load may prefer; and with no write at all, not even the damaged copy
// the load keeps.
TEST_F(MainFormTest, TheLinkPortIsReadAheadOfTheSettingsWithoutAWrite) {
  const std::string full = ReadFileBytes(DataPath("settings_file_full.txt"));  // names 6200
  const std::string byHand = "[RemoteOptions]\r\nCategoryRequestPort=6199\r\n";
  struct Row {
    const char* Name;
    std::string File;  // "<none>": missing; "<dir>": a folder in its place
    std::int32_t Port;
  };
  const Row rows[] = {
      {"missing", "<none>", 0},
      {"a folder", "<dir>", 0},
      {"blank", "\r\n \r\n", 0},
      {"a save of ours", full, 6200},
      {"by hand", byHand, 6199},
      {"by hand, blanks around", "[RemoteOptions]\r\nCategoryRequestPort= 6199 \r\n", 6199},
      {"by hand, a line unreadable", "\x01\x02 no key\r\n" + byHand, 6199},
      {"a cut save", full.substr(0, full.find("[HalvornSaveEnds]")), 0},
      {"no port", "[RemoteOptions]\r\nHostName=qch.example.org\r\n", 0},
      {"port 0", "[RemoteOptions]\r\nCategoryRequestPort=0\r\n", 0},
      {"port 65536", "[RemoteOptions]\r\nCategoryRequestPort=65536\r\n", 0},
      {"port -6199", "[RemoteOptions]\r\nCategoryRequestPort=-6199\r\n", 0},
      {"no number", "[RemoteOptions]\r\nCategoryRequestPort=61x9\r\n", 0},
  };
  const std::string path = GetSettingsFilePath();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    std::filesystem::remove_all(path);
    if (row.File == "<dir>") {
      std::filesystem::create_directories(path);
    } else if (row.File != "<none>") {
      ASSERT_TRUE(WriteFileBytes(path, row.File));
    }
    const TFiles before = SnapshotFiles(GetInstallDir());
    EXPECT_EQ(TProgramFiles::SettingsLinkPort(), row.Port);
    EXPECT_EQ(SnapshotFiles(GetInstallDir()), before);
  }
  std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace halvorn::test
