// The six pages of the link server's categorisation, read by html5lib: the
// titles, the forms with their method, action and fields, the choice page's
// links and the drop-down's order, as the link server and the browser see
// them.
#include "message/page_texts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvorn {
namespace {

TEST(CategorisationPages, Html5libReadsTitlesFormsAndFields) {
  // The position in this list is the page number the script prints, so the expected lines and the
  // pages[1], pages[3] and pages[5] checks below all depend on this order.
  const std::vector<std::string> pages = {
      AskCategoryHtmlMemo(),         ConfirmSuccessCategoryExtraInfoHtmlMemo(),
      ConfirmSuccessCategoryNoExtraInfoHtmlMemo(), ConfirmFailCategoryHtmlMemo(),
      RejectCategoryHtmlMemo(),      CategorizeConfirmPromptMemo()};
  std::string input;
  for (const std::string& page : pages) {
    // Only the first line break is compared: if the first LF is at 10, its CR must be at 9. A page
    // without a line break fails too, because npos + 1 wraps to 0 while the left side stays npos.
    EXPECT_EQ(page.find('\n'), page.find("\r\n") + 1) << "lines end with CR LF";
    // Hex keeps a page on one input line despite its own line breaks, and carries each byte
    // unchanged to the script, which decodes it as Latin-1.
    input += test::HexOf(page) + "\n";
  }
  // The script prints a dash for a missing title, type or value. It walks each form in document
  // order, so a drop-down's options follow its own field line in the order the user sees.
  const test::CommandResult result = test::RunPython(R"PY(
import sys, html5lib
for n, line in enumerate(sys.stdin):
    tree = html5lib.parse(bytes.fromhex(line.strip()).decode("latin-1"), namespaceHTMLElements=False)
    title = tree.find(".//title")
    print(n, "title", title.text if title is not None else "-")
    for form in tree.iter("form"):
        print(n, "form", form.get("name"), form.get("method"), form.get("action"))
        for field in form.iter():
            if field.tag in ("input", "textarea", "select"):
                print(n, "field", field.tag, field.get("type", "-"), field.get("name"),
                      field.get("value", "-"))
            if field.tag == "option":
                print(n, "option", field.get("value"), (field.text or "").strip() or "-")
    for a in tree.iter("a"):
        print(n, "link", a.get("href"), " ".join("".join(a.itertext()).split()))
)PY",
                                                      input);
  // Stops here if the script failed, showing its output instead of a long list of differing lines.
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  const std::vector<std::string> expected = {
      "0 title Categorize a Message",
      "0 link !Personal Categorize this message as a Personal",
      "0 link !CommercialSpam Categorize this message as a Commercial Spam",
      "0 link !Bulk Categorize this message as Bulk Mail",
      "0 link !Joke Categorize this message as Joke",
      "0 link !Petition Categorize this message as Petition",
      "0 link !UrbanLegend Categorize this message as Urban Legend",
      "0 link !ChainLetter Categorize this message as Chain Letter",
      "0 link !Hoax Categorize this message as Hoax",
      "0 link !Virus Categorize this message as Virus",
      "0 link Help_Categorize here",
      "1 title Category Confirmation",
      "1 form ExtraInfo get <!AddUserInfoAction>",
      "1 field input hidden LinkNonce <!LinkNonce>",
      "1 field textarea - textfield -",
      "1 field input text Link1 -",
      "1 field input text Link2 -",
      "1 field input text Link3 -",
      "1 field input text Link4 -",
      "1 field input text Link5 -",
      "1 field input hidden MsgId <!MsgId>",
      "1 field input hidden UserId <!UserId>",
      "1 field input submit Submit Send Information",
      "2 title Category Confirmation",
      "3 title Category Failure Report",
      "4 title Category Failure Report",
      "4 link Help_Categorize Help on categorizing messages",
      "5 title -",
      "5 form PromptForm get <!AddUserInfoAction>",
      "5 field input hidden LinkNonce <!LinkNonce>",
      "5 field input hidden CategorizeUrl <!CategorizeUrl>",
      "5 field input submit Response \xA0\xA0\xA0\xA0\xA0\xA0\xA0Yes\xA0\xA0\xA0\xA0\xA0\xA0\xA0",
      "5 field input submit Response No",
      "5 field select - NewCategory -",
      "5 option 0 -",
      "5 option 9 Personal",
      "5 option 8 Commercial Spam",
      "5 option 4 Bulk",
      "5 option 7 Virus",
      "5 option 5 Hoax",
      "5 option 6 Joke",
      "5 option 3 Urban Legend",
      "5 option 1 Chain Letter",
      "5 option 2 Petition",
      "5 field input submit Response Select New Category",
  };
  std::vector<std::string> lines = test::OutputLines(result.Output);
  // Python prints U+00A0 as UTF-8; compare with the Latin-1 byte.
  for (std::string& line : lines) {
    // Each replacement shortens the line by one byte, so the loop ends.
    for (std::size_t at; (at = line.find("\xC2\xA0")) != std::string::npos;) line.replace(at, 2, "\xA0");
  }
  EXPECT_EQ(lines, expected);
  // The placeholders the link server fills are all there.
  for (const char* marker : {"<!Category>", "<!ListInfo>", "<!Checkbox>"})
    EXPECT_NE(pages[1].find(marker), std::string::npos) << marker;
  // In running text the parser turns such a marker into a comment node, which the script does not
  // print, so the raw page is searched. Inside an attribute, such as a form's action, it stays
  // part of the value and shows in the expected lines.
  for (const char* marker : {"<!AltCategorySuggestion>", "<!NewRowA>", "<!AlwaysPromptCheckbox>",
                             "<!Category>", "QuorLogoSm.jpg"})
    EXPECT_NE(pages[5].find(marker), std::string::npos) << marker;
  // Searched in the raw page because parsing would resolve the entity.
  EXPECT_NE(pages[3].find("for the following reason:&nbsp;<!Explanation>."), std::string::npos);
}

// Placeholders are filled as a walk byte by byte fills them: at each byte
// the first placeholder whose name starts there, else the byte itself; over
// random texts with names that share their first byte, hold one another,
// and an empty name.
TEST(PagePlaceholders, FilledAsAByteByByteWalk) {
  const auto walk = [](std::string_view text, const std::vector<TPlaceholder>& placeholders) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      const TPlaceholder* found = nullptr;
      // List order decides, not the longest name. An empty name has to be skipped: it would match
      // everywhere and advance by nothing, so the walk would never end.
      for (const TPlaceholder& p : placeholders)
        if (!p.Name.empty() && text.substr(i, p.Name.size()) == p.Name) {
          found = &p;
          break;
        }
      if (found == nullptr) {
        out += text[i++];
      } else {
        // The value goes straight to the output and is not scanned again. With the full list
        // below, "b<!a>" matches "b<!" first, which yields "<!a>", and the rest "a>" is copied,
        // giving "<!a>a>".
        out += found->Value;
        i += found->Name.size();
      }
    }
    return out;
  };
  const std::vector<TPlaceholder> placeholders = {
      {"<!a>", "[A]"}, {"<!ab>", "[AB]"}, {"<", ""}, {"", "never"}, {"b<!", "<!a>"}, {"xy", "y"}};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // Apart from CR and LF, these are just the characters the names are made of, so whole and
  // partial matches come up often.
  const std::string alphabet = "<!ab>xy\r\n";
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 40, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    // Dropping entries from the front changes which name wins: with the full list "<!ab>" becomes
    // "[AB]", but from the third entry on "<" matches first and leaves "!ab>".
    for (std::size_t from = 0; from < placeholders.size(); ++from) {
      const std::vector<TPlaceholder> some(placeholders.begin() + from, placeholders.end());
      ASSERT_EQ(FillPlaceholders(text, some), walk(text, some)) << text;
    }
  }
  // The loop above always passes at least one placeholder, so the empty list is checked separately
  // here.
  EXPECT_EQ(FillPlaceholders("", placeholders), "");
  EXPECT_EQ(FillPlaceholders("plain text", {}), "plain text");
}

}  // namespace
}  // namespace halvorn
