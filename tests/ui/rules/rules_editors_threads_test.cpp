// The Rules tab's Actions page and the test editors publish while the real
// incoming thread takes a stream of messages through the rules: the page
// replaces a subject action by editing its text and reorders a
// combination with its Up button; the logical and weighted editors change
// their tests and publish on OK; the statistics dialog writes an edited
// count on OK. Every message ends once, and its subject
// carries what one published state of each object gives: one of the two
// texts of the replaced action, never both, never twice; each action of
// the combination exactly once, in either order. Under ThreadSanitizer no
// access races.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classify/framework/logical_test.h"
#include "classify/framework/sum_tests.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "processing/editing_actions.h"
#include "processing/processing_test_support.h"
#include "processing/queue_actions.h"
#include "support/test_support.h"
#include "ui/rules/edit_logical_test_form.h"
#include "ui/rules/edit_sum_test_form.h"
#include "ui/rules/rules_action_page.h"
#include "ui/rules/rules_tab.h"
#include "ui/rules/test_stats_form.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;

class RulesEditorsThreads : public test::ProcessingTest {
 protected:
  RulesEditorsThreads() {
    test::EnsureQtApplication();
    platform::SetMessageDlgAnswerHook(
        [this](const std::string& text, int, platform::TMsgDlgButtons) {
          Asked.push_back(text);
          return platform::mrYes;
        });
  }
  ~RulesEditorsThreads() override {
    FTab.reset();
    platform::SetMessageDlgAnswerHook({});
  }

  // A test of the class, named, with the keys of its section set.
  static std::shared_ptr<TTest> AddTestOf(
      const std::string& className, const std::string& name,
      const std::vector<std::pair<std::string, std::string>>& keys) {
    std::shared_ptr<TTest> test = CreateTestFromClassName(className);
    EXPECT_NE(test, nullptr) << className;
    if (!test) return nullptr;
    test->SetName(name);
    TQuorIniFile ini("", true);
    test->SaveToIni(ini);
    for (const auto& [key, value] : keys) ini.WriteString(test->SectionName(), key, value);
    test->LoadFromIni(ini);
    Tests().AddTest(test);
    return test;
  }
  static void AddSubjectAction(const std::string& name, const std::string& tag) {
    auto action = std::make_shared<TModifySubjectLineAction>();
    action->SetName(name);
    action->SetSettings({tag, false});
    Actions().Add(action);
  }
  static std::vector<std::string> ComboOrder() {
    auto combo = std::dynamic_pointer_cast<TCombinationAction>(Actions().FindByName("Combo"));
    return combo ? combo->ActionNames() : std::vector<std::string>{};
  }

  void SelectAction(const std::string& name) {
    QListWidget* list = FTab->ActionPage->ActionsListBox;
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text().toStdString() == name) list->setCurrentRow(i);
    QApplication::processEvents();
  }
  template <class T>
  T* Find(QWidget* within, const QString& name) {
    T* found = within->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }

  // The Actions page: the subject action's text typed and the field left,
  // which puts a new action in its place.
  void RetypeMark(int step) {
    FTab->RulesPageControl->setCurrentWidget(FTab->ActionTabSheet);
    SelectAction("Mark");
    auto* edit = Find<QLineEdit>(FTab->ActionPage, QStringLiteral("ActionSubjModEdit"));
    if (edit == nullptr) return;
    test::TypeInto(edit, step % 2 == 0 ? "[N]" : "[M]");
    test::LeaveField();
    QApplication::processEvents();
  }
  // The Actions page: the combination's second action moved up.
  void ReorderCombination() {
    FTab->RulesPageControl->setCurrentWidget(FTab->ActionTabSheet);
    SelectAction("Combo");
    auto* list = Find<QListWidget>(FTab->ActionPage, QStringLiteral("ComboActionCheckListBox"));
    auto* up = Find<QPushButton>(FTab->ActionPage, QStringLiteral("UpComboActionBitBtn"));
    if (list == nullptr || up == nullptr) return;
    list->setCurrentRow(1);
    QApplication::processEvents();
    up->click();
    QApplication::processEvents();
  }
  // The logical editor: the second term's operator switched between And
  // and Or (both pass every message of the stream), then OK.
  void EditLogical(int step) {
    TEditLogicalTestForm form;
    form.SetTest(FLogical);
    test::ShowActive(&form);
    auto* radio = form.findChild<QRadioButton*>(
        QStringLiteral("OperatorRadioGroup1Item%1")
            .arg(static_cast<int>(step % 2 == 0 ? kLogicalOr : kLogicalAnd)));
    ASSERT_NE(radio, nullptr);
    radio->click();
    form.OKButton->click();
    QApplication::processEvents();
    EXPECT_FALSE(form.isVisible());
  }
  // The weighted editor: the points of the first test retyped (each value
  // reaches the threshold), then OK.
  void EditWeighted(int step) {
    TEditSumTestForm form;
    form.SetTest(FSum);
    test::ShowActive(&form);
    for (int i = 0; i < form.TestsListBox->count(); ++i)
      if (form.TestsListBox->item(i)->text().toStdString() == "Tagged")
        form.TestsListBox->setCurrentRow(i);
    QApplication::processEvents();
    form.PassesRadioGroup->button(1)->click();
    test::TypeInto(form.PassesPointsEdit, step % 2 == 0 ? "150" : "100");
    test::LeaveField();
    form.OKButton->click();
    QApplication::processEvents();
    EXPECT_FALSE(form.isVisible());
  }

  // The statistics dialog: the first category's true positives of the
  // tagging test typed, then OK.
  void EditStatistics(int count) {
    TTestStatsForm form;
    form.SetTest(FTagged);
    test::ShowActive(&form);
    test::TypeInto(form.TruePosIntEdit, std::to_string(count));
    test::LeaveField();
    ASSERT_TRUE(form.OkButton->isEnabled());
    form.OkButton->click();
    QApplication::processEvents();
    EXPECT_FALSE(form.isVisible());
  }

  std::vector<std::string> Asked;
  std::shared_ptr<TTest> FTagged;
  std::shared_ptr<TLogicalTest> FLogical;
  std::shared_ptr<TSumTest> FSum;
  std::unique_ptr<TRulesTab> FTab;
};

TEST_F(RulesEditorsThreads, EachMessageMeetsEachActionAndTestWholeBeforeOrAfterAPublish) {
  constexpr int kMessages = 50;
  FTagged = AddTestOf("TTagValueTest", "Tagged", {{"Tag", "Subject"}, {"Value", "*stream*"}});
  AddTestOf("TTagValueTest", "Numbered", {{"Tag", "Subject"}, {"Value", "stream *"}});
  FLogical = std::dynamic_pointer_cast<TLogicalTest>(CreateTestFromClassName("TLogicalTest"));
  ASSERT_NE(FLogical, nullptr);
  FLogical->SetName("Both");
  FLogical->SetTerms({{kLogicalAnd, "Tagged"}, {kLogicalAnd, "Numbered"}});
  Tests().AddTest(FLogical);
  FSum = std::dynamic_pointer_cast<TSumTest>(CreateTestFromClassName("TSumTest"));
  ASSERT_NE(FSum, nullptr);
  FSum->SetName("Weighed");
  FSum->SetThreshold(50);
  FSum->SetEntries({{"Tagged", 100, 0}});
  Tests().AddTest(FSum);
  AddSubjectAction("Mark", "[M]");
  AddSubjectAction("A", "[A]");
  AddSubjectAction("B", "[B]");
  auto combo = std::make_shared<TCombinationAction>();
  combo->SetName("Combo");
  combo->SetActionNames({"A", "B"});
  Actions().Add(combo);
  AddRule("Marking", "Both", "Mark");
  AddRule("Combining", "Weighed", "Combo");
  ASSERT_EQ(Rules().GetErrors(), "");

  TRulesTabHooks hooks;
  hooks.SaveRules = [] { return std::string(); };
  FTab = std::make_unique<TRulesTab>(hooks);
  FTab->resize(900, 600);
  FTab->FSaveDelayMs = 60000;
  test::ShowActive(FTab.get());
  FTab->RulesTabSheetShow();

  // One message after another, each followed by one of the five changes,
  // while the thread works through them.
  IncomingThreadHarness harness;
  harness.Thread().Resume();
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < kMessages; ++i) {
    // Whole when it joins the queue, as downloaded mail is: one made in the
    // queue and filled afterwards may be judged while it is still empty.
    ASSERT_NE(test::DeliverIncoming("Subject: stream " + std::to_string(i) + "\r\n\r\nbody " +
                                    std::to_string(i) + "\r\n"),
              nullptr);
    harness.Tick();
    switch (i % 5) {
      case 0:
        RetypeMark(i / 5);
        break;
      case 1:
        ReorderCombination();
        break;
      case 2:
        EditLogical(i / 5);
        break;
      case 3:
        EditWeighted(i / 5);
        break;
      default:
        EditStatistics(i / 5 + 1);
        break;
    }
    if (HasFatalFailure()) return;
    orders.insert(ComboOrder());
    harness.Tick();
  }
  ASSERT_TRUE(harness.RunUntilIdle());
  harness.Stop();

  // The tab's changes all took: both orders were published, the running
  // objects hold the last change.
  EXPECT_EQ(orders.size(), 2u);
  EXPECT_TRUE(Asked.empty()) << Asked.front();
  auto mark = std::dynamic_pointer_cast<TModifySubjectLineAction>(Actions().FindByName("Mark"));
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->Settings().Value, "[M]");
  EXPECT_EQ(FLogical->Terms()[1].Operator, kLogicalAnd);
  EXPECT_EQ(Tests().FindTestByName("Both"), FLogical);
  EXPECT_EQ(FSum->Entries(), (std::vector<TSumTestRec>{{"Tagged", 100, 0}}));
  // The last count typed, in hundredths.
  EXPECT_EQ(FTagged->Stats().Category(Mc_CommercialSpam).TruePositives,
            static_cast<std::uint32_t>(kMessages / 5 * 100));

  // Each message once, with one mark and each combined action once.
  std::set<std::string> seen;
  for (const TEmailMsgRef& msg : Repository().ProcessedIncoming()->Snapshot()) {
    std::string subject = msg->GetSubject();
    SCOPED_TRACE(subject);
    std::map<std::string, int> tags;
    // Each action puts its text straight before the subject.
    while (subject.size() >= 3 && subject[0] == '[' && subject[2] == ']') {
      ++tags[subject.substr(0, 3)];
      subject.erase(0, 3);
    }
    EXPECT_EQ(tags["[A]"], 1);
    EXPECT_EQ(tags["[B]"], 1);
    EXPECT_EQ(tags["[M]"] + tags["[N]"], 1);
    int total = 0;
    for (const auto& [tag, count] : tags) total += count;
    EXPECT_EQ(total, 3);
    EXPECT_EQ(subject.rfind("stream ", 0), 0u);
    EXPECT_TRUE(seen.insert(subject).second);
  }
  EXPECT_EQ(static_cast<int>(seen.size()), kMessages);
  EXPECT_TRUE(Repository().Pendhold()->Snapshot().empty());
}

}  // namespace
}  // namespace halvorn
