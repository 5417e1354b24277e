/*
 * Keeps the terms in FCopy and rebuilds the rows from them after each stored edit, so the widgets
 * hold nothing of their own but the operator picked in the trailing row. A pick goes to
 * TestChosen, OperatorChosen or NotClicked, which change a local vector of terms, store it and
 * call Refresh. Changes of test names pass through the loop check in ApplyTerms; changes of
 * operator go straight to the copy, as they add no dependency. The row number ties the parts
 * together: it is the term's index, the suffix of the widget names and the value each signal
 * handler captures. SetTest must run first, since without FCopy the handlers return at once.
 */
#include "ui/rules/edit_logical_test_form.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "classify/framework/test_list.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_normalisation.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "processing/default_rule_set.h"
#include "ui/rules/rules_tab.h"

namespace halvorn {

namespace {

// The position here is also the radio button's id and the value stored in a term's Operator, so
// reordering the captions would change what existing tests show.
const char* const kLogicalOperatorNames[] = {"And", "Or", "And Not", "Or Not", "Xor"};

}  // namespace

TEditLogicalTestForm::TEditLogicalTestForm(QWidget* parent) : TTestEditorForm(parent) {
  setObjectName(QStringLiteral("EditLogicalTestForm"));
  auto* layout = new QVBoxLayout(this);
  ScrollBox = new QScrollArea(this);
  ScrollBox->setObjectName(QStringLiteral("ScrollBox"));
  ScrollBox->setWidgetResizable(true);
  auto* inner = new QWidget(ScrollBox);
  inner->setObjectName(QStringLiteral("ScrollBoxContents"));
  auto* innerLayout = new QVBoxLayout(inner);
  NotCheckBox = new QCheckBox(QStringLiteral("Not    (Invert First Test)"), inner);
  NotCheckBox->setObjectName(QStringLiteral("NotCheckBox"));
  innerLayout->addWidget(NotCheckBox);
  FRows = new QWidget(inner);
  FRows->setObjectName(QStringLiteral("TermRows"));
  FRowsLayout = new QVBoxLayout(FRows);
  FRowsLayout->setContentsMargins(0, 0, 0, 0);
  innerLayout->addWidget(FRows);
  innerLayout->addStretch();
  ScrollBox->setWidget(inner);
  layout->addWidget(ScrollBox, 2);
  DescriptionMemo = new QPlainTextEdit(this);
  DescriptionMemo->setObjectName(QStringLiteral("DescriptionMemo"));
  DescriptionMemo->setReadOnly(true);
  DescriptionMemo->setMaximumHeight(90);
  layout->addWidget(DescriptionMemo);
  auto* bottom = new QHBoxLayout;
  ValidationPanel = new QLabel(this);
  ValidationPanel->setObjectName(QStringLiteral("ValidationPanel"));
  ValidationPanel->setWordWrap(true);
  // Test names end up in this text; as plain text, a name that looks like markup shows as typed.
  ValidationPanel->setTextFormat(Qt::PlainText);
  bottom->addWidget(ValidationPanel, 1);
  AddOkAndCancel(bottom);
  layout->addLayout(bottom);
  connect(NotCheckBox, &QCheckBox::clicked, this, [this] { NotClicked(); });
  resize(620, 480);
}

// A null test leaves an empty copy, which shows as one blank row, and the title stays as it was.
void TEditLogicalTestForm::SetTest(std::shared_ptr<TLogicalTest> test) {
  FTest = std::move(test);
  FCopy = std::make_shared<TLogicalTest>();
  if (FTest) {
    FCopy->SetName(FTest->Name());
    FCopy->SetTerms(FTest->Terms());
    setWindowTitle(platform::FromCodePage1252("Edit Logical Test: \"" + FTest->Name() + "\""));
  }
  Refresh();
}

QComboBox* TEditLogicalTestForm::TestComboBox(int row) const {
  return FRows->findChild<QComboBox*>(QStringLiteral("TestComboBox%1").arg(row));
}

QGroupBox* TEditLogicalTestForm::OperatorRadioGroup(int row) const {
  return FRows->findChild<QGroupBox*>(QStringLiteral("OperatorRadioGroup%1").arg(row));
}

// Discards all rows and builds them again from the copy. Handlers call it even after a refused or
// cancelled change, because that is what puts the former choice back into the drop-down.
void TEditLogicalTestForm::Refresh() {
  if (!FCopy) return;
  FRefreshing = true;
  const std::vector<TLogicalCriteraRec> terms = FCopy->Terms();
  DescriptionMemo->setPlainText(
      platform::FromCodePage1252("Description:\n" + FCopy->Describe() + "\n"));
  // The names each row offers: every test but this one and the built-in one.
  QStringList names;
  names << QString();
  if (std::shared_ptr<TTestList> tests = GlobalTestList())
    for (const auto& test : tests->Snapshot())
      if (!test->HasName(FCopy->Name()) && test->ClassName() != kDefaultTestClassName)
        names << platform::FromCodePage1252(test->Name());
  // The rows are made anew: one per term and the trailing one.
  for (QWidget* old : FRows->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Deleted later: a row's own signal may be running. Nameless at once,
    // so that the new rows are the ones found by name.
    old->hide();
    old->setObjectName(QString());
    // The lookup by name searches every depth, so the radio buttons inside an old group must lose
    // their names too.
    for (QObject* child : old->findChildren<QObject*>()) child->setObjectName(QString());
    old->deleteLater();
  }
  const int count = static_cast<int>(terms.size());
  // Two terms give rows 0, 1 and 2: three drop-downs, with operator groups above rows 1 and 2.
  // With no terms only row 0 is made and no group, so the index count - 1 below is never -1.
  for (int row = 0; row <= count; ++row) {
    if (row >= 1) {
      auto* group = new QGroupBox(FRows);
      group->setObjectName(QStringLiteral("OperatorRadioGroup%1").arg(row));
      auto* radios = new QHBoxLayout(group);
      auto* buttons = new QButtonGroup(group);
      for (int op = 0; op < 5; ++op) {
        auto* radio = new QRadioButton(QString::fromLatin1(kLogicalOperatorNames[op]), group);
        radio->setObjectName(QStringLiteral("OperatorRadioGroup%1Item%2").arg(row).arg(op));
        radios->addWidget(radio);
        buttons->addButton(radio, op);
      }
      // The operator of the term below; the trailing row's the last one's.
      const int shown = row < count ? terms[static_cast<std::size_t>(row)].Operator
                                    : terms[static_cast<std::size_t>(count - 1)].Operator;
      // An operator outside the five ids has no button, and the group then shows none checked.
      if (QAbstractButton* radio = buttons->button(shown)) radio->setChecked(true);
      connect(buttons, &QButtonGroup::idClicked, this, [this, row](int op) { OperatorChosen(row, op); });
      FRowsLayout->addWidget(group);
      // Made after the window showed: shown by hand.
      group->show();
    }
    auto* combo = new QComboBox(FRows);
    combo->setObjectName(QStringLiteral("TestComboBox%1").arg(row));
    combo->addItems(names);
    combo->setCurrentIndex(0);
    if (row < count) {
      const QString name =
          platform::FromCodePage1252(terms[static_cast<std::size_t>(row)].TestName);
      int at = -1;
      // Starts at 1 because item 0 is the blank choice. The comparison ignores case, so a term
      // still finds its test when the two spellings differ only in that.
      for (int i = 1; i < combo->count(); ++i)
        if (SameText1252(platform::ToCodePage1252(combo->itemText(i)),
                         terms[static_cast<std::size_t>(row)].TestName))
          at = i;
      if (at < 0 && !name.isEmpty()) {
        // A name no test has any longer still shows.
        combo->addItem(name);
        at = combo->count() - 1;
      }
      combo->setCurrentIndex(std::max(at, 0));
    }
    // Qt emits activated for a user's pick only, not for setCurrentIndex, so filling the rows
    // doesn't come back as an edit.
    connect(combo, &QComboBox::activated, this, [this, row] { TestChosen(row); });
    FRowsLayout->addWidget(combo);
    combo->show();
  }
  // The first term has no radio group above it, so this box is the only view of its operator.
  NotCheckBox->setChecked(!terms.empty() && terms[0].Operator == kLogicalAndNot);
  const std::string reason = FCopy->Validate();
  if (reason.empty()) {
    ValidationPanel->setText(QString::fromLatin1(kLogicalValidText));
    ValidationPanel->setStyleSheet(QStringLiteral("color: green;"));
  } else {
    ValidationPanel->setText(
        platform::FromCodePage1252("This Test is INVALID because " + reason + "."));
    ValidationPanel->setStyleSheet(QStringLiteral("color: red;"));
  }
  FRefreshing = false;
}

// Tries the terms on a throwaway test that bears the copy's name, so that a reference back to this
// test can be recognised. On refusal the copy is untouched, and the caller's Refresh shows the old
// terms again.
bool TEditLogicalTestForm::ApplyTerms(std::vector<TLogicalCriteraRec> terms) {
  auto trial = std::make_shared<TLogicalTest>();
  trial->SetName(FCopy->Name());
  trial->SetTerms(terms);
  if (!TestLoopAccepted(*trial)) return false;
  FCopy->SetTerms(std::move(terms));
  return true;
}

// A name sets or adds the row's term; the blank choice removes it after a confirmation. Blank in
// the trailing row has no term to remove and changes nothing.
void TEditLogicalTestForm::TestChosen(int row) {
  if (FRefreshing || !FCopy) return;
  QComboBox* combo = TestComboBox(row);
  if (combo == nullptr) return;
  std::vector<TLogicalCriteraRec> terms = FCopy->Terms();
  const std::string chosen = platform::ToCodePage1252(combo->currentText());
  if (!chosen.empty()) {
    if (row >= static_cast<int>(terms.size())) {
      // A new term takes the operator the trailing radio group shows.
      std::uint8_t op = terms.empty() ? kLogicalAnd : terms.back().Operator;
      // With only term A stored, clicking "Or" in the trailing group and then choosing B reads the
      // 1 from "OperatorRadioGroup1Item1" and adds B with operator 1. One digit is enough while
      // the ids run from 0 to 4. Row 0 has no group and keeps "And".
      if (QGroupBox* group = OperatorRadioGroup(row))
        for (QRadioButton* radio : group->findChildren<QRadioButton*>())
          if (radio->isChecked())
            op = static_cast<std::uint8_t>(radio->objectName().right(1).toInt());
      terms.resize(static_cast<std::size_t>(row) + 1, TLogicalCriteraRec{op, {}});
    }
    terms[static_cast<std::size_t>(row)].TestName = chosen;
    ApplyTerms(std::move(terms));
  } else if (row < static_cast<int>(terms.size()) &&
             ConfirmInRulesTab("Remove this Test?")) {
    // The name goes; every later term moves up with its operator.
    terms[static_cast<std::size_t>(row)].TestName.clear();
    std::vector<TLogicalCriteraRec> compact;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (!terms[i].TestName.empty()) {
        compact.push_back(terms[i]);
      } else if (i + 1 < terms.size()) {
        // The empty term takes the next one's name and operator.
        compact.push_back(terms[i + 1]);
        // Skips the term just pushed, or it would appear twice. Removing B from A, B, C pushes A,
        // then C in B's place, and ends. If the removed term is the last, nothing takes its place.
        ++i;
      }
    }
    ApplyTerms(std::move(compact));
  }
  Refresh();
}

void TEditLogicalTestForm::OperatorChosen(int row, int op) {
  if (FRefreshing || !FCopy) return;
  std::vector<TLogicalCriteraRec> terms = FCopy->Terms();
  // The trailing row has no term yet, so its click is not stored; the button simply stays checked
  // until TestChosen reads it. Calling Refresh there would reset it to the last term's operator.
  if (row < static_cast<int>(terms.size())) {
    terms[static_cast<std::size_t>(row)].Operator = static_cast<std::uint8_t>(op);
    FCopy->SetTerms(std::move(terms));
    Refresh();
  }
}

void TEditLogicalTestForm::NotClicked() {
  if (FRefreshing || !FCopy) return;
  std::vector<TLogicalCriteraRec> terms = FCopy->Terms();
  if (!terms.empty()) {
    // Replaces whatever operator the first term had. With no terms there is nothing to hold the
    // choice, and the Refresh below clears the box again.
    terms[0].Operator = NotCheckBox->isChecked() ? kLogicalAndNot : kLogicalAnd;
    FCopy->SetTerms(std::move(terms));
  }
  Refresh();
}

}  // namespace halvorn
