// What the mailing-list editor did to its copy of the table, applied to the
// table itself.
//
// The editor works on private copies of the known lists while the incoming
// thread keeps adding and merging lists and the link server keeps setting
// subscriptions. Making the table equal to the copy at the end would drop
// what they did meanwhile; instead only the user's own changes are applied:
// the fields of a list the user changed (by UniqueId), the lists the user
// added, and the lists the user deleted. A field both changed takes the
// user's value.
#pragma once

#include <memory>
#include <vector>

#include "lists/mailing_lists.h"

namespace halvorn {

// `before` holds private copies of the lists as the editor's copy began,
// `after` the editor's copy as the user left it (both private to the
// caller, read without their locks). A list of `before` missing from
// `after` is removed from the table; one of `after` missing from `before`
// is added (a copy), unless the table has its id by now; for a list in
// both, every field (and Subscribed) whose value differs between the two
// is written into the table's list of that id, when it still has one. One
// step under the table's lock. Main thread (any thread may use the table
// meanwhile).
void ApplyMailingListEdits(TMailingListList& table,
                           const std::vector<std::shared_ptr<TMailingList>>& before,
                           const std::vector<std::shared_ptr<TMailingList>>& after);

// A private copy of every list of the table, in order.
std::vector<std::shared_ptr<TMailingList>> CopyMailingLists(TMailingListList& table);

}  // namespace halvorn
