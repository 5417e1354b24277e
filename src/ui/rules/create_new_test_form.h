// TCreateNewTestForm ("Create New Test"): the create dialog
// (create_new_item_form.h) for tests: a list of the 23 test types a user
// may create, none chosen when the dialog opens. OK with an entry chosen
// makes a test of its class; OK with nothing chosen makes nothing. The test
// page names the new test after its type.
//
// The descriptions are one table with the test pages' (test_pages.h):
// TestClassDescription answers a class's general description for both.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/rules/create_new_item_form.h"

class QListWidget;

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

class TCreateNewTestForm : public TCreateNewItemForm {
 public:
  explicit TCreateNewTestForm(QWidget* parent = nullptr);

  // The test made on OK; null otherwise.
  std::shared_ptr<TTest> Result() const { return FResult; }

  void ListBox1Click();

  QListWidget* ListBox1 = nullptr;

 protected:
  void MakeChosen(bool ok) override;

 private:
  std::shared_ptr<TTest> FResult;
};

}  // namespace halvorn
