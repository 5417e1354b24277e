// The Rules tab publishes while the incoming thread applies the rules to a
// stream of messages: the tab renames tests (rules and logical tests
// follow), moves rules, edits a test of every class and deletes tests. Every
// message's rule report must show each rule once, every rule with its test
// found, and the test names of one state the tab published.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QTabWidget>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classify/framework/logical_test.h"
#include "classify/test_factory.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "processing/default_rule_set.h"
#include "processing/processing_test_support.h"
#include "processing/rules_file.h"
#include "support/scripted_test.h"
#include "support/test_support.h"
#include "ui/list_drop.h"
#include "ui/rules/rules_tab.h"
#include "ui/rules/rules_test_page.h"
#include "ui/rules/test_pages.h"

namespace halvorn {
namespace {

class RulesTabThreads : public test::ProcessingTest {
 protected:
  RulesTabThreads() {
    test::EnsureQtApplication();
    platform::SetMessageDlgAnswerHook(
        [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrYes; });
    const std::string folder =
        (std::filesystem::path(GetRulesFilePath("Global")).parent_path() / "lists").string();
    std::filesystem::create_directories(folder);
    test::WriteFileBytes(folder + "/keywords.txt", "alpha\r\nbeta\r\n");
    std::string fixture = test::ReadFileBytes(test::DataPath("rules_file_full.txt"));
    for (std::size_t at = fixture.find("@FOLDER@"); at != std::string::npos;
         at = fixture.find("@FOLDER@", at))
      fixture.replace(at, 8, folder);
    EXPECT_TRUE(test::WriteFileBytes(GetRulesFilePath("Global"), fixture));
    RestartWithEmptyLists();
    TRulesFile file;
    file.Load(true, "Global");
    // Rules of tests that judge offline only: the others would ask the
    // network.
    for (const TRuleRef& rule : Rules().Snapshot()) Rules().Remove(rule.get());
  }
  ~RulesTabThreads() override {
    FTab.reset();
    platform::SetMessageDlgAnswerHook({});
  }

  void DropAt(int row) { test::DropOnListRow(FTab->RulesCheckListBox, row); }
  void SelectTestNamed(const std::string& name) {
    QListWidget* list = FTab->TestPage->TestListBox;
    for (int i = 0; i < list->count(); ++i)
      if (platform::ToCodePage1252(list->item(i)->text()) == name) list->setCurrentRow(i);
    QApplication::processEvents();
  }
  // One whole change on the class page of the current test: the first
  // check box or radio button clicked, else a number typed into the first
  // field.
  void EditCurrentTest() {
    const std::shared_ptr<TTest> current = FTab->TestPage->CurrentTest();
    if (!current) return;
    TTestClassPage* page = FTab->TestPage->PageOf(current->ClassName());
    if (page == nullptr) return;
    for (QAbstractButton* button : page->findChildren<QAbstractButton*>())
      if (button->isVisible() && button->isEnabled() && button->isCheckable()) {
        button->click();
        QApplication::processEvents();
        return;
      }
    for (QLineEdit* edit : page->findChildren<QLineEdit*>())
      if (edit->isVisible() && edit->isEnabled()) {
        test::TypeInto(edit, "5");
        test::LeaveField();
        QApplication::processEvents();
        return;
      }
  }

  static void SetKeys(const std::string& testName, const std::vector<std::pair<std::string, std::string>>& keys) {
    const std::shared_ptr<TTest> test = Tests().FindTestByName(testName);
    ASSERT_NE(test, nullptr) << testName;
    TQuorIniFile ini("", true);
    test->SaveToIni(ini);
    for (const auto& [key, value] : keys) ini.WriteString(test->SectionName(), key, value);
    test->LoadFromIni(ini);
  }

  std::unique_ptr<TRulesTab> FTab;
};

TEST_F(RulesTabThreads, EachMessageMeetsEveryRuleWholeBeforeOrAfterAPublish) {
  // Three rules on tests that judge offline, and a logical test over two of
  // them; the built-in rule (which asks the network) is switched off.
  SetKeys("Test TTagValueTest", {{"Tag", "Subject"}, {"Value", "*stream*"}});
  SetKeys("Test TMsgSizeTest", {{"MaxBytes", "1000"}});
  SetKeys("Test TBodyTextTest", {{"Value", "Body"}});
  AddAction<test::TTagAction>("Tag", "[x] ");
  const auto logical = std::dynamic_pointer_cast<TLogicalTest>(CreateTestFromClassName("TLogicalTest"));
  logical->SetName("Both");
  logical->SetTerms({{kLogicalAnd, "Test TTagValueTest"}, {kLogicalOr, "Test TBodyTextTest"}});
  Tests().AddTest(logical);
  AddRule("By tag", "Test TTagValueTest", "Tag");
  AddRule("By size", "Test TMsgSizeTest", "Tag");
  AddRule("By both", "Both", "Tag");
  const std::set<std::string> ruleNames = {"By tag", "By size", "By both", kDefaultRuleName};

  TRulesTabHooks hooks;
  hooks.SaveRules = [] { return std::string(); };
  FTab = std::make_unique<TRulesTab>(hooks);
  FTab->resize(900, 560);
  FTab->FSaveDelayMs = 60000;
  test::ShowActive(FTab.get());
  FTab->RulesTabSheetShow();
  Rules().FindByName(kDefaultRuleName)->SetEnabled(false);
  ASSERT_EQ(Rules().GetErrors(), "");

  std::atomic<bool> done{false};
  std::atomic<int> messages{0}, broken{0};
  std::mutex seenLock;
  std::string firstBroken;
  std::thread incoming([&] {
    while (!done.load()) {
      TEmailMsgRef msg = test::MakeTestMessage("stream " + std::to_string(messages.load()));
      Rules().PreEvaluateTests(*msg);
      Rules().ApplyRules(*msg, Rt_ReceiveAfterProcessing, nullptr);
      // What a save or a description reads of every class meanwhile.
      for (const std::shared_ptr<TTest>& test : Tests().Snapshot()) test->Describe();
      std::vector<std::string> lines;
      {
        TCriticalSectionGuard guard(msg->MessageLock());
        lines = msg->RuleInfo().ToVector();
      }
      std::multiset<std::string> names;
      bool invalid = false;
      for (const std::string& line : lines) {
        const std::string head = "<tr> <th colspan=\"3\"> ";
        if (line.rfind(head, 0) == 0) names.insert(line.substr(head.size(), line.find("</th>") - head.size()));
        invalid |= line.rfind("<tr><td>Invalid Rule</td>", 0) == 0;
      }
      if (invalid || names != std::multiset<std::string>(ruleNames.begin(), ruleNames.end())) {
        if (broken.fetch_add(1) == 0) {
          std::lock_guard<std::mutex> hold(seenLock);
          for (const std::string& line : lines) firstBroken += line + "\n";
        }
      }
      messages.fetch_add(1);
    }
  });

  // The tab's work: renames that rules and the logical test follow, drops,
  // a change on every class page, and deletes of tests no rule uses.
  const std::vector<std::string> classes = [] {
    std::vector<std::string> names;
    for (const TTestClassEntry& entry : TestClassTable()) names.push_back(entry.ClassName);
    return names;
  }();
  FTab->RulesPageControl->setCurrentWidget(FTab->TestTabSheet);
  QApplication::processEvents();
  for (int round = 0; round < 2; ++round) {
    for (const std::string& className : classes) {
      SelectTestNamed(round == 0 ? "Test " + className : "Renamed " + className);
      ASSERT_NE(FTab->TestPage->CurrentTest(), nullptr) << className;
      EditCurrentTest();
      test::TypeInto(FTab->TestPage->TestNameEdit,
                     (round == 0 ? "Renamed " : "Test ") + className);
      test::LeaveField();
      QApplication::processEvents();
    }
    FTab->RulesPageControl->setCurrentWidget(FTab->RuleTabSheet);
    QApplication::processEvents();
    for (int drop = 0; drop < 6; ++drop) {
      FTab->RulesCheckListBox->setCurrentRow(drop % 3);
      QApplication::processEvents();
      DropAt((drop * 2) % 4);
    }
    FTab->RulesPageControl->setCurrentWidget(FTab->TestTabSheet);
    QApplication::processEvents();
  }
  // Deletes of tests no rule names.
  for (const char* className : {"TMyAddrTest", "TBlackWhiteTest", "TDictionaryAttackTest"}) {
    SelectTestNamed(std::string("Test ") + className);
    FTab->TestPage->DelTestButton->click();
    QApplication::processEvents();
    EXPECT_EQ(Tests().FindTestByName(std::string("Test ") + className), nullptr);
  }
  ASSERT_TRUE(test::RunEventsUntil([&] { return messages.load() > 20; }, 120000));
  done.store(true);
  incoming.join();
  EXPECT_EQ(broken.load(), 0) << firstBroken;
  EXPECT_EQ(Rules().FindByName("By tag")->TestName(), "Test TTagValueTest");
  EXPECT_EQ(logical->Terms()[1].TestName, "Test TBodyTextTest");
}

}  // namespace
}  // namespace halvorn
