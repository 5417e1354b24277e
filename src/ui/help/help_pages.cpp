/*
 * Turns one compiled-in text source into finished HTML pages, and finds, serves and installs them.
 * HelpPages() builds the list once by parsing the source, filling in the placeholders and wrapping
 * each body in a common frame; lookup, serving and installing all read that list. Page names keep
 * backslashes in the list and are compared and written to disk with slashes. The last two
 * functions run the other way, from a tab or help context to a page name: HelpPageForTab leaves
 * "!mode" in its answer, and HelpPageForContext replaces it.
 */
#include "ui/help/help_pages.h"

#include <algorithm>
#include <array>

#include "foundation/files/atomic_file.h"
#include "foundation/files/install_folders.h"
#include "lists/wildcards_help.h"

namespace halvorn {

// help/HelpPages.txt, compiled in.
std::string_view ShippedHelpPageSource();

namespace {

struct THelpMode {
  const char* Folder;  // the "!mode" value
  const char* Name;    // as the user sees it
};
// The order matters twice: HelpPageForContext uses the mode number as the index, and
// BuildHelpPages sends readers of a hidden page to the first mode here that shows it.
constexpr std::array<THelpMode, 3> kHelpModes = {
    {{"Lite", "Lite"}, {"Advanced", "Advanced"}, {"PowerUser", "Power User"}}};

std::string HelpSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string HelpTrim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end.
void HelpReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The way from a page back to the help folder: "../" per folder level.
std::string HelpRootOf(const std::string& slashPath) {
  // "html/Help/Lite/LogTab.htm" has three slashes and gives "../../../"; "index.htm" gives an
  // empty text, so its links start in its own folder.
  std::string root;
  for (char c : slashPath)
    if (c == '/') root += "../";
  return root;
}

// Title and body go in unescaped, so both must already be valid HTML.
std::string HelpFrame(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         " - Halvorn Help</title>\n<style>\n"
         "body { font-family: sans-serif; max-width: 44em; margin: 1em auto; padding: 0 1em; "
         "line-height: 1.45; color: #222; }\n"
         "h1 { font-size: 1.5em; color: #1d4f7a; }\n"
         "span.control { font-weight: bold; }\n"
         "</style>\n</head>\n<body>\n<h1>" + title + "</h1>\n" + body +
         "</body>\n</html>\n";
}

struct THelpSourcePage {
  std::string Path, Title, Modes, Body;
};

// A line starting with "== " opens a page, and the lines up to the next such line are its body.
// Lines before the first header are dropped.
std::vector<THelpSourcePage> ParseHelpSource(std::string_view source) {
  std::vector<THelpSourcePage> pages;
  std::size_t from = 0;
  while (from < source.size()) {
    std::size_t end = source.find('\n', from);
    if (end == std::string_view::npos) end = source.size();
    const std::string_view line = source.substr(from, end - from);
    from = end + 1;
    if (line.rfind("== ", 0) == 0) {
      THelpSourcePage page;
      const std::string_view head = line.substr(3);
      // For "a.htm|A|all" the bars are at 5 and 7, so the title is the one character from 6 and
      // the modes start at 8. A header needs both bars.
      const std::size_t bar1 = head.find('|');
      const std::size_t bar2 = head.find('|', bar1 + 1);
      page.Path = HelpTrim(head.substr(0, bar1));
      page.Title = HelpTrim(head.substr(bar1 + 1, bar2 - bar1 - 1));
      page.Modes = HelpTrim(head.substr(bar2 + 1));
      pages.push_back(std::move(page));
    } else if (!pages.empty()) {
      pages.back().Body.append(line).append("\n");
    }
  }
  // A body of nothing but line ends becomes empty; otherwise trailing blank lines go until a
  // single line end is left.
  for (THelpSourcePage& page : pages) {
    while (!page.Body.empty() && page.Body.find_first_not_of("\n") == std::string::npos) page.Body.clear();
    while (page.Body.size() >= 2 && page.Body.compare(page.Body.size() - 2, 2, "\n\n") == 0)
      page.Body.pop_back();
  }
  return pages;
}

std::vector<THelpPage> BuildHelpPages() {
  std::vector<THelpPage> built;
  for (const THelpSourcePage& source : ParseHelpSource(ShippedHelpPageSource())) {
    // Paths under "html\" and the contents page are complete and are built once. Any other path is
    // relative to a mode's folder and is built for each mode: "LogTab.htm" becomes
    // "html\Help\Lite\LogTab.htm" and its two siblings.
    const bool perMode = source.Path.rfind("html\\", 0) != 0 && source.Path != kHelpContentsPage;
    if (!perMode) {
      const std::string slash = HelpSlashes(source.Path);
      std::string body = source.Body;
      HelpReplaceAll(body, "{root}", HelpRootOf(slash));
      HelpReplaceAll(body, "{mode}", "Advanced");
      built.push_back({source.Path, source.Title, HelpFrame(source.Title, body)});
      continue;
    }
    // The first mode that shows the tab is where the others point.
    const THelpMode* shownIn = nullptr;
    // The spaces around both texts make only whole words match in the space-separated list of
    // modes.
    auto shows = [&](const THelpMode& mode) {
      return source.Modes == "all" ||
             (" " + source.Modes + " ").find(std::string(" ") + mode.Folder + " ") != std::string::npos;
    };
    for (const THelpMode& mode : kHelpModes)
      if (!shownIn && shows(mode)) shownIn = &mode;
    for (const THelpMode& mode : kHelpModes) {
      const std::string path = std::string("html\\Help\\") + mode.Folder + "\\" + source.Path;
      const std::string slash = HelpSlashes(path);
      std::string body;
      // When no mode matches, `shownIn` is null and each mode gets the full body; the branch below
      // relies on it being set.
      if (shows(mode) || !shownIn) {
        body = source.Body;
      } else {
        const std::string there = HelpSlashes(source.Path);
        body = "<p>In " + std::string(mode.Name) + " mode this part of the window is hidden. It is shown in " +
               shownIn->Name + " mode: <a href=\"{root}html/Help/" + shownIn->Folder + "/" + there +
               "\">" + source.Title + " in " + shownIn->Name + " mode</a>.</p>\n"
               "<p><a href=\"{root}index.htm\">Contents</a></p>\n";
      }
      // Runs after the body is chosen, because the notice for a hidden page contains "{root}" as
      // well.
      HelpReplaceAll(body, "{root}", HelpRootOf(slash));
      HelpReplaceAll(body, "{mode}", mode.Folder);
      built.push_back({path, source.Title, HelpFrame(source.Title, body)});
    }
  }
  // Moves the contents page to the front and keeps the source order of the rest.
  std::stable_partition(built.begin(), built.end(),
                        [](const THelpPage& page) { return page.Path == kHelpContentsPage; });
  return built;
}

// Only the slashes are made alike; letter case is kept, so lookups are case-sensitive.
std::string HelpFolded(std::string_view path) {
  return HelpSlashes(std::string(path));
}

}  // namespace

// The list is not changed after it is built, so the pointers that FindHelpPage and ServedHelpPage
// hand out stay good while the program runs.
const std::vector<THelpPage>& HelpPages() {
  static const std::vector<THelpPage> pages = BuildHelpPages();
  return pages;
}

const THelpPage* FindHelpPage(std::string_view path) {
  const std::string wanted = HelpFolded(path);
  for (const THelpPage& page : HelpPages())
    if (HelpSlashes(page.Path) == wanted) return &page;
  return nullptr;
}

const std::string* ServedHelpPage(std::string_view path) {
  // FindHelpPage would accept backslashes too; refusing them here leaves the slash form as the
  // only served name. The caller passes the path without a leading slash.
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos ||
      path.front() == '/')
    return nullptr;
  // Kept in a static so that its address can be returned; this page is not in HelpPages().
  static const std::string wildcards(ShippedWildcardsHelpPage());
  if (path == "PhraseWildcards.html") return &wildcards;
  const THelpPage* page = FindHelpPage(path);
  return page ? &page->Html : nullptr;
}

std::string HelpFolder() {
  return GetInstallDir() + "/Help";
}

std::string HelpPageFile(const std::string& path) {
  return HelpFolder() + "/" + HelpSlashes(path.empty() ? std::string(kHelpContentsPage) : path);
}

std::string InstallHelpPages() {
  std::string firstError = InstallWildcardsHelpPage();
  for (const THelpPage& page : HelpPages()) {
    const std::string file = HelpPageFile(page.Path);
    std::string present;
    // A file that can't be read counts as different and is written anew. Unchanged files are left
    // untouched.
    if (ReadFileBytes(file, page.Html.size() + 1, present).empty() && present == page.Html) continue;
    const std::string folder = file.substr(0, file.rfind('/'));
    std::string error;
    if (!CreateFolderTree(folder)) error = "Cannot create the folder " + folder;
    if (error.empty()) error = WriteFileAtomically(file, page.Html);
    // Keeps the earliest error, including one from the wildcards page, while the loop goes on to
    // the remaining pages.
    if (firstError.empty()) firstError = error;
  }
  return firstError;
}

std::string HelpPageForContext(int context, const std::string& tabPage, int mode) {
  std::string page;
  if (context == 1) {
    page.clear();
  } else if (context == 2) {
    page = "html\\Help\\Winsock.htm";
  } else if (context == 3) {
    page = "html\\Help\\!mode\\AccountsTab\\WebmailAccountsTab.htm";
  } else if (context >= 4 && context <= 9) {
    // Context 4 gives InstallWizard1 and context 9 gives InstallWizard6.
    page = "html\\Dialogues\\InstallWizard" + std::to_string(context - 3) + ".htm";
  } else {
    page = tabPage;
  }
  // A mode out of range takes the nearest one: -1 is treated as Lite, 7 as Power User.
  const THelpMode& shown = kHelpModes[static_cast<std::size_t>(std::clamp(mode, 0, 2))];
  HelpReplaceAll(page, kHelpModePlaceholder, shown.Folder);
  return page;
}

// "&Log" becomes "Log" and gives "html\Help\!mode\LogTab.htm". After the ampersands are removed,
// the match is exact, including case.
std::string HelpPageForTab(const std::string& tabCaption, const std::string& protectionPage) {
  auto plain = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    return text;
  };
  static const std::array<std::pair<const char*, const char*>, 8> kTabs = {{
      {"Status", "StatusTab.htm"},
      {"Sending", "SendingTab.htm"},
      {"Receiving", "ReceivingTab.htm"},
      {"Rules", "RulesTab\\Default.htm"},
      {"Accounts", "AccountsTab\\Default.htm"},
      {"Server", "ServerTab\\Default.htm"},
      {"Client", "ClientTab\\Default.htm"},
      {"Log", "LogTab.htm"},
  }};
  static const std::array<std::pair<const char*, const char*>, 6> kProtectionPages = {{
      {"SPAM", "ProtectionTab\\SpamTab.htm"},
      {"Security", "ProtectionTab\\SecurityTab.htm"},
      {"Senders", "ProtectionTab\\SendersTab.htm"},
      {"Subject Lines", "ProtectionTab\\SubjectLinesTab.htm"},
      {"LiteContentTabSheet", "ProtectionTab\\EmailContentTab\\Default.htm"},
      {"LiteUnwantedPhrasesTabSheet", "ProtectionTab\\EmailContentTab.htm"},
  }};
  const std::string caption = plain(tabCaption);
  const std::string prefix = "html\\Help\\!mode\\";
  for (const auto& [name, page] : kTabs)
    if (caption == name) return prefix + page;
  // This tab has no entry in kTabs because its page depends on the active inner page. An unknown
  // inner page falls through to the empty answer, which HelpPageForContext passes on as the
  // contents page.
  if (caption == "Protection") {
    const std::string active = plain(protectionPage);
    for (const auto& [name, page] : kProtectionPages)
      if (active == name) return prefix + page;
  }
  return {};
}

}  // namespace halvorn
