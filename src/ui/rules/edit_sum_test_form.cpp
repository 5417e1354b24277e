/*
 * Edits one sum test through a list of the other tests and a pair of point fields that always
 * belong to the selected one. Selecting a row runs RefreshDisplay, which loads that test's entry
 * from FCopy; a radio click or a finished field runs UpdateTestValues, which checks the fields and
 * writes them back under the selected name. FRefreshing keeps the two from calling each other
 * while controls are being filled. Points are stored signed but shown as a choice plus a
 * magnitude, so both methods must agree on the radio ids.
 */
#include "ui/rules/edit_sum_test_form.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cstdint>
#include <limits>

#include "classify/framework/sum_tests.h"
#include "classify/framework/test_list.h"
#include "foundation/text/text_helpers.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "processing/default_rule_set.h"
#include "ui/rules/rules_tab.h"

namespace halvorn {

namespace {

// A whole number of the field; false when it is none or beyond 64 bits.
bool SumFormNumber(const QString& text, long long& number) {
  // Spaces around the number are allowed; empty text, "12.5" or a value too long for 64 bits
  // leaves ok false. The 64-bit result lets the caller test the 32-bit limits before it narrows
  // the value.
  bool ok = false;
  number = text.trimmed().toLongLong(&ok);
  return ok;
}

// Builds one row of choices with its field, hands the field back through `points` and returns the
// group. The box owns both, so they live as long as the form's widgets.
QButtonGroup* PointsRadios(QWidget* parent, QVBoxLayout* layout, const char* name, const char* caption,
                           QLineEdit*& points) {
  auto* box = new QGroupBox(QString::fromLatin1(caption), parent);
  box->setObjectName(QString::fromLatin1(name));
  auto* row = new QHBoxLayout(box);
  auto* group = new QButtonGroup(box);
  // The order fixes the ids 0, 1 and 2, on which RefreshDisplay and UpdateTestValues rely to turn
  // a sign into a choice and back.
  const char* items[] = {"Ignore", "Add", "Subtract"};
  for (int i = 0; i < 3; ++i) {
    auto* radio = new QRadioButton(QString::fromLatin1(items[i]), box);
    radio->setObjectName(QString::fromLatin1(name) + QStringLiteral("Item%1").arg(i));
    row->addWidget(radio);
    group->addButton(radio, i);
  }
  auto* label = new QLabel(QStringLiteral("Points"), box);
  label->setObjectName(QString::fromLatin1(name) + QStringLiteral("PointsLabel"));
  row->addWidget(label);
  points = new QLineEdit(box);
  points->setObjectName(QString::fromLatin1(name) + QStringLiteral("PointsEdit"));
  points->setMaximumWidth(90);
  row->addWidget(points);
  layout->addWidget(box);
  return group;
}

}  // namespace

TEditSumTestForm::TEditSumTestForm(QWidget* parent) : TTestEditorForm(parent) {
  setObjectName(QStringLiteral("EditSumTestForm"));
  auto* layout = new QHBoxLayout(this);
  auto* available = new QGroupBox(QStringLiteral("Available Tests"), this);
  available->setObjectName(QStringLiteral("AvailableTestsGroupBox"));
  auto* availableLayout = new QVBoxLayout(available);
  TestsListBox = new QListWidget(available);
  TestsListBox->setObjectName(QStringLiteral("TestsListBox"));
  availableLayout->addWidget(TestsListBox);
  layout->addWidget(available, 1);
  auto* right = new QVBoxLayout;
  layout->addLayout(right, 2);
  auto* threshold = new QGroupBox(QStringLiteral("Test Threshold Total "), this);
  threshold->setObjectName(QStringLiteral("ThresholdGroupBox"));
  auto* thresholdLayout = new QVBoxLayout(threshold);
  auto* thresholdText = new QLabel(
      QStringLiteral("The test will return true it the total of all the points given for each test "
                     "exceeds this value."),
      threshold);
  thresholdText->setObjectName(QStringLiteral("ThresholdLabel"));
  thresholdText->setWordWrap(true);
  thresholdLayout->addWidget(thresholdText);
  ThresholdIntEdit = new QLineEdit(threshold);
  ThresholdIntEdit->setObjectName(QStringLiteral("ThresholdIntEdit"));
  ThresholdIntEdit->setMaximumWidth(120);
  thresholdLayout->addWidget(ThresholdIntEdit);
  right->addWidget(threshold);
  PointsGroupBox = new QGroupBox(QStringLiteral("Points for selected test"), this);
  PointsGroupBox->setObjectName(QStringLiteral("PointsGroupBox"));
  auto* pointsLayout = new QVBoxLayout(PointsGroupBox);
  PassesRadioGroup =
      PointsRadios(PointsGroupBox, pointsLayout, "PassesRadioGroup", "If e-mail PASSES test", PassesPointsEdit);
  FailsRadioGroup =
      PointsRadios(PointsGroupBox, pointsLayout, "FailsRadioGroup", "If e-mail FAILS test", FailsPointsEdit);
  right->addWidget(PointsGroupBox);
  DescriptionMemo = new QPlainTextEdit(this);
  DescriptionMemo->setObjectName(QStringLiteral("DescriptionMemo"));
  DescriptionMemo->setReadOnly(true);
  right->addWidget(DescriptionMemo, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  AddOkAndCancel(buttons);
  right->addLayout(buttons);

  connect(TestsListBox, &QListWidget::currentRowChanged, this, [this] { RefreshDisplay(); });
  connect(PassesRadioGroup, &QButtonGroup::idClicked, this, [this] { UpdateTestValues(); });
  connect(FailsRadioGroup, &QButtonGroup::idClicked, this, [this] { UpdateTestValues(); });
  for (QLineEdit* field : {ThresholdIntEdit, PassesPointsEdit, FailsPointsEdit})
    connect(field, &QLineEdit::editingFinished, this, [this, field] {
      // Qt emits editingFinished on Enter and again when the focus leaves, even if nothing was
      // typed. The flag is cleared before the update because a refusal opens a message, which
      // takes the focus and could otherwise bring the same refusal twice.
      if (!field->isModified()) return;
      field->setModified(false);
      UpdateTestValues();
    });
  resize(720, 440);
}

void TEditSumTestForm::SetTest(std::shared_ptr<TSumTest> test) {
  FTest = std::move(test);
  FCopy = std::make_shared<TSumTest>();
  // With no test the copy stays empty, and the list and title keep what they showed.
  if (!FTest) return;
  FCopy->SetName(FTest->Name());
  FCopy->SetThreshold(FTest->Threshold());
  FCopy->SetEntries(FTest->Entries());
  setWindowTitle(platform::FromCodePage1252(FTest->Name()));
  // Clearing the list, filling it and selecting a row can each signal a row change. The flag
  // silences those, so the single RefreshDisplay below runs once the list is complete.
  FRefreshing = true;
  TestsListBox->clear();
  if (std::shared_ptr<TTestList> tests = GlobalTestList())
    for (const auto& other : tests->Snapshot())
      if (!other->HasName(FTest->Name()) && other->ClassName() != kDefaultTestClassName)
        TestsListBox->addItem(platform::FromCodePage1252(other->Name()));
  if (TestsListBox->count() > 0) TestsListBox->setCurrentRow(0);
  FRefreshing = false;
  RefreshDisplay();
}

void TEditSumTestForm::RefreshDisplay() {
  if (FRefreshing || !FCopy) return;
  FRefreshing = true;
  DescriptionMemo->setPlainText(platform::FromCodePage1252(FCopy->Describe()));
  ThresholdIntEdit->setText(QString::number(FCopy->Threshold()));
  ThresholdIntEdit->setModified(false);
  const bool selected = TestsListBox->currentItem() != nullptr;
  PointsGroupBox->setEnabled(selected);
  // A listed test without an entry in the copy shows the record's default values; merely looking
  // at it adds no entry.
  TSumTestRec entry;
  if (selected) {
    const int at = FCopy->FindEntry(platform::ToCodePage1252(TestsListBox->currentItem()->text()));
    if (at >= 0) entry = FCopy->Entry(at);
  }
  auto show = [](QButtonGroup* group, QLineEdit* field, std::int32_t points) {
    // The sign goes to the radio group and the magnitude to the field: -5 shows as "Subtract" and
    // 5, 0 as "Ignore" and 0.
    group->button(points == 0 ? 0 : points > 0 ? 1 : 2)->setChecked(true);
    field->setText(QString::number(Magnitude64(points)));
    field->setModified(false);
  };
  show(PassesRadioGroup, PassesPointsEdit, entry.SuccessPoints);
  show(FailsRadioGroup, FailsPointsEdit, entry.FailurePoints);
  FRefreshing = false;
}

// Checks every field before it stores the first, so a refusal leaves the copy whole.
// RefreshDisplay then puts the copy's values back into all the fields, not just the refused one.
// During a refresh it returns true, as there is nothing to take.
bool TEditSumTestForm::UpdateTestValues() {
  if (FRefreshing || !FCopy) return true;
  long long threshold = 0;
  if (!SumFormNumber(ThresholdIntEdit->text(), threshold) ||
      threshold < std::numeric_limits<std::int32_t>::min() ||
      threshold > std::numeric_limits<std::int32_t>::max()) {
    InformInRulesTab("The threshold must be a whole number between -2147483648 and 2147483647.");
    RefreshDisplay();
    return false;
  }
  std::int32_t points[2] = {0, 0};
  QButtonGroup* groups[2] = {PassesRadioGroup, FailsRadioGroup};
  QLineEdit* fields[2] = {PassesPointsEdit, FailsPointsEdit};
  for (int i = 0; i < 2; ++i) {
    const int choice = groups[i]->checkedId();
    // "Ignore" is 0 and a group with nothing checked gives -1. Either way the points stay 0 and
    // the field isn't read, so odd text in it raises no message.
    if (choice <= 0) continue;
    long long value = 0;
    if (!SumFormNumber(fields[i]->text(), value) || value < 0 ||
        value > std::numeric_limits<std::int32_t>::max()) {
      InformInRulesTab("The points must be a whole number between 0 and 2147483647.");
      RefreshDisplay();
      return false;
    }
    // The field holds no sign of its own: 5 is stored as 5 for "Add" and as -5 for "Subtract".
    // With the value capped at 2147483647, its negative also fits 32 bits.
    points[i] = static_cast<std::int32_t>(choice == 1 ? value : -value);
  }
  FCopy->SetThreshold(static_cast<std::int32_t>(threshold));
  // The threshold above is stored even when no test is selected; points need a name to be filed
  // under.
  if (QListWidgetItem* item = TestsListBox->currentItem()) {
    const std::string name = platform::ToCodePage1252(item->text());
    int at = FCopy->FindEntry(name);
    // An entry is added even when both choices are "Ignore", for example when only the threshold
    // was edited while a test was selected.
    if (at < 0) at = FCopy->AddEntry(name);
    FCopy->SetEntry(at, {name, points[0], points[1]});
  }
  // The controls keep what the user set ("Subtract" before its points are
  // typed); only the description follows.
  DescriptionMemo->setPlainText(platform::FromCodePage1252(FCopy->Describe()));
  return true;
}

// Clears out the zero entries that UpdateTestValues leaves behind. Doing it here rather than after
// each edit keeps an entry in place while its points are still to be typed.
void TEditSumTestForm::BeforePublish() { FCopy->RemoveEmptyEntries(); }

}  // namespace halvorn
