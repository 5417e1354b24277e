// One-time nonces of the local web server: what lets a request that carries
// no valid link signature act, once, and only as it was shown to the user.
//
// A nonce is 128 bits from the system's random source, written as 32
// hexadecimal digits, kept in memory only (a restart forgets every one), good
// for 30 minutes by the program's clock and taken by its first use. Two
// kinds:
//  - a form nonce, given to a form the program writes (the categorisation
//    prompt, the extra-information form, the account forms, the keep-days and
//    risk forms): it lets one submission of that form's command act. The
//    form's fixed hidden fields may be bound to it too: a submission that
//    changed one of them is not the form's.
//  - a confirmation nonce, given to the confirmation page of a request that
//    was stopped: the request is stored with it, and confirming runs that
//    stored request, nothing else.
// At most 4 096 nonces are kept; past that the oldest goes first, so that
// a flood of stopped requests cannot grow the store.
//
// Safe from any thread (the forms are written by workers, the server reads
// them on the main thread).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/text/string_list.h"

namespace halvorn {

// The query and form name of a nonce.
inline constexpr const char* kLinkNonceName = "LinkNonce";

// A request stopped for confirmation, as the server got it.
struct TStoredLinkRequest {
  bool Post = false;
  std::string Command;
  std::string Link;  // the parsed link's full text (GET)
  TStringList Form;  // the body lines (POST)
};

// A fresh form nonce for the command, with the fixed fields that a
// submission must carry unchanged.
std::string IssueFormNonce(std::string_view command,
                           std::vector<std::pair<std::string, std::string>> fixedFields = {});

// What a presented form nonce is worth.
enum class TFormNonceCheck {
  Absent,  // none presented
  Stale,   // presented, but unknown, expired, used, of another command or
           // form: the user may confirm the request
  Valid    // taken: the request may act
};
// Checks the nonce the values carry (kLinkNonceName, the first one) against
// the command and the fixed fields, and takes it when valid.
TFormNonceCheck TakeFormNonce(std::string_view command, const TStringList& values);

// A fresh confirmation nonce that holds the request.
std::string IssueConfirmationNonce(TStoredLinkRequest request);
// Takes the stored request of a confirmation nonce; false when it is
// unknown, expired or used.
bool TakeConfirmation(std::string_view nonce, TStoredLinkRequest& request);

// Test seam: forgets every nonce.
void ForgetLinkNoncesForTesting();

}  // namespace halvorn
