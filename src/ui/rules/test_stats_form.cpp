/*
 * Edits a private copy of one test's per-category counters. SetTest loads the copy, and the tab
 * handler shows one category's four counters in whole units. Typing only flags a field;
 * CheckCounts later parses the flagged fields and stores them in the copy as hundredths, marking
 * each as edited. OK runs that check once more and hands just the marked counters to the test. The
 * shown category, the typed flags and the edited flags tie these steps together, so a typed field
 * must be taken before the shown category changes.
 */
#include "ui/rules/test_stats_form.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "classify/framework/test_base.h"
#include "message/msg_category.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "ui/rules/rules_tab.h"

namespace halvorn {

namespace {

// These texts are both the tab captions and the names looked up by MsgCategoryFromName, so
// changing one also changes which category its tab selects. The tab order need not follow the
// category numbers.
constexpr const char* kStatsTabs[] = {"Commercial Spam",
                                      "Personal",
                                      "Chain Letter",
                                      "Petition",
                                      "Urban Legend",
                                      "Bulk",
                                      "Hoax",
                                      "Joke",
                                      "Virus"};

// One row per counter; the row number is also the index given to Counter() and used for
// CountEdits, so the order matters. On the "Hoax" tab, row 1 reads "non-Hoax email caused this
// test to return true."
struct TStatsCountField {
  const char* EditName;
  const char* LabelName;
  const char* Before;  // the label: Before + tab text + After
  const char* After;
};
constexpr TStatsCountField kStatsCountFields[4] = {
    {"TruePosIntEdit", "TruePosLabel", "actual ", " email caused this test to return true."},
    {"FalsePosIntEdit", "FalsePosLabel", "non-", " email caused this test to return true."},
    {"TrueNegIntEdit", "TrueNegLabel", "actual ", " email caused this test to return false."},
    {"FalseNegIntEdit", "FalseNegLabel", "non-", " email caused this test to return false."}};

// Hundredths as the exact decimal text ("3.25", "3").
QString StatsExactText(std::uint64_t hundredths) {
  QString text = QString::number(hundredths / 100);
  if (hundredths % 100 != 0) {
    // The remainder is padded to two digits: 305 gives "3.05", while 350 gives "3.50" and then
    // "3.5". One chop is enough, because a remainder of zero never gets here.
    text += QStringLiteral(".%1").arg(hundredths % 100, 2, 10, QLatin1Char('0'));
    if (text.endsWith(QLatin1Char('0'))) text.chop(1);
  }
  return text;
}

// The field's count when it holds a whole number within the limit.
bool StatsCountOf(const QLineEdit* edit, std::uint32_t& count) {
  const QString text = edit->text().trimmed();
  if (text.isEmpty()) return false;
  // Checking for plain digits first refuses signs, which the conversion alone could accept. The
  // output count is left untouched on every refusal.
  for (const QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  bool ok = false;
  const qulonglong value = text.toULongLong(&ok);
  if (!ok || value > kMaxStatsCount) return false;
  count = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

TTestStatsForm::TTestStatsForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TestStatsForm"));
  auto* layout = new QVBoxLayout(this);
  CatProbTabControl = new QTabBar(this);
  CatProbTabControl->setObjectName(QStringLiteral("CatProbTabControl"));
  CatProbTabControl->setExpanding(false);
  CatProbTabControl->setUsesScrollButtons(false);
  for (const char* tab : kStatsTabs) CatProbTabControl->addTab(QString::fromLatin1(tab));
  layout->addWidget(CatProbTabControl);
  TotalLabel = new QLabel(this);
  TotalLabel->setObjectName(QStringLiteral("TotalLabel"));
  layout->addWidget(TotalLabel);
  auto* grid = new QGridLayout;
  for (int i = 0; i < 4; ++i) {
    CountEdits[static_cast<std::size_t>(i)] = new QLineEdit(this);
    QLineEdit* edit = CountEdits[static_cast<std::size_t>(i)];
    edit->setObjectName(QString::fromLatin1(kStatsCountFields[i].EditName));
    // Nine characters hold the largest shown count, which has eight digits, and still let a number
    // above the limit be typed, so StatsCountOf must check the range.
    edit->setMaxLength(9);
    edit->setMaximumWidth(110);
    grid->addWidget(edit, i, 0);
    CountLabels[static_cast<std::size_t>(i)] = new QLabel(this);
    CountLabels[static_cast<std::size_t>(i)]->setObjectName(
        QString::fromLatin1(kStatsCountFields[i].LabelName));
    grid->addWidget(CountLabels[static_cast<std::size_t>(i)], i, 1);
    // textEdited fires for the user's typing but not for setText, so filling the fields from the
    // counters does not mark the dialog modified.
    connect(edit, &QLineEdit::textEdited, this, [this, i] { CountEdited(i); });
    connect(edit, &QLineEdit::editingFinished, this, [this] { CheckCounts(); });
  }
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);
  TruePosIntEdit = CountEdits[0];
  FalsePosIntEdit = CountEdits[1];
  TrueNegIntEdit = CountEdits[2];
  FalseNegIntEdit = CountEdits[3];
  layout->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  OkButton = new QPushButton(QStringLiteral("&OK"), this);
  OkButton->setObjectName(QStringLiteral("OkButton"));
  OkButton->setEnabled(false);
  Button2 = new QPushButton(QStringLiteral("Cancel"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  buttons->addWidget(OkButton);
  buttons->addWidget(Button2);
  layout->addLayout(buttons);

  // Connected only after the tabs, fields and labels exist, so adding the tabs cannot run a
  // handler that writes to widgets not yet made.
  connect(CatProbTabControl, &QTabBar::currentChanged, this, [this] { CatProbTabControlChange(); });
  connect(OkButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
  connect(Button2, &QPushButton::clicked, this, [this] { done(platform::mrCancel); });
  resize(560, 260);
}

void TTestStatsForm::SetTest(std::shared_ptr<TTest> test) {
  FTest = std::move(test);
  FName = FTest ? FTest->Name() : std::string();
  FStats = FTest ? FTest->Stats() : TTestStats{};
  FEdited = {};
  // Cleared before the tab handler runs below, since its CheckCounts would otherwise store text
  // typed for the previous test into the new copy.
  FTyped = {};
  FModified = false;
  OkButton->setEnabled(false);
  setWindowTitle(platform::FromCodePage1252("Statistics for test \"" + FName + "\""));
  {
    // With the signal blocked, the explicit call below fills the fields exactly once, even when
    // the first tab was already current and no change would be signalled.
    const QSignalBlocker block(CatProbTabControl);
    CatProbTabControl->setCurrentIndex(0);
  }
  CatProbTabControlChange();
}

std::uint8_t TTestStatsForm::ShownCategory() const {
  const int tab = std::max(0, CatProbTabControl->currentIndex());
  return static_cast<std::uint8_t>(MsgCategoryFromName(kStatsTabs[tab]));
}

void TTestStatsForm::CatProbTabControlChange() {
  if (FShowing) return;
  // What was typed on the tab left belongs to its category.
  CheckCounts();
  FShowing = true;
  // Changed only after CheckCounts: the tab bar already points to the new tab by then, and this
  // member still names the category the typed text belongs to.
  FShownCategory = ShownCategory();
  const TTestCategoryStats& counts = FStats.Category(FShownCategory);
  const std::string tab = kStatsTabs[std::max(0, CatProbTabControl->currentIndex())];
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t counter = counts.Counter(i);
    QLineEdit* edit = CountEdits[static_cast<std::size_t>(i)];
    // Division drops the hundredths, so a counter of 325 shows as 3 with the tooltip "3.25".
    edit->setText(QString::number(counter / 100));
    edit->setToolTip(StatsExactText(counter));
    CountLabels[static_cast<std::size_t>(i)]->setText(
        platform::FromCodePage1252(kStatsCountFields[i].Before + tab + kStatsCountFields[i].After));
  }
  ShowTotal();
  FTyped = {};
  FShowing = false;
}

void TTestStatsForm::ShowTotal() {
  const TTestCategoryStats& counts = FStats.Category(FShownCategory);
  std::uint64_t total = 0;
  // The sum is taken in hundredths before dividing, so two counters of 150 total 3 although each
  // field shows 1. 64 bits keep four full 32-bit counters from overflowing.
  for (int i = 0; i < 4; ++i) total += counts.Counter(i);
  TotalLabel->setText(QStringLiteral("The total number of email processed using this rule was %1")
                          .arg(total / 100));
  TotalLabel->setToolTip(StatsExactText(total));
}

void TTestStatsForm::CountEdited(int field) {
  if (FShowing) return;
  if (!FModified) {
    FModified = true;
    OkButton->setEnabled(true);
    setWindowTitle(platform::FromCodePage1252("Statistics for test \"" + FName + "\" (Modified)"));
  }
  FTyped[static_cast<std::size_t>(field)] = true;
}

bool TTestStatsForm::CheckCounts() {
  if (FShowing) return true;
  for (int i = 0; i < 4; ++i) {
    // Skipping untouched fields keeps their fractions: storing the shown 3 of a counter of 325
    // would turn it into 300.
    if (!FTyped[static_cast<std::size_t>(i)]) continue;
    QLineEdit* edit = CountEdits[static_cast<std::size_t>(i)];
    std::uint32_t count = 0;
    if (!StatsCountOf(edit, count)) {
      // Refused: the field shows its counter again before the message
      // takes the focus (its leaving then finds nothing to check).
      FTyped[static_cast<std::size_t>(i)] = false;
      const QSignalBlocker block(edit);
      edit->setText(QString::number(FStats.Category(FShownCategory).Counter(i) / 100));
      InformInRulesTab(kStatsCountRefusal);
      edit->setFocus();
      edit->selectAll();
      return false;
    }
    FTyped[static_cast<std::size_t>(i)] = false;
    // The limit checked in StatsCountOf keeps this product within 32 bits: 42949672 gives
    // 4294967200.
    FStats.Category(FShownCategory).Counter(i) = count * 100;
    FEdited[FShownCategory - 1u][static_cast<std::size_t>(i)] = true;
    edit->setToolTip(StatsExactText(count * 100ull));
    ShowTotal();
  }
  return true;
}

void TTestStatsForm::OkButtonClick() {
  // A refused count keeps the dialog open and leaves the test unwritten.
  if (!CheckCounts()) return;
  std::vector<TTest::TStatsCounterValue> values;
  for (std::uint8_t category = 1; category <= kMsgCategoryCount; ++category)
    for (int i = 0; i < 4; ++i)
      if (FEdited[category - 1u][static_cast<std::size_t>(i)])
        values.push_back({category, i, FStats.Category(category).Counter(i)});
  if (FTest && !values.empty()) FTest->SetStatsCounters(values);
  done(platform::mrOk);
}

void TTestStatsForm::reject() {
  // Ends with the same result code as the Cancel button, where the base class would use its own
  // rejected code.
  done(platform::mrCancel);
}

void TTestStatsForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && FModified) {
    // Accepting the key stops it here, so it reaches neither the base class, which would call
    // reject, nor a parent widget.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace halvorn
