// Halvorn's help pages: short HTML pages of the program's own, compiled in
// (their source is help/HelpPages.txt), written into the install folder's
// "Help" folder so that a browser opens them as files, and served by the
// local link server under "/Help/" for pages that are themselves served
// over HTTP (a browser refuses file addresses there).
//
// A page is named by its path as the help requests give it, with
// backslashes ("html\Help\Lite\LogTab.htm"); on disk and in addresses the
// backslashes are slashes. "index.htm" is the contents page.
//
// Everything here is safe from any thread: the pages are built once, on
// first use, and never change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

struct THelpPage {
  std::string Path;   // with backslashes, as the help requests name it
  std::string Title;
  std::string Html;   // the whole page
};

inline constexpr const char* kHelpContentsPage = "index.htm";
inline constexpr const char* kHelpModePlaceholder = "!mode";

// Every page, the contents page first.
const std::vector<THelpPage>& HelpPages();

// The page of the path (backslashes or slashes); null when there is none.
const THelpPage* FindHelpPage(std::string_view path);

// The bytes served for "/Help/" + path: a help page, or the wildcards page
// ("PhraseWildcards.html") that lives in the same folder. Null for any
// other name, and for any path holding "..", a backslash or an empty piece.
const std::string* ServedHelpPage(std::string_view path);

// install folder + "/Help".
std::string HelpFolder();
// The file of a page: HelpFolder() + "/" + path with slashes; the contents
// page for an empty path.
std::string HelpPageFile(const std::string& path);

// Writes every page (and the wildcards page) whose file is missing or
// differs, each atomically. Answers an empty text, or the first error (the
// other pages are still written).
std::string InstallHelpPages();

// The help contexts the main window's controls carry (their property
// "helpContext"; F1 takes the first one found from the focused control up
// to the window). The main page control and "Information Added to E-mail"
// carry numbers of no page of their own, so F1 there opens the active tab's
// page; the profanity group's radio buttons carry the network page's.
inline constexpr const char* kHelpContextProperty = "helpContext";
inline constexpr int kHelpContextMainPages = 10;
inline constexpr int kHelpContextAddInfoType = 11;
inline constexpr int kHelpContextLiteProfanity = 2;

// The page of a help context (1 contents, 2 the network page, 3 web-mail
// accounts, 4 to 9 the wizard's pages), with "!mode" replaced for the mode
// (0 Lite, 1 Advanced, 2 Power User). Another context answers the page of
// the active tab: `tabPage` (e.g. "html\Help\!mode\LogTab.htm"), the
// contents page when that is empty. Answers "" for the contents page.
std::string HelpPageForContext(int context, const std::string& tabPage, int mode);

// The page of a main-window tab, by its caption (ampersands ignored), and
// for the Protection tab by the caption or object name of its active page;
// "" when the tab has no page of its own.
std::string HelpPageForTab(const std::string& tabCaption, const std::string& protectionPage);

}  // namespace halvorn
