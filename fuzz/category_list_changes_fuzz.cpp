// Builds the confirmation rows and the automatic list changes of a
// categorisation from a backup whose From, Reply-To, X-Return-Path and
// Subject, and a mailing list whose name, are pieces of the input (split at
// LF; the first byte picks the category). Properties, on both pages: every
// "<" opens one of the tags the builders write themselves, and every check
// box's value ends where the builder ends it (the message's own quotes,
// brackets and ampersands never reach the page unescaped).
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/files/install_folders.h"
#include "fuzz_support.h"
#include "lists/lists_module.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_msg.h"  // kSingleUserName
#include "message/mailing_list.h"
#include "message/quor_url.h"
#include "processing/link/categorize_commands.h"
#include "processing/link/category_list_changes.h"

namespace {

using namespace halvorn;

using halvorn_fuzz::Check;

constexpr std::array<const char*, 20> kOwnTags = {
    "input type=\"checkbox\" name=\"", "font color=\"red\">", "/font>", "i>", "/i>", "b>",
    "/b>", "br>", "a href=", "/a>", "tr>", "td>", "li>", "/li>", "hr width=\"50%\"",
    "div align=\"center\">", "/div>", "ul>", "/ul>", "!"};

void CheckPage(const std::string& page) {
  for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    bool own = false;
    for (const char* tag : kOwnTags)
      if (page.compare(at + 1, std::char_traits<char>::length(tag), tag) == 0) own = true;
    // "<!" only for the placeholders the test page holds.
    if (own && page[at + 1] == '!')
      own = page.compare(at, 10, "<!NewRowA>") == 0 || page.compare(at, 10, "<!NewRowB>") == 0 ||
            page.compare(at, 11, "<!ListInfo>") == 0 ||
            page.compare(at, 24, "<!AltCategorySuggestion>") == 0;
    Check(own);
  }
  // Each check box: name, then value, whose closing quote is followed by the
  // builder's own " checked>" or " >".
  for (std::size_t at = page.find("<input "); at != std::string::npos;
       at = page.find("<input ", at + 1)) {
    const std::size_t value = page.find("\" value=\"", at);
    Check(value != std::string::npos);
    const std::size_t end = page.find('"', value + 9);
    Check(end != std::string::npos);
    Check(page.compare(end, 10, "\" checked>") == 0 || page.compare(end, 3, "\" >") == 0);
    at = end;
  }
}

std::string Clean(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\0') c = ' ';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string backups = [] {
    char home[] = "/tmp/hv-fuzz-XXXXXX";
    Check(::mkdtemp(home) != nullptr);
    ::setenv("HALVORN_HOME", home, 1);
    InitializeListsModule();
    const std::string folder = GetBackupsDir(kSingleUserName);
    std::filesystem::create_directories(folder);
    return folder;
  }();
  if (size == 0) return 0;
  static constexpr std::uint8_t kCategories[] = {9, 8, 4, 1};
  const std::uint8_t category = kCategories[data[0] % 4];
  std::array<std::string, 5> fields;  // From, Reply-To, X-Return-Path, Subject, list name
  std::size_t field = 0;
  for (std::size_t i = 1; i < size && field < fields.size(); ++i) {
    if (data[i] == '\n')
      ++field;
    else
      fields[field] += static_cast<char>(data[i]);
  }
  for (std::string& f : fields) f = Clean(f);
  const std::string path = backups + "/fuzz.eml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "From: " << fields[0] << "\r\nReply-To: " << fields[1] << "\r\nX-Return-Path: "
        << fields[2] << "\r\nSubject: " << fields[3] << "\r\n\r\nbody\r\n";
    Check(out.good());
  }
  for (int index : {bplApprovedSenders, bplBannedSenders, bplApprovedSubjectLines,
                    bplBannedSubjectLines})
    GlobalPhrasesList()->GetBuiltInList(index)->Clear();
  auto table = std::make_shared<TMailingListList>();
  auto list = std::make_shared<TMailingList>();
  list->UserSuppliedName = fields[4];
  list->SetSubscribed(static_cast<TTrite>(data[0] / 4 % 3));
  table->Add(list);
  SetGlobalMailingListList(table);

  TQuorUrl link;
  link.Document = "Categorize";
  link.SetValue("ListId", std::to_string(static_cast<std::int32_t>(list->UniqueId)));
  link.SetValue("Prompt", "no");
  std::string prompt = "<!AltCategorySuggestion>\r\n<!NewRowA>\r\n";
  const std::string header = BackupHeaderText(kSingleUserName, "fuzz.eml");
  AddListSuggestionRows(category, link, header, prompt);
  CheckPage(prompt);
  std::string page = "<!ListInfo>";
  ApplyAutomaticListActions(kSingleUserName, page, static_cast<std::int32_t>(list->UniqueId),
                            category, header);
  CheckPage(page);
  SetGlobalMailingListList(nullptr);
  return 0;
}
