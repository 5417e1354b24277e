#include "ui/main_window/main_quor_form_log.h"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QSlider>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/app/log.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/time/clock.h"
#include "platform/dialogs.h"
#include "platform/file_choosers.h"
#include "platform/qt_test_app.h"
#include "support/test_support.h"
#include "ui/app/settings_file.h"
#include "ui/tools/log_view.h"
#include "ui/widgets/controls.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// One record line as the log writes it.
std::string LogTabRecord(const std::string& text) {
  return "S=Test,T=" + text + ",D=5,E=0,Ti=1000,I=1\r\n";
}

// The install folder in a fresh folder, the log module running, every
// question answered by the test.
class LogTabTest : public ::testing::Test {
 protected:
  LogTabTest() : FHome("HALVORN_HOME", FRoot.Sub("home")) {
    test::EnsureQtApplication();
    ResetFolderCachesForTests();
    StartLogModule();
    platform::SetMessageDlgAnswerHook([this](const std::string& text, int type, platform::TMsgDlgButtons) {
      FAsked.push_back(text);
      FTypes.push_back(type);
      return FAnswer;
    });
  }
  ~LogTabTest() override {
    platform::SetMessageDlgAnswerHook({});
    platform::SetOpenFileChooser({});
    platform::SetBeeper({});
    EndLogModule();
    ResetFolderCachesForTests();
  }

  std::string LogFile(const std::string& name) const { return GetLogDir() + "/" + name; }
  std::vector<std::string> Listed(const TLogTabSheet& tab) const {
    std::vector<std::string> names;
    for (int i = 0; i < tab.LogListBox->count(); ++i)
      names.push_back(tab.LogListBox->item(i)->text().toStdString());
    return names;
  }
  void Select(TLogTabSheet& tab, const std::string& name) {
    const auto found = tab.LogListBox->findItems(QString::fromStdString(name), Qt::MatchExactly);
    ASSERT_FALSE(found.isEmpty()) << name;
    tab.LogListBox->setCurrentItem(found.first());
  }

  test::TempFolder FRoot;
  test::ScopedEnv FHome;
  TSettingsFields FFields;
  std::vector<std::string> FAsked;
  std::vector<int> FTypes;
  int FAnswer = platform::mrNo;
};

// The dated logs (one record per day of the month), an older name, other
// ".log" names, a file of another kind and a subfolder.
void WriteSampleLogs(const std::string& folder) {
  const struct {
    const char* Name;
    int Records;
  } files[] = {{"Halvorn - 03 Jan 2025.log", 3}, {"Halvorn - 28 Dec 2024.log", 28},
               {"Halvorn - 15 Feb 2025.log", 15}, {"notes.log", 1},
               {"Alpha.LOG", 2},                  {"readme.txt", 1}};
  for (const auto& file : files) {
    std::string bytes;
    for (int i = 0; i < file.Records; ++i) bytes += LogTabRecord("record " + std::to_string(i));
    ASSERT_TRUE(test::WriteFileBytes(folder + "/" + file.Name, bytes));
  }
  fs::create_directories(folder + "/archive.log");
}

TEST_F(LogTabTest, ListsNewestFirstAndViewsDeletesOnlyTheChosenFile) {
  WriteSampleLogs(GetLogDir());
  TLogTabSheet tab(FFields);
  tab.LogTabSheetShow();
  const std::vector<std::string> order = {"Halvorn - 15 Feb 2025.log", "Halvorn - 03 Jan 2025.log",
                                          "Halvorn - 28 Dec 2024.log", "Alpha.LOG", "notes.log"};
  EXPECT_EQ(Listed(tab), order);
  EXPECT_EQ(tab.LogListBox->currentRow(), 0);

  // Viewing each name loads that file.
  const struct {
    const char* Name;
    int Shown;
  } views[] = {{"Halvorn - 03 Jan 2025.log", 3}, {"Halvorn - 28 Dec 2024.log", 28}, {"Alpha.LOG", 2}};
  for (const auto& view : views) {
    SCOPED_TRACE(view.Name);
    Select(tab, view.Name);
    tab.ViewSelLogButton->click();
    ASSERT_NE(tab.LogView(), nullptr);
    EXPECT_TRUE(tab.LogView()->isVisible());
    EXPECT_EQ(tab.LogView()->ShownCount(), view.Shown);
  }

  // Delete: No keeps the file; the question names it and waits for the user.
  Select(tab, "Halvorn - 03 Jan 2025.log");
  tab.LogListBoxKeyUp(Qt::Key_Delete);
  ASSERT_EQ(FAsked.size(), 1u);
  EXPECT_EQ(FAsked[0], "Delete this log file?\n\nHalvorn - 03 Jan 2025.log");
  EXPECT_EQ(FTypes[0], platform::mtConfirmation);
  EXPECT_TRUE(fs::exists(LogFile("Halvorn - 03 Jan 2025.log")));
  // Yes deletes it alone, and the selection stays on nothing missing.
  FAnswer = platform::mrYes;
  tab.LogListBoxKeyUp(Qt::Key_Backspace);
  EXPECT_FALSE(fs::exists(LogFile("Halvorn - 03 Jan 2025.log")));
  EXPECT_EQ(Listed(tab), (std::vector<std::string>{"Halvorn - 15 Feb 2025.log",
                                                    "Halvorn - 28 Dec 2024.log", "Alpha.LOG",
                                                    "notes.log"}));
  // Another key asks nothing.
  tab.LogListBoxKeyUp(Qt::Key_A);
  EXPECT_EQ(FAsked.size(), 2u);

  // A name deleted behind the list's back: Delete asks nothing, deletes
  // nothing else and refreshes; viewing falls back to the position.
  Select(tab, "Halvorn - 28 Dec 2024.log");
  fs::remove(LogFile("Halvorn - 28 Dec 2024.log"));
  tab.ViewSelLogButton->click();
  EXPECT_EQ(tab.LogView()->ShownCount(), 2);  // now at row 1: Alpha.LOG
  tab.LogListBoxKeyUp(Qt::Key_Delete);
  EXPECT_EQ(FAsked.size(), 2u);
  EXPECT_TRUE(fs::exists(LogFile("Alpha.LOG")));
  EXPECT_EQ(Listed(tab), (std::vector<std::string>{"Halvorn - 15 Feb 2025.log", "Alpha.LOG",
                                                    "notes.log"}));
  EXPECT_TRUE(fs::exists(LogFile("readme.txt")));
  EXPECT_TRUE(fs::is_directory(LogFile("archive.log")));

  tab.resize(640, 480);
  tab.show();
  test::ExpectControlsInsideAndApart(tab);
  EXPECT_TRUE(tab.grab().save(QString::fromStdString(test::OutputFolder("log_tab") + "/log-tab.png")));
}

TEST_F(LogTabTest, AnEmptyFolderListsNothingAndViewsNothing) {
  TLogTabSheet tab(FFields);
  tab.LogTabSheetShow();
  EXPECT_EQ(tab.LogListBox->count(), 0);
  EXPECT_EQ(tab.LogListBox->currentItem(), nullptr);
  tab.ViewSelLogButton->click();
  tab.LogListBoxKeyUp(Qt::Key_Delete);
  EXPECT_EQ(tab.LogView(), nullptr);
  EXPECT_TRUE(FAsked.empty());

  // Before anything was logged today.
  tab.ViewCurrentLogButton->click();
  EXPECT_EQ(FAsked, (std::vector<std::string>{"No log events yet generated"}));
  EXPECT_EQ(tab.LogView(), nullptr);
  Log("Test", "now there is one", 10, false);
  tab.ViewCurrentLogButton->click();
  ASSERT_NE(tab.LogView(), nullptr);
  EXPECT_EQ(tab.LogView()->ShownCount(), 1);
}

TEST_F(LogTabTest, DeletingTodaysFileLetsTheNextRecordStartANewOne) {
  Log("Test", "before", 10, false);
  TLogTabSheet tab(FFields);
  tab.LogTabSheetShow();
  const std::string today = LogFileNameForDate(std::floor(Now()));
  ASSERT_EQ(Listed(tab), std::vector<std::string>{today});
  FAnswer = platform::mrYes;
  tab.LogListBoxKeyUp(Qt::Key_Delete);
  EXPECT_FALSE(fs::exists(LogFile(today)));
  Log("Test", "after", 10, false);
  FlushLog();
  const std::string bytes = test::ReadFileBytes(LogFile(today));
  EXPECT_NE(bytes.find("T=after"), std::string::npos);
  EXPECT_EQ(bytes.find("T=before"), std::string::npos);
}

TEST_F(LogTabTest, BrowseStartsInTheLogFolderThenWhereTheUserWas) {
  test::TempFolder elsewhere;
  const std::string other = elsewhere.Sub("kept.log");
  ASSERT_TRUE(test::WriteFileBytes(other, LogTabRecord("one") + LogTabRecord("two")));
  std::vector<std::string> folders;
  std::string answer = other;
  platform::SetOpenFileChooser([&](const platform::TFileChoice& choice) {
    folders.push_back(choice.Folder);
    EXPECT_NE(choice.Filter.find("*.log"), std::string::npos);
    return answer;
  });
  TLogTabSheet tab(FFields);
  tab.LogBrowseButton->click();
  ASSERT_NE(tab.LogView(), nullptr);
  EXPECT_EQ(tab.LogView()->ShownCount(), 2);
  answer.clear();  // cancelled: nothing happens
  tab.LogBrowseButton->click();
  EXPECT_EQ(folders, (std::vector<std::string>{GetLogDir(), fs::path(other).parent_path().string()}));
}

TEST_F(LogTabTest, TheSliderAndTheBoxSetTheLogAndTheSettings) {
  TLogTabSheet tab(FFields);
  EXPECT_EQ(tab.LogDetailTrackBar->value(), 10);
  EXPECT_EQ(tab.DelLogsIntEdit->text().trimmed().toStdString(), "7");
  const std::string today = LogFile(LogFileNameForDate(std::floor(Now())));
  for (int position : {0, 3, 9, 10}) {
    SCOPED_TRACE(position);
    tab.LogDetailTrackBar->setValue(position);
    EXPECT_EQ(FFields.LogDetailTrackBar, position);
    DeleteLogFile(today);
    for (int detail = 0; detail <= 10; ++detail)
      Log("Test", "d" + std::to_string(detail), static_cast<std::uint8_t>(detail), false);
    FlushLog();
    const std::string bytes = test::ReadFileBytes(today);
    for (int detail = 0; detail <= 10; ++detail)
      EXPECT_EQ(bytes.find("T=d" + std::to_string(detail) + ",") != std::string::npos,
                detail >= 10 - position)
          << "detail " << detail;
  }

  const struct {
    const char* Text;
    int Days;
  } boxes[] = {{"14", 14}, {"abc", 30}, {"", 30}, {"365", 365}};
  for (const auto& box : boxes) {
    SCOPED_TRACE(box.Text);
    tab.DelLogsIntEdit->setText(QString::fromLatin1(box.Text));
    EXPECT_EQ(FFields.DelLogsIntEdit, box.Days);
  }

  // The settings file keeps both in "Log"; a new tab shows what it read.
  FFields.LogDetailTrackBar = 4;
  FFields.DelLogsIntEdit = 21;
  TQuorIniFile written("");
  WriteSettingsFields(FFields, false, false, written);
  const test::CommandResult read = test::RunPython(
      "import configparser, sys\n"
      "c = configparser.ConfigParser(strict=False, interpolation=None, delimiters=('=',),\n"
      "                              comment_prefixes=(), inline_comment_prefixes=())\n"
      "c.optionxform = str\n"
      "c.read_string(sys.stdin.read())\n"
      "print(c['Log']['Detail'], c['Log']['DelAfter'])\n",
      written.SaveToStream());
  EXPECT_EQ(read.Output, "4 21\n");
  TQuorIniFile loaded("");
  loaded.LoadFromStream(written.SaveToStream());
  TSettingsFields again;
  std::vector<std::string> problems;
  ReadSettingsFields(loaded, again, problems);
  TLogTabSheet restarted(again);
  EXPECT_EQ(restarted.LogDetailTrackBar->value(), 4);
  EXPECT_EQ(restarted.DelLogsIntEdit->Value(), 21);
}

}  // namespace
}  // namespace halvorn
