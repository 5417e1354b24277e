/*
 * Shows the tests of the global list and edits the selected one on the page of its class. A
 * selected row sets FTest, MakeCopy reproduces it as FCopy, and ShowTest fills the controls from
 * the copy. A changed field is loaded into the copy first, and PublishCopy then copies the
 * settings into FTest, which stays the same object in the list. The separate dialogs work on FTest
 * itself through RunTestEditor, so the copy is made anew after them. FRefreshing marks list and
 * control changes made by the code, which the handlers must ignore.
 */
#include "ui/rules_test_page.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "classify/framework/logical_test.h"
#include "classify/framework/sum_tests.h"
#include "classify/framework/test_list.h"
#include "classify/network_tests/dcc_test.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_normalisation.h"
#include "message/dcc_checksums.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "processing/default_rule_set.h"
#include "processing/rule_list.h"
#include "ui/controls.h"
#include "ui/create_new_test_form.h"
#include "ui/edit_dcc_test_form.h"
#include "ui/edit_logical_test_form.h"
#include "ui/edit_sum_test_form.h"
#include "ui/memo_view_form.h"
#include "ui/rules_tab.h"
#include "ui/test_stats_form.h"

namespace halvorn {

namespace {

// Used both for filling the rows and for finding a row's test again in TestOfItem, so the two
// calls must keep the same role.
constexpr int kTestItemRole = Qt::UserRole + 1;
constexpr const char* kNoTestHint =
    "|Click on \"New Test\" button or Right Click on box to left and select \"New...\" to create a "
    "new Test.";
constexpr const char* kDeleteTestQuestion = "Are you sure you want to delete this Test?";
constexpr const char* kResetAllStatsQuestion =
    "Are you sure you want to reset the statistics for all stats?";
constexpr const char* kRegExDoesNotCompile = "The regular expression does not compile: ";

}  // namespace

// Creates the page of each test class once and files it under the class name; ShowTest later picks
// from FPages. The button handlers for particular classes are connected after that loop because
// they look their pages up there.
TRulesTestPage::TRulesTestPage(TRulesTab* tab, QWidget* parent) : QWidget(parent), FTab(tab) {
  setObjectName(QStringLiteral("TestTabSheet"));
  auto* page = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  page->addLayout(left, 1);
  TestListBox = new QListWidget(this);
  TestListBox->setObjectName(QStringLiteral("TestListBox"));
  left->addWidget(TestListBox);
  auto* buttons = new QHBoxLayout;
  left->addLayout(buttons);
  NewTestButton = NewPushButton(this, buttons, "NewTestButton", "&New Test");
  DelTestButton = NewPushButton(this, buttons, "DelTestButton", "&Delete Test");

  auto* right = new QVBoxLayout;
  page->addLayout(right, 2);
  Label63 = new QLabel(QStringLiteral("Test Name:"), this);
  Label63->setObjectName(QStringLiteral("Label63"));
  right->addWidget(Label63);
  TestNameEdit = new QLineEdit(this);
  TestNameEdit->setObjectName(QStringLiteral("TestNameEdit"));
  right->addWidget(TestNameEdit);
  TestNotebook = new QStackedWidget(this);
  TestNotebook->setObjectName(QStringLiteral("TestNotebook"));
  right->addWidget(TestNotebook, 1);
  FEmptyPage = new QWidget(TestNotebook);
  FEmptyPage->setObjectName(QStringLiteral("NoTestPage"));
  TestNotebook->addWidget(FEmptyPage);
  FPlaceholderPage = new QWidget(TestNotebook);
  FPlaceholderPage->setObjectName(QStringLiteral("PlaceholderTestPage"));
  auto* placeholder = new QVBoxLayout(FPlaceholderPage);
  PlaceholderLabel = new QLabel(QString::fromLatin1(kTestCannotBeEdited), FPlaceholderPage);
  PlaceholderLabel->setObjectName(QStringLiteral("PlaceholderLabel"));
  placeholder->addWidget(PlaceholderLabel);
  placeholder->addStretch();
  TestNotebook->addWidget(FPlaceholderPage);
  for (const TTestClassEntry& entry : TestClassTable()) {
    TTestClassPage* classPage = entry.MakePage(TestNotebook);
    classPage->OnChanged = [this](int field) { FieldChanged(field); };
    classPage->OnRefused = [this](int field, const std::string& message) {
      FieldRefused(field, message);
    };
    // Taken over while the page is being built, so the tab's hook has to be in place before this
    // constructor runs.
    classPage->OnEditFileExtensions = FTab->FHooks.EditFileExtensions;
    // The tab, not this page, is installed as the filter for the marked fields; FilterEvent holds
    // the handling for them. The property's value is the index that FieldChanged expects.
    for (QWidget* child : classPage->findChildren<QWidget*>())
      if (child->property("HalvornPageField").isValid()) child->installEventFilter(FTab);
    TestNotebook->addWidget(classPage);
    FPages[entry.ClassName] = classPage;
  }
  // Page and button are both looked up and may be missing, in which case nothing is connected. The
  // button is enabled here, next to the handler that gives it its use.
  if (TTestClassPage* logical = PageOf("TLogicalTest"))
    if (auto* edit = logical->findChild<QPushButton*>(QStringLiteral("EditLogicalTestButton"))) {
      edit->setEnabled(true);
      connect(edit, &QPushButton::clicked, this, [this] { EditLogicalTestButtonClick(); });
    }
  if (TTestClassPage* dcc = PageOf("TDccTest"))
    if (auto* edit = dcc->findChild<QPushButton*>(QStringLiteral("EditDccTestButton")))
      connect(edit, &QPushButton::clicked, this, [this] {
        // The library is asked for at each click, and the editor opens only if loading succeeds.
        if (LoadDccLibrary()) EditDccTestButtonClick();
      });
  if (TTestClassPage* sum = PageOf("TSumTest"))
    if (auto* edit = sum->findChild<QPushButton*>(QStringLiteral("EditSumTestButton"))) {
      edit->setEnabled(true);
      connect(edit, &QPushButton::clicked, this, [this] { EditSumTestClick(); });
    }
  auto* viewers = new QHBoxLayout;
  right->addLayout(viewers);
  TestDiscriptionButton =
      NewPushButton(this, viewers, "TestDiscriptionButton", "&View Test Description...");
  ViewTestStatsButton = NewPushButton(this, viewers, "ViewTestStatsButton", "View Test &Stats...");
  ResetTestStatsButton = NewPushButton(this, viewers, "ResetTestStatsButton", "&Reset Test Stats");

  connect(NewTestButton, &QPushButton::clicked, this, [this] { FTab->New2Click(); });
  // The delete keys in FilterEvent call the same tab method, so button and keyboard take one path.
  connect(DelTestButton, &QPushButton::clicked, this, [this] { FTab->Delete2Click(); });
  connect(TestDiscriptionButton, &QPushButton::clicked, this,
          [this] { TestDiscriptionButtonClick(); });
  connect(ViewTestStatsButton, &QPushButton::clicked, this, [this] { ViewTestStatsButtonClick(); });
  connect(ResetTestStatsButton, &QPushButton::clicked, this,
          [this] { ResetTestStatsButtonClick(); });
  // Also raised when the list is refilled or a row is set by code; TestSelected returns at once
  // while FRefreshing is set.
  connect(TestListBox, &QListWidget::currentRowChanged, this, [this] { TestSelected(); });
  connect(TestNameEdit, &QLineEdit::returnPressed, this, [this] { TestNameEditExit(); });
  TestNameEdit->installEventFilter(FTab);
  TestListBox->installEventFilter(FTab);
  // The clicked signal comes only for the left button, so the right-button reset of all tests has
  // to be caught as an event.
  ResetTestStatsButton->installEventFilter(FTab);
}

std::shared_ptr<TTest> TRulesTestPage::TestOfItem(const QListWidgetItem* item) const {
  return EntryOfItem<TTest>(item, kTestItemRole, GlobalTestList());
}

TTestClassPage* TRulesTestPage::PageOf(const std::string& className) const {
  const auto found = FPages.find(className);
  return found == FPages.end() ? nullptr : found->second;
}

// Returns true when the event is used up and false when it should go on to the widget. Keys and
// focus changes of the list, the name field and the memos are told apart by the watched object.
bool TRulesTestPage::FilterEvent(QObject* watched, QEvent* event) {
  if (watched == TestListBox) {
    if (event->type() == QEvent::KeyRelease) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
        FTab->Delete2Click();
        return true;
      }
    }
    return false;
  }
  if (watched == ResetTestStatsButton) {
    // The right button released with Ctrl alone resets every test.
    if (event->type() == QEvent::MouseButtonRelease) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::RightButton && mouse->modifiers() == Qt::ControlModifier) {
        ResetAllTestStats();
        return true;
      }
    }
    return false;
  }
  if (watched == TestNameEdit) {
    // Kept for the whole visit to the field: TestNameEditExit builds the replacement name from it
    // on a clash.
    if (event->type() == QEvent::FocusIn && FTest) FNameAtEntry = FTest->Name();
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      if (FTest) TestNameEdit->setText(platform::FromCodePage1252(FTest->Name()));
      // Without the flag the coming focus loss does not rename the test.
      TestNameEdit->setModified(false);
      return true;
    }
    if (event->type() == QEvent::FocusOut && TestNameEdit->isModified()) TestNameEditExit();
    return false;
  }
  // A multi-line field of a class page: whole when left; Escape shows the
  // published value again.
  auto* memo = qobject_cast<QPlainTextEdit*>(watched);
  // Without a current test there is no published value to restore and nothing to store into.
  if (memo == nullptr || !FTest) return false;
  const QVariant field = memo->property("HalvornPageField");
  if (!field.isValid()) return false;
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    // The copy may already hold a refused expression, so it is rebuilt from FTest and not merely
    // shown again.
    MakeCopy();
    ShowTest();
    return true;
  }
  if (event->type() == QEvent::FocusOut && memo->document()->isModified()) {
    // Cleared first because FieldChanged can show a message and hand the focus back to the memo;
    // leaving it again without typing must not store the text twice.
    memo->document()->setModified(false);
    FieldChanged(field.toInt());
  }
  return false;
}

// Tests of the default class are left out, so a row number is no index into the global list; rows
// are resolved through TestOfItem.
void TRulesTestPage::FillTestList() {
  std::shared_ptr<TTestList> tests = GlobalTestList();
  std::vector<std::shared_ptr<TTest>> shown;
  if (tests)
    for (const auto& test : tests->Snapshot())
      if (test->ClassName() != kDefaultTestClassName) shown.push_back(test);
  ShowNamedObjects(TestListBox, shown, kTestItemRole, platform::FromCodePage1252);
}

// Looks for the same object, not the same name. The row stays as it is if the test is not listed.
void TRulesTestPage::SelectTest(const TTest* test) {
  for (int i = 0; i < TestListBox->count(); ++i)
    if (TestOfItem(TestListBox->item(i)).get() == test) {
      TestListBox->setCurrentRow(i);
      return;
    }
}

// Refills the list, settles which test is current and shows it. The flag keeps the row changes
// made on the way from calling back into this method.
void TRulesTestPage::UpdateTestDisplay() {
  if (FRefreshing) return;
  FRefreshing = true;
  FillTestList();
  if (TestListBox->currentRow() < 0 && TestListBox->count() > 0) TestListBox->setCurrentRow(0);
  const std::shared_ptr<TTest> current = TestOfItem(TestListBox->currentItem());
  if (current != FTest) {
    // Only a change of test renews the copy. The modified flag is cleared with it, since ShowTest
    // would otherwise keep the previous test's typed name in the field.
    FTest = current;
    MakeCopy();
    TestNameEdit->setModified(false);
  }
  ShowTest();
  FRefreshing = false;
}

void TRulesTestPage::TestSelected() {
  if (FRefreshing) return;
  const std::shared_ptr<TTest> next = TestOfItem(TestListBox->currentItem());
  if (FTest && next != FTest) {
    // The typed name belongs to the test being left, so it is published before FTest moves on. A
    // rename refills the list, hence the chosen test is selected again by object.
    PublishStaged();
    SelectTest(next.get());
  }
  UpdateTestDisplay();
}

// Reproduces the test by saving it and loading the result into a new object of the same class.
// FCopy stays null if the class cannot be created, and ShowTest then shows the placeholder page.
void TRulesTestPage::MakeCopy() {
  FCopy = nullptr;
  if (!FTest) return;
  FCopy = CreateTestFromClassName(FTest->ClassName());
  if (!FCopy) return;
  TQuorIniFile scratch("", true);
  FTest->SaveToIni(scratch);
  // The copy takes the name before loading, so that it goes by the same name as the test that was
  // saved.
  FCopy->SetName(FTest->Name());
  FCopy->LoadFromIni(scratch);
}

// Writes the copy out and reads its section back as a map, so a page sees exactly the keys that
// saving produces. Without a copy the map is empty.
TTestKeys TRulesTestPage::CopyKeys() const {
  TTestKeys keys;
  if (!FCopy) return keys;
  TQuorIniFile scratch("", true);
  FCopy->SaveToIni(scratch);
  TStringList lines;
  scratch.ReadSectionValues(FCopy->SectionName(), lines);
  for (int i = 0; i < lines.Count(); ++i) keys[lines.Names(i)] = lines.ValueFromIndex(i);
  return keys;
}

// Loads into the existing copy and leaves FTest alone. The map passed in is the full set from
// CopyKeys with one field changed, not the changed key by itself.
void TRulesTestPage::LoadCopy(const TTestKeys& keys) {
  if (!FCopy) return;
  TQuorIniFile scratch("", true);
  for (const auto& [key, value] : keys) scratch.WriteString(FCopy->SectionName(), key, value);
  FCopy->LoadFromIni(scratch);
}

void TRulesTestPage::ShowTest() {
  const bool have = FTest != nullptr;
  Label63->setVisible(have);
  TestNameEdit->setVisible(have);
  TestNotebook->setVisible(have);
  DelTestButton->setEnabled(have);
  TestDiscriptionButton->setEnabled(have);
  ViewTestStatsButton->setEnabled(have);
  ResetTestStatsButton->setEnabled(have);
  if (!have) {
    FHint = kNoTestHint;
    TestNotebook->setCurrentWidget(FEmptyPage);
    return;
  }
  // A name still being typed is not overwritten when another field causes a redisplay.
  if (!TestNameEdit->isModified()) TestNameEdit->setText(platform::FromCodePage1252(FTest->Name()));
  const TTestClassEntry* entry = FindTestClassEntry(FTest->ClassName());
  TTestClassPage* page = PageOf(FTest->ClassName());
  const bool placeholder = dynamic_cast<TPlaceholderTest*>(FTest.get()) != nullptr;
  // Describes the copy where there is one and the test itself otherwise, so a test that could not
  // be copied still gets a description.
  TTest& shown = FCopy ? *FCopy : *FTest;
  FHint = "|Message Passes Test if:#" + shown.Describe() + shown.GetNote();
  // The hint is set before this return, so the description button also has its text for a test on
  // the placeholder page.
  if (placeholder || page == nullptr || !FCopy) {
    TestNotebook->setCurrentWidget(FPlaceholderPage);
    return;
  }
  if (entry != nullptr && !TestClassDescription(entry->ClassName).empty())
    FHint += "#General Description of Test:#" + TestClassDescription(entry->ClassName);
  page->ShowKeys(CopyKeys());
  TestNotebook->setCurrentWidget(page);
  // The first character, the bar that opens the hint, is not part of the visible text.
  TestNotebook->setToolTip(platform::FromCodePage1252(FHint.substr(1)));
}

void TRulesTestPage::FieldChanged(int field) {
  if (FRefreshing || !FTest || !FCopy) return;
  TTestClassPage* page = PageOf(FTest->ClassName());
  // The index comes from the page or from a widget property; anything outside the page's fields is
  // ignored.
  if (page == nullptr || field < 0 || field >= static_cast<int>(page->Fields.size())) return;
  TTestKeys keys = CopyKeys();
  if (!page->Fields[static_cast<std::size_t>(field)].Store(keys)) {
    // Refused: the control shows the value that stands again.
    FRefreshing = true;
    ShowTest();
    FRefreshing = false;
    return;
  }
  // The copy takes the new value before it is checked, because Validate judges the copy. FTest
  // still has its old settings at this point.
  LoadCopy(keys);
  // An expression that does not compile never judges mail: the field keeps
  // the focus and nothing is published.
  if (FTest->ClassName() == "TRegularExpressionTest") {
    const std::string reason = FCopy->Validate();
    // The search leaves out the first letter to match both "Expression" and "expression". Other
    // reasons from Validate do not stop the publish.
    if (reason.find("xpression") != std::string::npos || reason.find("compile") != std::string::npos) {
      FieldRefused(field, kRegExDoesNotCompile + reason);
      if (auto* memo = page->findChild<QPlainTextEdit*>(QStringLiteral("RegExMemo"))) memo->setFocus();
      // The refused expression stays in the copy and in the field for correction. Editing another
      // field does not let it through, since CopyKeys carries it along and it is validated again;
      // Escape restores the published one.
      return;
    }
  }
  PublishCopy();
  FRefreshing = true;
  ShowTest();
  FRefreshing = false;
}

void TRulesTestPage::FieldRefused(int, const std::string& message) {
  InformInRulesTab(message);
}

void TRulesTestPage::PublishCopy() {
  if (!FTest || !FCopy) return;
  {
    TCriticalSectionGuard edit(RulesEditLock());
    // Copies into the running object instead of replacing it, so pointers to the test stay valid.
    // The lock covers just the copying and is released before the tab is told.
    FTest->CopySettingsFrom(*FCopy);
  }
  FTab->Published();
}

// The name is all that waits here; the fields of the class pages publish through FieldChanged,
// memos when they lose the focus.
void TRulesTestPage::PublishStaged() {
  if (FTest && TestNameEdit->isModified()) TestNameEditExit();
}

void TRulesTestPage::TestNameEditExit() {
  if (!FTest) return;
  // Enter and the focus loss after it can both lead here; with the flag cleared the second does
  // nothing.
  TestNameEdit->setModified(false);
  const std::string old = FTest->Name();
  if (FNameAtEntry.empty()) FNameAtEntry = old;
  std::shared_ptr<TTestList> tests = GlobalTestList();
  const TTest* self = FTest.get();
  // Skips the test itself, so a name that differs from its own just in case is accepted.
  auto taken = [&](const std::string& candidate) {
    for (const auto& test : tests->Snapshot())
      if (test.get() != self && test->HasName(candidate)) return true;
    return false;
  };
  std::string error;
  std::string name = CleanObjectName(platform::ToCodePage1252(TestNameEdit->text()));
  if (name.empty()) {
    error = kEmptyNameMessage;
  } else if (taken(name)) {
    // A clash takes the name the test had when the field was entered, with
    // the first free suffix.
    std::string base = CleanObjectName(FNameAtEntry);
    // From here an empty name means none was found. A test called "Lottery" on entry and typed as
    // the existing "Pills" becomes "Lottery1", or "Lottery2" if that is taken as well. When all
    // suffixes up to 100 are in use, the typed name is reported.
    name.clear();
    for (int k = 1; k <= 100 && name.empty(); ++k)
      if (!taken(base + std::to_string(k))) name = base + std::to_string(k);
    if (name.empty())
      error = NameInUseMessage(CleanObjectName(platform::ToCodePage1252(TestNameEdit->text())));
  }
  // Falling back to the old name skips the rename below while the field is still put right and the
  // message shown.
  if (name.empty()) name = old;
  if (name != old) {
    std::shared_ptr<TRuleList> rules = GlobalRuleList();
    // The test, the rules that refer to it and the test list all change under one lock, so code
    // holding that lock finds name and references in agreement.
    TCriticalSectionGuard edit(RulesEditLock());
    FTest->SetName(name);
    // The copy's settings are still right, so it only needs the new name and is not rebuilt.
    if (FCopy) FCopy->SetName(name);
    if (rules) rules->RenameTestReferences(name, old);
    tests->TestRenamed(name, old);
  }
  // The result becomes the starting point of the next clash: after "Lottery1", another clash in
  // the same visit tries "Lottery11".
  FNameAtEntry = name;
  TestNameEdit->setText(platform::FromCodePage1252(name));
  TestNameEdit->setModified(false);
  if (name != old) {
    FTab->Published();
    FRefreshing = true;
    FillTestList();
    FRefreshing = false;
    ShowTest();
  }
  if (!error.empty()) InformInRulesTab(error);
}

void TRulesTestPage::NewTest() {
  TCreateNewTestForm form(this);
  if (form.exec() != platform::mrOk || !form.Result()) return;
  AddNewTest(form.Result());
}

void TRulesTestPage::AddNewTest(std::shared_ptr<TTest> test) {
  std::shared_ptr<TTestList> tests = GlobalTestList();
  if (!tests || !test) return;
  // The type name, then the type name + " 1", " 2", ...: the first name no
  // test has (ignoring case).
  const std::string type = test->GetTypeName();
  std::string name = type;
  for (int n = 1; tests->FindTestByName(name) != nullptr; ++n) name = type + " " + std::to_string(n);
  test->SetName(name);
  test->SetOwner("Global");
  {
    // Name and owner are settled before the test becomes visible in the shared list.
    TCriticalSectionGuard edit(RulesEditLock());
    tests->AddTest(test);
  }
  FTab->Published();
  FRefreshing = true;
  FillTestList();
  SelectTest(test.get());
  FRefreshing = false;
  // FTest and its copy are set before UpdateTestDisplay, which then sees no change of test and
  // merely shows them.
  FTest = test;
  MakeCopy();
  TestNameEdit->setModified(false);
  UpdateTestDisplay();
}

// Runs a modal dialog on the current test. TEdited is the class the dialog works on; if the
// current test is of another class, the cast gives null and no dialog opens.
template <class TEditForm, class TEdited>
void TRulesTestPage::RunTestEditor() {
  PublishStaged();
  auto edited = std::dynamic_pointer_cast<TEdited>(FTest);
  if (!edited) return;
  TEditForm form(this);
  // The dialog receives the running test and not the copy, so FCopy knows nothing of what is
  // changed there.
  form.SetTest(edited);
  if (form.exec() != platform::mrOk) return;
  FTab->Published();
  // Needed before the next field edit: that edit publishes the whole copy, and an old copy would
  // undo what the dialog has just changed.
  MakeCopy();
  FRefreshing = true;
  ShowTest();
  FRefreshing = false;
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
  // With TTest as the edited class the cast fits whatever test is current, so the statistics are
  // open to every class.
  RunTestEditor<TTestStatsForm, TTest>();
}

void TRulesTestPage::DeleteTest() {
  if (TestListBox->currentRow() < 0 || !FTest) return;
  if (!ConfirmInRulesTab(kDeleteTestQuestion)) return;
  const int row = TestListBox->currentRow();
  {
    TCriticalSectionGuard edit(RulesEditLock());
    GlobalTestList()->RemoveTest(FTest.get());
  }
  // Dropped before the refill, so the page no longer holds the removed test and UpdateTestDisplay
  // treats the next selection as new.
  FTest = nullptr;
  FCopy = nullptr;
  TestNameEdit->setModified(false);
  FTab->Published();
  FRefreshing = true;
  FillTestList();
  // Goes to the row above: deleting row 3 selects row 2, deleting row 0 stays at 0. When the last
  // remaining test is deleted, 0 is not below the count of 0, and count - 1 = -1 clears the
  // selection.
  TestListBox->setCurrentRow(std::max(0, row - 1) < TestListBox->count() ? std::max(0, row - 1)
                                                                         : TestListBox->count() - 1);
  FRefreshing = false;
  UpdateTestDisplay();
}

void TRulesTestPage::TestDiscriptionButtonClick() {
  // A rename redisplays the test and rebuilds FHint, so this comes before the hint is read.
  PublishStaged();
  std::string text = FHint;
  ReplaceAll("#", "\r\n", text);
  ShowTextToRead(this, QStringLiteral("Description of Test"), text);
}

void TRulesTestPage::ResetTestStatsButtonClick() {
  if (!FTest) return;
  if (!ConfirmInRulesTab(
          "Are you sure you want to reset the statistics for " + FTest->Name() +
              "?\r\nYou should reset statistics when you have made significant changed "
              "to the test such that the old statistics no longer reflect the test's "
              "performance.",
          true))
    return;
  // Acts on the running test; the settings copy is not involved.
  FTest->ResetStats();
  FTab->Published();
}

void TRulesTestPage::ResetAllTestStats() {
  if (!ConfirmInRulesTab(kResetAllStatsQuestion, true)) return;
  // Walks the whole snapshot, so tests of the default class, which the list box does not show, are
  // reset too.
  if (std::shared_ptr<TTestList> tests = GlobalTestList())
    for (const std::shared_ptr<TTest>& test : tests->Snapshot()) test->ResetStats();
  FTab->Published();
}

}  // namespace halvorn
