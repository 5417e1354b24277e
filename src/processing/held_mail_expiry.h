// Held mail expiry: the Pendhold's messages whose time is up leave it.
//
// A held message waits its release time (the property "SendTime", set when
// it was held, else at the first pass that sees it: now + PendholdTime
// days). Once that time has passed, what the user said of it is put to use
// before it goes: its category (the user's own choice as the viewer shows
// it: its held row's, else "PendholdCategory"; 0 when the user chose none)
// trains the tests and reaches the central service through the
// categorisation worker, and decides what the lists learn:
//   0 or 8   the first of its DCC checksums (fuzzy 2, fuzzy 1, body) joins
//            {Spam Checksums};
//   9        its senders (From, Reply-To, X-Sender, X-Return-Path) join
//            {Approved Senders}, its "Message-Id", "References" and
//            "In-Reply-To" values (whole) {Sent Message ids}, its subject
//            without reply and forward prefixes {Approved Subject Lines},
//            and a known mailing list it matches above 90 is subscribed;
//   8        the senders join {Banned Senders}, the subject {Banned
//            Subject Lines}, and a matching list is unsubscribed.
// A held duplicate ("POPDuplicate" "1") teaches nothing.
//
// The store removes the messages (TMailStore::Expire, one batch per pass:
// the UIDL states first, then the messages, with removal from the server);
// the lists learn and the worker gets the entries only once that batch has
// committed, so a message that stays held is never learned twice. A
// categorised message's side record stays until the worker has applied its
// training. A pass with nothing due reads no message file: the release
// times come from the property lines the queue load read.
//
// Threads: the main thread's status tick. Never while the held-mail viewer
// is open (HeldMailViewerOpen).
#pragma once

#include <cstdint>

namespace halvorn {

class TCategorisationWorker;
class TMessageRepository;

// The reasons the queues log for an expired message.
inline constexpr const char* kCullPendholdReason = "Cull Pendhold";
inline constexpr const char* kCullPendholdDuplicateReason = "Cull Pendhold POP Duplicate";

// Expires the held mail of every repository in the repository list's order.
// Does nothing while the viewer is open. A failure ends the run over the
// remaining repositories (logged). Main thread.
void CullHeldMail(TCategorisationWorker& worker);
// Expires the held mail of the repository; answers how many messages left
// it. A failure ends the pass (logged): the messages not visited wait for
// the next one. Main thread.
int CullRepositoryHeldMail(TMessageRepository& repository, TCategorisationWorker& worker);
// The held messages of all repositories (flagged deleted ones not
// counted); on a failure the sum counted so far. Any thread.
std::int32_t CountHeldMessages();

// The held-mail viewer says it is open (and closed again): the expiry keeps
// away from the messages it shows. Any thread.
void SetHeldMailViewerOpen(bool open);
bool HeldMailViewerOpen();

}  // namespace halvorn
