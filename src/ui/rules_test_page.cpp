#include "ui/rules_test_page.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/test_factory.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_normalisation.h"
#include "platform/qt_text.h"
#include "processing/default_rule_set.h"
#include "processing/rule_list.h"
#include "ui/memo_view_form.h"
#include "ui/rules_tab.h"

namespace halvorn {

namespace {

constexpr int kTestItemRole = Qt::UserRole + 1;
constexpr const char* kNoTestHint =
    "|Click on \"New Test\" button or Right Click on box to left and select \"New...\" to create a "
    "new Test.";
constexpr const char* kDeleteTestQuestion = "Are you sure you want to delete this Test?";
constexpr const char* kRegExDoesNotCompile = "The regular expression does not compile: ";

QString TestPageText(const std::string& text) { return platform::FromCodePage1252(text); }
std::string TestPageString(const QString& text) { return platform::ToCodePage1252(text); }

QPushButton* TestPageButton(QWidget* parent, QLayout* layout, const char* name, const char* text) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  layout->addWidget(button);
  return button;
}

}  // namespace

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
  NewTestButton = TestPageButton(this, buttons, "NewTestButton", "&New Test");
  DelTestButton = TestPageButton(this, buttons, "DelTestButton", "&Delete Test");
  // New tests come with the new-test dialog.
  NewTestButton->setEnabled(false);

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
    for (QWidget* child : classPage->findChildren<QWidget*>())
      if (child->property("HalvornPageField").isValid()) child->installEventFilter(FTab);
    TestNotebook->addWidget(classPage);
    FPages[entry.ClassName] = classPage;
  }
  auto* viewers = new QHBoxLayout;
  right->addLayout(viewers);
  TestDiscriptionButton =
      TestPageButton(this, viewers, "TestDiscriptionButton", "&View Test Description...");
  ViewTestStatsButton = TestPageButton(this, viewers, "ViewTestStatsButton", "View Test &Stats...");
  ResetTestStatsButton = TestPageButton(this, viewers, "ResetTestStatsButton", "&Reset Test Stats");
  // The statistics dialog comes with the test editors.
  ViewTestStatsButton->setEnabled(false);

  connect(DelTestButton, &QPushButton::clicked, this, [this] { FTab->Delete2Click(); });
  connect(TestDiscriptionButton, &QPushButton::clicked, this,
          [this] { TestDiscriptionButtonClick(); });
  connect(ResetTestStatsButton, &QPushButton::clicked, this,
          [this] { ResetTestStatsButtonClick(); });
  connect(TestListBox, &QListWidget::currentRowChanged, this, [this] { TestSelected(); });
  connect(TestNameEdit, &QLineEdit::returnPressed, this, [this] { TestNameEditExit(); });
  TestNameEdit->installEventFilter(FTab);
  TestListBox->installEventFilter(FTab);
}

std::shared_ptr<TTest> TRulesTestPage::TestOfItem(const QListWidgetItem* item) const {
  if (item == nullptr) return nullptr;
  const auto* wanted = reinterpret_cast<const TTest*>(item->data(kTestItemRole).value<quintptr>());
  std::shared_ptr<TTestList> tests = GlobalTestList();
  if (!tests) return nullptr;
  for (const auto& test : tests->Snapshot())
    if (test.get() == wanted) return test;
  return nullptr;
}

TTestClassPage* TRulesTestPage::PageOf(const std::string& className) const {
  const auto found = FPages.find(className);
  return found == FPages.end() ? nullptr : found->second;
}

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
  if (watched == TestNameEdit) {
    if (event->type() == QEvent::FocusIn && FTest) FNameAtEntry = FTest->Name();
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      if (FTest) TestNameEdit->setText(TestPageText(FTest->Name()));
      TestNameEdit->setModified(false);
      return true;
    }
    if (event->type() == QEvent::FocusOut && TestNameEdit->isModified()) TestNameEditExit();
    return false;
  }
  // A multi-line field of a class page: whole when left; Escape shows the
  // published value again.
  auto* memo = qobject_cast<QPlainTextEdit*>(watched);
  if (memo == nullptr || !FTest) return false;
  const QVariant field = memo->property("HalvornPageField");
  if (!field.isValid()) return false;
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    MakeCopy();
    ShowTest();
    return true;
  }
  if (event->type() == QEvent::FocusOut && memo->document()->isModified()) {
    memo->document()->setModified(false);
    FieldChanged(field.toInt());
  }
  return false;
}

void TRulesTestPage::FillTestList() {
  std::shared_ptr<TTestList> tests = GlobalTestList();
  std::vector<std::shared_ptr<TTest>> shown;
  if (tests)
    for (const auto& test : tests->Snapshot())
      if (test->ClassName() != kDefaultTestClassName) shown.push_back(test);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    QListWidgetItem* item = TestListBox->item(static_cast<int>(i));
    if (item == nullptr) item = new QListWidgetItem(TestListBox);
    item->setData(kTestItemRole, QVariant::fromValue(reinterpret_cast<quintptr>(shown[i].get())));
    const QString text = TestPageText(shown[i]->Name());
    if (item->text() != text) item->setText(text);
  }
  while (TestListBox->count() > static_cast<int>(shown.size()))
    delete TestListBox->takeItem(TestListBox->count() - 1);
}

void TRulesTestPage::SelectTest(const TTest* test) {
  for (int i = 0; i < TestListBox->count(); ++i)
    if (TestOfItem(TestListBox->item(i)).get() == test) {
      TestListBox->setCurrentRow(i);
      return;
    }
}

void TRulesTestPage::UpdateTestDisplay() {
  if (FRefreshing) return;
  FRefreshing = true;
  FillTestList();
  if (TestListBox->currentRow() < 0 && TestListBox->count() > 0) TestListBox->setCurrentRow(0);
  const std::shared_ptr<TTest> current = TestOfItem(TestListBox->currentItem());
  if (current != FTest) {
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
    PublishStaged();
    SelectTest(next.get());
  }
  UpdateTestDisplay();
}

void TRulesTestPage::MakeCopy() {
  FCopy = nullptr;
  if (!FTest) return;
  FCopy = CreateTestFromClassName(FTest->ClassName());
  if (!FCopy) return;
  TQuorIniFile scratch("", true);
  FTest->SaveToIni(scratch);
  FCopy->SetName(FTest->Name());
  FCopy->LoadFromIni(scratch);
}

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
  ResetTestStatsButton->setEnabled(have);
  if (!have) {
    FHint = kNoTestHint;
    TestNotebook->setCurrentWidget(FEmptyPage);
    return;
  }
  if (!TestNameEdit->isModified()) TestNameEdit->setText(TestPageText(FTest->Name()));
  const TTestClassEntry* entry = FindTestClassEntry(FTest->ClassName());
  TTestClassPage* page = PageOf(FTest->ClassName());
  const bool placeholder = dynamic_cast<TPlaceholderTest*>(FTest.get()) != nullptr;
  TTest& shown = FCopy ? *FCopy : *FTest;
  FHint = "|Message Passes Test if:#" + shown.Describe() + shown.GetNote();
  if (placeholder || page == nullptr || !FCopy) {
    TestNotebook->setCurrentWidget(FPlaceholderPage);
    return;
  }
  if (entry != nullptr && entry->Description[0] != '\0')
    FHint += std::string("#General Description of Test:#") + entry->Description;
  page->ShowKeys(CopyKeys());
  TestNotebook->setCurrentWidget(page);
  TestNotebook->setToolTip(TestPageText(FHint.substr(1)));
}

void TRulesTestPage::FieldChanged(int field) {
  if (FRefreshing || !FTest || !FCopy) return;
  TTestClassPage* page = PageOf(FTest->ClassName());
  if (page == nullptr || field < 0 || field >= static_cast<int>(page->Fields.size())) return;
  TTestKeys keys = CopyKeys();
  if (!page->Fields[static_cast<std::size_t>(field)].Store(keys)) {
    // Refused: the control shows the value that stands again.
    FRefreshing = true;
    ShowTest();
    FRefreshing = false;
    return;
  }
  LoadCopy(keys);
  // An expression that does not compile never judges mail: the field keeps
  // the focus and nothing is published.
  if (FTest->ClassName() == "TRegularExpressionTest") {
    const std::string reason = FCopy->Validate();
    if (reason.find("xpression") != std::string::npos || reason.find("compile") != std::string::npos) {
      FieldRefused(field, kRegExDoesNotCompile + reason);
      if (auto* memo = page->findChild<QPlainTextEdit*>(QStringLiteral("RegExMemo"))) memo->setFocus();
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
    FTest->CopySettingsFrom(*FCopy);
  }
  FTab->Published();
}

void TRulesTestPage::PublishStaged() {
  if (FTest && TestNameEdit->isModified()) TestNameEditExit();
}

void TRulesTestPage::TestNameEditExit() {
  if (!FTest) return;
  TestNameEdit->setModified(false);
  const std::string old = FTest->Name();
  if (FNameAtEntry.empty()) FNameAtEntry = old;
  std::shared_ptr<TTestList> tests = GlobalTestList();
  const TTest* self = FTest.get();
  auto taken = [&](const std::string& candidate) {
    for (const auto& test : tests->Snapshot())
      if (test.get() != self && test->HasName(candidate)) return true;
    return false;
  };
  std::string error;
  std::string name = CleanObjectName(TestPageString(TestNameEdit->text()));
  if (name.empty()) {
    error = kEmptyNameMessage;
  } else if (taken(name)) {
    // A clash takes the name the test had when the field was entered, with
    // the first free suffix.
    std::string base = CleanObjectName(FNameAtEntry);
    name.clear();
    for (int k = 1; k <= 100 && name.empty(); ++k)
      if (!taken(base + std::to_string(k))) name = base + std::to_string(k);
    if (name.empty()) error = NameInUseMessage(CleanObjectName(TestPageString(TestNameEdit->text())));
  }
  if (name.empty()) name = old;
  if (name != old) {
    std::shared_ptr<TRuleList> rules = GlobalRuleList();
    TCriticalSectionGuard edit(RulesEditLock());
    FTest->SetName(name);
    if (FCopy) FCopy->SetName(name);
    if (rules) rules->RenameTestReferences(name, old);
    tests->TestRenamed(name, old);
  }
  FNameAtEntry = name;
  TestNameEdit->setText(TestPageText(name));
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
  // The new-test dialog comes with the test editors.
}

void TRulesTestPage::DeleteTest() {
  if (TestListBox->currentRow() < 0 || !FTest) return;
  if (!ConfirmInRulesTab(kDeleteTestQuestion)) return;
  const int row = TestListBox->currentRow();
  {
    TCriticalSectionGuard edit(RulesEditLock());
    GlobalTestList()->RemoveTest(FTest.get());
  }
  FTest = nullptr;
  FCopy = nullptr;
  TestNameEdit->setModified(false);
  FTab->Published();
  FRefreshing = true;
  FillTestList();
  TestListBox->setCurrentRow(std::max(0, row - 1) < TestListBox->count() ? std::max(0, row - 1)
                                                                         : TestListBox->count() - 1);
  FRefreshing = false;
  UpdateTestDisplay();
}

void TRulesTestPage::TestDiscriptionButtonClick() {
  PublishStaged();
  std::string text = FHint;
  ReplaceAll("#", "\r\n", text);
  TMemoViewForm form(this);
  form.setWindowTitle(QStringLiteral("Description of Test"));
  form.SetText(text);
  form.Memo1->setReadOnly(true);
  form.exec();
}

void TRulesTestPage::ResetTestStatsButtonClick() {
  if (!FTest) return;
  if (!ConfirmInRulesTab("Are you sure you want to reset the statistics for " + FTest->Name() +
                         "?\r\nYou should reset statistics when you have made significant changed "
                         "to the test such that the old statistics no longer reflect the test's "
                         "performance."))
    return;
  FTest->ResetStats();
  FTab->Published();
}

}  // namespace halvorn
