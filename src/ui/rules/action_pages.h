// The class pages of the Rules tab's "A&ctions" page: one entry per stored
// action class (but the built-in "TQuorvantisAction", which the Protection
// tab edits), with its page heading, its page of controls, its choice in the
// create-action dialog (the thirteen classes a user may create) and its
// general description (the dialog and the page's hint show the same text).
//
// A page edits the stored keys of an action, never the action itself, as
// the test pages do (test_pages.h): it shows the keys of the editor's
// detached copy and, on a whole change of one control, writes that
// control's keys back. The action page then makes the new action from the
// keys and publishes it (rules_action_page.h), so only the keys of controls
// the user changed ever change.
//
// Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "ui/rules/test_pages.h"

namespace halvorn {

// An action's section as stored: key -> value, keys as written.
using TActionKeys = TTestKeys;
// One control of a class page, and the page: built as the test pages are.
using TActionPageField = TTestPageField;
using TActionClassPage = TTestClassPage;

// The key under which the pages edit the explanation of the two classes that
// keep it in memory only (TDeleteAttachmentsAction, TMakePlainTextAction).
inline constexpr const char* kMemoryUserTextKey = "UserText";

using TActionClassEntry = TClassPageEntry;

// One entry per class name of ActionClassNames() but the built-in
// action's; the offered classes first, in the dialog's order.
const std::vector<TActionClassEntry>& ActionClassTable();
// The entry of the class; null for none.
inline const TActionClassEntry* FindActionClassEntry(const std::string& className) {
  return FindClassPageEntry(ActionClassTable(), className);
}
// The thirteen offered entries, in the dialog's order.
std::vector<const TActionClassEntry*> OfferedActionClasses();
// The description the submit action shows.
inline constexpr const char* kSubmitActionDescription = "Submit quor category";

}  // namespace halvorn
