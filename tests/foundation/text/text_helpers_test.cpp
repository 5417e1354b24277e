/*
 * Checks the text helpers against tables of inputs and expected answers, and, where a table can't
 * reach enough cases, against seeded random texts. The random checks compare a helper with a plain
 * reference: find_first_of for the line break search, and a simple substring search kept here for
 * the shared piece search. That second check also takes subjects from corpus messages and strips
 * their prefixes before comparing. Fixed seeds make each run build the same random texts, and
 * trace messages name the failing input.
 */
#include "foundation/text/text_helpers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "foundation/text/code_page_1252.h"
#include "support/string_list_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::ListOf;

TEST(TextHelpersTest, CharacterClassesAtTheirBoundaries) {
  // One class function with characters it must accept and characters it must refuse, mostly the
  // neighbours just outside a range. For letters, "@[`{" are the codes directly before A, after Z,
  // before a and after z.
  struct Row {
    const char* name;
    bool (*test)(unsigned char);
    std::string yes;
    std::string no;
  };
  const Row rows[] = {
      {"IsAsciiChar", IsAsciiChar, std::string("\0\x7F", 2), "\x80\xFF"},
      {"IsLetterChar", IsLetterChar, "AZaz", "@[`{\xC9"},
      {"IsLetterOrSpace", IsLetterOrSpace, "aZ ", "\t0"},
      {"IsControlChar", IsControlChar, std::string("\0\x1F", 2), " \x7F"},
      {"IsBlankChar", IsBlankChar, "\t ", "\r\n\x0B"},
      {"IsSpaceOrControlChar", IsSpaceOrControlChar, std::string("\0\t\r\n\x1F ", 6), "!\x7F\xA0"},
      {"IsDigitChar", IsDigitChar, "09", "/:"},
      {"IsVisibleChar", IsVisibleChar, "!~", " \x7F\x80"},
      {"IsInvisibleChar", IsInvisibleChar, " \x7F\xA0", "!~"},
      {"IsUpperChar", IsUpperChar, "AZ", "az\xC9"},
      {"IsLowerChar", IsLowerChar, "az", "AZ\xE9"},
      {"IsSentenceChar", IsSentenceChar, "az!.?", "A,;"},
      {"IsAddressChar", IsAddressChar, "a@.-_+$!'=", "\"#%&()*/;<>[\\]{|} "},
      {"IsFileNameChar", IsFileNameChar, " a.-_#&(", "\"*/:<>?\\|\t"},
      {"IsUrlSafeChar", IsUrlSafeChar, "a%&+:/@.=?~'", "!\"#$()*,;<>[]{|} "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reading each byte as unsigned char keeps codes from 128 up positive. As a signed char, \xC9
    // would be -55 and the printed code would mislead.
    for (unsigned char c : row.yes) EXPECT_TRUE(row.test(c)) << "code " << int(c);
    for (unsigned char c : row.no) EXPECT_FALSE(row.test(c)) << "code " << int(c);
  }
}

TEST(TextHelpersTest, CutBetweenTakesThePieceAndLeavesTheRest) {
  struct Row {
    // The rest is the text after the cut. Without markers in the piece, both markers stay behind:
    // "x(abc)y" leaves "x()y". With them, they leave together with the piece: "xy".
    std::string start, end, text;
    bool withMarkers;
    bool ok;
    std::string piece, rest;
  };
  const Row rows[] = {
      {"(", ")", "x(abc)y", false, true, "abc", "x()y"},
      {"(", ")", "x(abc)y", true, true, "(abc)", "xy"},
      {"", "", "whole", false, true, "whole", ""},
      {"", "|", "name|rest", false, true, "name", "|rest"},
      {"", "|", "name|rest", true, true, "name|", "rest"},
      // An empty start marker with the end marker at position 1 fails.
      {"", "|", "|rest", false, false, "", "|rest"},
      {"<", "", "a<bcd", false, true, "bcd", "a<"},
      {"<", "", "a<bcd", true, true, "<bcd", "a"},
      {"[", "]", "no markers", false, false, "", "no markers"},
      {"[", "]", "open [only", false, false, "", "open [only"},
      // The end marker is looked for from the start marker on.
      {"[", "]", "] before [x]", false, true, "x", "] before []"},
      {"<", "", "ab<", false, false, "", "ab<"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.start + " " + row.end + " " + row.text);
    std::string text = row.text;
    // The old content shows that a failed cut empties the piece instead of leaving it alone; the
    // rows that fail expect "".
    std::string piece = "stale";
    EXPECT_EQ(CutBetween(row.start, row.end, text, row.withMarkers, piece), row.ok);
    EXPECT_EQ(piece, row.piece);
    EXPECT_EQ(text, row.rest);
    std::string between;
    // TextBetween must agree with CutBetween on both the answer and the piece. It reads row.text,
    // because the local copy has already been cut.
    EXPECT_EQ(TextBetween(row.start, row.end, row.text, row.withMarkers, between), row.ok);
    EXPECT_EQ(between, row.piece);
  }
}

TEST(TextHelpersTest, TextHelpers) {
  // Leading blanks are dropped before filling, so "  42" becomes "42" and then gets three zeros. A
  // text longer than the width keeps its right end, as the next check shows.
  EXPECT_EQ(PadLeft("  42", 5, "0"), "00042");
  EXPECT_EQ(PadLeft("12345678", 4, "0"), "5678");
  // The fill goes in front as a whole until the width is reached: "7", "ab7", "abab7". The result
  // can therefore be longer than the width.
  EXPECT_EQ(PadLeft("7", 4, "ab"), "abab7");  // at least width long
  EXPECT_EQ(PadLeft("7", 4, ""), "7");        // no endless loop on an empty fill
  EXPECT_EQ(PadLeft("7", -1, "0"), "");
  EXPECT_EQ(TrimLeadingSpaces("  \ta "), "\ta ");
  EXPECT_EQ(TrimText("\r\n a b\t\x01"), "a b");
  EXPECT_EQ(TrimTextView("\r\n a b\t\x01"), "a b");
  EXPECT_EQ(TrimLeftView("\r\n a b\t "), "a b\t ");
  EXPECT_EQ(TrimRightView("\r\n a b\t "), "\r\n a b");
  EXPECT_EQ(TrimTextView(std::string(" \0 ", 3)), "");
  EXPECT_EQ(TrimText("\xA0x\xA0"), "\xA0x\xA0");  // only codes up to 32 are trimmed

  struct Prefix {
    std::string text;
    bool removed;
    std::string rest;
  };
  // Prefixes are stripped repeatedly, and the blank after the last colon stays. The three
  // characters of "FWD" still count as short, the seven of "Subject" don't, and a bare colon is an
  // empty prefix that goes too.
  const Prefix prefixes[] = {
      {"Re: Fw: hello", true, " hello"},   {"RE:FWD:x", true, "x"},         {":x", true, "x"},
      {"Subject: x", false, "Subject: x"}, {"no colon", false, "no colon"}, {"Re:", true, ""},
  };
  for (const auto& row : prefixes) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    EXPECT_EQ(StripShortPrefixes(text), row.removed);
    EXPECT_EQ(text, row.rest);
    EXPECT_EQ(StripShortPrefixesView(row.text), row.rest);
  }

  EXPECT_EQ(BoolToText(true), "True");
  EXPECT_EQ(BoolToText(false), "False");

  std::string quoted = "\"a b\"";
  EXPECT_TRUE(StripDoubleQuotes(quoted));
  EXPECT_EQ(quoted, "a b");
  // A single quote character can't be both the opening and the closing one, so nothing is
  // stripped.
  std::string lone = "\"";
  EXPECT_FALSE(StripDoubleQuotes(lone));
  EXPECT_EQ(CStrToString(nullptr), "");
  EXPECT_EQ(BytesToString("a\0b", 3), std::string("a\0b", 3));
  EXPECT_EQ(BytesToString("abc", -1), "");
}

TEST(TextHelpersTest, SearchesFindOneBasedPositions) {
  // Position 0 means not found, and an empty search text counts as not found as well.
  EXPECT_EQ(PosOf("lo", "hello lo"), 4);
  EXPECT_EQ(PosOf("LO", "hello"), 0);
  EXPECT_EQ(PosOf("", "hello"), 0);
  EXPECT_EQ(PosCI("LO", "hello"), 4);
  EXPECT_EQ(PosCI("x", "hello"), 0);

  struct Row {
    std::string text, part;
    int start, position;
  };
  // A start below 1 behaves like 1. Positions count from the beginning of the text and not from
  // the start: "abcABC" searched from 2 gives 4.
  const Row rows[] = {
      {"abcABC", "abc", 1, 1},
      {"abcABC", "abc", 2, 4},
      {"abcABC", "abc", 5, 0},
      {"abc", "ABC", -3, 1},
      // Accented letters match their other case (code page 1252).
      {"caf\xC9 caf\xE9", "CAF\xE9", 2, 6},
      {"short", "longer text", 1, 0},
      {"abc", "", 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text + " / " + row.part);
    EXPECT_EQ(FindTextCIFrom(row.text, row.part, row.start), row.position);
  }

  // The first line break of either kind at or after the start; a NUL byte is
  // none, and a CR after the first LF does not hide that LF.
  struct Break {
    std::string text;
    std::size_t from, position;
  };
  // Unlike the searches above, FindLineBreak counts from zero and answers npos when there is no
  // break.
  const std::size_t none = std::string::npos;
  for (const auto& row : std::vector<Break>{{"", 0, none},
                                            {"plain", 0, none},
                                            {std::string("nul\0byte", 8), 0, none},
                                            {"\r", 0, 0},
                                            {"end\n", 0, 3},
                                            {"a\rb", 0, 1},
                                            {"a\nb\r", 0, 1},
                                            {"a\r\nb\r\n", 2, 2},
                                            {"a\r\nb\r\n", 3, 4},
                                            {"ab", 5, none},
                                            {std::string(300, 'x') + "\n", 0, 300}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FindLineBreak(row.text, row.from), row.position);
  }
  // Texts shorter and longer than the bytes compared at once, with marks
  // (and bytes that differ from them only in the top bit) anywhere: from
  // every start the same answer as find_first_of.
  std::mt19937 random(5);
  for (int round = 0; round < 400; ++round) {
    std::string text(random() % 70, 'x');
    for (char& c : text) {
      static constexpr char kBytes[] = {'\r', '\n', '\x8d', '\x8a', '\0'};
      // Five picks out of 40 give a special byte, so about one in eight; the others overwrite the
      // filler with a letter.
      const auto pick = random() % 40;
      c = pick < 5 ? kBytes[pick] : static_cast<char>('a' + pick % 26);
    }
    // The start runs one past the size, so starting at the end and beyond it are both covered;
    // each must give npos.
    for (std::size_t from = 0; from <= text.size() + 1; ++from)
      ASSERT_EQ(FindLineBreak(text, from), std::string_view(text).find_first_of("\r\n", from))
          << ::testing::PrintToString(text) << " from " << from;
  }
}

TEST(TextHelpersTest, CommonSubstrings) {
  struct Row {
    std::string first, second;
    int minLength;
    bool caseSensitive;
    std::string result;
  };
  // In the last row "a" is found at the front of "ab abcd!" and matches two characters. Later "cd"
  // also reaches two, but only a longer piece replaces the best, so "ab" stays and "abcd" is never
  // seen.
  const Row rows[] = {
      {"hello world", "say hello there", 4, true, "hello "},
      {"HELLO", "say hello", 4, false, "hello"},  // taken from the second text
      {"HELLO", "say hello", 4, true, ""},
      {"ab", "AB", 4, false, "ab"},          // equal texts give the first, even when short
      {"abcxyz", "xyzabc", 3, true, "abc"},  // the first of equally long pieces
      {"abcd", "zzabc", 4, true, ""},        // too short
      {"", "abc", 1, true, ""},
      // Only the first occurrence of a character in the second text is tried.
      {"abcd", "ab abcd!", 1, true, "ab"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first + " / " + row.second);
    std::string result = "stale";
    LongestCommonSubstring(row.first, row.second, row.minLength, result, row.caseSensitive);
    EXPECT_EQ(result, row.result);
  }

  std::string common;
  CommonSubstringsOfList(
      ListOf({"buy cheap pills", "Cheap Pills now", "cheap pills here", "unrelated"}), 4, false,
      common);
  // The spelling is that of the second line, and the line that shares nothing with the others
  // doesn't empty the result.
  EXPECT_EQ(common, "Cheap Pills");
  // The same variable is passed again, so a single line must clear the earlier result.
  CommonSubstringsOfList(ListOf({"only one line"}), 4, false, common);
  EXPECT_EQ(common, "");
}
// LongestCommonSubstring as it was first written, on lower-cased copies:
// the function must answer the same on every pair of texts.
void PlainLongestCommonSubstring(std::string_view first, std::string_view second, int minLength,
                                 std::string& result, bool caseSensitive) {
  // The result is cleared before the texts are read, so neither view may point into it.
  result.clear();
  if (first.empty() || second.empty()) return;
  // Offsets found in the lowered copies are used on the original second text, so lowering must
  // keep every byte at its position.
  const std::string a = caseSensitive ? std::string(first) : LowerCase1252(first);
  const std::string b = caseSensitive ? std::string(second) : LowerCase1252(second);
  // Equal texts return before the minimum length is looked at: "ab" and "AB" with a minimum of 4
  // still give "ab".
  if (a == b) {
    result = first;
    return;
  }
  std::size_t bestStart = 0, bestLength = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t j = b.find(a[i]);
    if (j == std::string::npos) continue;
    std::size_t length = 0;
    while (i + length < a.size() && j + length < b.size() && a[i + length] == b[j + length]) ++length;
    if (length > bestLength) {
      bestStart = j;
      bestLength = length;
    }
  }
  // A negative minimum is raised to 0 before the cast; as an unsigned number it would be huge and
  // reject every piece.
  if (bestLength == 0 || bestLength < static_cast<std::size_t>(std::max(minLength, 0))) return;
  result = second.substr(bestStart, bestLength);
}

// The first line of the message's Subject header, as a list merge would
// compare it.
std::string SubjectLineOf(const std::string& message) {
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find('\n', at);
    // A last line without a line feed runs to the end of the message; the next start then lies
    // past the size and ends the loop.
    if (end == std::string::npos) end = message.size();
    std::string_view line(message.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    // The eight characters are the name with its colon, in either case. The blank after the colon
    // is kept, so "Subject: Hi" gives " Hi".
    if (line.size() >= 8 && SameText1252(line.substr(0, 8), "subject:")) return std::string(line.substr(8));
    at = end + 1;
  }
  return {};
}

TEST(TextHelpersTest, SharedSubjectPiecesAsFirstWritten) {
  // Subjects as list mail has them: markers, mixed case, accented letters.
  std::mt19937 random(20261213);
  // Few characters make shared pieces frequent. \xC0 with \xE0 and \x8A with \x9A are case pairs
  // in code page 1252. The array ends in a zero byte, which the "- 1" below keeps out of the
  // texts.
  const char alphabet[] = "abcAB: []\xC0\xE0\xDF\x8A\x9A";
  std::vector<std::string> subjects;
  for (int n = 0; n < 400; ++n) {
    std::string text;
    for (int length = static_cast<int>(random() % 24); length > 0; --length)
      text += alphabet[random() % (sizeof alphabet - 1)];
    subjects.push_back(n % 3 == 0 ? "Re: " + text : text);
  }
  for (const char* group : {"easy-ham-1", "spam-1"})
    for (const std::string& file : test::CorpusFiles(group)) subjects.push_back(SubjectLineOf(test::ReadFileBytes(file)));

  std::string expected, result;
  for (std::size_t i = 1; i < subjects.size(); ++i) {
    // Each subject meets its predecessor and one about halfway back, for example 10 meets 9 and 5.
    // That mixes near and distant pairs without trying all of them.
    for (const std::size_t j : {i - 1, i / 2}) {
      std::string stripped = subjects[i], last = subjects[j];
      StripShortPrefixes(stripped);
      StripShortPrefixes(last);
      ASSERT_EQ(StripShortPrefixesView(subjects[i]), stripped);
      for (const bool caseSensitive : {false, true}) {
        SCOPED_TRACE(::testing::PrintToString(stripped) + " / " + ::testing::PrintToString(last));
        // The reference works on the stripped copies, while the tested function gets views into
        // the untouched subjects, so both ways of stripping are checked together.
        PlainLongestCommonSubstring(stripped, last, 4, expected, caseSensitive);
        result = "stale";
        LongestCommonSubstring(StripShortPrefixesView(subjects[i]), StripShortPrefixesView(subjects[j]), 4,
                               result, caseSensitive);
        ASSERT_EQ(result, expected);
      }
    }
  }
}

}  // namespace
}  // namespace halvorn
