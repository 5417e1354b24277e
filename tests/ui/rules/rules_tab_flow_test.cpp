// The Rules tab on the whole road, in a network namespace of the test's own:
// a user works the main window offscreen in Power User mode on the full rules
// file (a test and an action of every class), by its controls; the halvorn
// program then runs on that data folder with its real download thread,
// incoming thread and POP3 server, Dovecot holding the mail, and Python's
// poplib reads what it serves. What the user made on the tab is what the
// mail meets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QRadioButton>
#include <QDropEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classify/classify_module.h"
#include "foundation/files/install_folders.h"
#include "lists/lists_module.h"
#include "lists/phrases_list_form.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/message_dialog.h"
#include "platform/qt_text.h"
#include "processing/default_rule_set.h"
#include "processing/processing_module.h"
#include "processing/rules_file.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/list_drop.h"
#include "ui/main_form_test_support.h"
#include "ui/rules/rules_tab.h"
#include "ui/rules/rules_test_page.h"
#include "ui/started_window_test.h"
#include "ui/window_layout_check.h"

namespace halvorn::test {
namespace {

constexpr const char* kRulesFlowBanned = "foe@banned.example";
constexpr const char* kRulesFlowBannedReason =
    "The sender of this email was found in your banned senders list.";
constexpr const char* kFlowRuleTag = "tagged by a rule";
constexpr int kFlowStopMs = 30000;

// A small message the test numbers (kNumberHeader) for Dovecot.
std::string FlowMessage(int number, const std::string& from, const std::string& subject) {
  return kNumberHeader + std::to_string(number) + "\r\nFrom: " + from +
         "\r\nTo: alice@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <flow" +
         std::to_string(number) +
         "@example.com>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n\r\nA few plain words for the reader.\r\n";
}

// The keys of the rules file's sections, "section|key" as configparser
// reads them.
std::map<std::string, std::string> FlowSavedRules() {
  const CommandResult result = RunPython(R"PY(
import configparser, sys
parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",),
                                   comment_prefixes=(), inline_comment_prefixes=())
parser.optionxform = str
parser.read_string(sys.stdin.buffer.read().decode("latin-1"))
for section in parser.sections():
    for key, value in parser.items(section):
        print(section + "|" + key + "=" + value.replace("\n", " "))
)PY",
                                         ReadFileBytes(GetRulesFilePath(kRulesFileOwner)));
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return OutputValues(result.Output);
}

class RulesTabFlowTest : public StartedWindowTest {
 protected:
  ~RulesTabFlowTest() override { ResetClock(); }

  // The full rules file in the data folder, its lists folder filled in.
  static void WriteFullRulesFile() {
    const std::string folder =
        (std::filesystem::path(GetRulesFilePath(kRulesFileOwner)).parent_path() / "lists").string();
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(WriteFileBytes(folder + "/keywords.txt", "alpha\r\nbeta\r\n"));
    std::string fixture = ReadFileBytes(DataPath("rules_file_full.txt"));
    for (std::size_t at = fixture.find("@FOLDER@"); at != std::string::npos;
         at = fixture.find("@FOLDER@", at))
      fixture.replace(at, 8, folder);
    ASSERT_TRUE(WriteFileBytes(GetRulesFilePath(kRulesFileOwner), fixture));
  }

  // The window as the program's start-up leaves it on this folder, every
  // question answered Yes.
  TMainQuorForm& Started() {
    AnswerEveryQuestionYes();
    return StartedWindowTest::Started(900, 600);
  }

  // The user closes the window: the tab is left (its save is made at once)
  // and the settings' save has run.
  void Closed() {
    TMainQuorForm& form = Form();
    FindControl<QTabWidget>(form, "MainPageControl")->setCurrentIndex(0);
    QApplication::processEvents();
    EXPECT_FALSE(FindControl<TRulesTab>(form, "RulesTabSheet")->SavePending());
    ASSERT_TRUE(RunEventsUntil(
        [&] { return !FindControl<QTimer>(form, "ChangeSaveTimer")->isActive(); }, 10000));
    FForm.reset();
  }

  // The window of the next start on the same folder.
  TMainQuorForm& Restarted() {
    EndWindowAndModules();
    return Started();
  }

  bool ProtectionTabShown() {
    TMainQuorForm& form = Form();
    return FindControl<QTabWidget>(form, "MainPageControl")
        ->isTabVisible(FindControl<QTabWidget>(form, "MainPageControl")
                           ->indexOf(FindControl<QWidget>(form, "ProtectionTabSheet")));
  }

  // Shows the control's page of the Protection tab and presses the key on it.
  void PressOnProtection(QWidget* control, QWidget* page, int key,
                         const std::function<void()>& beforeKey = {}) {
    TMainQuorForm& form = Form();
    ShowTabPages(form, {"ProtectionTabSheet"});
    FindControl<QTabWidget>(form, "ProtectionPageControl")->setCurrentWidget(page);
    QApplication::processEvents();
    Focus(control);
    if (beforeKey) beforeKey();
    SendKey(control, key);
  }

  TRulesTab& RulesTab() {
    TMainQuorForm& form = Form();
    FindControl<QTabWidget>(form, "MainPageControl")
        ->setCurrentWidget(FindControl<TRulesTab>(form, "RulesTabSheet"));
    QApplication::processEvents();
    return *FindControl<TRulesTab>(form, "RulesTabSheet");
  }
  void ShowRulesPage() {
    RulesTab().RulesPageControl->setCurrentWidget(RulesTab().RuleTabSheet);
    QApplication::processEvents();
  }
  TRulesTestPage& TestPage() {
    RulesTab().RulesPageControl->setCurrentWidget(RulesTab().TestTabSheet);
    QApplication::processEvents();
    return *RulesTab().TestPage;
  }
  // The row of the rule list showing the name; -1 when none does.
  int RuleRow(const std::string& name) {
    const Lines rows = RowTexts(RulesTab().RulesCheckListBox);
    const auto found = std::find(rows.begin(), rows.end(), name);
    return found == rows.end() ? -1 : static_cast<int>(found - rows.begin());
  }
  void SelectRule(const std::string& name) {
    const int row = RuleRow(name);
    ASSERT_GE(row, 0) << name;
    RulesTab().RulesCheckListBox->setCurrentRow(row);
    QApplication::processEvents();
  }
  void SetMark(const std::string& name, bool ticked) {
    const int row = RuleRow(name);
    ASSERT_GE(row, 0) << name;
    RulesTab().RulesCheckListBox->item(row)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    QApplication::processEvents();
  }
  // Types into the field and leaves it with Tab.
  static void Enter(QWidget* field, const std::string& text) {
    TypeInto(field, text);
    LeaveField();
    QApplication::processEvents();
  }
  // A drop of the current rule onto the row, as Qt delivers it.
  void DropOnRow(int row) { DropOnListRow(RulesTab().RulesCheckListBox, row); }

  // The program on the data folder until the reader has every message of
  // `served` and the Pendhold queue every one of `held`; answers what the
  // reader got, by number.
  std::map<int, std::string> RunProgram(const std::string& home, const std::vector<int>& served,
                                        const std::vector<int>& held) {
    return RunProgramUntil(home, served, held, kFlowStopMs);
  }
};

// The user, on a folder holding the full rules file: switches spam
// filtering off in Lite mode (what the classifier makes of a few short
// messages is not this test's question), adds a banned sender in Advanced
// mode, and in Power User mode unticks every user rule of the file, makes
// rule "Invoices" (the Tag Value test, the tag action, "&FAILS Test", a
// comment), drags it above the built-in rule, sets the test to "Subject",
// "*invoice*" and renames it, and unticks the built-in rule (the Protection
// tab hides). Run by the program, the rule tags the message whose subject
// names no invoice and leaves the invoice alone; the banned sender's
// message reaches the reader. At the next start the user ticks the
// built-in rule again (the tab shows) and deletes "Invoices": the file
// lacks it and keeps its test, no message is tagged any more, and the next
// banned sender's message is held for its sender.
TEST_F(RulesTabFlowTest, ARuleMadeOnTheTabActsOnMailThroughTheProgram) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  // The window and the program keep one clock: the banned sender the window
  // adds is stamped with today.
  ResetClock();
  const std::string home = DataFolderInUse();
  WriteFullRulesFile();
  if (HasFatalFailure()) return;

  TMainQuorForm& form = Started();
  ASSERT_EQ(UiMode.load(), kUiModeLite);
  PressOnProtection(FindControl<QSlider>(form, "LiteSpamThresholdTrackBar"),
                    FindControl<QWidget>(form, "LiteSpamTabSheet"), Qt::Key_Home);
  FindControl<QRadioButton>(form, "ModeAdvancedRadioButton")->click();
  ASSERT_EQ(UiMode.load(), kUiModeAdvanced);
  bool edited = false;
  PressOnProtection(FindControl<QPushButton>(form, "LiteBannedSendersButton"),
                    FindControl<QWidget>(form, "LiteSendersTabSheet"), Qt::Key_Space, [&] {
                      WhenOpen<TPhrasesListForm>([&](TPhrasesListForm* editor) {
                        AnswerEntry(kRulesFlowBanned);
                        editor->AddButton->click();
                        edited = RowTexts(editor->PhrasesListBox) == Lines{kRulesFlowBanned};
                        editor->Button3->click();
                      });
                    });
  EXPECT_TRUE(edited);
  FindControl<QRadioButton>(form, "ModePowerUserRadioButton")->click();
  ASSERT_EQ(UiMode.load(), kUiModePowerUser);
  ASSERT_TRUE(FindControl<QTabWidget>(form, "MainPageControl")
                  ->isTabVisible(FindControl<QTabWidget>(form, "MainPageControl")
                                     ->indexOf(FindControl<TRulesTab>(form, "RulesTabSheet"))));

  // Only the rules this test makes act on the mail.
  for (int n = 0; n <= 23; ++n) SetMark("Rule " + std::to_string(n), false);
  RulesTab().NewRuleButton->click();
  Enter(RulesTab().RuleNameEdit, "Invoices");
  Choose(RulesTab().RuleTestComboBox, "Test TTagValueTest");
  Choose(RulesTab().RuleActionComboBox, "Action TModifyTagAction");
  RulesTab().RuleNegateTestButtons->button(1)->click();
  Enter(RulesTab().RuleCommentsMemo, "Bills to pay");
  SelectRule("Invoices");
  DropOnRow(RuleRow(kDefaultRuleName));
  EXPECT_EQ(RuleRow("Invoices"), 0);
  EXPECT_EQ(RuleRow(kDefaultRuleName), 1);

  TRulesTestPage& page = TestPage();
  QListWidget* tests = page.TestListBox;
  const auto found = tests->findItems(QStringLiteral("Test TTagValueTest"), Qt::MatchExactly);
  ASSERT_EQ(found.size(), 1);
  tests->setCurrentItem(found[0]);
  QApplication::processEvents();
  Enter(RulesTab().findChild<QComboBox*>(QStringLiteral("TestTagValueTagComboBox"))->lineEdit(),
        "Subject");
  Enter(RulesTab().findChild<QComboBox*>(QStringLiteral("TestTagValueValueComboBox"))->lineEdit(),
        "*invoice*");
  Enter(page.TestNameEdit, "Invoice Subject");

  ShowRulesPage();
  SelectRule("Invoices");
  EXPECT_TRUE(form.grab().save(
      QString::fromStdString(OutputFolder("rules_tab") + "/window-power-user-rules.png")));
  ExpectControlsInsideAndApart(form);
  SetMark(kDefaultRuleName, false);
  EXPECT_FALSE(ProtectionTabShown());
  Closed();
  if (HasFatalFailure()) return;

  std::map<std::string, std::string> keys = FlowSavedRules();
  EXPECT_EQ(keys["RuleList|Rule0"], "Rule-Invoices");
  EXPECT_EQ(keys["RuleList|Rule1"], "Rule-" + std::string(kDefaultRuleName));
  EXPECT_EQ(keys["Rule-Invoices|Test"], "Invoice Subject");
  EXPECT_EQ(keys["Rule-Invoices|Action"], "Action TModifyTagAction");
  EXPECT_EQ(keys["Rule-Invoices|PerformOn"], "1");
  EXPECT_EQ(keys["Rule-Invoices|Comments"], "\"Bills to pay\"");
  EXPECT_EQ(keys["Rule-Invoices|Enabled"], "1");
  EXPECT_EQ(keys["Rule-" + std::string(kDefaultRuleName) + "|Enabled"], "0");
  EXPECT_EQ(keys["Rule-Rule 5|Enabled"], "0");
  EXPECT_EQ(keys["Test-Invoice Subject|Tag"], "Subject");
  EXPECT_EQ(keys["Test-Invoice Subject|Value"], "*invoice*");
  EXPECT_EQ(keys.count("Test-Test TTagValueTest|ClassName"), 0u);
  EXPECT_EQ(keys["Action-Quorvantis Action|SpamThreshold"], "101");

  // The program on the folder, Dovecot holding what the rules meet.
  PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText(kMailFlowRemotePort)));
  ASSERT_TRUE(dovecot->AddMessage("alice", "m1",
                                  FlowMessage(1, "Shop <shop@example.net>", "Your invoice 42")));
  ASSERT_TRUE(
      dovecot->AddMessage("alice", "m2", FlowMessage(2, "Ann <ann@example.net>", "Hello there")));
  ASSERT_TRUE(dovecot->AddMessage(
      "alice", "m3",
      FlowMessage(3, std::string("Pest <") + kRulesFlowBanned + ">", "You have been selected")));
  std::map<int, std::string> read = RunProgram(home, {1, 2, 3}, {});
  if (HasFailure()) return;
  EXPECT_TRUE(HeldReasons(home).empty());
  EXPECT_EQ(HeaderOf(read[1], "X-Rule-Tag"), "") << read[1];
  EXPECT_EQ(HeaderOf(read[2], "X-Rule-Tag"), kFlowRuleTag) << read[2];
  // With the built-in rule off, the banned sender is not held.
  EXPECT_EQ(HeaderOf(read[3], "X-Rule-Tag"), kFlowRuleTag) << read[3];

  // What the program keeps of the account (the messages it has taken) is
  // its own: the window of this test, whose accounts were loaded before
  // the program ran, must not change it.
  const std::string accounts = ReadFileBytes(home + "/QuorAccounts.txt");

  // The next start: the built-in rule ticked again, "Invoices" deleted.
  TMainQuorForm& again = Restarted();
  ASSERT_EQ(UiMode.load(), kUiModePowerUser);
  EXPECT_FALSE(ProtectionTabShown());
  ShowRulesPage();
  EXPECT_EQ(RuleRow("Invoices"), 0);
  SetMark(kDefaultRuleName, true);
  EXPECT_TRUE(ProtectionTabShown());
  SelectRule("Invoices");
  Asked.clear();
  RulesTab().DelRuleButton->click();
  EXPECT_EQ(Asked, Lines{"Are you sure you want to delete this Rule?"});
  EXPECT_EQ(RuleRow("Invoices"), -1);
  EXPECT_TRUE(FindControl<QTabWidget>(again, "MainPageControl")
                  ->isTabVisible(FindControl<QTabWidget>(again, "MainPageControl")
                                     ->indexOf(FindControl<TRulesTab>(again, "RulesTabSheet"))));
  Closed();
  if (HasFatalFailure()) return;
  keys = FlowSavedRules();
  EXPECT_EQ(keys.count("Rule-Invoices|Test"), 0u);
  EXPECT_EQ(keys["RuleList|Rule0"], "Rule-" + std::string(kDefaultRuleName));
  EXPECT_EQ(keys["Rule-" + std::string(kDefaultRuleName) + "|Enabled"], "1");
  EXPECT_EQ(keys["Test-Invoice Subject|Value"], "*invoice*");

  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", accounts));
  ASSERT_TRUE(
      dovecot->AddMessage("alice", "m4", FlowMessage(4, "Ann <ann@example.net>", "Hello again")));
  ASSERT_TRUE(dovecot->AddMessage(
      "alice", "m5", FlowMessage(5, std::string("Pest <") + kRulesFlowBanned + ">", "Selected again")));
  read = RunProgram(home, {4}, {5});
  if (HasFailure()) return;
  EXPECT_EQ(read.count(5), 0u);
  EXPECT_EQ(HeaderOf(read[4], "X-Rule-Tag"), "") << read[4];
  const std::map<int, std::string> held = HeldReasons(home);
  ASSERT_EQ(held.count(5), 1u);
  EXPECT_NE(held.at(5).find(kRulesFlowBannedReason), std::string::npos) << held.at(5);
  EXPECT_EQ(held.size(), 1u);
}

}  // namespace
}  // namespace halvorn::test
