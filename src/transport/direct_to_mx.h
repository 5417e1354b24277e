// Delivery of one outgoing message without a relay server: straight to the
// mail exchanger of each recipient domain, on port 25, with a plain SMTP
// dialogue (greeting, sender, recipients, text; no login, no TLS).
//
// The send thread uses it for messages whose property "DirectToMX" is "1"
// (the probes the selective open relay passes on). It runs on the calling
// thread and returns once every domain has been tried or the stop flag was
// seen.
//
// Recipients: the message's "RcptTo" comma text, grouped by domain in the
// order of each domain's first appearance ("b1, a, b2" goes to b's exchanger
// for b1 and b2, then to a's). Only the first exchanger of a domain is asked.
// An exchanger's reply counts as taking the message only when it carries a
// reply code of the expected class (2xx; 3xx to "Data"); 4xx is a temporary
// failure, 5xx a permanent one, and anything else (no code, a garbled line,
// a time-out, a dropped line) a temporary one, so the message is never
// dropped on an answer nobody can read.
//
// What must survive a crash: a recipient whose exchanger took the message
// must not be sent the message again. After each domain whose exchanger
// took the message for at least one recipient, `recordAccepted` is called,
// before any other connection is made, with the recipients that still need
// the message ("RcptTo" from then on: the failed ones, then those not tried
// yet); the caller makes that durable (the send thread requeues the message
// through the mail store and commits) and answers whether it did. It is not
// called when nothing is left (full success: the caller records the sending
// itself) and not for domains whose exchanger took nothing. When it answers
// false, delivery stops there: the untried recipients count as failed, and
// the outcome is temporary.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "foundation/dns/dns_resolver.h"  // TDnsStopFlag
#include "foundation/net/quor_client_socket.h"

namespace halvorn {

class TEmailMsg;

// The name of the line client and of the log service.
inline constexpr const char* kDirectToMXName = "DirectToMX";

// Makes the recipients left durable (see above); false when it could not.
// Called on the delivering thread.
using TRecordAccepted = std::function<bool(const std::string& rcptToLeft)>;

// Delivers `msg` to the exchangers of its "RcptTo" recipients. True when
// every recipient's exchanger took the message.
//
// - `strip` (the selective-open-relay switch): when set and the message's
//   first line holds a "[" before a "]", the text from the first "[" through
//   the first "]" is left out of the copy sent (the sender's address in the
//   topmost Received line). The stored message is not changed.
// - The greeting names the message's "HeloName", else this machine's name;
//   the sender is its "MailFrom" ("<>" when empty); addresses are sent inside
//   angle brackets, stored properties stay as written.
// - `terminated`: the caller's stop flag. Once it is set, look-ups and the
//   line client's waits end at once, no further domain is tried, and the
//   answer is false (temporary); an exchanger that already took the message
//   for some recipients has been reported through `recordAccepted` first.
//   Only the answer to the final "." is still awaited, for up to 10 s, so
//   that an acceptance on its way is not thrown away.
// - `errorText` receives one line per failure (CR LF between them, trimmed),
//   empty on success. `permanent` is true only when every failure was
//   permanent (a 5xx); any temporary failure clears it.
// - On return the message's "RcptTo" holds the recipients that still need
//   the message as a comma text (none after full success). It is changed in
//   memory only (the caller stores it through the mail store); a message
//   without recipients answers false, "No message recipients found",
//   permanent.
// - `recordAccepted` may be empty (nothing is recorded between domains).
//
// Never raises: a failure inside one domain's dialogue becomes that domain's
// failure "Communications failure: " + text, temporary. Any thread; it
// touches only `msg` (under the message's own lock) and a client of its own.
bool DeliverDirectToMX(TEmailMsg& msg, bool strip, std::string& errorText,
                       const std::atomic<bool>& terminated, bool& permanent,
                       const TRecordAccepted& recordAccepted = {});

// The exchanger of one domain, as DeliverDirectToMX looks it up: the first
// mail exchanger (DnsMXLookupFirst, 5000 ms) and its first address (the
// program's resolver, DnsIPLookupNumber, 5000 ms). True with `exchanger`
// (its name) and `address` (dotted). False with `errorText` holding the
// reason ("MX Lookup on " + domain + ...) up to where the recipients' list
// follows: no exchanger, no address, or an address of this machine (a mail
// loop through the program's own servers; never dialled). `stop` ends the
// waits early. Any thread.
bool GetMX(const std::string& domain, std::string& exchanger, std::string& address,
           std::string& errorText, TDnsStopFlag stop);

// Tests: the time-out of the line client's connect and of each reply, ms
// (60000 unless set; 0 restores it). Any thread; read at each delivery.
void SetDirectToMXTimeOutForTests(int ms);

// Tests: makes the line client of each exchanger's connection in place of a
// TCP client (an exchanger in memory); an empty maker, or a maker that
// answers null, restores the TCP client. Any thread; read at each
// connection.
using TDirectToMXClientMaker = std::function<std::unique_ptr<TQuorAbstractClientSocket>()>;
void SetDirectToMXClientMakerForTests(TDirectToMXClientMaker maker);
// Tests (the fuzz target, which asks no DNS server): answers each domain's
// exchanger in place of GetMX, with its outputs; empty restores GetMX. Any
// thread; read at each domain.
using TDirectToMXLookup = std::function<bool(const std::string& domain, std::string& exchanger,
                                             std::string& address, std::string& errorText)>;
void SetDirectToMXLookupForTests(TDirectToMXLookup lookup);

}  // namespace halvorn
