// Help placeholders in texts: "Help_Categorize" and "Help_Buttons" become
// the addresses of their help pages as the local link server serves them
// (the program's own pages, compiled in; see ui/help/help_pages.h).
#pragma once

#include <cstdint>
#include <string>

namespace halvorn {

// Replaces every "Help_Categorize" by
// "http://127.0.0.1:<linkPort>/Help/html/Help/Categorize.htm" and every
// "Help_Buttons" by ".../Help/html/Help/Advanced/ReceivingTab.htm". A text
// without placeholders comes back unchanged. Safe from any thread.
std::string InsertHelpLinks(const std::string& text, std::int32_t linkPort);

}  // namespace halvorn
