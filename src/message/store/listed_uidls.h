// The UIDLs the local POP3 server lists.
//
// A reader that leaves its mail on the server takes a UIDL it has seen for
// a message it has, and never reads a second message listed under it; RFC
// 1939 wants each UIDL unique in its mailbox and the same at every session.
// Two providers may well use one UIDL (two Dovecot mailboxes of one
// UIDVALIDITY number theirs alike), and one local mailbox serves the mail of
// several. So a message lists its UIDL at its provider (the one readers hold
// already) unless another message would list the same; then it lists a form
// of its own, made once and kept in its side record ("ListedUidl"), so that
// it is the same at every login, also once the other message is gone (the
// one that lists the shared UIDL plain keeps that as its form). The
// UIDL at the provider never changes: the download deletes the message
// there by it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

// A listed form of `uidl` that no provider is likely to use: its bytes from
// "!" to "~" (at most 61 of them), "-" and eight random hexadecimal digits.
// Printable, at most 70 characters, as RFC 1939 allows.
std::string MakeListedUidl(std::string_view uidl);

// One message of a mailbox as the listing sees it.
struct TListedUidlCase {
  std::string Uidl;  // its UIDL at its provider, or the program's own; empty: none
  std::string Kept;  // the form kept with it ("ListedUidl"); empty: none
};

// What each message lists, unique among them all, in the cases' order
// (queue order): a kept form, unless a message before it keeps the same;
// else its UIDL, which among the messages sharing it (none of them keeping
// a form) goes to the first that `retrieved` answers true for (asked only
// there: the reader took it under that UIDL before), else to the first; the
// others get a form of their own from `make` (asked again while it gives
// one already listed, or another message's UIDL). Empty for a message
// without a UIDL.
std::vector<std::string> ListedUidls(
    const std::vector<TListedUidlCase>& cases, const std::function<bool(std::size_t)>& retrieved,
    const std::function<std::string(std::string_view)>& make = MakeListedUidl);

}  // namespace halvorn
