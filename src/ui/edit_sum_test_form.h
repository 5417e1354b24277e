// TEditSumTestForm: the weighted-combination editor. The list names every
// other test; for the selected one, "If e-mail PASSES test" and "If e-mail
// FAILS test" each give "Ignore", "Add" or "Subtract" so many points; the
// test passes when the total exceeds the threshold.
//
// The editor works on a copy of the test. "&OK" drops the entries that give
// no points, refuses a change that would make the test depend on itself,
// and publishes the copy into the running test in one step
// (CopySettingsFrom under RulesEditLock); "&Cancel", Escape and the close
// box discard it. Points and the threshold beyond the 32-bit range are
// refused with a message and not stored.
//
// Main thread only.
#pragma once

#include <QDialog>

#include <memory>
#include <string>

class QButtonGroup;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace halvorn {

class TSumTest;

class TEditSumTestForm : public QDialog {
 public:
  explicit TEditSumTestForm(QWidget* parent = nullptr);

  void SetTest(std::shared_ptr<TSumTest> test);
  TSumTest* Copy() const { return FCopy.get(); }
  void RefreshDisplay();
  // Takes the fields into the copy; false (nothing stored) when one is
  // refused.
  bool UpdateTestValues();
  // Publishes the copy; false (nothing stored) when it is refused.
  bool Publish();

  QListWidget* TestsListBox = nullptr;
  QLineEdit* ThresholdIntEdit = nullptr;
  QGroupBox* PointsGroupBox = nullptr;
  QButtonGroup* PassesRadioGroup = nullptr;
  QLineEdit* PassesPointsEdit = nullptr;
  QButtonGroup* FailsRadioGroup = nullptr;
  QLineEdit* FailsPointsEdit = nullptr;
  QPlainTextEdit* DescriptionMemo = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

 private:
  std::shared_ptr<TSumTest> FTest;
  std::shared_ptr<TSumTest> FCopy;
  bool FRefreshing = false;
};

}  // namespace halvorn
