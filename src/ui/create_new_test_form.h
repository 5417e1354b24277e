// TCreateNewTestForm ("Create New Test"): chooses the class of a new test
// among the 23 a user may create, showing each entry's description. OK
// with an entry chosen makes a test of its class (not named yet); OK with
// nothing chosen, Cancel, Escape and the close box make nothing. The test
// page names the new test after its type, publishes it and selects it.
//
// The descriptions are one table with the test pages' (test_pages.h):
// TestClassDescription answers a class's general description for both.
//
// Main thread only.
#pragma once

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace halvorn {

class TTest;

struct TNewTestEntry {
  const char* Entry;
  const char* ClassName;
};

// The 23 entries of the dialog, in its order.
const std::vector<TNewTestEntry>& NewTestEntries();
// The general description of a test class (the same text on the test page
// and in the dialog); empty for none.
std::string TestClassDescription(const std::string& className);

inline constexpr const char* kSelectTestTypeText =
    "Select the type of test you would like from the list on the left.";

class TCreateNewTestForm : public QDialog {
 public:
  explicit TCreateNewTestForm(QWidget* parent = nullptr);

  // The test made on OK; null otherwise.
  std::shared_ptr<TTest> Result() const { return FResult; }

  void ListBox1Click();
  void Memo1DblClick();

  QListWidget* ListBox1 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

  void done(int result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::shared_ptr<TTest> FResult;
};

}  // namespace halvorn
