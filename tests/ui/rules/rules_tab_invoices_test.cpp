// End to end, as a new user works: in the main window (offscreen) the user
// approves a partner's address, turns to Power User mode and on the Rules
// tab creates the action "Tag invoices", a Tag Value test for invoices, a
// Black/White List test for whitelisted mail, a logical test "invoice AND
// NOT whitelisted" built in its editor, and a rule pairing that test with
// the action. The halvorn program then runs on that data folder in the
// test's network namespace, Dovecot holding mail put in after the save,
// and Python's poplib and email read what it serves: only the stranger's
// invoice carries the tag. Back in the window, a rename of the action is
// followed by the rule in the saved file, and once the action is deleted
// "View Rule Errors..." names the rule.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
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
#include "platform/qt_text.h"
#include "processing/processing_module.h"
#include "processing/rule_list.h"
#include "processing/rules_file.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "transport/pop3_test_support.h"
#include "ui/halvorn_mail_support.h"
#include "ui/main_form_test_support.h"
#include "ui/rules/create_new_action_form.h"
#include "ui/rules/create_new_test_form.h"
#include "ui/rules/edit_logical_test_form.h"
#include "ui/rules/rules_action_page.h"
#include "ui/rules/rules_tab.h"
#include "ui/rules/rules_test_page.h"
#include "ui/started_window_test.h"
#include "ui/widgets/memo_view_form.h"

namespace halvorn::test {
namespace {

constexpr const char* kPartner = "anna@partner.example";

// Every key of the rules file as configparser reads it: "section|key".
std::map<std::string, std::string> InvoiceRulesKeys() {
  const std::string script =
      "import configparser\n"
      "c = configparser.RawConfigParser(delimiters=('=',), comment_prefixes=(),\n"
      "    inline_comment_prefixes=(), strict=False, interpolation=None)\n"
      "c.optionxform = str\n"
      "with open(r'''" +
      GetRulesFilePath(kRulesFileOwner) +
      "''', encoding='latin-1') as f:\n"
      "    c.read_file(f)\n"
      "for s in c.sections():\n"
      "    for k, v in c.items(s, raw=True):\n"
      "        print(s + '|' + k + '|' + v.replace('\\n', ' '))\n";
  const CommandResult result = RunPython(script);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  std::map<std::string, std::string> keys;
  for (const std::string& line : OutputLines(result.Output)) {
    std::size_t second = line.find('|');
    if (second != std::string::npos) second = line.find('|', second + 1);
    if (second == std::string::npos) continue;
    keys[line.substr(0, second)] = line.substr(second + 1);
  }
  return keys;
}

// A message the test puts into Dovecot.
std::string InvoiceMail(const std::string& id, const std::string& from,
                        const std::string& subject) {
  return "From: " + from + "\r\nTo: alice@example.com\r\nSubject: " + subject +
         "\r\nDate: Mon, 2 Mar 2026 10:00:00 +0000\r\nMessage-ID: <" + id +
         "@mail.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "Dear Alice,\r\n\r\nplease find the details below.\r\n\r\nRegards\r\n";
}

class RulesTabInvoices : public StartedWindowTest {
 protected:
  TMainQuorForm& Started() { return StartedWindowTest::Started(900, 620); }
  TMainQuorForm& Restarted() {
    EndWindowAndModules();
    return Started();
  }
  // Shows the Protection page the control lies on, focuses the control and
  // presses the key; `beforeKey` arranges the answer to a dialog it opens.
  void Press(QWidget* control, int key, const std::function<void()>& beforeKey = {}) {
    TMainQuorForm& form = Form();
    ShowTabPages(form, {"ProtectionTabSheet"});
    for (QWidget* page : {FindControl<QWidget>(form, "LiteSpamTabSheet"),
                          FindControl<QWidget>(form, "LiteSecurityTabSheet"),
                          FindControl<QWidget>(form, "LiteSendersTabSheet"),
                          FindControl<QWidget>(form, "LiteSubjectLinesTabSheet"),
                          FindControl<QWidget>(form, "LiteContentTabSheet"),
                          FindControl<QWidget>(form, "LiteUnwantedPhrasesTabSheet")})
      if (page->isAncestorOf(control))
        FindControl<QTabWidget>(form, "ProtectionPageControl")->setCurrentWidget(page);
    QApplication::processEvents();
    Focus(control);
    if (beforeKey) beforeKey();
    SendKey(control, key);
    QApplication::processEvents();
  }
  void AnswerQuestionsHere() {
    SetAskUserOffscreenForTests(true);
    platform::SetMessageDlgAnswerHook(
        [this](const std::string& text, int, platform::TMsgDlgButtons) {
          Asked.push_back(text);
          return platform::mrYes;
        });
  }

  // The Rules tab shown on the page.
  TRulesTab& RulesOn(QWidget* TRulesTab::*page) {
    TRulesTab& tab = *FindControl<TRulesTab>(Form(), "RulesTabSheet");
    FindControl<QTabWidget>(Form(), "MainPageControl")->setCurrentWidget(&tab);
    tab.RulesPageControl->setCurrentWidget(tab.*page);
    QApplication::processEvents();
    return tab;
  }
  static void Leave() {
    LeaveField();
    QApplication::processEvents();
  }
  // "&New Test" with the entry of the class chosen in the dialog; the test
  // page then shows the new test, renamed to `name`.
  void NewTest(const char* className, const std::string& name) {
    TRulesTab& tab = RulesOn(&TRulesTab::TestTabSheet);
    const std::vector<TNewTestEntry>& entries = NewTestEntries();
    int row = -1;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (std::string(entries[i].ClassName) == className) row = static_cast<int>(i);
    ASSERT_GE(row, 0) << className;
    WhenOpen<TCreateNewTestForm>([row](TCreateNewTestForm* form) {
      form->ListBox1->setCurrentRow(row);
      form->OKButton->click();
    });
    tab.TestPage->NewTestButton->click();
    QApplication::processEvents();
    ASSERT_NE(tab.TestPage->CurrentTest(), nullptr);
    ASSERT_EQ(tab.TestPage->CurrentTest()->ClassName(), className);
    TypeInto(tab.TestPage->TestNameEdit, name);
    Leave();
    ASSERT_EQ(tab.TestPage->CurrentTest()->Name(), name);
  }
  template <class T>
  T* Named(QWidget* within, const char* name) {
    T* found = within->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // The text of the viewer "View Rule Errors..." opens, closed again.
  std::string RuleErrorsShown() {
    TRulesTab& tab = RulesOn(&TRulesTab::RuleTabSheet);
    std::string text = "<no viewer>";
    WhenOpen<TMemoViewForm>([&](TMemoViewForm* viewer) {
      text = viewer->Text();
      viewer->reject();
    });
    tab.ViewRuleErrorsButton->click();
    QApplication::processEvents();
    return text;
  }
};

TEST_F(RulesTabInvoices, TheUsersRuleTagsTheStrangersInvoiceOnly) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  if (!DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  // The window and the program keep one clock (the approved address is
  // stamped with today).
  ResetClock();
  const std::string home = DataFolderInUse();
  TMainQuorForm& form = Started();
  AnswerQuestionsHere();

  // Spam filtering off (what the classifier makes of these few messages is
  // not this test's question); the partner approved in Advanced mode.
  Press(FindControl<QSlider>(form, "LiteSpamThresholdTrackBar"), Qt::Key_Home);
  Press(FindControl<QRadioButton>(form, "ModeAdvancedRadioButton"), Qt::Key_Space);
  ASSERT_EQ(UiMode.load(), kUiModeAdvanced);
  bool approved = false;
  Press(FindControl<QPushButton>(form, "LiteApprovedSendersButton"), Qt::Key_Space, [&] {
    WhenOpen<TPhrasesListForm>([&](TPhrasesListForm* editor) {
      AnswerEntry(kPartner);
      editor->AddButton->click();
      approved = RowTexts(editor->PhrasesListBox) == Lines{kPartner};
      editor->Button3->click();
    });
  });
  ASSERT_TRUE(approved);
  Press(FindControl<QRadioButton>(form, "ModePowerUserRadioButton"), Qt::Key_Space);
  ASSERT_EQ(UiMode.load(), kUiModePowerUser);
  ASSERT_NE(FindControl<TRulesTab>(form, "RulesTabSheet"), nullptr);
  ASSERT_TRUE(FindControl<QTabWidget>(form, "MainPageControl")
                  ->isTabVisible(FindControl<QTabWidget>(form, "MainPageControl")
                                     ->indexOf(FindControl<TRulesTab>(form, "RulesTabSheet"))));

  // The action, made in the create dialog and set on its page.
  TRulesTab& tab = RulesOn(&TRulesTab::ActionTabSheet);
  WhenOpen<TCreateNewActionForm>([](TCreateNewActionForm* dialog) {
    // The second choice: "Modify Subject Line".
    dialog->findChild<QRadioButton*>(QStringLiteral("RadioGroup1Item1"))->click();
    dialog->OKButton->click();
  });
  tab.ActionPage->NewActionButton->click();
  QApplication::processEvents();
  ASSERT_NE(tab.ActionPage->CurrentAction(), nullptr);
  ASSERT_EQ(tab.ActionPage->CurrentAction()->ClassName(), "TModifySubjectLineAction");
  TypeInto(tab.ActionPage->ActionNameEdit, "Tag invoices");
  Leave();
  TypeInto(Named<QLineEdit>(tab.ActionPage, "ActionSubjModEdit"), "[INV]");
  Leave();
  Named<QRadioButton>(tab.ActionPage, "ModSubjectLineLocRadioGroupItem0")->click();  // Beginning
  QApplication::processEvents();

  // The tests: invoices by subject, whitelisted mail, and the logical test
  // over both, built in its editor.
  NewTest("TTagValueTest", "invoice");
  if (HasFatalFailure()) return;
  TypeInto(Named<QComboBox>(tab.TestPage, "TestTagValueTagComboBox")->lineEdit(), "Subject");
  Leave();
  TypeInto(Named<QComboBox>(tab.TestPage, "TestTagValueValueComboBox")->lineEdit(), "*invoice*");
  Leave();
  NewTest("TBlackWhiteTest", "whitelisted");
  if (HasFatalFailure()) return;
  Named<QRadioButton>(tab.TestPage, "BlackWhiteTestRadioGroupItem0")->click();  // Whitelisted
  QApplication::processEvents();
  NewTest("TLogicalTest", "Invoice from a stranger");
  if (HasFatalFailure()) return;
  std::string built;
  WhenOpen<TEditLogicalTestForm>([&](TEditLogicalTestForm* editor) {
    Choose(editor->TestComboBox(0), "invoice");
    editor->findChild<QRadioButton*>(QStringLiteral("OperatorRadioGroup1Item2"))
        ->click();  // And Not
    Choose(editor->TestComboBox(1), "whitelisted");
    built = editor->ValidationPanel->text().toStdString();
    editor->OKButton->click();
  });
  Named<QPushButton>(tab.TestPage, "EditLogicalTestButton")->click();
  QApplication::processEvents();
  EXPECT_EQ(built, kLogicalValidText);

  // The rule.
  RulesOn(&TRulesTab::RuleTabSheet);
  tab.NewRuleButton->click();
  QApplication::processEvents();
  TypeInto(tab.RuleNameEdit, "Invoices");
  Leave();
  Choose(tab.RuleTestComboBox, "Invoice from a stranger");
  Choose(tab.RuleActionComboBox, "Tag invoices");
  QApplication::processEvents();
  EXPECT_EQ(GlobalRuleList()->GetErrors(), "");
  tab.Flush();
  WaitForSave();
  FForm.reset();

  // The saved file, as configparser reads it.
  std::map<std::string, std::string> keys = InvoiceRulesKeys();
  EXPECT_EQ(keys["Action-Tag invoices|ClassName"], "TModifySubjectLineAction");
  EXPECT_EQ(keys["Action-Tag invoices|Append"], "0");
  EXPECT_EQ(keys["Test-invoice|Tag"], "Subject");
  EXPECT_EQ(keys["Test-invoice|Value"], "*invoice*");
  EXPECT_EQ(keys["Test-whitelisted|ClassName"], "TBlackWhiteTest");
  EXPECT_EQ(keys["Test-whitelisted|UserWanted"], "1");
  EXPECT_EQ(keys["Test-Invoice from a stranger|TestName0"], "invoice");
  EXPECT_EQ(keys["Test-Invoice from a stranger|TestName1"], "whitelisted");
  EXPECT_EQ(keys["Rule-Invoices|Test"], "Invoice from a stranger");
  EXPECT_EQ(keys["Rule-Invoices|Action"], "Tag invoices");
  EXPECT_NE(ReadFileBytes(GetRulesFilePath(kRulesFileOwner)).find(kPartner), std::string::npos);

  // The program on that folder; the mail goes into Dovecot after the save.
  PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  std::unique_ptr<DovecotServer> dovecot = AlicesDovecot();
  ASSERT_TRUE(dovecot->Ok()) << dovecot->Error();
  const std::map<std::string, std::string> mail = {
      {"stranger-invoice",
       InvoiceMail("stranger-invoice", "Sam <sam@stranger.example>", "Your invoice 4711")},
      {"partner-invoice", InvoiceMail("partner-invoice", std::string("Anna <") + kPartner + ">",
                                      "Your invoice for March")},
      {"stranger-lunch",
       InvoiceMail("stranger-lunch", "Sam <sam@stranger.example>", "Lunch on Friday")},
  };
  for (const auto& [name, text] : mail) ASSERT_TRUE(dovecot->AddMessage("alice", name, text));
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText(kMailFlowRemotePort)));
  std::unique_ptr<HalvornRun> program = StartProgram(home);
  if (HasFailure()) return;
  TempFolder work;
  std::map<std::string, std::string> read;
  const auto done = [&] {
    for (const ReaderMessage& message : ReadMailFlow())
      for (const auto& [name, text] : mail)
        if (message.Text.find("Message-ID: <" + name + "@") != std::string::npos)
          read[name] = message.Text;
    return read.size() + HeldReasons(home).size() >= mail.size();
  };
  EXPECT_TRUE(Eventually(done, 240000)) << program->LogText();
  StopProgram(*program, home, 30000);
  for (const auto& [number, reason] : HeldReasons(home)) ADD_FAILURE() << "held: " << reason;
  ASSERT_EQ(read.size(), mail.size());

  // Python's email reads each subject: the tag stands straight before the
  // stranger's invoice subject (the action puts no blank between them).
  for (const auto& [name, text] : read) ASSERT_TRUE(WriteFileBytes(work.Sub(name + ".eml"), text));
  const CommandResult subjects = RunPython(
      "import email, email.policy, os\n"
      "folder = r'''" +
      work.Path() +
      "'''\n"
      "for name in sorted(os.listdir(folder)):\n"
      "    with open(os.path.join(folder, name), 'rb') as f:\n"
      "        message = email.message_from_binary_file(f, policy=email.policy.default)\n"
      "    print(name + '|' + str(message['Subject']))\n");
  EXPECT_EQ(OutputLines(subjects.Output), (Lines{"partner-invoice.eml|Your invoice for March",
                                                 "stranger-invoice.eml|[INV]Your invoice 4711",
                                                 "stranger-lunch.eml|Lunch on Friday"}))
      << subjects.Output;

  // Back in the window: the action renamed, the rule follows in the file.
  TMainQuorForm& again = Restarted();
  AnswerQuestionsHere();
  ASSERT_EQ(UiMode.load(), kUiModePowerUser);
  TRulesTab& tab2 = RulesOn(&TRulesTab::ActionTabSheet);
  QListWidget* actions = tab2.ActionPage->ActionsListBox;
  for (int i = 0; i < actions->count(); ++i)
    if (actions->item(i)->text() == QStringLiteral("Tag invoices")) actions->setCurrentRow(i);
  QApplication::processEvents();
  ASSERT_NE(tab2.ActionPage->CurrentAction(), nullptr);
  ASSERT_EQ(tab2.ActionPage->CurrentAction()->Name(), "Tag invoices");
  TypeInto(tab2.ActionPage->ActionNameEdit, "Tag bills");
  Leave();
  tab2.Flush();
  keys = InvoiceRulesKeys();
  EXPECT_EQ(keys["Rule-Invoices|Action"], "Tag bills");
  EXPECT_EQ(keys.count("Action-Tag invoices|ClassName"), 0u);
  EXPECT_EQ(keys["Action-Tag bills|Value"], "[INV]");
  RulesOn(&TRulesTab::RuleTabSheet);
  tab2.ViewRuleErrorsButton->click();  // all rules valid: a message, no viewer
  EXPECT_EQ(Asked.back(), "No errors reported.  All rules valid.");

  // Deleted: "View Rule Errors..." names the rule.
  RulesOn(&TRulesTab::ActionTabSheet);
  tab2.ActionPage->DelActionButton->click();
  QApplication::processEvents();
  EXPECT_EQ(GlobalActionList()->FindByName("Tag bills"), nullptr);
  const std::string errors = RuleErrorsShown();
  EXPECT_NE(errors.find("Rule \"Invoices\""), std::string::npos) << errors;
  (void)again;
}

}  // namespace
}  // namespace halvorn::test
