// The main window's help entry points: F1 on a tab in each mode, the help
// contexts other windows ask for, "&View Help..." on the last tab and the
// web-mail help, each reaching a recording xdg-open first on PATH with the
// page's file address. Every control a page names is on show where the page
// says, in the mode it is written for.
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextBrowser>
#include <QUrl>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/threads/heartbeat.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/desktop_help.h"
#include "ui/help/help_pages.h"
#include "ui/main_form_test_support.h"
#include "ui/main_window/main_quor_form_log.h"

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
  EXPECT_EQ(FindControl<QTabWidget>(form, "MainPageControl")
                ->indexOf(FindControl<QWidget>(form, "HelpTabSheet")),
            FindControl<QTabWidget>(form, "MainPageControl")->count() - 1);
  EXPECT_EQ(FindControl<QTabWidget>(form, "MainPageControl")
                ->tabText(FindControl<QTabWidget>(form, "MainPageControl")->count() - 1),
            "&Help");

  const struct {
    int Mode;
    const char* What;
    std::function<void(TMainQuorForm&)> Ask;
    const char* Page;
  } rows[] = {
      {0, "F1 on the Status tab",
       [](TMainQuorForm& f) {
         ShowTabPages(f, {"StatusTabSheet"});
         f.HelpKeyPressed();
       },
       "html\\Help\\Lite\\StatusTab.htm"},
      {1, "F1 on the Status tab",
       [](TMainQuorForm& f) {
         ShowTabPages(f, {"StatusTabSheet"});
         f.HelpKeyPressed();
       },
       "html\\Help\\Advanced\\StatusTab.htm"},
      {2, "F1 on the Log tab",
       [](TMainQuorForm& f) {
         FindControl<QTabWidget>(f, "MainPageControl")
             ->setCurrentWidget(FindControl<TLogTabSheet>(f, "LogTabSheet"));
         FindControl<TLogTabSheet>(f, "LogTabSheet")->LogListBox->setFocus();
         f.HelpKeyPressed();
       },
       "html\\Help\\PowerUser\\LogTab.htm"},
      {2, "F1 on the Help tab",
       [](TMainQuorForm& f) {
         ShowTabPages(f, {"HelpTabSheet"});
         f.HelpKeyPressed();
       },
       "index.htm"},
      {0, "View Help",
       [](TMainQuorForm& f) { FindControl<QPushButton>(f, "GeneralHelpBitBtn")->click(); },
       "index.htm"},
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
  EXPECT_FALSE(FindControl<QTabWidget>(form, "MainPageControl")
                   ->isTabVisible(FindControl<QTabWidget>(form, "MainPageControl")
                                      ->indexOf(FindControl<TLogTabSheet>(form, "LogTabSheet"))));

  // Commands other than 1, 8 and 10 are not the handler's.
  bool callHelp = true;
  EXPECT_FALSE(form.FormHelp(3, 1, callHelp));
  EXPECT_TRUE(callHelp);
  EXPECT_TRUE(form.FormHelp(8, 1, callHelp));
  EXPECT_FALSE(callHelp);
  EXPECT_EQ(NextOpened(), AddressOf("index.htm"));
}

// F1 takes the help context of the focused control, or of the nearest one
// around it that has one: the profanity choices of the Protection tab carry
// the network page's (2); "Information Added to E-mail" and the main page
// control carry contexts of no page, so F1 there opens the active tab's
// page. Each tab named in the help has its page, the Server and Client tabs
// too.
TEST_F(MainFormHelpTest, F1TakesTheFocusedControlsHelpContext) {
  TMainQuorForm& form = Form();
  form.InstallHelp();
  form.resize(1000, 700);
  form.show();
  const struct {
    int Mode;
    const char* What;
    std::function<QWidget*(TMainQuorForm&)> Show;  // the control to focus
    const char* Page;
  } rows[] = {
      {1, "a profanity choice",
       [](TMainQuorForm& f) -> QWidget* {
         ShowTabPages(f, {"ProtectionTabSheet", "LiteContentTabSheet", "LiteProfanityTabSheet"});
         return FindControl<QGroupBox>(f, "LiteProfanityRadioGroup")->findChild<QAbstractButton*>();
       },
       "html\\Help\\Winsock.htm"},
      {1, "a pornographic choice (no context of its own)",
       [](TMainQuorForm& f) -> QWidget* {
         ShowTabPages(f, {"ProtectionTabSheet", "LiteContentTabSheet", "LitePornoTabSheet"});
         return FindControl<QGroupBox>(f, "LitePornoRadioGroup")->findChild<QAbstractButton*>();
       },
       "html\\Help\\Advanced\\ProtectionTab\\EmailContentTab\\Default.htm"},
      {1, "Information Added to E-mail",
       [](TMainQuorForm& f) -> QWidget* {
         ShowTabPages(f, {"ReceivingOptionsTabSheet"});
         return FindControl<QWidget>(f, "ReceivingOptionsTabSheet")
             ->findChild<QWidget*>(QStringLiteral("AddInfoTypeRadioGroupItem0"));
       },
       "html\\Help\\Advanced\\ReceivingTab.htm"},
      {2, "the Server tab's bar",
       [](TMainQuorForm& f) -> QWidget* {
         ShowTabPages(f, {"ServerOptionsTabSheet"});
         return FindControl<QTabWidget>(f, "MainPageControl")->tabBar();
       },
       "html\\Help\\PowerUser\\ServerTab\\Default.htm"},
      {2, "the Client tab's bar",
       [](TMainQuorForm& f) -> QWidget* {
         ShowTabPages(f, {"ClientOptionsTabSheet"});
         return FindControl<QTabWidget>(f, "MainPageControl")->tabBar();
       },
       "html\\Help\\PowerUser\\ClientTab\\Default.htm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.What) + " in mode " + std::to_string(row.Mode));
    form.ModeRadioGroup = row.Mode;
    form.ModeRadioGroupClick();
    QWidget* control = row.Show(form);
    ASSERT_NE(control, nullptr);
    QCoreApplication::processEvents();
    Focus(control);
    ASSERT_EQ(QApplication::focusWidget(), control);
    SendKey(control, Qt::Key_F1);
    EXPECT_EQ(NextOpened(), AddressOf(row.Page));
  }
}

// The captions a page writes as controls, entities read and ampersands
// dropped.
std::vector<std::string> HelpTestControlCaptions(const std::string& html) {
  std::vector<std::string> captions;
  const QRegularExpression span(QStringLiteral("<span class=\"control\">([^<]*)</span>"));
  for (auto it = span.globalMatch(QString::fromStdString(html)); it.hasNext();) {
    QString caption = it.next().captured(1);
    caption.replace("&gt;", ">").replace("&lt;", "<").replace("&quot;", "\"").replace("&amp;", "&");
    captions.push_back(caption.remove('&').trimmed().toStdString());
  }
  return captions;
}

// The visible captions under `root`: buttons and boxes, labels, group titles.
std::set<std::string> HelpTestVisibleCaptions(QWidget* root) {
  std::set<std::string> captions;
  auto add = [&](QString text) { captions.insert(text.remove('&').trimmed().toStdString()); };
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (!widget->isVisible()) continue;
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(button->text());
    if (auto* label = qobject_cast<QLabel*>(widget)) add(label->text());
    if (auto* group = qobject_cast<QGroupBox*>(widget)) add(group->title());
  }
  return captions;
}

TEST_F(MainFormHelpTest, EveryControlAPageNamesIsOnItsTabInItsMode) {
  // A web-mail account, so that its page shows the account's boxes in
  // every mode (Lite shows no empty new account).
  const TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef webmail = local->RemoteAccounts->Add();
  webmail->SetUserId("carol");
  webmail->SetHost("msn", false);
  TMainQuorForm& form = Form();
  form.LoadAccounts();
  form.InstallHelp();
  form.resize(760, 580);
  form.show();

  std::set<std::string> checked;
  for (int mode = 0; mode <= 2; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    form.ModeRadioGroup = mode;
    form.ModeRadioGroupClick();
    QCoreApplication::processEvents();
    auto check = [&](const std::string& page, QWidget* tab) {
      QCoreApplication::processEvents();
      SCOPED_TRACE(page);
      const THelpPage* help = FindHelpPage(page);
      ASSERT_NE(help, nullptr);
      const std::set<std::string> visible = HelpTestVisibleCaptions(tab);
      for (const std::string& caption : HelpTestControlCaptions(help->Html))
        EXPECT_EQ(visible.count(caption), 1u) << "not on show: \"" << caption << "\"";
      checked.insert(page);
    };
    QTabWidget* tabs = FindControl<QTabWidget>(form, "MainPageControl");
    for (int i = 0; i < tabs->count(); ++i) {
      if (!tabs->isTabVisible(i)) continue;
      tabs->setCurrentIndex(i);
      const std::string caption = tabs->tabText(i).toStdString();
      if (tabs->widget(i) == FindControl<QWidget>(form, "ProtectionTabSheet")) {
        QTabWidget* pages = FindControl<QTabWidget>(form, "ProtectionPageControl");
        for (int j = 0; j < pages->count(); ++j) {
          if (!pages->isTabVisible(j)) continue;
          pages->setCurrentIndex(j);
          const std::string name = pages->widget(j)->objectName().toStdString();
          const bool byName = name == "LiteContentTabSheet" || name == "LiteUnwantedPhrasesTabSheet";
          const std::string page = HelpPageForContext(
              0, HelpPageForTab(caption, byName ? name : pages->tabText(j).toStdString()), mode);
          if (!page.empty()) check(page, pages->widget(j));
        }
        continue;
      }
      const std::string page = HelpPageForContext(0, HelpPageForTab(caption, ""), mode);
      if (page.empty()) continue;
      check(page, tabs->widget(i));
    }
    // The web-mail page is the Accounts tab's own page.
    tabs->setCurrentWidget(FindControl<QWidget>(form, "SingleUserAccountsTabSheet"));
    ShowTabPages(form, {"WebmailAccTabSheet"});
    const std::string webmailPage = HelpPageForContext(3, "", mode);
    check(webmailPage, FindControl<QWidget>(form, "WebmailAccTabSheet"));
  }
  // No page that names controls went unchecked: each belongs to a tab or
  // page some mode shows.
  for (const THelpPage& page : HelpPages()) {
    if (page.Path.rfind("html\\Help\\", 0) == 0 && !HelpTestControlCaptions(page.Html).empty()) {
      EXPECT_EQ(checked.count(page.Path), 1u) << page.Path;
    }
  }

  // Shots of three pages, as Qt's rich-text view draws them, for review.
  QTextBrowser browser;
  browser.resize(640, 480);
  const std::string folder = OutputFolder("help_pages");
  for (const char* page : {"index.htm", "html\\Help\\PowerUser\\LogTab.htm",
                           "html\\Help\\Lite\\AccountsTab\\WebmailAccountsTab.htm"}) {
    browser.setHtml(QString::fromStdString(FindHelpPage(page)->Html));
    std::string name = page;
    for (char& c : name)
      if (c == '\\' || c == '.') c = '_';
    EXPECT_TRUE(browser.grab().save(QString::fromStdString(folder + "/" + name + ".png")));
  }
}

}  // namespace
}  // namespace halvorn::test
