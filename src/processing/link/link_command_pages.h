// What the link commands' handlers share: the frame of their pages, the
// escapes for outside text that goes into a page, and the rule for the file
// names a link may name.
//
// Every value of a link or a form comes from outside (a message can carry a
// link of its own making), so nothing of it enters a page unescaped, and a
// link names a file of one of our folders only by its bare name.
//
// Main thread only, like the link server.
#pragma once

#include <string>
#include <string_view>

#include "foundation/text/string_list.h"

namespace halvorn {

class TCategorizeHttpServer;

// The first lines of a command page: "<p><font face=\"Arial\">", the logo
// line and "<hr WIDTH=\"100%\">". The page ends with "</font></p>".
TStringList LinkPageStart();
// The lines joined with CR LF (no break after the last).
std::string JoinPageLines(const TStringList& lines);

// The text for a page: HtmlEscape of a copy.
std::string HtmlText(std::string_view text);
// The text for a double-quoted attribute value: & < > " and ' as entities,
// everything else as it stands.
std::string HtmlAttribute(std::string_view text);
// An address a page may link to: http://, https:// or mailto: (any case)
// followed by something.
bool IsLinkableAddress(std::string_view address);
// The address as a link to itself when it is linkable ("<a href=\"" + the
// attribute + "\">" + the text + "</a>"), else the text alone.
std::string AddressAnchor(const std::string& address);

// Binds every link command this program answers (lists, reports, backups,
// accounts, pictures) into the server's table.
void BindLinkCommands(TCategorizeHttpServer& server);

}  // namespace halvorn
