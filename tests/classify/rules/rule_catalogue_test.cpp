// The rule catalogue: its matching and measuring operations, and its table
// of names, points and descriptions checked against the list of points as
// published with the catalogue (tests/data/rule_scores.txt) and against the
// header names the program tests.
#include "classify/rules/rule_catalogue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/rules/rule_program.h"
#include "foundation/text/text_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Runs the catalogue's functions on small inputs with known answers, then holds its table against
// data files and the program's list of places. The tests share no state; they meet only in
// kRuleCount, which bounds the rule numbers, and in RuleProgramPlaces, which supplies headers and
// patterns. The last test reaches furthest: it numbers the pattern places, reads examples for
// them, lets the engine decide each one and then puts the same texts to Perl or Python, so that
// the file, the engine and an outside engine have to agree.
TEST(RuleCatalogue, MatchingAndMeasuring) {
  // One matcher serves all the full patterns and the closures hold it by reference, so it has to
  // outlive the table. Patterns that do not compile come before valid ones, whose results must not
  // suffer from the earlier failure.
  TPcreRegExpr matcher;
  auto full = [&](const char* rule, const char* subject) {
    return std::function<long()>([&matcher, rule, subject] {
      return PerformSATest(rule, subject, matcher) ? 1L : 0L;
    });
  };
  auto plain = [](const char* rule, const char* subject) {
    return std::function<long()>([rule, subject] { return PerformSATestFF(rule, subject) ? 1L : 0L; });
  };
  // The cast drops the fraction: "HELLO world" has 5 capitals and 5 small letters, 5 / (5 + 1) is
  // 0.833, so 83. Without small letters the divisor is 1, which is how "ABC" reaches 300.
  auto upper = [](const char* text) {
    return std::function<long()>([text] { return static_cast<long>(PercentUppercase(text)); });
  };
  // Text is taken and captured by value because the closure runs after the table is built; a
  // reference to the temporary string made from the literal would be dead by then.
  auto yelling = [](std::string text) {
    return std::function<long()>([text] { return static_cast<long>(CountLinesOfYelling(text)); });
  };
  // The value is a closure, not a result, so the function runs under the trace of its own row and
  // a failure names that row.
  struct Row {
    const char* what;
    std::function<long()> value;
    long expected;
  };
  // Full and plain matching read "!~" differently: "x !~ ..." is not negated as a full pattern but
  // is as a plain one, unless "=~" stands there too. In the row of mixed line ends the lone CR
  // breaks no line; it is the character that is neither letter nor blank, so the third line counts
  // and the sum is 3. Points are multiplied by 1000 to fit a long, so -10 reads -10000. Literals
  // are split where a hex digit follows \xe9 or \xc9, as the escape would swallow it.
  const Row rows[] = {
      // "!~" negates only at the very start; a pattern that does not
      // compile is false whatever the operator.
      {"no at sign", full("!~ /\\@/", "abc"), 1},
      {"an at sign", full("!~ /\\@/", "a@b"), 0},
      {"negation only at the start", full("x !~ /\\@/", "abc"), 0},
      {"bad pattern =~", full("=~ /a(b/", "a(b"), 0},
      {"bad pattern !~", full("!~ /a(b/", "xyz"), 0},
      {"bad pattern bare", full("/a(b/", "a(b"), 0},
      {"one slash", full("=~ /abc", "abc"), 0},
      // Capitals exactly without "i", "." across line breaks with "s".
      {"capitals", full("=~ /\\n(TO|FROM|SUBJECT|DATE):/s", "x\r\nTO: me"), 1},
      {"capitals only", full("=~ /\\n(TO|FROM|SUBJECT|DATE):/s", "x\r\nTo: me"), 0},
      {"dot crosses lines with s", full("/a.b/s", "a\nb"), 1},
      {"dot stops at lines without s", full("/a.b/", "a\nb"), 0},
      {"caseless with I", full("/abc/I", "ABC"), 1},
      {"x does nothing", full("/a b/x", "ab"), 0},
      {"inner slashes belong to the pattern", full("/a/b/", "a/b"), 1},
      {"m lets ^ follow a line break", full("/^b/m", "a\nb"), 1},
      {"without m ^ is the start", full("/^b/", "a\nb"), 0},
      // Plain patterns: literal, boundaries of ASCII word characters.
      {"opt-in between blanks", plain("/\\bopt-in\\b/i", "Please OPT-IN now"), 1},
      {"opt-in alone", plain("/\\bopt-in\\b/i", "opt-in"), 1},
      {"letter before", plain("/\\bopt-in\\b/i", "xopt-in"), 0},
      {"letter after", plain("/\\bopt-in\\b/i", "opt-inx"), 0},
      {"second place has the boundaries", plain("/\\bopt-in\\b/i", "xopt-in opt-in."), 1},
      {"8-bit letters are no word characters", plain("/\\bfree\\b/", "\xe9" "free\xe9"), 1},
      {"full stop literal", plain("/If you did not opt.in/i", "If you did not opt-in"), 0},
      {"full stop found", plain("/If you did not opt.in/i", "if you did not opt.in"), 1},
      {"brackets literal", plain("/{%.{1,40}%}/", "{%.{1,40}%}"), 1},
      {"capitals without i", plain("/GUARANTEE/", "guarantee"), 0},
      {"code page 1252 case", plain("/\xc9t\xc9/i", "\xe9t\xe9"), 1},
      {"!~ anywhere without =~", plain("x !~ /abc/", "xyz"), 1},
      {"=~ and !~ together", plain("=~ !~ /abc/", "xyz"), 0},
      {"empty needle under !~", plain("!~ //", "abc"), 1},
      // Ratio of capitals to small letters plus one.
      {"ABC", upper("ABC"), 300},
      {"Ab", upper("Ab"), 50},
      {"HELLO world", upper("HELLO world"), 83},
      {"empty", upper(""), 0},
      {"8-bit letters count for neither", upper("\xc9\xc9\xc9" "A"), 100},
      // Lines of capitals with something that is neither letter nor blank.
      {"punctuated line", yelling("BUY NOW, THIS OFFER ENDS TODAY!!!"), 1},
      {"only capitals and blanks", yelling("BUY NOW THIS OFFER ENDS TODAY FRIEND"), 0},
      {"indented, begins with !", yelling("   !!! FREE MONEY FOR EVERYONE NOW !!!"), 1},
      {"indented, no ! or $", yelling("   FREE MONEY FOR EVERYONE NOW 100%"), 0},
      {"indented, $ second", yelling("\tX$ FREE MONEY FOR EVERYONE NOW 100%"), 1},
      {"19 capitals", yelling("ABCDEFGHIJKLMNOPQRS!"), 0},
      {"20 capitals", yelling("ABCDEFGHIJKLMNOPQRST!"), 1},
      {"a small letter", yelling("ABCDEFGHIJKLMNOPQRSTu!"), 0},
      {"CR LF, LF and a lone CR",
       yelling("BUY NOW, THIS OFFER ENDS TODAY!!!\r\nBUY NOW, THIS OFFER ENDS TODAY!!!\n"
               "BUY NOW THIS OFFER\rENDS TODAY FRIEND"),
       3},
      {"short once trimmed", yelling("  \x01!ABC  "), 0},
      // The tables at and beyond their ends.
      {"score 621", [] { return static_cast<long>(GetSATestScore(621) * 1000); }, 1000},
      {"score 3", [] { return static_cast<long>(GetSATestScore(3) * 1000); }, -10000},
      {"score 632", [] { return static_cast<long>(GetSATestScore(632) * 1000); }, 1000},
      {"score 65535", [] { return static_cast<long>(GetSATestScore(65535) * 1000); }, 1000},
      {"description 700", [] { return static_cast<long>(GetSATestDescription(700).size()); }, 0},
      {"name 632", [] { return static_cast<long>(GetSATestName(632).size()); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.value(), row.expected);
  }
}

TEST(RuleCatalogue, NamesAreUniqueIdentifiers) {
  // Used with regex_match, which has to cover the whole name, so an empty name fails as well as
  // one with a small letter.
  const std::regex identifier("[A-Z][A-Z0-9_]*");
  std::set<std::string> names;
  for (int rule = 0; rule < kRuleCount; ++rule) {
    const std::string name = GetSATestName(static_cast<std::uint16_t>(rule));
    SCOPED_TRACE(rule);
    EXPECT_TRUE(std::regex_match(name, identifier)) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  // Uniqueness alone would not notice rows shifted by one; these fixed names do, at the start, far
  // down and at 631, just before the empty name of 632.
  EXPECT_EQ(GetSATestName(0), "SK_BAD_MS_HEADERS");
  EXPECT_EQ(GetSATestName(498), "SK_LARGE_MAIL");
  EXPECT_EQ(GetSATestName(631), "EXCUSE_ES_05");
}

TEST(RuleCatalogue, PointsAreThePublishedOnes) {
  std::istringstream line(test::ReadFileBytes(test::DataPath("rule_scores.txt")));
  std::map<int, double> published;
  std::string item;
  // Items read "rule=points" and are split at commas only. Line breaks around an item do no harm,
  // as stoi skips blanks in front and stod stops after the number.
  while (std::getline(line, item, ',')) {
    const std::size_t eq = item.find('=');
    ASSERT_NE(eq, std::string::npos) << item;
    published[std::stoi(item.substr(0, eq))] = std::stod(item.substr(eq + 1));
  }
  // A rule listed twice would overwrite its first entry and leave the map smaller, so the size
  // catches duplicates as well as lost items.
  ASSERT_EQ(published.size(), 388u);
  int negative = 0, zero = 0;
  // Goes on to 699, past the end of the table, where the default of 1 has to hold just as for
  // unlisted rules inside it.
  for (int rule = 0; rule < 700; ++rule) {
    SCOPED_TRACE(rule);
    const auto found = published.find(rule);
    const double expected = found == published.end() ? 1.0 : found->second;
    // Compared without tolerance, so a value rounded in the table fails.
    EXPECT_EQ(GetSATestScore(static_cast<std::uint16_t>(rule)), expected);
    if (found == published.end()) continue;
    EXPECT_LT(rule, kRuleCount);
    EXPECT_GE(expected, -10);
    EXPECT_LE(expected, 10);
    negative += expected < 0;
    zero += expected == 0;
  }
  // Both counts come from the file, not the table, so minus signs lost in the data are noticed
  // here too.
  EXPECT_EQ(negative, 48);
  EXPECT_EQ(zero, 2);
}

TEST(RuleCatalogue, Descriptions) {
  // The rows given with the catalogue, byte for byte.
  const std::map<int, std::string> given = {
      {0, "Doesn't look like MS headers should"},
      {1, "looks like MS headers should"},
      {2, "Message id or boundary contains bad values"},
      {3, "Message id or boundary contains good values"},
      {117, "message body is 25-50% uppercase"},
      {120, "A WHOLE LINE OF YELLING DETECTED"},
      {123, "Message text disguised using base-64 encoding"},
      {167, "Offers a tasty-sounding dietary product"},
      {190, "Message text is over 500 lines long"},
      {498, "Email is large.  Most spam are small"},
      {499, "Your address does not appear in any recipeint list."},
      {546, "exists:Bcc"},
      {567, "exists:In-Reply-To"},
      {584, "Has an Approved-By moderated list header"},
      {621, "Claims you can be removed in Spanish"},
  };
  for (const auto& [rule, text] : given) EXPECT_EQ(GetSATestDescription(rule), text) << rule;

  // The header each presence rule tests, as the program names it.
  std::map<int, std::string> tested;
  // Keyed by rule: two presence places of one rule would leave a single entry and lower the count
  // checked at the end.
  for (const TRulePlace& place : RuleProgramPlaces())
    if (place.Kind == TPlaceKind::Present) tested[place.Rule] = place.Source;

  // No domain, host, web or mail address.
  const std::regex address(
      R"((@|https?:|www\.|[A-Za-z0-9-]\.(com|net|org|info|biz|us|ws|cn|de|uk)\b))",
      std::regex::icase);
  for (int rule = 0; rule < kRuleCount; ++rule) {
    SCOPED_TRACE(rule);
    const std::string text = GetSATestDescription(static_cast<std::uint16_t>(rule));
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(std::regex_search(text, address)) << text;
    // These are 29 rules. The check below works both ways: each of them must begin with "exists:"
    // and no other rule may. The Approved-By rule, 584, is tested for presence as well but has a
    // worded text.
    const bool presence = rule >= 546 && rule <= 574;
    EXPECT_EQ(text.rfind("exists:", 0) == 0, presence) << text;
    if (presence) {
      EXPECT_EQ(text, "exists:" + tested[rule]);
    }
  }
  EXPECT_EQ(tested.size(), 30u);  // 546 to 574 and Approved-By
}

// tests/data/rule_examples.txt: for every place of the program that runs a
// pattern, texts it must fire on and texts it must not, decided by the
// engine and by outside engines (Perl for the full patterns, Python's re for
// the plain ones). A place whose examples are missing fails, so a new place
// cannot come without them.
TEST(RuleCatalogue, ExamplesOfEveryPlace) {
  // Fires is the outcome of the whole rule after any negation, not whether the pattern is found.
  // Where keeps the complete line of the file for failure messages.
  struct Example {
    const TRulePlace* Place;
    std::string Where;
    bool Fires;
    std::string Text;
  };
  // The places by rule and count, as the file numbers them.
  std::map<std::pair<int, int>, const TRulePlace*> places;
  std::map<int, int> counts;
  // Pointers into this list are used until the end of the test, so the list has to outlive the
  // loop.
  for (const TRulePlace& place : RuleProgramPlaces()) {
    if (place.Text.empty()) continue;
    if (place.Kind != TPlaceKind::Full && place.Kind != TPlaceKind::Plain &&
        place.Kind != TPlaceKind::Scan)
      continue;
    // Numbers start at 1 and pass over places that run no pattern: a presence place followed by
    // two full patterns of the same rule gives 1 and 2, both full. A place inserted between them
    // shifts the later numbers, and the example file has to follow.
    places[{place.Rule, ++counts[place.Rule]}] = &place;
  }
  // \r, \n, \t, \\ and \xHH.
  auto unescaped = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A backslash at the very end is kept, as nothing follows it to escape.
      if (text[i] != '\\' || i + 1 == text.size()) {
        out += text[i];
        continue;
      }
      const char c = text[++i];
      // Two characters must follow the x. \x41 becomes one byte and i moves on to its last digit;
      // \x4 at the end of a text takes the other branch and gives x4.
      if (c == 'x' && i + 2 < text.size()) {
        out += test::BytesFromHex(text.substr(i + 1, 2));
        i += 2;
      } else {
        // An unlisted escape gives the character itself, which is how a doubled backslash becomes
        // one.
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
      }
    }
    return out;
  };

  std::vector<Example> examples;
  std::set<std::pair<const TRulePlace*, bool>> covered;
  std::istringstream file(test::ReadFileBytes(test::DataPath("rule_examples.txt")));
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int rule = 0, count = 0;
    std::string decision;
    fields >> rule >> count >> decision;
    // Exactly one blank separates decision and text; further blanks belong to the text. In "120 1
    // yes  HELLO" the decision ends at 9, so the text starts at 10, with the second blank.
    const auto textStart = static_cast<std::size_t>(fields.tellg()) + 1;
    const auto found = places.find({rule, count});
    ASSERT_NE(found, places.end()) << line;
    ASSERT_TRUE(decision == "yes" || decision == "no") << line;
    examples.push_back({found->second, line, decision == "yes",
                        unescaped(textStart < line.size() ? line.substr(textStart) : "")});
    covered.insert({found->second, decision == "yes"});
  }

  // The engine, and the examples every place needs.
  TPcreRegExpr matcher;
  for (const Example& e : examples) {
    // Scan places go through the full matcher too. Both calls get the rule as written, operator
    // included, so the result can be compared with Fires directly.
    const bool fired = e.Place->Kind == TPlaceKind::Plain
                           ? PerformSATestFF(e.Place->Text, e.Text)
                           : PerformSATest(e.Place->Text, e.Text, matcher);
    EXPECT_EQ(fired, e.Fires) << e.Where << "\n  " << e.Place->Text;
    // The program's way: skipped when the text lacks the pattern's literals.
    if (e.Place->Kind == TPlaceKind::Full && e.Place->Area != TRuleArea::Tag) {
      // The skip must not change the outcome, also for a negated rule, where a pattern left out
      // for missing literals has to count as not found.
      TPlainSubject subject(e.Text, true);
      EXPECT_EQ(MatchSARule(e.Place->Parsed, subject, matcher, true), e.Fires) << e.Where;
    }
  }
  const std::set<std::pair<int, int>> neverFires = {{618, 1}};  // "m{\#$}" read as it stands
  for (const auto& [key, place] : places) {
    SCOPED_TRACE(testing::Message() << "rule " << key.first << " place " << key.second);
    // For the exempt place a "yes" example is an error, not merely optional; its "no" example is
    // still required.
    EXPECT_EQ(covered.count({place, true}), neverFires.count(key) ? 0u : 1u);
    EXPECT_EQ(covered.count({place, false}), 1u);
  }

  // The outside engines, one place at a time.
  std::string perlInput, pythonInput;
  std::vector<const Example*> perlOrder, pythonOrder;
  const TRulePlace* last = nullptr;
  for (const Example& e : examples) {
    const bool plain = e.Place->Kind == TPlaceKind::Plain;
    std::string& input = plain ? pythonInput : perlInput;
    // A new block starts whenever the place changes, so examples need not be sorted: a place that
    // returns later is simply announced again. Two examples of one place and one of another give
    // C, P, T, T, C, P, T and three answers.
    if (e.Place != last)
      input += "C\nP " + test::HexOf(e.Place->Parsed.Expression) + " " +
               e.Place->Parsed.Modifiers + "\n";
    last = e.Place;
    // Hex keeps line breaks and NUL bytes of the text from upsetting the line-based input.
    input += "T " + test::HexOf(e.Text) + "\n";
    (plain ? pythonOrder : perlOrder).push_back(&e);
  }
  // An ASSERT in here leaves only the lambda, so the Python comparison still runs when the Perl
  // one stops early.
  auto compare = [](const std::vector<std::string>& argv, const std::string& input,
                    const std::vector<const Example*>& order) {
    const test::CommandResult result = test::RunCommand(argv, input);
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    const std::vector<std::string> decided = test::OutputLines(result.Output);
    // Answers are matched to examples by position alone, so the counts have to agree before any is
    // looked at.
    ASSERT_EQ(decided.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Example& e = *order[i];
      ASSERT_EQ(decided[i].size(), 1u) << e.Where;
      // The outside engines get the bare expression, so negation is applied here. For "!~ /\@/"
      // and "a@b" the answer is "1", which against a negated rule means it does not fire. The flag
      // depends on the kind because the two readings of "!~" differ.
      const bool negated = e.Place->Kind == TPlaceKind::Plain ? e.Place->Parsed.NegatedPlain
                                                              : e.Place->Parsed.NegatedFull;
      // Needs its own check: on a negated rule "E" is not "1" and would pass below as firing.
      EXPECT_NE(decided[i], "E") << e.Where;
      EXPECT_EQ((decided[i] == "1") != negated, e.Fires) << e.Where << "\n  " << e.Place->Text;
    }
  };
  compare({"perl", test::DataPath("rule_oracle.pl")}, perlInput, perlOrder);
  compare({test::PythonPath(), test::DataPath("rule_plain_oracle.py")}, pythonInput, pythonOrder);
}

}  // namespace
}  // namespace halvorn
