/*
 * Wires the page's extra buttons to the test editors, the statistics dialog and the resets, and
 * publishes edits to the selected test. A key edit goes through PublishKeys into the copy FCopy
 * and from there into the running test FItem. The editor dialogs take another path: RunTestEditor
 * hands them the running test itself, so the page must renew its copy after their OK. PublishKeys,
 * the editors and the resets report their changes through FTab->Published().
 */
#include "ui/rules/rules_test_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "classify/framework/logical_test.h"
#include "classify/framework/sum_tests.h"
#include "classify/framework/test_list.h"
#include "classify/network_tests/dcc_test.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "message/dcc_checksums.h"
#include "platform/dialogs.h"
#include "processing/default_rule_set.h"
#include "processing/rule_list.h"
#include "ui/rules/create_new_test_form.h"
#include "ui/rules/edit_dcc_test_form.h"
#include "ui/rules/edit_logical_test_form.h"
#include "ui/rules/edit_sum_test_form.h"
#include "ui/rules/rules_tab.h"
#include "ui/rules/test_stats_form.h"
#include "ui/widgets/controls.h"

namespace halvorn {

namespace {

// The strings are matched to the fields of TRulesItemPageTexts by position; two of them swapped
// would still compile.
const TRulesItemPageTexts kTestPageTexts = {
    "TestTabSheet",
    1,
    2,
    "TestListBox",
    "NewTestButton",
    "&New Test",
    "DelTestButton",
    "&Delete Test",
    "Label63",
    "Test Name:",
    "TestNameEdit",
    "TestNotebook",
    "NoTestPage",
    "PlaceholderTestPage",
    "PlaceholderLabel",
    kTestCannotBeEdited,
    "|Click on \"New Test\" button or Right Click on box to left and select \"New...\" to create a "
    "new Test.",
    "Are you sure you want to delete this Test?",
    "Description of Test",
    kDefaultTestClassName,
};
constexpr const char* kResetAllStatsQuestion =
    "Are you sure you want to reset the statistics for all stats?";
constexpr const char* kRegExDoesNotCompile = "The regular expression does not compile: ";

}  // namespace

// The buttons looked up here are made by the page builders in test_pages.cpp and found by object
// name. A name changed on one side alone leaves its button without an editor.
TRulesTestPage::TRulesTestPage(TRulesTab* tab, QWidget* parent)
    : TRulesItemPage(tab, parent, kTestPageTexts, TestClassTable()) {
  if (TTestClassPage* logical = PageOf("TLogicalTest"))
    if (auto* edit = logical->findChild<QPushButton*>(QStringLiteral("EditLogicalTestButton"))) {
      edit->setEnabled(true);
      connect(edit, &QPushButton::clicked, this, [this] { EditLogicalTestButtonClick(); });
    }
  if (TTestClassPage* dcc = PageOf("TDccTest"))
    if (auto* edit = dcc->findChild<QPushButton*>(QStringLiteral("EditDccTestButton")))
      connect(edit, &QPushButton::clicked, this, [this] {
        // The DCC page has its own handler on this button for the case that the library does not
        // load, so one click leads either to its message or to the editor.
        if (LoadDccLibrary()) EditDccTestButtonClick();
      });
  if (TTestClassPage* sum = PageOf("TSumTest"))
    if (auto* edit = sum->findChild<QPushButton*>(QStringLiteral("EditSumTestButton"))) {
      edit->setEnabled(true);
      connect(edit, &QPushButton::clicked, this, [this] { EditSumTestClick(); });
    }
  auto* viewers = new QHBoxLayout;
  FPane->addLayout(viewers);
  TestDiscriptionButton =
      NewPushButton(this, viewers, "TestDiscriptionButton", "&View Test Description...");
  ViewTestStatsButton = NewPushButton(this, viewers, "ViewTestStatsButton", "View Test &Stats...");
  ResetTestStatsButton = NewPushButton(this, viewers, "ResetTestStatsButton", "&Reset Test Stats");
  FEnabledWithItem.insert(FEnabledWithItem.end(),
                          {TestDiscriptionButton, ViewTestStatsButton, ResetTestStatsButton});
  connect(TestDiscriptionButton, &QPushButton::clicked, this,
          [this] { DescriptionButtonClick(); });
  connect(ViewTestStatsButton, &QPushButton::clicked, this, [this] { ViewTestStatsButtonClick(); });
  connect(ResetTestStatsButton, &QPushButton::clicked, this,
          [this] { ResetTestStatsButtonClick(); });
  // A push button reports clicked for the left button, so the release of the right one has to be
  // caught by a filter.
  ResetTestStatsButton->installEventFilter(this);
}

bool TRulesTestPage::eventFilter(QObject* watched, QEvent* event) {
  // The right button released with Ctrl alone resets every test.
  if (watched == ResetTestStatsButton && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::RightButton && mouse->modifiers() == Qt::ControlModifier) {
      ResetAllTestStats();
      return true;
    }
  }
  return TRulesItemPage::eventFilter(watched, event);
}

std::shared_ptr<TTest> TRulesTestPage::CreateNewItem() {
  TCreateNewTestForm form(this);
  if (form.exec() != platform::mrOk) return nullptr;
  return form.Result();
}

std::string TRulesTestPage::NewItemName(TTest& test) { return test.GetTypeName(); }

// Copies by a round trip: a new object of the same class loads what the running test saved. A
// setting that SaveToIni or LoadFromIni leaves out does not reach the copy.
std::shared_ptr<TTest> TRulesTestPage::MakeCopyOf(TTest& test) {
  std::shared_ptr<TTest> copy = CreateTestFromClassName(test.ClassName());
  if (!copy) return nullptr;
  TQuorIniFile scratch("", true);
  test.SaveToIni(scratch);
  copy->SetName(test.Name());
  copy->LoadFromIni(scratch);
  return copy;
}

bool TRulesTestPage::PublishKeys(const TTestKeys& keys) {
  // The keys go into the copy first, so a refused expression leaves the running test as it was.
  LoadStoredKeys(*FCopy, keys);
  // An expression that does not compile never judges mail: the field keeps
  // the focus and nothing is published.
  if (FItem->ClassName() == "TRegularExpressionTest") {
    const std::string reason = FCopy->Validate();
    // Only a reason that speaks of the expression or of compiling blocks publishing; other
    // complaints let the keys through. Searching for "xpression" matches both "Expression" and
    // "expression".
    if (reason.find("xpression") != std::string::npos || reason.find("compile") != std::string::npos) {
      InformInRulesTab(kRegExDoesNotCompile + reason);
      if (TTestClassPage* page = PageOf(FItem->ClassName()))
        if (auto* memo = page->findChild<QPlainTextEdit*>(QStringLiteral("RegExMemo"))) memo->setFocus();
      return false;
    }
  }
  {
    // The inner block releases the lock before Published() runs.
    TCriticalSectionGuard edit(RulesEditLock());
    FItem->CopySettingsFrom(*FCopy);
  }
  FTab->Published();
  return true;
}

std::string TRulesTestPage::HintOf(TTest& shown, bool onClassPage) {
  std::string hint = "|Message Passes Test if:#" + shown.Describe() + shown.GetNote();
  const std::string general = TestClassDescription(FItem->ClassName());
  if (onClassPage && !general.empty()) hint += "#General Description of Test:#" + general;
  return hint;
}

template <class TEditForm, class TEdited>
void TRulesTestPage::RunTestEditor() {
  // The dialog starts from the running test, so what the page still holds staged has to reach it
  // first.
  PublishStaged();
  auto edited = std::dynamic_pointer_cast<TEdited>(FItem);
  // Null both without a current test and for a test of another class; no dialog opens then.
  if (!edited) return;
  TEditForm form(this);
  form.SetTest(edited);
  if (form.exec() != platform::mrOk) return;
  FTab->Published();
  // The dialog changed FItem but not FCopy. With the old copy kept, the next PublishKeys would
  // write the earlier settings over the dialog's.
  MakeCopy();
  ShowItem();
}

void TRulesTestPage::EditLogicalTestButtonClick() {
  RunTestEditor<TEditLogicalTestForm, TLogicalTest>();
}

void TRulesTestPage::EditSumTestClick() {
  RunTestEditor<TEditSumTestForm, TSumTest>();
}

void TRulesTestPage::EditDccTestButtonClick() {
  RunTestEditor<TEditDccTestForm, TDccTest>();
}

void TRulesTestPage::ViewTestStatsButtonClick() {
  // TTest is the base class, so the cast in RunTestEditor succeeds for a test of any class.
  RunTestEditor<TTestStatsForm, TTest>();
}

void TRulesTestPage::ResetTestStatsButtonClick() {
  if (!FItem) return;
  if (!ConfirmInRulesTab(
          "Are you sure you want to reset the statistics for " + FItem->Name() +
              "?\r\nYou should reset statistics when you have made significant changed "
              "to the test such that the old statistics no longer reflect the test's "
              "performance.",
          true))
    return;
  FItem->ResetStats();
  FTab->Published();
}

void TRulesTestPage::ResetAllTestStats() {
  if (!ConfirmInRulesTab(kResetAllStatsQuestion, true)) return;
  if (std::shared_ptr<TTestList> tests = GlobalTestList())
    for (const std::shared_ptr<TTest>& test : tests->Snapshot()) test->ResetStats();
  FTab->Published();
}

}  // namespace halvorn
