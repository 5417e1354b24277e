// The Linux profiles of the Netscape family: each profile of
// ~/.thunderbird and ~/.mozilla-thunderbird (named in their "profiles.ini",
// relative or absolute) and the old ~/.netscape folder. The scan reads each
// as it reads Windows Netscape: its address books, then its sent mail.
//
//   - "*.mab" (Mork): the text search of the other books, after lines
//     continued by a backslash are joined and "$XX" escapes decoded;
//   - "abook*.sqlite", "history.sqlite": every value of the table
//     "properties" searched on its own, the database opened read-only
//     ("mode=ro"; "immutable=1" when another program holds it locked);
//   - "*.nab" of ~/.netscape: the raw text search;
//   - sent mail: each mbox named Sent, Sent Items, Sent Messages or Sent
//     Mail (ignoring case) below the profile's "Mail" and "ImapMail"
//     (".sbd" folders included, ".msf" files never), and every file of a
//     maildir of such a name.
//
// No file is ever written. Threads: the scan thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/text/string_list.h"

namespace halvorn {

// Where a profile's books and sent mail lie.
struct TNetscapeProfile {
  std::string Folder;
  std::vector<std::string> AddressBooks;  // in name order
  std::vector<std::string> SentFiles;     // mboxes and maildir messages
};

// The profile folders below `home`, in the order .thunderbird,
// .mozilla-thunderbird (each in its profiles.ini's order), .netscape; only
// folders that exist. A profiles.ini that names a missing folder adds a line
// to `problems` (when given).
std::vector<std::string> FindNetscapeProfileFolders(const std::string& home,
                                                    std::vector<std::string>* problems = nullptr);

// Lists the books and sent mail of one profile folder.
TNetscapeProfile ReadNetscapeProfileLayout(const std::string& folder);

// Reads one book of a profile, by its kind (name); false with `error` when it
// cannot be read or is damaged. The list receives the addresses found.
bool ReadProfileAddressBook(const std::string& path, TStringList& list, std::string& error);

// The readers behind ReadProfileAddressBook.
bool ReadMorkAddressBook(const std::string& path, TStringList& list, std::string& error);
bool ReadSqliteAddressBook(const std::string& path, TStringList& list, std::string& error);
// The text of a Mork file as searched: continued lines joined, "$XX" decoded,
// the "=" between a cell's column and its value made a blank.
std::string MorkSearchText(std::string_view mork);

}  // namespace halvorn
