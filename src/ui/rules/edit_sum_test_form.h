// TEditSumTestForm: the weighted-combination editor. The list names every
// other test; for the selected one, "If e-mail PASSES test" and "If e-mail
// FAILS test" each give "Ignore", "Add" or "Subtract" so many points; the
// test passes when the total exceeds the threshold.
//
// The editor works on a copy of the test (test_editor_form.h); "&OK" drops
// the entries that give no points before it publishes the copy. Points and
// the threshold beyond the 32-bit range are refused with a message and not
// stored.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "ui/rules/test_editor_form.h"

class QButtonGroup;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;

namespace halvorn {

class TSumTest;

class TEditSumTestForm : public TTestEditorForm<TSumTest> {
 public:
  explicit TEditSumTestForm(QWidget* parent = nullptr);

  void SetTest(std::shared_ptr<TSumTest> test);
  void RefreshDisplay();
  // Takes the fields into the copy; false (nothing stored) when one is
  // refused.
  bool UpdateTestValues();

  QListWidget* TestsListBox = nullptr;
  QLineEdit* ThresholdIntEdit = nullptr;
  QGroupBox* PointsGroupBox = nullptr;
  QButtonGroup* PassesRadioGroup = nullptr;
  QLineEdit* PassesPointsEdit = nullptr;
  QButtonGroup* FailsRadioGroup = nullptr;
  QLineEdit* FailsPointsEdit = nullptr;
  QPlainTextEdit* DescriptionMemo = nullptr;

 protected:
  bool TakeFields() override { return UpdateTestValues(); }
  // The entries that give no points either way go.
  void BeforePublish() override;
};

}  // namespace halvorn
