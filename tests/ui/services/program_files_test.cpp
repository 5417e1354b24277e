// The program's files served without a window, over plain settings fields:
// what one run saves the next reads, and a run that could not read a file
// writes nothing over it.
#include <filesystem>
#include <string>

#include "foundation/files/install_folders.h"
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

}  // namespace
}  // namespace halvorn::test
