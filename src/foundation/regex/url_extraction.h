// The web addresses written out in a text, found with the program's own
// pattern engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/string_list.h"

namespace halvorn {

// Appends the http, https and ftp URLs of the text (those with a path after
// the host) to the list, duplicates and pieces without "://" removed, one
// trailing "'" cut. Removes every CR LF pair from the caller's text first. A
// search the pattern engine gives up on is logged; what was found until then
// is kept. Safe from any thread.
//
// The pattern's matches are found by a walk of their own; a text where the
// walk could differ from the engine (a user part before a host, a text over
// 1 MB) is searched by the engine.
void ExtractUrls(std::string& text, TStringList& list);
// The URLs ExtractUrls appends, in the same order, as views into the text
// (once its CR LF pairs are gone) or into `held`, without a copy of each:
// repeats are kept, so a text may give one URL more than once. Both have
// the same distinct URLs, first seen in the same order.
void ExtractUrlViews(std::string& text, std::vector<std::string_view>& urls, TStringList& held);
// The same for a text left as it is: `scratch` takes the copy the views
// point into, made without its CR LF pairs in one pass, of the text from a
// little before its first "://" on (of the whole when the engine searches).
void ExtractUrlViews(std::string_view text, std::string& scratch, std::vector<std::string_view>& urls,
                     TStringList& held);
// The same, every text searched by the pattern engine.
void ExtractUrlsByPattern(std::string& text, TStringList& list);

}  // namespace halvorn
