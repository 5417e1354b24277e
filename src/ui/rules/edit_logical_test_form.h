// TEditLogicalTestForm ("Edit Logical Test: \"" + name + "\""): builds a
// logical test term by term. Each row chooses a test; between two rows a
// radio group holds the operator of the term below it; one empty row after
// the last term adds a test. "Not    (Invert First Test)" inverts the
// first term. The panel says, in red, why the test is invalid, or, in
// green, that it is valid.
//
// The editor works on a copy of the test (test_editor_form.h): while the
// user builds "A AND NOT B" the running test keeps judging mail as it was.
// A term that would make the test depend on itself is refused at once
// ("\"" + name + "\" would then depend on itself.") and the row shows what
// stood before.
//
// Main thread only.
#pragma once

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

#include "classify/framework/logical_test.h"
#include "ui/rules/test_editor_form.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace halvorn {

inline constexpr const char* kLogicalValidText =
    "Select a Test from the comboboxs below OR press \"OK\" to exit.";

class TEditLogicalTestForm : public TTestEditorForm<TLogicalTest> {
 public:
  explicit TEditLogicalTestForm(QWidget* parent = nullptr);

  // The running test; the editor edits a copy of it.
  void SetTest(std::shared_ptr<TLogicalTest> test);
  // Shows the copy's terms, description and validity.
  void Refresh();

  QCheckBox* NotCheckBox = nullptr;
  QScrollArea* ScrollBox = nullptr;
  QPlainTextEdit* DescriptionMemo = nullptr;
  QLabel* ValidationPanel = nullptr;

  // The row's drop-down (the trailing one included) and the radio group
  // above it; null when there is none.
  QComboBox* TestComboBox(int row) const;
  QGroupBox* OperatorRadioGroup(int row) const;

 private:
  void TestChosen(int row);
  void OperatorChosen(int row, int op);
  void NotClicked();
  // Applies the terms to the copy unless they make a loop.
  bool ApplyTerms(std::vector<TLogicalCriteraRec> terms);

  QWidget* FRows = nullptr;
  QVBoxLayout* FRowsLayout = nullptr;
};

}  // namespace halvorn
