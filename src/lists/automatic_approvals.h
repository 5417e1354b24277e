// Approvals the program makes on its own: the one way anything but the
// user adds an address to {Approved Senders}.
//
// The program approves an address it saw in wanted mail (the sender of a
// whitelisted message, the other recipients of mail to the user) so that the
// next message from it is wanted too. An approval wins over a banned subject
// and over every other blacklisting reason, so a wrong one is costly: spam
// forged from the user's own address, or sent through a mailing list, would
// arrive as personal mail. ApproveAutomatically therefore passes over:
//   - the user's own addresses: each remote account's EmailAddress and
//     GetEmailAddress, each local account's SMTP user id that is an
//     address, and for a message its side record's "MailBox" and its
//     "Delivered-To", "X-Original-To" and "Envelope-To" fields (a few too
//     many only withholds approvals);
//   - a mailing list's own addresses: every known list's sender, subscribe,
//     return-path, source and posting address, and what the message's list
//     fields name (List-Post, the mailto of List-Subscribe and
//     List-Unsubscribe, X-BeenThere, and Sender when list fields are there);
//   - every address {Banned Senders} matches, wildcards included, as the
//     check of incoming mail matches it: the program never undoes a ban.
//
// Threads: any thread; the accounts, the known lists and the phrase lists
// are read through their own locks. Hold none of the accounts' locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace halvorn {

class TEmailMsg;
class TPhrases;

// What an address is to the program's approvals.
class TApprovalScreen {
 public:
  // Gathers the own and list addresses now, those of `msg` too when given
  // (it may be null). The banned list is looked up when asked.
  explicit TApprovalScreen(TEmailMsg* msg);

  // Why the address may not be approved by the program: "an own address",
  // "a mailing list's address" or "banned (" + entry + ")"; empty when it
  // may. The address is compared bare and without case.
  std::string WhyNot(const std::string& address);
  // Only the own and list rules (not the ban).
  bool IsOwnAddress(const std::string& address) const;
  bool IsListAddress(const std::string& address) const;

 private:
  std::vector<std::string> FOwn;   // bare, lower case
  std::vector<std::string> FList;  // bare, lower case
  std::shared_ptr<TPhrases> FBanned;
};

// Adds each of the addresses (header texts or bare addresses; empty ones
// are ignored) that the rules above let through to {Approved Senders};
// `msg` is the message they come from, null when none. Answers how many
// non-empty addresses it passed over; `passedOver`, when given, receives a
// line for each ("address: reason") for the caller's log. Nothing is added
// while there is no global phrase-list set. A large batch is merged into
// the list in one step, with the same result as adding one by one.
int ApproveAutomatically(const std::vector<std::string>& addresses, TEmailMsg* msg,
                         std::vector<std::string>* passedOver = nullptr);

// The one review of the approvals made before the program kept to these
// rules. Every entry of {Approved Senders} that {Banned Senders} also
// matches leaves the approved senders (the ban was the user's act); own and
// list addresses stay, since only the user may take an approval back, but
// are named so the user can.
struct TApprovalReview {
  std::vector<std::string> Removed;  // entries taken off, as they stood
  std::vector<std::string> Kept;     // own and list addresses left in place
  bool Empty() const { return Removed.empty() && Kept.empty(); }
};

// Reviews {Approved Senders} as said above and logs each entry it names.
// Nothing happens while there is no global phrase-list set. Any thread.
TApprovalReview ReviewApprovedSenders();

// The review is due once: until MarkApprovalReviewDone has written its mark
// in the program's settings ("registry.ini"). Any thread.
bool ApprovalReviewDue();
void MarkApprovalReviewDone();

// The message that tells the reader what the review did, dated `date` (an
// RFC 822 date): for each entry taken off a link that approves it again
// (and lifts its ban), for each entry kept a link that takes it off the
// approved senders. Empty for an empty review.
std::string ApprovalReviewMessageText(const TApprovalReview& review, const std::string& date);

// Stores that message in the user's processed-incoming queue, for the
// reader's next session; false when it could not be stored (logged).
bool StoreApprovalReviewMessage(const TApprovalReview& review);

}  // namespace halvorn
