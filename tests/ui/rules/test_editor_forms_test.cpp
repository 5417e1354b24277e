// The Rules tab's test dialogs offscreen, driven by object names: the
// new-test dialog's entries and the names the test page gives; the logical
// test editor on a copy (rows, operators, "Not", the panel, a loop refused,
// Cancel leaving the file byte for byte, OK publishing in one step); the
// weighted and DCC editors on copies; the statistics dialog writing only
// the counts the user edited.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "classify/framework/logical_test.h"
#include "classify/framework/sum_tests.h"
#include "classify/network_tests/dcc_test.h"
#include "classify/test_factory.h"
#include "foundation/net/host_names.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "lists/dcc/dcc_server_list.h"
#include "lists/network_tests.h"
#include "lists/phrases_list_form_driver.h"
#include "message/dcc_checksums.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "processing/processing_test_support.h"
#include "processing/rules_file.h"
#include "support/dcc_fake_server.h"
#include "support/namespace_dns.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "ui/rules/create_new_test_form.h"
#include "ui/rules/edit_dcc_test_form.h"
#include "ui/rules/edit_logical_test_form.h"
#include "ui/rules/edit_sum_test_form.h"
#include "ui/rules/rules_tab.h"
#include "ui/rules/rules_test_page.h"
#include "ui/rules/test_pages.h"
#include "ui/rules/test_stats_form.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

using test::Lines;

class TestEditorFormsTest : public test::ProcessingTest {
 public:
  TestEditorFormsTest() {
    test::EnsureQtApplication();
    platform::SetMessageDlgAnswerHook([this](const std::string& text, int, platform::TMsgDlgButtons) {
      Asked.push_back(text);
      return Answer;
    });
  }
  ~TestEditorFormsTest() override {
    FTab.reset();
    platform::SetMessageDlgAnswerHook({});
  }
  TRulesTab& Tab() {
    if (!FTab) {
      TRulesTabHooks hooks;
      hooks.SaveRules = [this]() -> std::string {
        SavedBytes = TRulesFile::Build();
        return {};
      };
      FTab = std::make_unique<TRulesTab>(hooks);
      FTab->resize(900, 600);
      FTab->FSaveDelayMs = 50;
      test::ShowActive(FTab.get());
      FTab->RulesPageControl->setCurrentWidget(FTab->TestTabSheet);
      QApplication::processEvents();
    }
    return *FTab;
  }
  void Shot(QWidget* widget, const std::string& name) {
    EXPECT_TRUE(widget->grab().save(
        QString::fromStdString(test::OutputFolder("test_editor_forms") + "/" + name + ".png")));
  }
  // Answers the next modal dialog of the class with the script.
  template <class T>
  void WhenOpen(std::function<void(T&)> script) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, script] {
      auto* form = dynamic_cast<T*>(QApplication::activeModalWidget());
      if (form == nullptr) return;
      timer->stop();
      timer->deleteLater();
      script(*form);
    });
    timer->start(10);
  }

  std::vector<std::string> Asked;
  int Answer = platform::mrYes;
  std::string SavedBytes;
  std::unique_ptr<TRulesTab> FTab;
};

// Each entry makes its class and shows its description; nothing chosen
// makes nothing; the page names new tests after their type.
TEST_F(TestEditorFormsTest, TheNewTestDialogMakesTheChosenClass) {
  const std::vector<TNewTestEntry>& entries = NewTestEntries();
  ASSERT_EQ(entries.size(), 23u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].Entry);
    TCreateNewTestForm form;
    EXPECT_EQ(form.Memo1->toPlainText().toStdString(), kSelectTestTypeText);
    const int result = test::RunModal(form, [&] {
      form.ListBox1->setCurrentRow(static_cast<int>(i));
      EXPECT_FALSE(form.Memo1->toPlainText().isEmpty());
      EXPECT_EQ(form.Memo1->textCursor().position(), 0);
      if (i == 0) {
        Shot(&form, "new-test-attachment");
        test::ExpectControlsInsideAndApart(form);
      }
      form.OKButton->click();
    });
    EXPECT_EQ(result, platform::mrOk);
    ASSERT_NE(form.Result(), nullptr);
    EXPECT_EQ(form.Result()->ClassName(), entries[i].ClassName);
    // Each class the dialog offers has its page and its description.
    EXPECT_NE(FindTestClassEntry(entries[i].ClassName), nullptr);
    EXPECT_FALSE(TestClassDescription(entries[i].ClassName).empty());
  }
  // Every class but the info tag and built-in tests is offered.
  for (const std::string& className : TestClassNames()) {
    const bool offered = std::any_of(entries.begin(), entries.end(),
                                     [&](const TNewTestEntry& e) { return className == e.ClassName; });
    const bool hidden = className == "TQuorInfoTest" || className == "TQuorvantisTest" ||
                        FindTestClassEntry(className) == nullptr;
    EXPECT_EQ(offered, !hidden) << className;
  }
  {
    TCreateNewTestForm form;
    Shot(&form, "new-test-nothing");
    test::RunModal(form, [&] { form.OKButton->click(); });
    EXPECT_EQ(form.Result(), nullptr);
  }
  {
    TCreateNewTestForm form;
    test::RunModal(form, [&] {
      form.ListBox1->setCurrentRow(1);
      form.CancelButton->click();
    });
    EXPECT_EQ(form.Result(), nullptr);
  }
  // Through the page.
  struct Row {
    int Entry;
    const char* Name;
  };
  for (const Row& row : {Row{0, "Attachment Check"}, Row{1, "Logical Test"}, Row{1, "Logical Test 1"}}) {
    SCOPED_TRACE(row.Name);
    WhenOpen<TCreateNewTestForm>([&](TCreateNewTestForm& form) {
      form.ListBox1->setCurrentRow(row.Entry);
      form.OKButton->click();
    });
    Tab().TestPage->NewTestButton->click();
    ASSERT_NE(Tests().FindTestByName(row.Name), nullptr);
    EXPECT_EQ(Tab().TestPage->CurrentTest()->Name(), row.Name);
    EXPECT_EQ(test::TextOf(Tab().TestPage->TestNameEdit), row.Name);
  }
}

// The logical editor: rows follow the terms, the middle term's removal
// moves the third up with its operator, "Not" and each operator reach the
// copy; the panel says why the test is invalid; a loop is refused; Cancel
// leaves the running test alone and OK publishes.
TEST_F(TestEditorFormsTest, TheLogicalEditorBuildsACopy) {
  AddTest("A");
  AddTest("B");
  AddTest("C");
  auto logical = std::make_shared<TLogicalTest>();
  logical->SetName("L");
  Tests().AddTest(logical);
  auto outer = std::make_shared<TLogicalTest>();
  outer->SetName("Outer");
  outer->SetTerms({{kLogicalAnd, "L"}});
  Tests().AddTest(outer);

  TEditLogicalTestForm form;
  form.SetTest(logical);
  test::ShowActive(&form);
  EXPECT_EQ(form.windowTitle().toStdString(), "Edit Logical Test: \"L\"");
  EXPECT_EQ(form.ValidationPanel->text().toStdString(),
            "This Test is INVALID because this Test is empty.");
  EXPECT_NE(form.ValidationPanel->styleSheet().indexOf(QStringLiteral("red")), -1);
  Shot(&form, "logical-0");
  ASSERT_NE(form.TestComboBox(0), nullptr);
  EXPECT_EQ(form.OperatorRadioGroup(0), nullptr);
  // The list offers every test but this one.
  Lines offered;
  for (int i = 0; i < form.TestComboBox(0)->count(); ++i)
    offered.push_back(form.TestComboBox(0)->itemText(i).toStdString());
  EXPECT_EQ(offered, (Lines{"", "A", "B", "C", "Outer"}));

  test::Choose(form.TestComboBox(0), "A");
  EXPECT_EQ(form.ValidationPanel->text().toStdString(), kLogicalValidText);
  EXPECT_NE(form.ValidationPanel->styleSheet().indexOf(QStringLiteral("green")), -1);
  Shot(&form, "logical-1");
  form.findChild<QRadioButton*>(QStringLiteral("OperatorRadioGroup1Item1"))->click();  // Or
  test::Choose(form.TestComboBox(1), "B");
  test::Choose(form.TestComboBox(2), "C");
  form.findChild<QRadioButton*>(QStringLiteral("OperatorRadioGroup2Item4"))->click();  // Xor
  form.NotCheckBox->click();
  EXPECT_EQ(form.Copy()->Terms(), (std::vector<TLogicalCriteraRec>{
                                      {kLogicalAndNot, "A"}, {kLogicalOr, "B"}, {kLogicalXor, "C"}}));
  EXPECT_TRUE(logical->Terms().empty());  // the running test is untouched
  EXPECT_NE(form.DescriptionMemo->toPlainText().indexOf(QStringLiteral("Description:")), -1);
  Shot(&form, "logical-3");
  test::ExpectControlsInsideAndApart(form);

  // The middle one goes: C moves up with its operator.
  test::Choose(form.TestComboBox(1), "");
  EXPECT_EQ(Asked, Lines{"Remove this Test?"});
  EXPECT_EQ(form.Copy()->Terms(),
            (std::vector<TLogicalCriteraRec>{{kLogicalAndNot, "A"}, {kLogicalXor, "C"}}));
  EXPECT_EQ(form.TestComboBox(1)->currentText().toStdString(), "C");
  EXPECT_TRUE(form.findChild<QRadioButton*>(QStringLiteral("OperatorRadioGroup1Item4"))->isChecked());
  EXPECT_EQ(form.TestComboBox(3), nullptr);
  EXPECT_TRUE(form.TestComboBox(2)->isVisible());
  EXPECT_TRUE(form.OperatorRadioGroup(1)->isVisible());
  // Answered No, nothing goes.
  Answer = platform::mrNo;
  test::Choose(form.TestComboBox(1), "");
  EXPECT_EQ(form.Copy()->Terms().size(), 2u);
  Answer = platform::mrYes;

  // "Outer" names L: choosing it would make a loop.
  Asked.clear();
  test::Choose(form.TestComboBox(2), "Outer");
  EXPECT_EQ(Asked, Lines{"\"L\" would then depend on itself."});
  EXPECT_EQ(form.Copy()->Terms().size(), 2u);
  EXPECT_EQ(form.TestComboBox(2)->currentText().toStdString(), "");

  // An invalid term shows red.
  AddTest("Gone");
  form.Refresh();
  test::Choose(form.TestComboBox(0), "Gone");
  Tests().RemoveTest(Tests().FindTestByName("Gone").get());
  form.Refresh();
  EXPECT_EQ(form.ValidationPanel->text().toStdString(),
            "This Test is INVALID because Test \"Gone\" does not exist.");
  Shot(&form, "logical-invalid");
  test::Choose(form.TestComboBox(0), "A");

  // Cancel: nothing reaches the running test.
  form.CancelButton->click();
  EXPECT_TRUE(logical->Terms().empty());
}

// Through the test page: Cancel leaves the saved file byte for byte; OK
// publishes the terms into the same running test and saves.
TEST_F(TestEditorFormsTest, TheLogicalEditorPublishesOnOkOnly) {
  AddTest("A");
  AddTest("B");
  auto logical = std::make_shared<TLogicalTest>();
  logical->SetName("L");
  logical->SetTerms({{kLogicalAnd, "A"}});
  Tests().AddTest(logical);
  Tab().TestPage->UpdateTestDisplay();
  Tab().TestPage->TestListBox->setCurrentRow(Tests().IndexOf(logical.get()));
  QApplication::processEvents();
  auto* button = Tab().TestPage->findChild<QPushButton*>(QStringLiteral("EditLogicalTestButton"));
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isEnabled());
  const std::string before = TRulesFile::Build();
  WhenOpen<TEditLogicalTestForm>([](TEditLogicalTestForm& form) {
    test::Choose(form.TestComboBox(1), "B");
    form.CancelButton->click();
  });
  button->click();
  Tab().Flush();
  EXPECT_EQ(TRulesFile::Build(), before);
  EXPECT_EQ(logical->Terms().size(), 1u);

  WhenOpen<TEditLogicalTestForm>([](TEditLogicalTestForm& form) {
    test::Choose(form.TestComboBox(1), "B");
    form.OKButton->click();
  });
  button->click();
  EXPECT_EQ(Tests().FindTestByName("L"), logical);
  EXPECT_EQ(logical->Terms(), (std::vector<TLogicalCriteraRec>{{kLogicalAnd, "A"}, {kLogicalAnd, "B"}}));
  Tab().Flush();
  EXPECT_NE(SavedBytes.find("TestName1=B"), std::string::npos);
}

// The weighted editor: "Subtract" 5 stores -5 and shows so again; entries
// without points are dropped on OK; points beyond 32 bits and a loop are
// refused; Cancel keeps the running test.
TEST_F(TestEditorFormsTest, TheWeightedEditorGivesPointsOnACopy) {
  AddTest("A");
  AddTest("B");
  auto sum = std::make_shared<TSumTest>();
  sum->SetName("W");
  sum->SetEntries({{"A", 10, 0}});
  Tests().AddTest(sum);
  auto logical = std::make_shared<TLogicalTest>();
  logical->SetName("Uses W");
  logical->SetTerms({{kLogicalAnd, "W"}});
  Tests().AddTest(logical);

  TEditSumTestForm form;
  form.SetTest(sum);
  test::ShowActive(&form);
  auto select = [&](const char* name) {
    for (int i = 0; i < form.TestsListBox->count(); ++i)
      if (form.TestsListBox->item(i)->text().toStdString() == name) form.TestsListBox->setCurrentRow(i);
    QApplication::processEvents();
  };
  select("A");
  EXPECT_EQ(form.PassesRadioGroup->checkedId(), 1);
  EXPECT_EQ(form.PassesPointsEdit->text().toStdString(), "10");
  select("B");
  form.FailsRadioGroup->button(2)->click();
  test::TypeInto(form.FailsPointsEdit, "5");
  test::LeaveField();
  EXPECT_EQ(form.Copy()->Entry(form.Copy()->FindEntry("B")).FailurePoints, -5);
  select("A");
  select("B");
  EXPECT_EQ(form.FailsRadioGroup->checkedId(), 2);
  EXPECT_EQ(form.FailsPointsEdit->text().toStdString(), "5");
  Shot(&form, "weighted");
  test::ExpectControlsInsideAndApart(form);
  // Beyond 32 bits: refused, nothing stored.
  Asked.clear();
  test::TypeInto(form.FailsPointsEdit, "4294967296");
  test::LeaveField();
  EXPECT_EQ(Asked, Lines{"The points must be a whole number between 0 and 2147483647."});
  EXPECT_EQ(form.Copy()->Entry(form.Copy()->FindEntry("B")).FailurePoints, -5);
  Asked.clear();
  test::TypeInto(form.ThresholdIntEdit, "99999999999");
  test::LeaveField();
  EXPECT_EQ(Asked.size(), 1u);
  EXPECT_EQ(form.Copy()->Threshold(), 100);
  EXPECT_EQ(sum->Entries(), (std::vector<TSumTestRec>{{"A", 10, 0}}));

  // "Uses W" names W: points for it would make a loop, refused on OK.
  select("Uses W");
  form.PassesRadioGroup->button(1)->click();
  test::TypeInto(form.PassesPointsEdit, "1");
  test::LeaveField();
  Asked.clear();
  form.OKButton->click();
  EXPECT_EQ(Asked, Lines{"\"W\" would then depend on itself."});
  EXPECT_TRUE(form.isVisible());
  // Cancel: the running test keeps its entries.
  form.CancelButton->click();
  EXPECT_EQ(sum->Entries(), (std::vector<TSumTestRec>{{"A", 10, 0}}));

  // OK on a new editor: B gets its points, "Uses W" only Ignore (no points)
  // and is dropped; the running test holds each entry once.
  TEditSumTestForm again;
  again.SetTest(sum);
  test::ShowActive(&again);
  auto pick = [&](const char* name) {
    for (int i = 0; i < again.TestsListBox->count(); ++i)
      if (again.TestsListBox->item(i)->text().toStdString() == name) again.TestsListBox->setCurrentRow(i);
    QApplication::processEvents();
  };
  pick("B");
  again.FailsRadioGroup->button(2)->click();
  test::TypeInto(again.FailsPointsEdit, "5");
  test::LeaveField();
  pick("Uses W");
  again.PassesRadioGroup->button(0)->click();
  pick("A");
  again.PassesRadioGroup->button(0)->click();
  again.PassesRadioGroup->button(1)->click();
  test::TypeInto(again.PassesPointsEdit, "10");
  test::LeaveField();
  Asked.clear();
  again.OKButton->click();
  EXPECT_TRUE(Asked.empty()) << Asked.size();
  EXPECT_EQ(sum->Entries(), (std::vector<TSumTestRec>{{"A", 10, 0}, {"B", 0, -5}}));
}

// The statistics dialog: counts show as whole numbers of the hundredths
// kept; 3 stores 300; Cancel keeps the old counts; Escape does nothing once
// modified; a count above the 32-bit limit is refused; OK writes only the
// edited counter, so a categorisation applied meanwhile survives.
TEST_F(TestEditorFormsTest, TheStatisticsDialogWritesOnlyTheEditedCounts) {
  auto counted = AddTest("Counted");
  // Commercial Spam (the first tab; eighth in the stored order): 12.5 true
  // positives, 2 false ones.
  counted->SetStatsText(";;;;;;;1250|200|0|0");
  ASSERT_EQ(counted->Stats().Category(Mc_CommercialSpam).TruePositives, 1250u);
  const TTestStats before = counted->Stats();

  {  // Cancel, and Escape while unmodified, keep the counts.
    TTestStatsForm form;
    form.SetTest(counted);
    EXPECT_EQ(form.windowTitle().toStdString(), "Statistics for test \"Counted\"");
    EXPECT_FALSE(form.OkButton->isEnabled());
    EXPECT_EQ(form.TruePosIntEdit->text().toStdString(), "12");
    EXPECT_EQ(form.TruePosIntEdit->toolTip().toStdString(), "12.5");
    EXPECT_EQ(form.TotalLabel->text().toStdString(),
              "The total number of email processed using this rule was 14");
    EXPECT_EQ(form.CountLabels[1]->text().toStdString(),
              "non-Commercial Spam email caused this test to return true.");
    Shot(&form, "stats-plain");
    test::ExpectControlsInsideAndApart(form);
    const int result = test::RunModal(form, [&] {
      test::TypeInto(form.TruePosIntEdit, "3");
      test::LeaveField();
      EXPECT_EQ(form.Stats().Category(Mc_CommercialSpam).TruePositives, 300u);
      EXPECT_TRUE(form.OkButton->isEnabled());
      EXPECT_EQ(form.windowTitle().toStdString(), "Statistics for test \"Counted\" (Modified)");
      EXPECT_EQ(form.TotalLabel->text().toStdString(),
                "The total number of email processed using this rule was 5");
      Shot(&form, "stats-modified");
      test::SendKey(&form, Qt::Key_Escape);  // modified: stays open
      EXPECT_TRUE(form.isVisible());
      form.Button2->click();
    });
    EXPECT_EQ(result, platform::mrCancel);
    EXPECT_EQ(counted->Stats(), before);
  }
  {
    TTestStatsForm form;
    form.SetTest(counted);
    EXPECT_EQ(test::RunModal(form, [&] { test::SendKey(&form, Qt::Key_Escape); }),
              platform::mrCancel);
    EXPECT_EQ(counted->Stats(), before);
  }

  TTestStatsForm form;
  form.SetTest(counted);
  test::ShowActive(&form);
  form.CatProbTabControl->setCurrentIndex(1);  // Personal
  EXPECT_EQ(form.CountLabels[0]->text().toStdString(),
            "actual Personal email caused this test to return true.");
  // Beyond the limit: refused, nothing stored.
  test::TypeInto(form.FalseNegIntEdit, "42949673");
  Asked.clear();
  form.OkButton->click();
  EXPECT_EQ(Asked, Lines{kStatsCountRefusal});
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.FalseNegIntEdit->text().toStdString(), "0");
  EXPECT_EQ(counted->Stats(), before);
  test::TypeInto(form.FalseNegIntEdit, "42949672");
  test::LeaveField();
  EXPECT_EQ(form.Stats().Category(Mc_Personal).FalseNegatives, 4294967200u);
  // Training meanwhile: a Commercial Spam verdict on a "yes" answer.
  counted->UserCategorised(Mc_CommercialSpam, "Pa=y");
  const TTestStats trained = counted->Stats();
  ASSERT_NE(trained, before);
  Asked.clear();
  form.OkButton->click();
  EXPECT_TRUE(Asked.empty());
  EXPECT_FALSE(form.isVisible());
  TTestStats expected = trained;
  expected.Category(Mc_Personal).FalseNegatives = 4294967200u;
  EXPECT_EQ(counted->Stats(), expected);
}

// Through the test page: "View Test &Stats..." opens the dialog on the
// current test, and its OK reaches the saved file.
TEST_F(TestEditorFormsTest, TheStatisticsButtonSavesTheEditedCount) {
  auto counted = AddTest("Counted");
  Tab().TestPage->UpdateTestDisplay();
  Tab().TestPage->TestListBox->setCurrentRow(Tests().IndexOf(counted.get()));
  QApplication::processEvents();
  ASSERT_TRUE(Tab().TestPage->ViewTestStatsButton->isEnabled());
  WhenOpen<TTestStatsForm>([](TTestStatsForm& form) {
    test::TypeInto(form.TrueNegIntEdit, "7");
    form.OkButton->click();
  });
  Tab().TestPage->ViewTestStatsButton->click();
  EXPECT_EQ(counted->Stats().Category(Mc_CommercialSpam).TrueNegatives, 700u);
  Tab().Flush();
  EXPECT_NE(SavedBytes.find("TestStats=" + counted->GetStatsText() + "\r\n"), std::string::npos);
}

// The DCC editor on a copy: the special values by name, a number, a bad
// value as "OK"; several kinds set at once; a brand chosen by a click;
// Cancel keeps the running test, OK publishes.
TEST_F(TestEditorFormsTest, TheDccEditorSetsTheSelectedKinds) {
  struct ValueCase {
    const char* Typed;
    std::uint32_t Stored;
    const char* Shown;
  };
  for (const ValueCase& c :
       {ValueCase{"Many", DCC_TGTS_TOO_MANY, "Many"}, ValueCase{"many", DCC_TGTS_TOO_MANY, "Many"},
        ValueCase{"abc", DCC_TGTS_OK, "OK"}, ValueCase{"ok2", DCC_TGTS_OK2, "OK2"},
        ValueCase{"25", 25u, "25"}, ValueCase{"4294967295", 4294967295u, "4294967295"},
        ValueCase{"4294967296", DCC_TGTS_OK, "OK"}, ValueCase{"-3", DCC_TGTS_OK, "OK"}}) {
    SCOPED_TRACE(c.Typed);
    EXPECT_EQ(DccValueOfText(c.Typed), c.Stored);
    EXPECT_EQ(DccValueText(c.Stored), c.Shown);
  }

  auto list = std::make_shared<TDccServerList>();
  {
    TScopedNetworkTests off(false);
    list->SetServerCommaText(false, "");  // the built-in hosts, never asked
  }
  SetGlobalDccServerList(list);
  auto dcc = std::make_shared<TDccTest>();
  dcc->SetName("Bulk Check");
  Tests().AddTest(dcc);
  const TDccTest::TCondition ip = dcc->Condition(0);
  {
    TEditDccTestForm form;
    form.SetTest(dcc);
    test::ShowActive(&form);
    EXPECT_EQ(form.windowTitle().toStdString(), "Bulk Check");
    // Hosts: the built-in ones, so the checksums page comes first.
    EXPECT_EQ(form.DccPageControl->currentIndex(), 1);
    EXPECT_EQ(form.ChecksumExplainationLabel->text().toStdString(),
              "This checksum detects the number of messages that have been recieved from the same "
              "computer that sent the current message.");
    test::TypeInto(form.ChecksumValueComboBox->lineEdit(), "Many");
    test::LeaveField();
    EXPECT_EQ(form.Copy()->Condition(0).Value, DCC_TGTS_TOO_MANY);
    EXPECT_EQ(form.ChecksumValueComboBox->currentText().toStdString(), "Many");
    Shot(&form, "dcc-one-kind");
    // Body and Fuz1 together, "And" and "Less Than": both kinds.
    test::SelectRows(form.ChecksumListBox, {4, 5});
    EXPECT_EQ(form.ChecksumExplainationLabel->text().toStdString(),
              "Select single checksum type for explanation");
    form.ChecksumOperatorRadioGroup->button(TDccTest::kAnd)->click();
    form.ReturnedValueRadioGroup->button(TDccTest::kLessThan)->click();
    test::TypeInto(form.ChecksumValueComboBox->lineEdit(), "abc");
    test::LeaveField();
    for (int kind : {4, 5}) {
      EXPECT_EQ(form.Copy()->Condition(kind).Operator, TDccTest::kAnd) << kind;
      EXPECT_EQ(form.Copy()->Condition(kind).ValueOperator, TDccTest::kLessThan) << kind;
      EXPECT_EQ(form.Copy()->Condition(kind).Value, DCC_TGTS_OK) << kind;
    }
    EXPECT_EQ(form.ChecksumValueComboBox->currentText().toStdString(), "OK");
    EXPECT_EQ(form.Copy()->Condition(6), dcc->Condition(6));
    Shot(&form, "dcc-several-kinds");
    // "Ignore" disables the value's controls.
    form.ChecksumOperatorRadioGroup->button(TDccTest::kIgnored)->click();
    EXPECT_FALSE(form.ReturnedValueGroupBox->isEnabled());
    EXPECT_FALSE(form.ChecksumValueComboBox->isEnabled());
    Shot(&form, "dcc-ignore");
    form.ChecksumListBox->clearSelection();
    EXPECT_FALSE(form.ChecksumOperatorGroupBox->isEnabled());
    Shot(&form, "dcc-no-kind");
    test::ExpectControlsInsideAndApart(form);
    EXPECT_EQ(dcc->Condition(0), ip);  // the running test is untouched
    form.CancelButton->click();
    EXPECT_EQ(dcc->Condition(0), ip);
    EXPECT_EQ(dcc->Condition(4).Operator, TDccTest::kOr);
  }
  TEditDccTestForm form;
  form.SetTest(dcc);
  test::ShowActive(&form);
  // No hosts left: the list takes the built-in ones, and the memo shows
  // them once the list's thread is done.
  {
    TScopedNetworkTests off(false);
    form.ServersMemo->setPlainText(QStringLiteral(" \n"));
    form.UpdateButton->click();
    EXPECT_EQ(form.windowTitle().toStdString(), kQueryingServersCaption);
    ASSERT_TRUE(test::Eventually(
        [&] {
          QApplication::processEvents();
          return !form.Querying();
        },
        30000));
  }
  EXPECT_EQ(form.windowTitle().toStdString(), "Bulk Check");
  EXPECT_EQ(form.ServersMemo->toPlainText().split(QLatin1Char('\n')).size(),
            static_cast<qsizetype>(DefaultDccHosts().size()));
  test::SelectRows(form.ChecksumListBox, {4});
  form.ChecksumOperatorRadioGroup->button(TDccTest::kAnd)->click();
  form.OKButton->click();
  EXPECT_EQ(dcc->Condition(4).Operator, TDccTest::kAnd);
  EXPECT_EQ(Tests().FindTestByName("Bulk Check"), dcc);

  // Through the page, with the checksum library: "Edit Test..." opens the
  // editor on the current test and its OK reaches the saved file.
  {
    SetDccFolderForTests(HALVORN_DCC_LIBRARY_FOLDER);
    struct TFolderBack {
      ~TFolderBack() { SetDccFolderForTests(""); }
    } back;
    ASSERT_TRUE(LoadDccLibrary());
    Tab().TestPage->UpdateTestDisplay();
    Tab().TestPage->TestListBox->setCurrentRow(Tests().IndexOf(dcc.get()));
    QApplication::processEvents();
    auto* button = Tab().TestPage->findChild<QPushButton*>(QStringLiteral("EditDccTestButton"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    WhenOpen<TEditDccTestForm>([](TEditDccTestForm& editor) {
      test::SelectRows(editor.ChecksumListBox, {5});
      editor.ChecksumOperatorRadioGroup->button(TDccTest::kAnd)->click();
      editor.OKButton->click();
    });
    button->click();
    EXPECT_EQ(dcc->Condition(5).Operator, TDccTest::kAnd);
    Tab().Flush();
    EXPECT_NE(SavedBytes.find("Fuz1Operator=1"), std::string::npos);
  }
  SetGlobalDccServerList(nullptr);
}

// New hosts go to the server list's own thread: the window goes on while
// the look-up of a name the silent DNS never answers waits. A fake DCC
// server on 127.0.0.1 gives its brand; a click on it sets the test's
// brand, and its time-out reaches the server at once.
TEST_F(TestEditorFormsTest, TheDccServersAreQueriedOffTheWindowsThread) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  if (DccChecksumsArePublic()) GTEST_SKIP() << "the checksums are DCC's own here";
  if (!test::DnsmasqInstalled()) GTEST_SKIP() << "dnsmasq is not installed";
  test::PrivateNetworkDns dns({});
  ASSERT_TRUE(dns.Ok()) << dns.Error();
  test::ScriptedUdpServer fake(test::DccFakeServerScript("127.0.0.1", "counts", "Fake-70"));
  ASSERT_TRUE(fake.Ok()) << fake.Error();
  TScopedNetworkTests on(true);
  LastNetworkSuccess.store(Now());
  auto list = std::make_shared<TDccServerList>();
  list->SetServerCommaText(false, "");
  SetGlobalDccServerList(list);
  auto dcc = std::make_shared<TDccTest>();
  dcc->SetName("Bulk Check");
  Tests().AddTest(dcc);

  auto form = std::make_unique<TEditDccTestForm>();
  form->SetTest(dcc);
  test::ShowActive(form.get());
  form->DccPageControl->setCurrentIndex(0);
  EXPECT_EQ(test::RowTexts(form->BrandsListBox), Lines{kChooseBestServer});
  EXPECT_FALSE(form->TimeoutIntEdit->isEnabled());
  Shot(form.get(), "dcc-servers-best");
  form->ServersMemo->setPlainText(QStringLiteral("  127.0.0.1  \n\n"));
  form->UpdateButton->click();
  EXPECT_EQ(form->ServersMemo->toPlainText().toStdString(), "127.0.0.1");
  ASSERT_TRUE(test::Eventually(
      [&] {
        QApplication::processEvents();
        return !form->Querying();
      },
      30000));
  EXPECT_EQ(form->windowTitle().toStdString(), "Bulk Check");
  ASSERT_EQ(test::RowTexts(form->BrandsListBox), (Lines{kChooseBestServer, "Fake-70"}));
  form->BrandsListBox->setCurrentRow(1);
  emit form->BrandsListBox->itemClicked(form->BrandsListBox->item(1));
  const TDccServerRef server = list->Items(0);
  EXPECT_EQ(form->Copy()->ServerId(), server->ServerId());
  EXPECT_EQ(form->ServerIPLabel->text().toStdString(), "Server IP: 127.0.0.1");
  EXPECT_TRUE(form->TimeoutIntEdit->isEnabled());
  EXPECT_EQ(form->TimeoutIntEdit->text().toStdString(), "2000");
  test::TypeInto(form->TimeoutIntEdit, "750");
  test::LeaveField();
  EXPECT_EQ(server->QueryTimeoutMs(), 750);
  Shot(form.get(), "dcc-servers-brand");
  test::ExpectControlsInsideAndApart(*form);
  form->CancelButton->click();
  EXPECT_EQ(dcc->ServerId(), 0);             // the brand was the copy's
  EXPECT_EQ(server->QueryTimeoutMs(), 750);  // the time-out the server's

  // A name the DNS never answers: the click returns at once, and an event
  // posted after it runs while the look-up still waits.
  ASSERT_TRUE(dns.Silence());
  form = std::make_unique<TEditDccTestForm>();
  form->SetTest(dcc);
  test::ShowActive(form.get());
  form->ServersMemo->setPlainText(QStringLiteral("127.0.0.1\nsilent.dcc.test"));
  bool ran = false;
  form->UpdateButton->click();
  QTimer::singleShot(0, [&] { ran = true; });
  EXPECT_EQ(form->windowTitle().toStdString(), kQueryingServersCaption);
  ASSERT_TRUE(test::Eventually(
      [&] {
        QApplication::processEvents();
        return ran;
      },
      30000));
  EXPECT_TRUE(form->Querying());
  EXPECT_TRUE(list->SettingServers());
  EXPECT_EQ(form->windowTitle().toStdString(), kQueryingServersCaption);
  form.reset();
  SetGlobalDccServerList(nullptr);
}

}  // namespace
}  // namespace halvorn
