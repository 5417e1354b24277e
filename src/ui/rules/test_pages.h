// The class pages of the Rules tab's "&Tests" page: one entry per stored
// test class (but the built-in "TQuorvantisTest", which the Protection tab
// edits), with its page heading, its page of controls and its general
// description (the same texts the new-test dialog shows).
//
// A page edits the stored keys of a test, never the test itself: it shows
// the keys of the editor's detached copy and, on a whole change of one
// control, writes that control's keys back (TTestPageField). The test page
// then reads the copy from the keys and publishes it (rules_test_page.h), so
// only the keys of controls the user changed ever change: a value a control
// cannot show stays as stored.
//
// Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace halvorn {

// A test's section as stored: key -> value, keys as written.
using TTestKeys = std::map<std::string, std::string>;

// One control (or a group that acts as one) of a class page.
struct TTestPageField {
  // Puts the keys' values into the control.
  std::function<void(const TTestKeys& keys)> Show;
  // Writes the control's value into the keys. Answers false (keys
  // untouched) when the control holds nothing that may be stored; the
  // control then reports why through the page's OnRefused.
  std::function<bool(TTestKeys& keys)> Store;
};

class TTestClassPage : public QWidget {
 public:
  explicit TTestClassPage(QWidget* parent) : QWidget(parent) {}
  std::vector<TTestPageField> Fields;
  // Set by the test page: field i changed wholly (a click, a field left).
  std::function<void(int field)> OnChanged;
  // Set by the test page: field i's value was refused with the message.
  std::function<void(int field, const std::string& message)> OnRefused;
  // Set by the test page: opens the attachment file-extension table (the
  // window's own); a page without it leaves its button disabled.
  std::function<void()> OnEditFileExtensions;
  // Shows every field from the keys.
  void ShowKeys(const TTestKeys& keys) {
    for (const TTestPageField& field : Fields)
      if (field.Show) field.Show(keys);
  }
};

// The widget property of a multi-line field of a class page: its field
// index. The page that shows the class page takes such a field when it is
// left (not at every key).
inline constexpr const char* kMemoFieldProperty = "HalvornPageField";
// The class page's property that names the item shown (the action
// combination page leaves its own action out of its list).
inline constexpr const char* kShownItemProperty = "HalvornShownItem";

// One class of a kind (a test class, an action class) as the Rules tab's
// pages know it.
struct TClassPageEntry {
  const char* ClassName;
  const char* Heading;
  // The general description; empty for none.
  const char* Description;
  // Makes the page: the heading and the class's controls.
  std::function<TTestClassPage*(QWidget* parent)> MakePage;
  // The create dialog's choice; null for a class never offered there (the
  // test dialog has its own list, create_new_test_form.h).
  const char* Choice = nullptr;
};
using TTestClassEntry = TClassPageEntry;

// The entry of the class in the table; null for none.
const TClassPageEntry* FindClassPageEntry(const std::vector<TClassPageEntry>& table,
                                          const std::string& className);

// One entry per class name of TestClassNames() but the built-in test's.
const std::vector<TTestClassEntry>& TestClassTable();
// The entry of the class; null for none.
inline const TTestClassEntry* FindTestClassEntry(const std::string& className) {
  return FindClassPageEntry(TestClassTable(), className);
}
// The text a placeholder's page shows (a class this build cannot make).
inline constexpr const char* kTestCannotBeEdited = "This test cannot be edited here.";
// The label of the classes that need nothing more.
inline constexpr const char* kNoExtraInformation = "No Extra Information is Required";
// The warning of the DCC page without the checksum library.
inline constexpr const char* kDccLibraryMissing =
    "The file libSumtrak3.so is missing from your computer.";
// What "Install Dcc" says: the library comes with the program.
inline constexpr const char* kDccLibraryReinstall =
    "This file comes with Halvorn: install Halvorn again to restore it.";
// The first item of every phrase-list choice.
inline constexpr const char* kCreateNewList = "Create New List...";
// The mailing-list page's "Specific mailing list" without any known list.
inline constexpr const char* kNoMailingLists =
    "No Mailing Lists currently defined.\r\nPress button below to create";

}  // namespace halvorn
