// The main window's tray, close question, closing window and set-up wizard,
// offscreen, with stand-in workers: which close asks, what each answer
// does, what the closing window shows while the workers stop and how
// "Close NOW" cuts the wait, and which wizard answers reach the saved files.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimer>

#include <chrono>
#include <map>

#include "classify/classify_module.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/files/install_folders.h"
#include "lists/lists_module.h"
#include "platform/desktop_help.h"
#include "platform/dialogs.h"
#include "platform/message_dialog.h"
#include "platform/window_messages.h"
#include "processing/action_list.h"
#include "processing/default_rule_set.h"
#include "processing/processing_module.h"
#include "processing/protection_action.h"
#include "processing/rules_file.h"
#include "ui/app/closing_form.h"
#include "ui/app/cool_tray_icon.h"
#include "ui/app/install_wizard_form.h"
#include "ui/main_form_test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

using test::FindControl;

constexpr const char* kExpectedCloseQuestion =
    "Closing Halvorn will result in mail no longer being processed by Halvorn.\r\n"
    "Would you like Halvorn to minimize to your system tray instead?";

// The set-up wizard on the screen; null while none shows.
TInstallWizardForm* OpenWizard() {
  return test::FindShownWindow<TInstallWizardForm>("InstallWizardForm");
}

class MainFormCloseTest : public test::MainFormTest {
 protected:
  MainFormCloseTest() { StartRuleModules(); }
  ~MainFormCloseTest() override {
    FForm.reset();
    EndRuleModules();
    platform::SetMessageDlgAnswerHook({});
    platform::SetHelpHandler({});
    TCoolTrayIcon::OverrideTrayAvailable(0);
    CloseClosingForm();
  }
  // The rules and the built-in protection action the wizard's answers go
  // into.
  static void StartRuleModules() {
    InitializeListsModule();
    InitializeClassifyModule();
    StartProcessingModule();
  }
  static void EndRuleModules() {
    EndProcessingModule();
    FinalizeClassifyModule();
    FinalizeListsModule();
  }
  // A new process: the window gone with its shut-down, the modules anew.
  void Restart() {
    FForm.reset();
    EndRuleModules();
    StartRuleModules();
  }
  // A fresh window (the last one gone, with its shut-down).
  TMainQuorForm& FreshForm() {
    FForm.reset();
    StopThreadsOfClassWait(5000);
    return Form();
  }
};

// ---------------------------------------------------------------------------
// The close question

TEST_F(MainFormCloseTest, TheCloseBoxHidesAsksOrClosesAsTheTrayAndTheAnswerSay) {
  enum Shown { Hidden, Minimised, Visible };
  constexpr int kNone = -1;  // not asked
  struct Row {
    bool CloseToTray;
    bool Tray;
    int Answer;
    bool Asked;
    bool Closed;
    Shown Window;  // when not closed
    bool CloseToTrayAfter;
  } rows[] = {
      // "Close to Tray" with a tray: hidden without a question.
      {true, true, kNone, false, false, Hidden, true},
      // Without it, the question.
      {false, true, platform::mrCancel, true, false, Visible, false},
      {false, true, platform::mrAbort, true, false, Visible, false},
      {false, true, platform::mrNo, true, true, Hidden, false},
      {false, true, platform::mrYes, true, false, Hidden, false},
      {false, true, platform::mrYesToAll, true, false, Hidden, true},
      // No notification area: always asked, and the tray answers minimise.
      {true, false, platform::mrCancel, true, false, Visible, true},
      {true, false, platform::mrAbort, true, false, Visible, true},
      {true, false, platform::mrNo, true, true, Hidden, true},
      {true, false, platform::mrYes, true, false, Minimised, true},
      {false, false, platform::mrYes, true, false, Minimised, false},
      {false, false, platform::mrYesToAll, true, false, Minimised, true},
      {false, false, platform::mrNo, true, true, Hidden, false},
  };
  bool questionShot = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "close to tray " << row.CloseToTray << ", tray "
                                    << row.Tray << ", answer " << row.Answer);
    TCoolTrayIcon::OverrideTrayAvailable(row.Tray ? 1 : -1);
    TMainQuorForm& form = FreshForm();
    // Set as the user sets it, in the icon's menu.
    if (form.ClosetoTray1 != row.CloseToTray) FindControl<QAction>(form, "ClosetoTray1")->trigger();
    ASSERT_EQ(form.ClosetoTray1, row.CloseToTray);
    form.show();
    int asked = 0;
    platform::SetMessageDlgAnswerHook([&](const std::string& text, int type,
                                          platform::TMsgDlgButtons buttons) {
      ++asked;
      if (!questionShot) {
        // What the user sees, kept for review.
        questionShot = true;
        platform::TQuorMsgDlg dialog(text, type, buttons, "", 0, "", 0, platform::mrNone);
        dialog.grab().save(QString::fromStdString(test::OutputFolder("tray-and-wizard") +
                                                  "/close-question.png"));
        test::ExpectControlsInsideAndApart(dialog);
      }
      EXPECT_EQ(text, kExpectedCloseQuestion);
      EXPECT_EQ(type, platform::mtWarning);
      EXPECT_EQ(buttons, platform::mbYes | platform::mbNo | platform::mbCancel |
                             platform::mbYesToAll);
      return row.Answer;
    });
    // The close box.
    form.close();
    platform::SetMessageDlgAnswerHook({});
    EXPECT_EQ(asked, row.Asked ? 1 : 0);
    EXPECT_EQ(form.ShutDownSequence().ShutDownDone(), row.Closed);
    EXPECT_EQ(form.ShutDownSequence().Closing(), row.Closed);
    EXPECT_EQ(form.ClosetoTray1, row.CloseToTrayAfter);
    EXPECT_EQ(FindControl<QAction>(form, "ClosetoTray1")->isChecked(), row.CloseToTrayAfter);
    if (!row.Closed) {
      EXPECT_EQ(form.isVisible(), row.Window != Hidden);
      EXPECT_EQ(form.isMinimized(), row.Window == Minimised);
      if (row.Window == Hidden) {
        EXPECT_TRUE(FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->IconVisible());
      }
    } else {
      EXPECT_FALSE(form.isVisible());
    }
  }
}

TEST_F(MainFormCloseTest, ExitNeverAsksAndASessionEndAnswersTheOpenQuestionNo) {
  TCoolTrayIcon::OverrideTrayAvailable(1);
  {
    TMainQuorForm& form = FreshForm();
    FindControl<QAction>(form, "ClosetoTray1")->trigger();
    form.show();
    int asked = 0;
    platform::SetMessageDlgAnswerHook([&](auto&&...) {
      ++asked;
      return platform::mrYes;
    });
    // The menu's item, as the menu triggers it (queued, after the menu).
    FindControl<QAction>(form, "Close1")->trigger();
    EXPECT_TRUE(
        test::RunEventsUntil([&] { return form.ShutDownSequence().ShutDownDone(); }, 10000));
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(form.ShutDownSequence().ExitRequested());
    // Nothing brings the window back once it exits.
    form.CoolTrayIcon1Click();
    EXPECT_FALSE(form.isVisible());
  }
  {
    TMainQuorForm& form = FreshForm();
    form.LoadAccounts();
    MakeLocalAccount("bob", "secret");
    FindControl<QAction>(form, "ClosetoTray1")->trigger();
    form.show();
    platform::SetMessageDlgAnswerHook([&](auto&&...) {
      form.SessionEnding();
      return platform::mrCancel;
    });
    form.close();
    EXPECT_TRUE(form.ShutDownSequence().ShutDownDone());
    EXPECT_FALSE(form.isVisible());
    EXPECT_NE(test::ReadFileBytes(GetAccountsFilePath()).find("UserId=bob"), std::string::npos);
  }
}

TEST_F(MainFormCloseTest, TheTrayMenuRestoresAndSwitchesTheOptions) {
  TCoolTrayIcon::OverrideTrayAvailable(1);
  TMainQuorForm& form = FreshForm();
  std::vector<std::string> items;
  for (QAction* action : FindControl<QMenu>(form, "TrayPopupMenu")->actions())
    items.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"Restore", "Auto Start", "Close to Tray",
                                             "MinimizeToTray", "-", "EXIT Halvorn"}));
  EXPECT_EQ(FindControl<QMenu>(form, "TrayPopupMenu")->defaultAction(),
            FindControl<QAction>(form, "Restore1"));
  EXPECT_TRUE(FindControl<QAction>(form, "Restore1")->font().bold());
  EXPECT_EQ(FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->PopupMenu(),
            FindControl<QMenu>(form, "TrayPopupMenu"));
  EXPECT_EQ(FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->Hint(), "Halvorn E-mail Filter.");

  // Restore (and a click on the icon) shows the hidden window.
  form.show();
  form.HideToTray(nullptr);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->IconVisible());
  FindControl<QAction>(form, "Restore1")->trigger();
  EXPECT_TRUE(form.isVisible());
  form.hide();
  FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->HandleTrigger();
  EXPECT_TRUE(form.isVisible());
  // Not while start-up runs.
  form.hide();
  form.RunAsStartUp([&] {
    FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->HandleTrigger();
    EXPECT_FALSE(form.isVisible());
  });

  // The two options switch, show their state and reach the icon.
  const bool closeToTray = form.ClosetoTray1;
  FindControl<QAction>(form, "ClosetoTray1")->trigger();
  EXPECT_EQ(form.ClosetoTray1, !closeToTray);
  EXPECT_EQ(FindControl<QAction>(form, "ClosetoTray1")->isChecked(), !closeToTray);
  const bool minimize = form.MinimizeToTray1;
  FindControl<QAction>(form, "MinimizeToTray1")->trigger();
  EXPECT_EQ(form.MinimizeToTray1, !minimize);
  EXPECT_EQ(FindControl<QAction>(form, "MinimizeToTray1")->isChecked(), !minimize);
  EXPECT_EQ(FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->MinimizeToTray, !minimize);

  // Minimising hides the window while the option is on.
  if (!form.MinimizeToTray1) FindControl<QAction>(form, "MinimizeToTray1")->trigger();
  form.showNormal();
  form.showMinimized();
  EXPECT_TRUE(test::RunEventsUntil([&] { return !form.isVisible(); }, 10000));
  FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->HandleDoubleClick();
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.isMinimized());
}

// ---------------------------------------------------------------------------
// The closing window

TEST_F(MainFormCloseTest, TheClosingWindowNamesWhatItWaitsForAndCloseNowEndsTheWait) {
  TMainQuorForm& form = FreshForm();
  form.LoadAccounts();
  MakeLocalAccount("bob", "secret");
  // Long waits, so that only "Close NOW" can end the stop soon.
  form.ShutDownSequence().SetWaits(1200, 20000);
  SetMainWindowHandle(platform::FindWindowByClass(kMainFormClassName));
  form.CheckForMailNowButtonClick(TCheckMailSender::CheckForMailNowButton);
  ASSERT_TRUE(DownloadIdle());
  // The download heeds only its terminate flag; the processing nothing.
  Download->IgnoreStopRequest = true;
  Incoming->IgnoreStopRequest = true;
  Incoming->Busy = true;
  Incoming->Hung = true;
  AddMessage(*Repository().UnProcessedIncoming(), "work");
  form.LoadFileExtensions();
  form.StartProcessIncomingThread();
  ASSERT_TRUE(AtWork(Incoming));
  ASSERT_NE(Incoming->GivenFileExtensions(), nullptr);
  form.show();

  std::vector<std::string> texts;
  std::vector<int> bar;
  bool shot = false;
  std::chrono::steady_clock::time_point clicked;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] {
    TClosingForm* closing = ClosingForm();
    if (closing == nullptr) return;
    const std::string text = closing->Label1->text().toStdString();
    if (texts.empty() || texts.back() != text) texts.push_back(text);
    bar.push_back(closing->ProgressBar1->value());
    if (text == "Halting E-mail Processing" && !shot) {
      shot = true;
      closing->grab().save(QString::fromStdString(test::OutputFolder("tray-and-wizard") +
                                                  "/closing.png"));
      test::ExpectTextsWhole(*closing);
      clicked = std::chrono::steady_clock::now();
      closing->CloseNowButton->click();
      EXPECT_EQ(closing->Label1->text().toStdString(), "Shutting Down...");
      EXPECT_FALSE(closing->CloseNowButton->isEnabled());
    }
  });
  sample.start(10);
  form.ShutDownSequence().RequestExit();
  form.close();
  const auto ended = std::chrono::steady_clock::now();
  sample.stop();
  SetMainWindowHandle(0);

  ASSERT_TRUE(shot);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Halting Downloads");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Halting E-mail Processing"), texts.end());
  // The bar moved while it waited.
  EXPECT_GT(std::set<int>(bar.begin(), bar.end()).size(), 2u);
  // About a second for the workers plus a poll and the saves; far less than
  // the 20 s wait it cut short.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - clicked).count(), 8000);
  EXPECT_TRUE(form.ShutDownSequence().ShutDownDone());
  EXPECT_EQ(ClosingForm(), nullptr);
  EXPECT_NE(test::ReadFileBytes(GetAccountsFilePath()).find("UserId=bob"), std::string::npos);
  // The stop freed the file-extension table.
  EXPECT_EQ(Incoming->GivenFileExtensions(), nullptr);

  Incoming->Hung = false;
  Incoming->Busy = false;
}

TEST_F(MainFormCloseTest, APendingStartUpShowsNoClosingWindow) {
  TMainQuorForm& form = FreshForm();
  form.MarkStartUpUnfinished();
  form.show();
  bool seen = false;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] { seen = seen || ClosingForm() != nullptr; });
  sample.start(1);
  form.ShutDownSequence().RequestExit();
  form.close();
  EXPECT_TRUE(form.ShutDownSequence().ShutDownDone());
  EXPECT_FALSE(seen);
  EXPECT_FALSE(std::filesystem::exists(GetSettingsFilePath()));
}

// ---------------------------------------------------------------------------
// The set-up wizard

// What Python's configparser finds in the saved settings and rules files.
std::map<std::string, std::string> SavedByConfigParser() {
  const test::CommandResult result = test::RunPython(
      R"PY(
import configparser, sys
def read(path):
    parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",),
                                       comment_prefixes=(), inline_comment_prefixes=())
    parser.optionxform = str
    with open(path, encoding="latin-1") as f:
        parser.read_string(f.read())
    return parser
paths = sys.stdin.read().splitlines()
settings = read(paths[0])
print("Mode=" + settings.get("MainForm", "Mode"))
rules = read(paths[1])
action = rules["Action-Quorvantis Action"]
print("OnlySubscribedBulk=" + action.get("OnlySubscribedBulk"))
print("WebBugs=" + action.get("WebBugs"))
print("Security=" + "".join(action.get("SecurityTest%d" % n) for n in range(1, 25)))
)PY",
      GetSettingsFilePath() + "\n" + GetRulesFilePath(kRulesFileOwner) + "\n");
  std::map<std::string, std::string> values;
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  for (const std::string& line : test::OutputLines(result.Output)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

TQuorvantisAction* ProtectionAction() {
  const std::shared_ptr<TActionList> actions = GlobalActionList();
  return actions ? dynamic_cast<TQuorvantisAction*>(actions->FindByName(kDefaultActionName).get())
                 : nullptr;
}

std::string SecurityString(int level) {
  std::string s;
  for (int n = 1; n <= 24; ++n) s += n <= level ? "1" : "0";
  return s;
}

TEST_F(MainFormCloseTest, TheWizardAppliesTheAnswersOfThePagesTheUserMovedPast) {
  // "Yes - Scan now" starts the address-book scan: it reads the test's own
  // empty folders, not the mail programs of whoever runs the test.
  test::TempFolder scanned;
  test::ScopedEnv home("HOME", scanned.Sub("home"));
  test::ScopedEnv prefix("WINEPREFIX", scanned.Sub("prefix"));
  std::vector<int> helped;
  platform::SetHelpHandler([&](int context) { helped.push_back(context); });
  struct Row {
    int ClosedOn;  // 1 to 6 with "&Close"; 7 with "&Finish"
    bool CloseBox;
  } rows[] = {{1, false}, {2, true}, {3, false}, {3, true}, {4, false},
              {5, false}, {6, false}, {7, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "closed on page " << row.ClosedOn
                                    << (row.CloseBox ? " by the close box" : ""));
    // The last row's window saves as it goes; then a new installation.
    Restart();
    std::filesystem::remove(GetSettingsFilePath());
    std::filesystem::remove(GetRulesFilePath(kRulesFileOwner));
    FirstTimeRun.store(true);
    TMainQuorForm& form = FreshForm();
    form.SetWizardOffscreenForTests(true);
    form.LoadRules();
    ASSERT_NE(ProtectionAction(), nullptr);
    const TProtectionSettings before = ProtectionAction()->Settings();
    const int levelBefore = ProtectionAction()->GetSecurityLevel();
    form.show();
    form.FormActivate();
    TInstallWizardForm* wizard = OpenWizard();
    ASSERT_NE(wizard, nullptr);
    EXPECT_FALSE(FirstTimeRun.load());
    EXPECT_FALSE(form.isEnabled());
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_TRUE(wizard->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // A second activation opens no second wizard.
    form.FormActivate();
    EXPECT_EQ(OpenWizard(), wizard);

    // Power User, No, No, Medium, Yes - Scan now: each differs from what a
    // new installation has.
    TInstallWizardForm::SetItemIndex(wizard->LevelRadioGroup, 2);
    TInstallWizardForm::SetItemIndex(wizard->BulkMailRadioGroup, 1);
    TInstallWizardForm::SetItemIndex(wizard->PicturesRadioGroup, 1);
    TInstallWizardForm::SetItemIndex(wizard->SecurityRadioGroup, 1);
    TInstallWizardForm::SetItemIndex(wizard->WhitelistRadioGroup, 0);
    EXPECT_FALSE(wizard->BackButton->isEnabled());
    const int lastPage = std::min(row.ClosedOn, 6);
    for (int page = 1; page < lastPage; ++page) {
      wizard->HelpButton->click();
      if (row.ClosedOn == 7 && page == 1)
        wizard->grab().save(QString::fromStdString(test::OutputFolder("tray-and-wizard") +
                                                   "/wizard-page-1.png"));
      wizard->NextButton->click();
      if (row.ClosedOn == 7) {
        wizard->grab().save(QString::fromStdString(test::OutputFolder("tray-and-wizard") +
                                                   "/wizard-page-" + std::to_string(page + 1) +
                                                   ".png"));
        SCOPED_TRACE("wizard page " + std::to_string(page + 1));
        test::ExpectControlsInsideAndApart(*wizard);
      }
    }
    EXPECT_EQ(wizard->CurrentPage(), lastPage);
    EXPECT_EQ(wizard->BackButton->isEnabled(), lastPage > 1);
    EXPECT_EQ(wizard->Button1->isVisibleTo(wizard), lastPage == 6);
    EXPECT_EQ(wizard->NextButton->isVisibleTo(wizard), lastPage < 6);
    if (row.ClosedOn == 7) {
      wizard->HelpButton->click();
      wizard->Button1->click();
    } else if (row.CloseBox) {
      wizard->close();
    } else {
      wizard->CancelButton->click();
    }
    EXPECT_EQ(OpenWizard(), nullptr);
    EXPECT_TRUE(form.isEnabled());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const int moved = row.ClosedOn;  // answers of pages below this count
    const int mode = moved > 2 ? 2 : 0;
    const bool onlySubscribed = moved > 3 ? true : before.OnlySubscribedBulk;
    const bool webBugs = moved > 4 ? false : before.WebBugs;
    const int level = moved > 5 ? 16 : levelBefore;
    EXPECT_EQ(form.ModeRadioGroup, mode);
    EXPECT_EQ(form.AddressBookScansAsked(), moved > 6 ? 1 : 0);

    // Saved (the run saves them at the latest when it ends) and read back
    // by Python and by a restarted window.
    form.SaveSettings();
    const std::map<std::string, std::string> saved = SavedByConfigParser();
    EXPECT_EQ(saved.at("Mode"), std::to_string(mode));
    EXPECT_EQ(saved.at("OnlySubscribedBulk"), onlySubscribed ? "1" : "0");
    EXPECT_EQ(saved.at("WebBugs"), webBugs ? "1" : "0");
    EXPECT_EQ(saved.at("Security"), SecurityString(level));

    Restart();
    TMainQuorForm& again = FreshForm();
    again.ReadSettingsFile();
    again.LoadRules();
    EXPECT_EQ(again.ModeRadioGroup, mode);
    ASSERT_NE(ProtectionAction(), nullptr);
    EXPECT_EQ(ProtectionAction()->Settings().OnlySubscribedBulk, onlySubscribed);
    EXPECT_EQ(ProtectionAction()->Settings().WebBugs, webBugs);
    EXPECT_EQ(ProtectionAction()->GetSecurityLevel(), level);
  }
  // Help asked for each page's context: page 1 to 5 in the rows that moved
  // past them, and 9 on the last page.
  EXPECT_NE(std::find(helped.begin(), helped.end(), 4), helped.end());
  EXPECT_NE(std::find(helped.begin(), helped.end(), 8), helped.end());
  EXPECT_EQ(helped.back(), 9);
  for (int context : helped) {
    EXPECT_GE(context, 4);
    EXPECT_LE(context, 9);
  }
}

// The keyboard alone moves through the wizard: Return on an answer takes
// the default button (Next, then Finish on the last page); on a focused
// button it presses that button.
TEST_F(MainFormCloseTest, ReturnTakesTheWizardsDefaultButton) {
  TInstallWizardForm wizard;
  int closed = 0;
  wizard.OnClose = [&] { ++closed; };
  wizard.show();
  wizard.activateWindow();
  QApplication::processEvents();
  const auto pressReturn = [&](QWidget* to) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(to, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(to, &release);
  };
  pressReturn(wizard.PageControl->currentWidget());
  EXPECT_EQ(wizard.CurrentPage(), 2);
  // On page 2 the focus is on the chosen answer; Return goes on.
  auto* answer = wizard.LevelRadioGroup->findChildren<QRadioButton*>().at(2);
  answer->setChecked(true);
  answer->setFocus();
  pressReturn(answer);
  EXPECT_EQ(wizard.CurrentPage(), 3);
  // Return on the focused Back button goes back.
  wizard.BackButton->setFocus();
  pressReturn(wizard.BackButton);
  EXPECT_EQ(wizard.CurrentPage(), 2);
  for (int page = 2; page < TInstallWizardForm::kPageCount; ++page)
    pressReturn(wizard.PageControl->currentWidget());
  EXPECT_EQ(wizard.CurrentPage(), TInstallWizardForm::kPageCount);
  EXPECT_EQ(closed, 0);
  pressReturn(wizard.PageControl->currentWidget());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(wizard.CloseResult(), TInstallWizardForm::kResultOk);
  EXPECT_EQ(wizard.ClosedOnPage(), TInstallWizardForm::kPageCount + 1);
  EXPECT_EQ(TInstallWizardForm::ItemIndex(wizard.LevelRadioGroup), 2);
}

// Activating the window behind an open wizard (a click on it) hands the
// activation back to the wizard.
TEST_F(MainFormCloseTest, TheWindowBehindTheWizardHandsItsActivationBack) {
  FirstTimeRun.store(true);
  TMainQuorForm& form = FreshForm();
  form.SetWizardOffscreenForTests(true);
  form.LoadRules();
  form.show();
  form.FormActivate();
  TInstallWizardForm* wizard = OpenWizard();
  ASSERT_NE(wizard, nullptr);
  QApplication::processEvents();
  form.activateWindow();
  QApplication::processEvents();
  form.FormActivate();
  QApplication::processEvents();
  EXPECT_TRUE(test::Eventually(
      [&] {
        QApplication::processEvents();
        return QApplication::activeWindow() == wizard;
      },
      10000));
  wizard->CancelButton->click();
}

TEST_F(MainFormCloseTest, OffscreenTheWizardIsNotOpenedAndAnExitWithItOpenAppliesNothing) {
  FirstTimeRun.store(true);
  {
    TMainQuorForm& form = FreshForm();
    form.show();
    form.FormActivate();
    EXPECT_EQ(OpenWizard(), nullptr);
    EXPECT_FALSE(FirstTimeRun.load());
    EXPECT_TRUE(form.isEnabled());
  }
  FirstTimeRun.store(true);
  TMainQuorForm& form = FreshForm();
  form.SetWizardOffscreenForTests(true);
  form.LoadRules();
  form.show();
  form.FormActivate();
  TInstallWizardForm* wizard = OpenWizard();
  ASSERT_NE(wizard, nullptr);
  TInstallWizardForm::SetItemIndex(wizard->LevelRadioGroup, 2);
  for (int page = 1; page < 6; ++page) wizard->NextButton->click();
  form.SessionEnding();
  EXPECT_TRUE(form.ShutDownSequence().ShutDownDone());
  EXPECT_EQ(OpenWizard(), nullptr);
  EXPECT_EQ(form.ModeRadioGroup, 0);
  EXPECT_EQ(form.AddressBookScansAsked(), 0);
}

}  // namespace
}  // namespace halvorn
