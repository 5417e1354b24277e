// The known mail programs: the list's stored form read back as it was
// written, look-ups by path without case, and the dialog "Known Mail
// Programs" driven by its controls' object names: every control changes the
// selected program of its copy, "&Cancel" leaves the program's list as it
// was and "&OK" replaces it.
#include "ui/services/known_mail_programs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include <string>
#include <vector>

#include "platform/file_choosers.h"
#include "platform/qt_test_app.h"
#include "support/test_support.h"
#include "ui/list_editors/known_mail_programs_form.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

TMailProgramInfo MailProgramEntry(const std::string& path, bool background, int pop, int smtp) {
  TMailProgramInfo info;
  info.Path = path;
  info.AllowBackgroundSends = background;
  info.PopMode = static_cast<std::uint8_t>(pop);
  info.SmtpMode = static_cast<std::uint8_t>(smtp);
  return info;
}

std::string DescribeMailPrograms(const TMailProgramInfoList& list) {
  std::string text;
  for (int i = 0; i < list.Count(); ++i) {
    const TMailProgramInfo& info = list.Items(i);
    text += "[" + info.Path + "|" + (info.AllowBackgroundSends ? "1" : "0") + "|" +
            std::to_string(info.PopMode) + "|" + std::to_string(info.SmtpMode) + "]";
  }
  return text;
}

TEST(KnownMailPrograms, TheStoredFormReadsBackAsWritten) {
  const std::vector<std::vector<TMailProgramInfo>> tables = {
      {},
      {MailProgramEntry("/usr/bin/msmtp", true, 0, 1)},
      {MailProgramEntry("/opt/My Mail/mail, the \"best\".exe", false, 2, 0),
       MailProgramEntry("C:\\Program Files\\Mail\\mail.exe", true, 1, 2)},
      {MailProgramEntry("", true, 0, 0), MailProgramEntry("/usr/bin/s-nail", false, 0, 2)},
  };
  for (const auto& table : tables) {
    TMailProgramInfoList list;
    for (const TMailProgramInfo& info : table)
      list.Add(std::make_unique<TMailProgramInfo>(info));
    const std::string stored = list.SaveToText();
    SCOPED_TRACE(stored);
    TMailProgramInfoList read;
    read.FindOrAdd("left over");
    read.LoadFromText(stored);
    EXPECT_EQ(DescribeMailPrograms(read), DescribeMailPrograms(list));
    EXPECT_EQ(read.SaveToText(), stored);
  }
  // The example of the stored form: one entry, so one quoted item.
  TMailProgramInfoList one;
  one.Add(std::make_unique<TMailProgramInfo>(MailProgramEntry("C:\\Mail\\mail.exe", true, 0, 1)));
  EXPECT_EQ(one.SaveToText(), "\"C:\\Mail\\mail.exe,1,0,1\"");
}

TEST(KnownMailPrograms, ShortOrBadEntriesKeepTheDefaults) {
  const struct {
    const char* stored;
    const char* read;
  } rows[] = {
      {"", ""},
      {"\"/usr/bin/mutt\"", "[/usr/bin/mutt|1|0|0]"},
      {"\"/usr/bin/mutt,0\"", "[/usr/bin/mutt|0|0|0]"},
      {"\"/usr/bin/mutt,1,2\"", "[/usr/bin/mutt|1|2|0]"},
      {"\"/usr/bin/mutt,yes,x,7\"", "[/usr/bin/mutt|0|0|0]"},
      {"\"/usr/bin/mutt,1,-1,1\" \"/usr/bin/alpine,0,1,2\"",
       "[/usr/bin/mutt|1|0|1][/usr/bin/alpine|0|1|2]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    TMailProgramInfoList list;
    list.LoadFromText(row.stored);
    EXPECT_EQ(DescribeMailPrograms(list), row.read);
  }
}

TEST(KnownMailPrograms, PathsAreFoundWithoutCase) {
  TMailProgramInfoList list;
  list.FindOrAdd("/usr/bin/Thunderbird").SmtpMode = kBlockInternetAccess;
  EXPECT_EQ(list.IndexOfPath("/USR/BIN/thunderbird"), 0);
  EXPECT_EQ(list.FindOrAdd("/usr/bin/THUNDERBIRD").SmtpMode, kBlockInternetAccess);
  EXPECT_EQ(list.Count(), 1);
  list.Add(std::make_unique<TMailProgramInfo>(MailProgramEntry("/usr/bin/thunderbird", true, 1, 1)));
  EXPECT_EQ(list.FindOrAdd("/usr/bin/thunderbird").SmtpMode, kBlockInternetAccess);
  EXPECT_EQ(list.IndexOfPath("/usr/bin/mutt"), -1);
  EXPECT_EQ(list.FindOrAdd("/usr/bin/mutt").AllowBackgroundSends, true);
  EXPECT_EQ(list.Count(), 3);
}

class KnownMailProgramsFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureQtApplication();
    MailProgramList().Clear();
    MailProgramList().Add(
        std::make_unique<TMailProgramInfo>(MailProgramEntry("/usr/bin/msmtp", true, 0, 0)));
    MailProgramList().Add(
        std::make_unique<TMailProgramInfo>(MailProgramEntry("/usr/bin/fetchmail", false, 1, 2)));
  }
  void TearDown() override {
    platform::SetOpenFileChooser({});
    MailProgramList().Clear();
  }

  static QRadioButton* Radio(QWidget& form, const char* name) {
    return form.findChild<QRadioButton*>(QString::fromLatin1(name));
  }
};

// The controls follow the selection and write into the copy; "&Cancel"
// forgets the edits, "&OK" keeps them.
TEST_F(KnownMailProgramsFormTest, EditsReachTheListOnlyWithOk) {
  for (const bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "&OK" : "&Cancel");
    const std::string before = MailProgramList().SaveToText();
    TKnownMailProgramsForm form;
    form.show();
    auto* list = form.findChild<QListWidget*>("ListBox1");
    auto* check = form.findChild<QCheckBox*>("CheckBox1");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(check, nullptr);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_TRUE(check->isChecked());
    EXPECT_TRUE(Radio(form, "PopRadioGroup0")->isChecked());
    list->setCurrentRow(1);
    EXPECT_FALSE(check->isChecked());
    EXPECT_TRUE(Radio(form, "PopRadioGroup1")->isChecked());
    EXPECT_TRUE(Radio(form, "SmtpRadioGroup2")->isChecked());
    check->click();
    Radio(form, "PopRadioGroup2")->click();
    Radio(form, "SmtpRadioGroup0")->click();
    list->setCurrentRow(0);
    Radio(form, "SmtpRadioGroup1")->click();
    EXPECT_EQ(DescribeMailPrograms(form.WorkingCopy()),
              "[/usr/bin/msmtp|1|0|1][/usr/bin/fetchmail|1|2|0]");
    EXPECT_EQ(MailProgramList().SaveToText(), before);
    form.findChild<QPushButton*>(ok ? "OkButton" : "CancelButton")->click();
    EXPECT_EQ(DescribeMailPrograms(MailProgramList()),
              ok ? "[/usr/bin/msmtp|1|0|1][/usr/bin/fetchmail|1|2|0]"
                 : "[/usr/bin/msmtp|1|0|0][/usr/bin/fetchmail|0|1|2]");
  }
}

// "Add..." asks the chooser, first in /usr/bin, and appends what it answers,
// the same program twice too; a cancelled choice adds nothing. An empty list
// hides the decisions.
TEST_F(KnownMailProgramsFormTest, AddAppendsEveryChosenProgram) {
  MailProgramList().Clear();
  std::vector<std::string> folders;
  std::vector<std::string> answers = {"/usr/bin/s-nail", "", "/usr/bin/s-nail"};
  platform::SetOpenFileChooser([&](const platform::TFileChoice& choice) {
    folders.push_back(choice.Folder);
    EXPECT_EQ(choice.Filter, "All files (*)");
    const std::string answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  });
  TKnownMailProgramsForm form;
  form.show();
  QApplication::processEvents();
  EXPECT_TRUE(form.findChild<QCheckBox*>("CheckBox1")->isHidden());
  EXPECT_TRUE(form.findChild<QGroupBox*>("SmtpRadioGroup")->isHidden());
  auto* add = form.findChild<QPushButton*>("AddButton");
  for (int i = 0; i < 3; ++i) add->click();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], "/usr/bin");
  EXPECT_EQ(DescribeMailPrograms(form.WorkingCopy()), "[/usr/bin/s-nail|1|0|0][/usr/bin/s-nail|1|0|0]");
  EXPECT_EQ(form.findChild<QListWidget*>("ListBox1")->currentRow(), 1);
  EXPECT_FALSE(form.findChild<QCheckBox*>("CheckBox1")->isHidden());
  // Lookups find the first of the two.
  form.findChild<QPushButton*>("OkButton")->click();
  EXPECT_EQ(MailProgramList().Count(), 2);
  EXPECT_EQ(MailProgramList().IndexOfPath("/USR/BIN/S-NAIL"), 0);
}

TEST_F(KnownMailProgramsFormTest, Screenshot) {
  TKnownMailProgramsForm form;
  form.show();
  QApplication::processEvents();
  EXPECT_TRUE(form.grab().save(
      QString::fromStdString(test::OutputFolder("known-mail-programs") + "/dialog.png")));
  test::ExpectControlsInsideAndApart(form);
}

}  // namespace
}  // namespace halvorn
