// TTestStatsForm: a test's statistics, one tab per category, each with the
// four counts of how often the test agreed with the user's categorisations
// (true or false, for mail of the category or not), shown as whole numbers
// (the counters keep hundredths).
//
// The dialog works on a copy of the statistics. Editing a count marks the
// dialog modified: "&OK" is enabled and the caption says "(Modified)";
// Escape then no longer closes it. "&OK" writes only the counters the user
// edited, in one step (TTest::SetStatsCounters), so what training added
// meanwhile stays; Cancel, Escape and the close box write nothing. A count
// must be a whole number from 0 to kMaxStatsCount (a counter holds 32 bits
// of hundredths): anything else is refused with a message and not stored.
//
// Main thread only.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "message/category_probability.h"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;

namespace halvorn {

class TTest;

// The largest count a field takes: 100 times it still fits 32 bits.
inline constexpr std::uint32_t kMaxStatsCount = 42949672;
// The message for a count that is no whole number within the limit.
inline constexpr const char* kStatsCountRefusal =
    "A count must be a whole number between 0 and 42949672.";

class TTestStatsForm : public QDialog {
 public:
  explicit TTestStatsForm(QWidget* parent = nullptr);

  // Copies the test's statistics; the first tab is shown, "&OK" disabled.
  void SetTest(std::shared_ptr<TTest> test);
  // Shows the tab's category.
  void CatProbTabControlChange();
  // A count field's text changed by the user (field 0 to 3).
  void CountEdited(int field);
  // Takes the counts typed into the fields (the field left, another tab,
  // OK) into the copy; a bad one is refused with a message, its field
  // shows its counter again, and the answer is false.
  bool CheckCounts();
  bool Modified() const { return FModified; }
  // The copy as the dialog holds it.
  const TTestStats& Stats() const { return FStats; }

  QTabBar* CatProbTabControl = nullptr;
  QLabel* TotalLabel = nullptr;
  std::array<QLineEdit*, 4> CountEdits{};  // TruePos, FalsePos, TrueNeg, FalseNeg
  QLineEdit* TruePosIntEdit = nullptr;
  QLineEdit* FalsePosIntEdit = nullptr;
  QLineEdit* TrueNegIntEdit = nullptr;
  QLineEdit* FalseNegIntEdit = nullptr;
  std::array<QLabel*, 4> CountLabels{};  // TruePosLabel ... FalseNegLabel
  QPushButton* OkButton = nullptr;
  QPushButton* Button2 = nullptr;  // Cancel

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // Escape (unmodified) and the close box: Cancel.
  void reject() override;

 private:
  std::uint8_t ShownCategory() const;
  // The total of the shown category's four counts.
  void ShowTotal();
  // Writes the edited counters into the test.
  void OkButtonClick();

  std::shared_ptr<TTest> FTest;
  std::string FName;
  TTestStats FStats;
  // Which counters the user set, per category (index category - 1).
  std::array<std::array<bool, 4>, 9> FEdited{};
  // The fields typed into since they were last taken.
  std::array<bool, 4> FTyped{};
  std::uint8_t FShownCategory = 0;
  bool FShowing = false;
  bool FModified = false;
};

}  // namespace halvorn
