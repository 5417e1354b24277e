// What this installation leaves in mail it sends, and how it knows its own
// mail again: a trace id.
//
// A trace id is 32 lower-case hexadecimal digits: 64 bits drawn at random for
// each message, then the first 64 bits of an HMAC-SHA256 of them under a key
// that never leaves the program (derived from the link signing key,
// link_key.h). Every message gets another one, so the ids do not link a
// user's messages to each other for anyone who sees them; only this
// installation can tell its own ids from others (2^-64 chance for a stranger's
// random token).
//
// Where they go: the "id" of the Received line the local ESMTP server puts
// first in mail it takes (and, of another kind, of the line the download
// puts first in mail it fetches); the left part of the Resent-Message-ID a forward
// adds and of the Message-ID a bounce gets (<id@halvorn.invalid>). Mail
// coming back with one of them has passed through this installation before:
// the ESMTP server's loop check and the forward and bounce actions read them.
// Received lines of earlier versions carry the installation's number
// instead (MakeScrambledNumberText); they are recognised too.
//
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/text/string_list.h"

namespace halvorn {

// The domain of the message ids made with a trace id.
inline constexpr const char* kOwnTraceDomain = "halvorn.invalid";

// What a trace id marks. The kinds have tags of their own, so that mail the
// program fetched (whose Received line carries a Fetched id, and which a
// forward sends on with it) never reads as mail it sent.
enum class TTraceKind {
  Sent,     // the ESMTP server's Received line, a forward, a bounce
  Fetched,  // the download's Received line
};

// A fresh trace id. Throws std::runtime_error only when the system's random
// source fails.
std::string MakeOwnTraceId(TTraceKind kind = TTraceKind::Sent);
// "<" + a fresh Sent trace id + "@halvorn.invalid>".
std::string MakeOwnMessageId();
// The token is a trace id of this installation, of that kind.
bool IsOwnTraceId(std::string_view token, TTraceKind kind = TTraceKind::Sent);

// The installation's number: 63 random bits made at the first start and kept
// in the registry file. Earlier versions wrote it as every Received line's
// id; the ESMTP server's banner still carries it (to local peers only). 0
// only when it could neither be read nor made.
std::int64_t SmtpInstallationNumber();

// The header of the message (the lines before the first empty one; folded
// lines joined) holds a Received line whose "id" is one of this
// installation's Sent ids (a trace id, or the installation's number of
// earlier versions).
bool HasOwnReceivedId(const TStringList& lines);
// The field (its folded lines joined) is a Received line this installation
// put in: its "id" is one of its trace ids of either kind, or the
// installation's number of earlier versions.
bool IsOwnReceivedField(const std::string& field);
// What a forward or bounce must not act on: the header holds this
// installation's Received id, or a Message-ID or Resent-Message-ID whose
// left part is one of its trace ids. Answers the field that says so (empty:
// none).
std::string OwnTraceField(const TStringList& lines);

}  // namespace halvorn
