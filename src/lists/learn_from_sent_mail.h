// What mail the user sends teaches the program, and the one message that is
// never sent: the confirmation.
//
// Sent mail is wanted mail's best witness: its recipients will write back,
// its subject comes back with "Re:" in front, its Message-ID comes back in
// References and In-Reply-To. LearnFromSentMail records these in the
// built-in phrase lists. The outgoing processing thread calls it for every
// message it prepares; the pass-through relay of intercepted SMTP sessions
// learns through the same function.
//
// The confirmation address is an address of the program's own that can
// never leave the machine (".invalid" is reserved): a mail program that
// sends to it through the local ESMTP server proves that its mail reaches
// Halvorn. Whoever is about to send a message checks its recipients with
// HoldsConfirmationAddress first; such a message is removed unsent.
//
// Threads: any thread. The phrase lists and the accounts are read and
// changed through their own locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

class TEmailMsg;
class TProcessingOptions;

// The confirmation address, compared whole and without case.
inline constexpr const char* kConfirmationAddress = "confirm@halvorn.invalid";

// The recipients of a "RcptTo" property (a comma text as the local ESMTP
// server writes it), each as written; empty entries are left out.
std::vector<std::string> SplitRecipients(std::string_view rcptTo);
// The address of one recipient entry: what its angle brackets hold, else
// the text up to its first blank; trimmed. "<a@b>", "a@b" and
// "<a@b> NOTIFY=NEVER" all give "a@b".
std::string RecipientAddress(std::string_view entry);
// What two entries naming one mailbox share: the address (RecipientAddress)
// with its ASCII letters in lower case. Mail servers take the local part
// without case as well as the domain, so "Bob@Example.COM" and
// "<bob@example.com>" are one recipient, who gets a message once.
std::string RecipientKey(std::string_view entry);
// The entry (RecipientAddress) is the confirmation address, in any case.
// A longer address that merely contains it ("xconfirm@halvorn.invalid",
// "confirm@halvorn.invalid.example") is not.
bool IsConfirmationAddress(std::string_view entry);
// One of the recipients of the "RcptTo" text is the confirmation address.
bool HoldsConfirmationAddress(std::string_view rcptTo);

// What LearnFromSentMail did, for the caller's log and the tests.
struct TSentMailLessons {
  std::vector<std::string> Approved;    // recipients added to {Approved Senders}
  std::vector<std::string> PassedOver;  // "address: reason" for each left out
  std::string SubjectApproved;          // the entry added to {Approved Subject Lines}
  std::string SubjectUnbanned;          // the entry taken off {Banned Subject Lines}
  std::string MessageIdKept;            // the entry added to {Sent Message ids}
};

// Learns from a message the user sends, as the options allow:
//   - WhitelistRecipients: each recipient of its "RcptTo" joins {Approved
//     Senders} through ApproveAutomatically (automatic_approvals.h), so the
//     user's own addresses (the message's envelope sender and From among
//     them), a mailing list's addresses and every banned address are passed
//     over and a ban stays as the user made it;
//   - WhitelistSentSubjectLines: its subject, lower case, without its reply
//     and forward prefixes and trimmed, leaves {Banned Subject Lines} when
//     it is there; otherwise, when the text after the prefixes (the blank
//     after the last one included) is longer than 4 characters, it joins
//     {Approved Subject Lines}. So "Re: abc" approves nothing and "Re: abcd"
//     approves "abcd"; a banned subject is unbanned by one message and
//     approved by the next;
//   - WhitelistSentMsgIds: its Message-ID, trimmed, joins {Sent Message ids}.
// Nothing is learned while there is no global phrase-list set. Raises what
// the lists' locks raise (a time-out); what was learned before stays.
TSentMailLessons LearnFromSentMail(TEmailMsg& msg, const TProcessingOptions& options);

}  // namespace halvorn
