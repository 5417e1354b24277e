// TRulesTestPage: the "&Tests" page of the Rules tab. It lists the tests
// (not the built-in one) and edits the selected test on the page of its
// class (test_pages.h).
//
// Staging. The page edits a detached copy of the current test (made by its
// class name and loaded from the test's section); the controls show the
// copy. A whole change of one control writes that control's keys into the
// copy and publishes the copy's settings into the running test in one step
// (TTest::CopySettingsFrom under RulesEditLock). A rename is published on
// leaving the name field or on Enter, together with the rules and combining
// tests that follow it. Escape in the name field puts the published name
// back.
//
// Names follow the tab's rule (rules_tab.h): trimmed, not empty, unique
// among the tests ignoring case, the name at entry + k on a clash.
//
// Main thread only; the tab owns the page.
#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <string>

#include "ui/test_pages.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;

namespace halvorn {

class TRulesTab;
class TTest;

class TRulesTestPage : public QWidget {
 public:
  TRulesTestPage(TRulesTab* tab, QWidget* parent);

  void UpdateTestDisplay();
  void TestNameEditExit();
  // Publishes the staged name (the staged controls publish at once).
  void PublishStaged();
  // The new-test dialog, then the new test named, listed, selected.
  void NewTest();
  // Publishes the test the new-test dialog made (named here).
  void AddNewTest(std::shared_ptr<TTest> test);
  void DeleteTest();
  // The logical-test editor on the current test; OK publishes its terms.
  void EditLogicalTestButtonClick();
  // The weighted-combination editor on the current test; OK publishes.
  void EditSumTestClick();
  // The DCC editor on the current test (with the checksum library); OK
  // publishes.
  void EditDccTestButtonClick();
  // The statistics dialog on the current test; OK writes the edited counts.
  void ViewTestStatsButtonClick();
  void TestDiscriptionButtonClick();
  void ResetTestStatsButtonClick();
  // Ctrl with the right button released on "&Reset Test Stats": after a
  // question, every test of the list (the built-in one too) starts its
  // statistics again.
  void ResetAllTestStats();
  // The notebook's hint: the description of the current test.
  std::string HintText() const { return FHint; }
  std::shared_ptr<TTest> CurrentTest() const { return FTest; }
  std::shared_ptr<TTest> TestOfItem(const QListWidgetItem* item) const;
  // The class page (null for a class without one).
  TTestClassPage* PageOf(const std::string& className) const;
  // The tab's event filter hands the page's events here; true when handled.
  bool FilterEvent(QObject* watched, QEvent* event);

  QListWidget* TestListBox = nullptr;
  QLabel* Label63 = nullptr;
  QLineEdit* TestNameEdit = nullptr;
  QStackedWidget* TestNotebook = nullptr;
  QLabel* PlaceholderLabel = nullptr;
  QPushButton* NewTestButton = nullptr;
  QPushButton* DelTestButton = nullptr;
  QPushButton* TestDiscriptionButton = nullptr;
  QPushButton* ViewTestStatsButton = nullptr;
  QPushButton* ResetTestStatsButton = nullptr;

 private:
  void FillTestList();
  void ShowTest();
  void SelectTest(const TTest* test);
  void TestSelected();
  void FieldChanged(int field);
  void FieldRefused(int field, const std::string& message);
  // The current test's keys as the copy holds them now.
  TTestKeys CopyKeys() const;
  // Loads the copy from the keys.
  void LoadCopy(const TTestKeys& keys);
  void MakeCopy();
  void PublishCopy();
  // Runs an editor dialog on the current test when it is a TEdited: the
  // staged name first, then the dialog; its OK has published the test, and
  // the page shows it again.
  template <class TEditForm, class TEdited>
  void RunTestEditor();

  TRulesTab* FTab;
  std::shared_ptr<TTest> FTest;  // the current (running) test
  std::shared_ptr<TTest> FCopy;  // its detached copy, shown by the page
  std::map<std::string, TTestClassPage*> FPages;
  QWidget* FPlaceholderPage = nullptr;
  QWidget* FEmptyPage = nullptr;
  std::string FHint;
  std::string FNameAtEntry;
  bool FRefreshing = false;
};

}  // namespace halvorn
