// The main window's help entry points: F1 on a tab in each mode, the help
// contexts other windows ask for, "&View Help..." on the last tab and the
// web-mail help, each reaching a recording xdg-open first on PATH with the
// page's file address.
#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>

#include "foundation/threads/heartbeat.h"
#include "platform/desktop_help.h"
#include "ui/help/help_pages.h"
#include "ui/main_form_test_support.h"
#include "ui/main_quor_form_log.h"

namespace halvorn::test {
namespace {

namespace fs = std::filesystem;

class MainFormHelpTest : public MainFormTest {
 protected:
  MainFormHelpTest()
      : FBin(MakeOpener(FHelpRoot.Sub("bin"), FHelpRoot.Sub("opened.txt"))),
        FRecord(FHelpRoot.Sub("opened.txt")),
        FPath("PATH", FBin + ":" + std::string(std::getenv("PATH"))) {}
  ~MainFormHelpTest() override { platform::SetHelpHandler({}); }

  static std::string MakeOpener(const std::string& bin, const std::string& record) {
    fs::create_directories(bin);
    EXPECT_TRUE(WriteFileBytes(bin + "/xdg-open",
                               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n"));
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    return bin;
  }

  // The address the opener was given last, after the one before.
  std::string NextOpened() {
    const std::size_t seen = FSeen;
    EXPECT_TRUE(Eventually([&] { return ReadFileBytes(FRecord).size() > seen; }, 20000));
    const std::string all = ReadFileBytes(FRecord);
    FSeen = all.size();
    std::string line = all.substr(seen);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  static std::string AddressOf(const std::string& page) {
    return QUrl::fromLocalFile(QString::fromStdString(HelpPageFile(page)))
        .toString(QUrl::FullyEncoded)
        .toStdString();
  }

  TempFolder FHelpRoot;
  std::string FBin;
  std::string FRecord;
  ScopedEnv FPath;
  std::size_t FSeen = 0;
};

TEST_F(MainFormHelpTest, EachEntryPointOpensItsPage) {
  TMainQuorForm& form = Form();
  form.InstallHelp();
  ASSERT_TRUE(platform::HasHelpHandler());
  // The Help tab is the last one, in every mode.
  EXPECT_EQ(form.MainPageControl->indexOf(form.HelpTabSheet), form.MainPageControl->count() - 1);
  EXPECT_EQ(form.MainPageControl->tabText(form.MainPageControl->count() - 1), "&Help");

  const struct {
    int Mode;
    const char* What;
    std::function<void(TMainQuorForm&)> Ask;
    const char* Page;
  } rows[] = {
      {0, "F1 on the Status tab",
       [](TMainQuorForm& f) {
         f.MainPageControl->setCurrentWidget(f.StatusTabSheet);
         f.HelpKeyPressed();
       },
       "html\\Help\\Lite\\StatusTab.htm"},
      {1, "F1 on the Status tab",
       [](TMainQuorForm& f) {
         f.MainPageControl->setCurrentWidget(f.StatusTabSheet);
         f.HelpKeyPressed();
       },
       "html\\Help\\Advanced\\StatusTab.htm"},
      {2, "F1 on the Log tab",
       [](TMainQuorForm& f) {
         f.MainPageControl->setCurrentWidget(f.LogTabSheet);
         f.LogTabSheet->LogListBox->setFocus();
         f.HelpKeyPressed();
       },
       "html\\Help\\PowerUser\\LogTab.htm"},
      {2, "F1 on the Help tab", [](TMainQuorForm& f) {
         f.MainPageControl->setCurrentWidget(f.HelpTabSheet);
         f.HelpKeyPressed();
       },
       "index.htm"},
      {0, "View Help", [](TMainQuorForm& f) { f.GeneralHelpBitBtn->click(); }, "index.htm"},
      {0, "web-mail help", [](TMainQuorForm& f) { f.WebmailHelpButtonClick(); },
       "html\\Help\\Lite\\AccountsTab\\WebmailAccountsTab.htm"},
      {2, "a message with context 2", [](TMainQuorForm&) { platform::CallHelpHandler(2); },
       "html\\Help\\Winsock.htm"},
      {1, "the wizard's first page", [](TMainQuorForm&) { platform::CallHelpHandler(4); },
       "html\\Dialogues\\InstallWizard1.htm"},
      {1, "the wizard's last page", [](TMainQuorForm&) { platform::CallHelpHandler(9); },
       "html\\Dialogues\\InstallWizard6.htm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.What) + " in mode " + std::to_string(row.Mode));
    form.ModeRadioGroup = row.Mode;
    form.ModeRadioGroupClick();
    row.Ask(form);
    EXPECT_EQ(NextOpened(), AddressOf(row.Page));
  }
  // The Log tab shows in Power User mode only.
  form.ModeRadioGroup = 1;
  form.ModeRadioGroupClick();
  EXPECT_FALSE(form.MainPageControl->isTabVisible(form.MainPageControl->indexOf(form.LogTabSheet)));

  // Commands other than 1, 8 and 10 are not the handler's.
  bool callHelp = true;
  EXPECT_FALSE(form.FormHelp(3, 1, callHelp));
  EXPECT_TRUE(callHelp);
  EXPECT_TRUE(form.FormHelp(8, 1, callHelp));
  EXPECT_FALSE(callHelp);
  EXPECT_EQ(NextOpened(), AddressOf("index.htm"));
}

}  // namespace
}  // namespace halvorn::test
