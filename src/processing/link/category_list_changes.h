// The list changes a categorisation brings: a personal message's sender and
// subject approved, a spam message's banned, a mailing list that sends spam
// blocked. With prompting on, the confirmation page offers them as check
// boxes and the form's answer applies the ticked ones; without it, the
// categorisation makes them itself and lists them under "Actions Taken",
// each with a link that undoes it. Only categories 9, 8 and 4 change lists.
// The user ticks each confirmed change; an automatic approval is the
// program's choice of addresses, so it goes through ApproveAutomatically
// (never an own, a mailing list's or a banned address), and the page names
// each sender passed over and why.
//
// What is looked at is read afresh from the message's backup (the copy as it
// was downloaded) and from the known mailing lists; the lists are the
// built-in phrase lists {Approved Senders}, {Banned Senders}, {Approved
// Subject Lines}, {Banned Subject Lines}. A list that does not exist is
// skipped.
//
// Text taken from the message (addresses, subjects, list names) is shown
// through HtmlEscape and put into attribute values through
// HtmlAttributeEscape, so a hostile header cannot add markup to the page.
//
// Threads: the link server's, the main thread; the phrase lists and the
// mailing lists are changed through their own locks while the incoming
// thread reads them.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/text/string_list.h"

namespace halvorn {

class TQuorUrl;

// What a categorisation looks at in the backup: the subject (reply and
// forward prefixes removed), the sender (From), the reply address
// (Reply-To) and the return path (X-Return-Path), each the bare address.
struct TCategorizedSender {
  bool Loaded = false;  // the backup's header could be read
  std::string Subject;
  std::string From;
  std::string ReplyTo;
  std::string ReturnPath;
};

// Reads the backup's header (its text up to its first empty line, as
// BackupHeaderText reads it); Loaded false for an empty text (no backup).
TCategorizedSender ReadCategorizedSender(const std::string& backupHeader);

// Adds one row to the confirmation page at its row marker ("<!NewRowA>",
// alternating with "<!NewRowB>"), so rows appear in the order added.
void AddPromptRow(const std::string& rowText, std::string& page);

// Fills the confirmation page for the category: the mailing-list line at
// "<!AltCategorySuggestion>" and the offered list changes as rows. `link` is
// the "Categorize" link (already with "Prompt" = "no"); `backupHeader` the
// header of its backup (BackupHeaderText; empty: none).
void AddListSuggestionRows(std::uint8_t category, const TQuorUrl& link,
                           const std::string& backupHeader, std::string& page);

// Applies the ticked check boxes of the confirmation form (the request's
// values).
void ApplyConfirmedListChanges(const TQuorUrl& request);

// Makes the automatic list changes of the category and replaces
// "<!ListInfo>" in the page by the "Actions Taken" list with undo links (an
// empty text when nothing changed).
void ApplyAutomaticListActions(const std::string& userId, std::string& page, std::int32_t listId,
                               std::uint8_t category, const std::string& backupHeader);

}  // namespace halvorn
