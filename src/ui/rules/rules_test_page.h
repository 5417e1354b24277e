// TRulesTestPage: the "&Tests" page of the Rules tab: the item page
// (rules_item_page.h) for tests, with the test editors and the statistics.
// It lists the tests (not the built-in one) and edits the selected test on
// the page of its class (test_pages.h).
//
// Publishing. The keys a control wrote are read into the detached copy,
// whose settings go into the running test in one step
// (TTest::CopySettingsFrom under RulesEditLock). An expression that does
// not compile is not published: its field keeps what was typed, and the
// focus. A rename carries the rules and combining tests that named the
// test. New tests are named after their type: "Logical Test", then
// "Logical Test 1", ....
//
// Main thread only; the tab owns the page.
#pragma once

#include <memory>
#include <string>

#include "ui/rules/rules_item_page.h"

class QEvent;
class QObject;

namespace halvorn {

class TTest;
class TTestList;

class TRulesTestPage : public TRulesItemPage<TTest, TTestList> {
 public:
  TRulesTestPage(TRulesTab* tab, QWidget* parent);

  void UpdateTestDisplay() { UpdateDisplay(); }
  // The new-test dialog, then the new test named, listed, selected.
  void NewTest() { NewItem(); }
  void DeleteTest() { DeleteItem(); }
  // The logical-test editor on the current test; OK publishes its terms.
  void EditLogicalTestButtonClick();
  // The weighted-combination editor on the current test; OK publishes.
  void EditSumTestClick();
  // The DCC editor on the current test (with the checksum library); OK
  // publishes.
  void EditDccTestButtonClick();
  // The statistics dialog on the current test; OK writes the edited counts.
  void ViewTestStatsButtonClick();
  void ResetTestStatsButtonClick();
  // Ctrl with the right button released on "&Reset Test Stats": after a
  // question, every test of the list (the built-in one too) starts its
  // statistics again.
  void ResetAllTestStats();
  std::shared_ptr<TTest> CurrentTest() const { return FItem; }

  // The shared controls under their names on this page.
  QListWidget* const& TestListBox = FListBox;
  QLineEdit* const& TestNameEdit = FNameEdit;
  QLabel* const& PlaceholderLabel = FPlaceholderLabel;
  QPushButton* const& NewTestButton = FNewButton;
  QPushButton* const& DelTestButton = FDelButton;
  QPushButton* TestDiscriptionButton = nullptr;
  QPushButton* ViewTestStatsButton = nullptr;
  QPushButton* ResetTestStatsButton = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

  std::shared_ptr<TTest> CreateNewItem() override;
  std::string NewItemName(TTest& test) override;
  std::shared_ptr<TTest> MakeCopyOf(TTest& test) override;
  bool PublishKeys(const TTestKeys& keys) override;
  std::string HintOf(TTest& shown, bool onClassPage) override;

 private:
  // Runs an editor dialog on the current test when it is a TEdited: the
  // staged name first, then the dialog; its OK has published the test, and
  // the page shows it again.
  template <class TEditForm, class TEdited>
  void RunTestEditor();
};

}  // namespace halvorn
