// How often in a row a provider would not give, or not delete, a message.
//
// A provider may refuse one message (its RETR or DELE answered "-ERR", the
// line lost or stalled while it was asked for) and go on serving the
// others. The download tries such a message again at every check; the count
// of checks in a row that failed on it tells it when to tell the user, once,
// and to ask for it after the others. The record is kept with the account's
// UIDL states, in the accounts file, so that a restart keeps counting.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/string_list.h"

namespace halvorn {

// The record of one account: UIDL -> failed checks in a row. A plain value;
// the owning account's lock guards it.
class TUidlRefusals {
 public:
  // One more check failed on the UIDL: its count after this one (0 for an
  // empty UIDL, which names no message).
  int Note(const std::string& uidl);
  // The UIDL's count; 0 when none.
  int Get(std::string_view uidl) const;
  // Sets the UIDL's count (a value the caller measured; 0 or less: none).
  void Set(const std::string& uidl, int value);
  // The message was served or deleted at last: its count goes.
  void Clear(std::string_view uidl);
  // Forgets the UIDLs the listing does not hold (the message is gone).
  void KeepOnly(const TStringList& listed);
  // The UIDLs whose count is above `count`, in order.
  std::vector<std::string> Above(int count) const;
  int Count() const { return static_cast<int>(FCounts.size()); }

  // The stored form: the comma text of one pair per UIDL, each pair the
  // comma text of the UIDL and its count in decimal: "abc,2","d\,e,1".
  std::string StoredForm() const;
  // Reads a stored form; pairs that are not a UIDL and a count above 0 are
  // skipped.
  void LoadStoredForm(std::string_view value);

 private:
  std::map<std::string, int, std::less<>> FCounts;
};

}  // namespace halvorn
