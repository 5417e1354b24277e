#include "foundation/text/text_normalisation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "foundation/text/text_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

TEST(TextNormalisationTest, UrlEncodeAndDecodeCases) {
  struct Row {
    std::string plain, encoded;
  };
  const Row rows[] = {
      {"a b", "a%20b"},
      {"50%+5", "50%25%2B5"},
      {"x:/@.?=&~", "x:/@.?=&~"},  // URL-safe characters stay
      {"a,b;c", "a%2Cb%3Bc"},
      {"\xE9\x01", "%E9%01"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.plain);
    EXPECT_EQ(UrlEncode(row.plain), row.encoded);
    EXPECT_EQ(UrlDecode(row.encoded), row.plain);
  }

  struct Decode {
    std::string encoded, plain;
  };
  const Decode decodes[] = {
      {"a+b", "a b"},   {"%2B", "+"},  // an escaped plus is not a space
      {"ab%4", "ab%4"},                // one character after "%" at the end stays
      {"%", "%"},       {"%zz1", "%zz1"}, {"%%41", "%A"}, {"%4g%41", "%4gA"}, {"%e9", "\xE9"},
  };
  for (const auto& row : decodes) {
    SCOPED_TRACE(row.encoded);
    EXPECT_EQ(UrlDecode(row.encoded), row.plain);
  }
}

// Python's urllib is the reference: quote() with our safe set for encoding,
// unquote_to_bytes() after turning "+" into spaces for decoding, on random
// texts rich in "%", "+" and hexadecimal digits, malformed escapes included.
TEST(TextNormalisationTest, AgreesWithPythonUrllib) {
  const std::string alphabet = "%%%++aF09g Zz~!,\xE9\x01\x7F";
  std::mt19937 random(2024);
  std::vector<std::string> inputs;
  std::string feed;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    int length = random() % 12;
    for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    inputs.push_back(text);
    feed += test::HexOf(text) + "\n";
  }
  const std::string script = R"(
import sys, urllib.parse
safe = ''.join(chr(c) for c in range(33, 127) if chr(c) not in '!"#$()*,;<>[]{|}%+')
for line in sys.stdin.read().split('\n')[:-1]:
    raw = bytes.fromhex(line)
    enc = urllib.parse.quote(raw, safe=safe).encode('ascii')
    dec = urllib.parse.unquote_to_bytes(raw.replace(b'+', b' '))
    print(enc.hex(), dec.hex())
)";
  auto result = test::RunPython(script, feed);
  ASSERT_EQ(result.ExitCode, 0);
  std::istringstream lines(result.Output);
  for (const auto& text : inputs) {
    std::string encoded;
    std::string decoded;
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream fields(line);
    fields >> encoded >> decoded;
    SCOPED_TRACE(text);
    EXPECT_EQ(UrlEncode(text), test::BytesFromHex(encoded));
    EXPECT_EQ(UrlDecode(text), test::BytesFromHex(decoded));
    EXPECT_EQ(UrlDecode(UrlEncode(text)), text);
  }
}

TEST(TextNormalisationTest, EntityCandidates) {
  struct Row {
    std::string candidate;
    bool decoded;
    char character;
  };
  const Row rows[] = {
      {"&nbsp;", true, ' '},  // a plain space, not 160
      {"&hibar;", true, '\xAF'}, {"&brkbar;", true, '\xA6'}, {"&deg", true, '\xB0'},
      {"&AElig;", true, '\xC6'}, {"&aelig;", true, '\xE6'},  {"&Amp;", false, '&'},
      {"&#8217;", true, '\''},   {"&#8220;", true, '"'},     {"&#8221", true, '"'},
      {"&#8364;", true, 'E'},    {"&#65;", true, 'A'},       {"&#321;", true, 'A'},  // low 8 bits
      {"&#256;", false, '&'},    {"&#0;", false, '&'},       {"&#x41;", false, '&'},
      {"&#-191;", true, 'A'},    {"&am;", false, '&'},       {"amp;", false, '&'},
      {"&;", false, '&'},        {"", false, '&'},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.candidate);
    char c = 0;
    EXPECT_EQ(HtmlEntityToChar(row.candidate, c), row.decoded);
    EXPECT_EQ(c, row.character);
  }
}

TEST(TextNormalisationTest, DecodeEntitiesInText) {
  struct Row {
    std::string text, decoded;
  };
  const Row rows[] = {
      {"x&ampy", "x&y"},  // ";" missing but a character follows the name
      {"x&amp", "x&"},    // the text's end closes the candidate
      {"&#65;&#66;", "AB"},
      {"&#x41;", "&#x41;"},  // hexadecimal stays
      {"&deg;C",
       "\xB0"
       "C"},
      {"AT&T", "AT&T"},
      {"&&amp;", "&&amp;"},  // the "&" after an unknown "&" is copied with it
      {"&lt;b&gt;", "<b>"},
      {"&abcdefghijkl;", "&abcdefghijkl;"},
      {"&", "&"},
      {"a&#;b", "a&#;b"},
      {"&amp;amp;", "&amp;"},  // one level only
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    EXPECT_EQ(HtmlDecodeEntitiesInPlace(text), row.decoded != row.text);
    EXPECT_EQ(text, row.decoded);
  }
}

TEST(TextNormalisationTest, EscapeForHtml) {
  struct Row {
    std::string text, escaped;
  };
  const Row rows[] = {
      {"a   b", "a &nbsp;&nbsp;b"},
      {"<a href=\"x\">&", "&lt;a href=&quot;x&quot;&gt;&amp;"},
      {"caf\xE9~", "caf&#233;~"},
      {"plain", "plain"},
      // The first change a blank after a blank: the blank before it counts.
      {"ab  c", "ab &nbsp;c"},
      {" lead", " lead"},
      {"\x7F\xFF\x80", "&#127;&#255;&#128;"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    EXPECT_EQ(HtmlEscape(text), row.escaped != row.text);
    EXPECT_EQ(text, row.escaped);
    std::string appended = "pre ";
    AppendHtmlEscaped(row.text, appended);
    EXPECT_EQ(appended, "pre " + row.escaped);
  }
  TStringList lines{"a<b", "c"};
  EXPECT_TRUE(HtmlEscapeList(lines));
  EXPECT_EQ(lines.ToVector(), (std::vector<std::string>{"a&lt;b", "c"}));
  TStringList plain{"x", "y"};
  EXPECT_FALSE(HtmlEscapeList(plain));
  LinesToHtml(plain);
  EXPECT_EQ(plain.ToVector(), (std::vector<std::string>{"x<br>", "y<br>"}));
}

TEST(TextNormalisationTest, KeepingAndRemovingCharacters) {
  std::string text = "a1 b2";
  EXPECT_TRUE(KeepCharsMatching(text, IsLetterChar));
  EXPECT_EQ(text, "ab");
  EXPECT_FALSE(KeepCharsMatching(text, IsLetterChar));
  text = "a1 b2";
  EXPECT_TRUE(RemoveCharsMatching(text, IsDigitChar));
  EXPECT_EQ(text, "a b");
  EXPECT_EQ(KeepCharsMatchingCopy("x-9-y", IsDigitChar), "9");
}

TEST(TextNormalisationTest, ReplaceAllNeverSearchesInsertedText) {
  std::string text = "aaa";
  ReplaceAll("a", "aa", text);
  EXPECT_EQ(text, "aaaaaa");
  text = "a    b";
  ReplaceAll("  ", " ", text);  // one pass halves the run
  EXPECT_EQ(text, "a  b");
  text = "abc";
  ReplaceAll("", "x", text);
  EXPECT_EQ(text, "abc");
}

// The replacement is written over the text when it is not longer than what
// it replaces, and the two-byte search has its own loop: on random texts
// both must give what a copy built from std::string::find gives, also when
// the texts passed in point into the text itself.
TEST(TextNormalisationTest, ReplaceAllEqualsACopyBuiltByFind) {
  auto reference = [](std::string_view from, std::string_view to, const std::string& text) {
    std::string result;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
      result.append(text, start, at - start).append(to);
      start = at + from.size();
    }
    return result.append(text, start, std::string::npos);
  };
  std::mt19937 random(5);
  auto draw = [&random](int maxLength) {
    std::string text(random() % (maxLength + 1), ' ');
    for (char& c : text) c = "ab\r\n. "[random() % 6];
    return text;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string from = draw(3);
    if (from.empty()) from = "a";
    // A run of one byte before another: the search goes by the first pair
    // of unequal bytes.
    if (round % 2 == 1) from = std::string(1 + random() % 4, from[0]) + draw(2);
    const std::string to = draw(3);
    const std::string text = draw(80);
    SCOPED_TRACE("[" + from + "] -> [" + to + "] in [" + text + "]");
    std::string ours = text;
    ReplaceAll(from, to, ours);
    EXPECT_EQ(ours, from == to ? text : reference(from, to, text));
  }
  std::string text = "x..y..z";
  ReplaceAll(std::string_view(text).substr(1, 2), std::string_view(text).substr(0, 1), text);
  EXPECT_EQ(text, "xxyxz");
  // Two bytes taken out, named by bytes of the text, past the sixteen the
  // removal copies at once.
  text = "x\r\n" + std::string(40, 'y') + "\r\n\r\n\r" + std::string(17, 'z') + "\r\n";
  ReplaceAll(std::string_view(text).substr(1, 2), "", text);
  EXPECT_EQ(text, "x" + std::string(40, 'y') + "\r" + std::string(17, 'z'));
  // Line breaks taken out of long texts of lines, where the blocks of
  // sixteen are compacted whole: pairs at every place of a block, across
  // its end, and lone or doubled CRs and LFs beside them.
  for (int round = 0; round < 5000; ++round) {
    std::string lines;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      lines.append(random() % 20, 'x');
      lines += std::string_view("\r\n\r\r\n\n\r\n")[random() % 7];
      if (random() % 2 == 0) lines += "\r\n";
    }
    SCOPED_TRACE(lines);
    std::string ours = lines;
    ReplaceAll("\r\n", "", ours);
    EXPECT_EQ(ours, reference("\r\n", "", lines));
    // The copying form, into a buffer that held something before.
    std::string copied = "old";
    AssignWithoutCrLf(lines, copied);
    EXPECT_EQ(copied, ours);
  }
}

// The search by a pair of the part's bytes, sixteen places at a time, finds
// what the library's search finds, from any place, at any distance from the
// end, for parts that begin with a run of one byte too.
TEST(TextNormalisationTest, FindPartEqualsTheLibrarySearch) {
  std::mt19937 random(7);
  auto draw = [&random](int maxLength) {
    std::string text(random() % (maxLength + 1), ' ');
    for (char& c : text) c = "ab=\r\n"[random() % 5];
    return text;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string part = draw(5);
    const std::string text = draw(70);
    const std::size_t from = random() % (text.size() + 2);
    SCOPED_TRACE("[" + part + "] in [" + text + "] from " + std::to_string(from));
    ASSERT_EQ(FindPart(text, part, from), std::string_view(text).find(part, from));
  }
}

// Replacing the first occurrence and searching from the start again, done
// literally, against the one-pass form.
TEST(TextNormalisationTest, ReplaceAllCheckedEqualsRepeatedFirstReplacement) {
  auto literal = [](const std::string& from, const std::string& to, std::string text) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from))
      text.replace(at, from.size(), to);
    return text;
  };
  const std::pair<std::string, std::string> rules[] = {
      {"  ", " "}, {"ab", "b"}, {"aba", "a"}, {"ba", "aab"}, {"xx", ""}, {"ab", "bba"},
  };
  std::mt19937 random(7);
  for (const auto& [from, to] : rules) {
    for (int i = 0; i < 300; ++i) {
      std::string text;
      const int length = random() % 14;
      for (int k = 0; k < length; ++k) text += "ab x"[random() % 4];
      SCOPED_TRACE(from + " -> " + to + " in [" + text + "]");
      std::string ours = text;
      EXPECT_EQ(ReplaceAllChecked(from, to, ours), text.find(from) != std::string::npos);
      EXPECT_EQ(ours, literal(from, to, text));
    }
  }
  std::string text = "aaa";
  EXPECT_FALSE(ReplaceAllChecked("a", "ab", text));  // the new text holds the old
  EXPECT_FALSE(ReplaceAllChecked("a", "a", text));
  EXPECT_EQ(text, "aaa");
  std::string spaces(200000, ' ');
  EXPECT_TRUE(ReplaceAllChecked("  ", " ", spaces));
  EXPECT_EQ(spaces, " ");
}

TEST(TextNormalisationTest, AbbreviationsAndPunctuation) {
  struct Row {
    std::string text, abbreviated;
  };
  const Row abbreviations[] = {
      {"i.e. this, e.g. that", "eg this, eg that"},
      {"B.C.E. dates", "bcE. dates"},  // the B.C. rule runs first
      {"Mr. and Mrs. Smith, Ph.D. ", "mr and mrs Smith, PhD "},
      {"the U.S.A. and the U.S. and U.K.", "the usa and the us and uk"},
      {"St.Louis", "St.Louis"},  // only with the blank
      {"r.s.v.p. a.s.a.p.", "rsvp asap"},
  };
  for (const auto& row : abbreviations) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    StripAbbreviationDots(text);
    EXPECT_EQ(text, row.abbreviated);
  }
  const Row punctuation[] = {
      {"wait....", "wait.."},
      {"no!!! why???", "no!! why??"},
      {"-----original message-----\r\nhi", "\r\nhi"},
      {"-----Original Message-----", "-----Original Message-----"},
      {"a    b", "a  b"},
  };
  for (const auto& row : punctuation) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    CollapsePunctuation(text);
    EXPECT_EQ(text, row.abbreviated);
  }
}

// The rewrites run in order, each over the whole text, so that one may make
// a later one's text; only those present are tried. On random texts made of
// the abbreviations' pieces the result must be the one of trying each in
// turn.
TEST(TextNormalisationTest, AbbreviationsEqualTryingEachRewriteInTurn) {
  static const char* const kRewrites[][2] = {
      {"e.g.", "eg"},       {"i.e.", "eg"},       {"p.o.", "po"},    {"P.O.", "po"},
      {"et al.", "et al"},  {"Mrs. ", "mrs "},    {"Mr. ", "mr "},   {"Dr. ", "dr "},
      {"Ms. ", "ms "},      {"Prof. ", "prof "},  {"Gen. ", "Gen "}, {"Rep. ", "Rep "},
      {"Sen. ", "Sen "},    {"St. ", "St "},      {"Sr. ", "Sr "},   {"Jr. ", "Jr "},
      {"Ph.D. ", "PhD "},   {"M.D. ", "MD "},     {"U.S.A.", "usa"}, {"U.S.", "us"},
      {"U.K.", "uk"},       {"B.C.", "bc"},       {"A.D.", "ad"},    {"B.C.E.", "bce"},
      {"C.E.", "ce"},       {"ea.", "ea"},        {"a.m.", "am"},    {"p.m.", "pm"},
      {"a.s.a.p.", "asap"}, {"r.s.v.p.", "rsvp"},
  };
  const char* const pieces[] = {"e.", "g.", "i.", "p.", "o.", "P.O.", "et al.", "Mr", "s. ", ". ",
                                "Ph.D", "M.", "D.", "U.S.", "A.", "K.", "B.C.", "E.", "C", "e",
                                "a.", "m.", "r.", "v.", "St", "Sen", " ", ".", "x", "ea"};
  std::mt19937 random(3);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int k = random() % 12; k > 0; --k) text += pieces[random() % std::size(pieces)];
    std::string expected = text;
    for (const auto& rewrite : kRewrites)
      if (expected.find(rewrite[0]) != std::string::npos) ReplaceAll(rewrite[0], rewrite[1], expected);
    SCOPED_TRACE(text);
    StripAbbreviationDots(text);
    EXPECT_EQ(text, expected);
  }
}

// The four run collapses are made as one walk: on random texts of marks,
// blanks and dashes it must give the replacements made one after another.
TEST(TextNormalisationTest, PunctuationEqualsTheReplacementsInTurn) {
  const char* const pieces[] = {".", "!", "?", " ", "a", "..", "  ", "-----original message-----",
                                "-", "!?", "\r\n"};
  std::mt19937 random(9);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int k = random() % 30; k > 0; --k) text += pieces[random() % std::size(pieces)];
    std::string expected = text;
    for (const char* from : {"-----original message-----", "..", "!!", "??", "  "})
      ReplaceAll(from, std::string_view(from).substr(0, from[1] == '-' ? 0 : 1), expected);
    SCOPED_TRACE(text);
    CollapsePunctuation(text);
    EXPECT_EQ(text, expected);
  }
}

TEST(TextNormalisationTest, QuotePrefixes) {
  struct Row {
    std::string text, stripped;
  };
  const Row rows[] = {
      {"> > hi\r\nplain\r\n", " hi\r\nplain\r\n"},
      {">>>>>>>>>>>x", "x\r\n"},
      {"1234567>x", "x\r\n"},
      {"12345678>x", "12345678>x"},  // ">" at position 9: unchanged, not rebuilt
      {"no quote\nline", "no quote\nline"},
      {"a>b\nc", "b\r\nc\r\n"},  // rebuilt from lines
      // The column counts from the last CR or LF, whichever ends the line.
      {"abc\r1234567>x", "abc\r\nx\r\n"},
      {"abc\n12345678>x\r", "abc\n12345678>x\r"},
      {"\r\n\n\r>a", "\r\n\r\n\r\na\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    StripQuotePrefixes(text);
    EXPECT_EQ(text, row.stripped);
  }
  // The rule as it reads: the lines as SetText cuts them, each one's ">"s
  // within its first 8 columns dropped (the window moving past each), and
  // the text rebuilt from the lines only when one of them changed.
  const auto literal = [](const std::string& text) {
    TStringList lines;
    lines.SetText(text);
    bool changed = false;
    std::string rebuilt;
    for (int i = 0; i < lines.Count(); ++i) {
      std::string line = lines[i];
      for (;;) {
        const std::size_t hit = line.substr(0, 8).find('>');
        if (hit == std::string::npos) break;
        line.erase(0, hit + 1);
        changed = true;
      }
      rebuilt += line + "\r\n";
    }
    return changed ? rebuilt : text;
  };
  std::mt19937 random(13);
  const std::string alphabet = ">>> ab\r\n\r\n";
  // Texts of lines each ended by CR LF, longer, have their quoted lines
  // found from the ">"s: they are made from whole lines half the time.
  const std::string lines[] = {"> a\r\n", "ab\r\n", "\r\n", "       >x\r\n", "        >y\r\n", ">>>>>>>>> z\r\n",
                               "a > b > c\r\n", std::string(20, 'q') + "\r\n"};
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int k = 0; k < length; ++k)
      text += i % 2 == 0 ? std::string(1, alphabet[random() % alphabet.size()]) : lines[random() % std::size(lines)];
    if (i % 4 == 1) text += random() % 2 == 0 ? "> end." : "  x.";  // a last line without a break
    SCOPED_TRACE("[" + text + "]");
    std::string ours = text;
    StripQuotePrefixes(ours);
    ASSERT_EQ(ours, literal(text));
  }
}

TEST(TextNormalisationTest, NormalizeLinesCutsLongLinesIntoSentences) {
  const std::string first = "This sentence is long enough to pass the fifty mark. ";  // 53
  const std::string second = "And the second one e.g. follows it here with more words!!";
  TStringList lines{"  two  spaces .", "", "", "", first + second, "", "short"};
  NormalizeLines(lines);
  EXPECT_EQ(lines.ToVector(),
            (std::vector<std::string>{
                "two spaces.", "", "This sentence is long enough to pass the fifty mark.",
                "And the second one eg follows it here with more words!", "", "short"}));

  // A line without sentence marks past position 50 stays whole.
  const std::string unbroken(150, 'x');
  TStringList one{unbroken};
  NormalizeLines(one);
  EXPECT_EQ(one.ToVector(), (std::vector<std::string>{unbroken}));

  // A very long line is cut in one pass.
  std::string huge;
  for (int i = 0; i < 20000; ++i) huge += "word word word word word word word word word word. ";
  TStringList big{huge};
  NormalizeLines(big);
  EXPECT_GT(big.Count(), 10000);
}

TEST(TextNormalisationTest, LookalikeCharacters) {
  struct Row {
    std::string text, normal;
    bool changed;
  };
  const Row rows[] = {
      {"V1agra", " Viagra ", true},
      {"  $100 ", " $100 ", false},  // "$" before a digit, digits without letters
      {"/\\pple \\/iagra", " Apple Viagra ", true},
      {"fr33 m0ney", " fr33 money ", true},
      {"lEGAL l\xC9", " IEGAL lE ", true},  // \xC9 is no A-Z upper case,
      {"c\xE9l\xE8"
       "bre \xA2\xA7",
       " celebre cs ", true},
      {"5\xA2", " 5\xA2 ", false},
      {"\xC6\xD0\xDE\xF7\xF8", " \xC6\xD0\xDE\xF7\xF8 ", false},
      {"|nfo @ 6oogle!", " info a Googlei ", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    EXPECT_EQ(NormalizeLookalikeChars(text), row.changed);
    EXPECT_EQ(text, row.normal);
  }
  std::string longText(100001, '@');
  EXPECT_FALSE(NormalizeLookalikeChars(longText));
  EXPECT_EQ(longText, std::string(100001, '@'));
}

TEST(TextNormalisationTest, SpacedLettersJoin) {
  struct Row {
    std::string text, joined;
  };
  const Row rows[] = {
      {"f r e e", "free"},
      {"c-a-s-h now", "cash now"},
      {"a b cd e f", "ab cd ef"},
      {"x  y", "x y"},  // two spaces end a run
      {"x1 y", "x y"},
      {"", ""},
      {"hello, world", "hello world"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    EXPECT_TRUE(JoinSpacedLetters(text));
    EXPECT_EQ(text, row.joined);
  }
  std::string longText(99997, 'a');
  EXPECT_FALSE(JoinSpacedLetters(longText));
  EXPECT_EQ(longText.size(), 99997u);
}

TEST(TextNormalisationTest, SpaceRunsSplittingAndWords) {
  const std::pair<std::string, int> runs[] = {
      {"a   b", 2}, {"a b", 0}, {"a    ", 0}, {"", 0}, {"  x     ", 1},
  };
  for (const auto& [text, longest] : runs) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LongestSpaceRun(text), longest);
  }
  TStringList pieces{"old"};
  SplitByPredicate("a  b ", IsBlankChar, pieces);
  EXPECT_EQ(pieces.ToVector(), (std::vector<std::string>{"a", "", "b"}));
  TStringList words;
  ParseIntoWords("don't\tstop\r\n now 123 !! x2y \xE9t\xE9", words);
  EXPECT_EQ(words.ToVector(), (std::vector<std::string>{"dont", "stop", "now", "xy", "t"}));
}

// The rule as written, erasing inside the text at every taken token.
void LiteralCutWebAddresses(std::string& text, TStringList& list) {
  std::size_t scan = 0;
  for (;;) {
    const std::size_t d = text.find('.', scan);
    if (d == std::string::npos) return;
    const std::size_t len = text.size();
    auto visible = [&](std::size_t p) { return text[p] > 32 && text[p] < 127; };
    std::size_t left = d;
    while (left > 0 && visible(left - 1)) --left;
    std::size_t right = d;
    while (right < len - 1 && visible(right)) ++right;
    const std::string token = text.substr(left, right - left);
    bool taken = false;
    if (token.size() >= 4 && token.find("..") == std::string::npos) {
      int dots = static_cast<int>(std::count(token.begin(), token.end(), '.'));
      if (right == len - 1 && text[len - 1] == '.') ++dots;
      taken = (dots > 2 && token[0] != '.') || token.rfind("www.", 0) == 0 ||
              token.find(".com") != std::string::npos || token.find(".net") != std::string::npos ||
              token.find(".org") != std::string::npos;
    }
    if (taken) {
      list.Add(token);
      text.erase(left, token.size());
    }
    scan = d + 1;
  }
}

TEST(TextNormalisationTest, CutWebAddresses) {
  struct Row {
    std::string text, rest;
    std::vector<std::string> cut;
  };
  const Row rows[] = {
      {"visit www.example.com today", "visit  today", {"www.example.com"}},
      {"a.b.c.d x", " x", {"a.b.c.d"}},
      {"ab.c x", "ab.c x", {}},
      {"end www.x.com", "end m", {"www.x.co"}},  // the last character never joins
      {"1.2.3.", ".", {"1.2.3"}},                // the final dot counts
      {"www..com x", "www..com x", {}},
      {"www.ab.com x.y.z.w", " w", {"www.ab.com", "x.y.z."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    TStringList list;
    CutWebAddresses(text, list);
    EXPECT_EQ(text, row.rest);
    EXPECT_EQ(list.ToVector(), row.cut);
    TStringList listed;
    ListWebAddresses(row.text, listed);
    EXPECT_EQ(listed.ToVector(), row.cut);
    std::string cutAlone = row.text;
    CutWebAddresses(cutAlone);
    EXPECT_EQ(cutAlone, row.rest);
  }
  const auto sameAsLiteral = [](const std::string& text) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string ours = text, literal = text;
    TStringList ourList, literalList;
    CutWebAddresses(ours, ourList);
    LiteralCutWebAddresses(literal, literalList);
    ASSERT_EQ(ours, literal);
    ASSERT_EQ(ourList.ToVector(), literalList.ToVector());
    TStringList listed;
    ListWebAddresses(text, listed);
    ASSERT_EQ(listed.ToVector(), literalList.ToVector());
    std::string cutAlone = text;
    CutWebAddresses(cutAlone);
    ASSERT_EQ(cutAlone, literal);
  };
  std::mt19937 random(11);
  const std::string alphabet = "w.co.mnetrg  \t.ab";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int length = random() % 30;
    for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    ASSERT_NO_FATAL_FAILURE(sameAsLiteral(text));
  }
  // Long tokens, as joined lines make them, with the bytes at both edges of
  // the visible ones: a token's end is looked for sixteen bytes at a time.
  const std::string edges = std::string("w.co.mnetrg") + ' ' + '!' + '~' + '\x7F' + '\x80' + '\xFF' + '\x1F' + '\0';
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int length = random() % 120;
    for (int k = 0; k < length; ++k) text += edges[random() % (k % 40 < 30 ? 11 : edges.size())];
    ASSERT_NO_FATAL_FAILURE(sameAsLiteral(text));
  }
  // Texts of words: hosts, schemes, punctuation, 8-bit bytes and long runs,
  // so tokens start and end on every side of a sixteen-byte read.
  const std::vector<std::string> pieces = {
      "www", "example", "com", "net", "org", "co", "uk", "http://", "https://", ".", ".", "..", " ", " ", "  ",
      "\t", "\r\n", ",", "!", "?", "/", "-", "_", "~", "\x7F", "\xE9", "\xFF\x80", std::string(1, '\0'),
      "a", "ab", "abcdefghijklmnopq", std::string(17, 'x'), std::string(40, '.'), std::string(33, ' ')};
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const int count = random() % 40;
    for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    ASSERT_NO_FATAL_FAILURE(sameAsLiteral(text));
  }
}

// The cut of real mail is the rule's as written; listing alone finds what
// the cut takes out, and the cut without a list leaves the same text: the raw messages, and the same with
// their lines joined as the sentence split joins them.
TEST(TextNormalisationTest, ListingOrCuttingAloneMatchesTheCutOnTheCorpus) {
  std::vector<std::string> files = test::CorpusFiles("easy-ham-1");
  const std::vector<std::string> spam = test::CorpusFiles("spam-1");
  if (files.empty() || spam.empty()) GTEST_SKIP() << "no corpus";
  files.insert(files.end(), spam.begin(), spam.end());
  std::size_t found = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string raw = test::ReadFileBytes(file);
    std::string joined = raw;
    ReplaceAll("\r\n", "", joined);
    ReplaceAll("\n", "", joined);
    for (const std::string& text : {raw, joined}) {
      std::string cut = text;
      TStringList cutList, listed;
      CutWebAddresses(cut, cutList);
      std::string literal = text;
      TStringList literalList;
      LiteralCutWebAddresses(literal, literalList);
      ASSERT_EQ(cut, literal);
      ASSERT_EQ(cutList.ToVector(), literalList.ToVector());
      ListWebAddresses(text, listed);
      ASSERT_EQ(listed.ToVector(), cutList.ToVector());
      std::string cutAlone = text;
      CutWebAddresses(cutAlone);
      ASSERT_EQ(cutAlone, cut);
      found += static_cast<std::size_t>(listed.Count());
    }
  }
  EXPECT_GT(found, 0u);
}

TEST(TextNormalisationTest, KnownDomainsAndSuffixes) {
  EXPECT_TRUE(EndsWith("abc", "bc"));
  EXPECT_FALSE(EndsWith("abc", "BC"));
  EXPECT_FALSE(EndsWith("c", "bc"));
  EXPECT_TRUE(EndsWith("abc", ""));
  const std::pair<std::string, bool> banking[] = {
      {"www.paypal.com", true},
      {"SIGNIN.PAYPAL.COM", true},
      {"notpaypal.com", true},  // a plain suffix test
      {"paypal.com.evil.net", false},
      {"ebay.com", false},
      {"", false},
      // No entry ends another common name.
      {"mindspring.com", false},
      {"world.std.com", false},
      {"purchase.com", false},
      {"clubs.com", false},
      {"mm53.com", false},
      {"home.ingdirect.com", true},
  };
  for (const auto& [host, expected] : banking) {
    SCOPED_TRACE(host);
    EXPECT_EQ(IsBankingDomain(host), expected);
  }
  EXPECT_TRUE(IsMajorVendorDomain("cgi.ebay.com"));
  EXPECT_TRUE(IsMajorVendorDomain("www.FDIC.gov"));
  EXPECT_FALSE(IsMajorVendorDomain("paypal.com"));
  EXPECT_FALSE(IsMajorVendorDomain("snapple.com"));
}

TEST(TextNormalisationTest, ConsonantRunScore) {
  const std::pair<std::string, int> rows[] = {
      {"abcdfgh", 5},                            // the last character is not walked
      {"", 0},        {"aaa", 0}, {"bcdf1", 1},  // trailing digits go
      {"bbbcddf", 1},                            // repeated letters count once
      {"BCdf", 0},     // an upper-case letter before a lower-case one restarts at 1
      {"vanbcdf", 3},  // "va" of "van" removed
      {"McXqzt", 1},   // "m" of "mc" removed; X before q restarts
      {"x-y-z", 0},
  };
  for (const auto& [name, score] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ConsonantRunScore(name), score);
  }
}

}  // namespace
}  // namespace halvorn
