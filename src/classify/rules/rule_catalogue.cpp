/*
 * Looks rules up by number and decides whether a rule text fires for a subject, either as a
 * pattern run through the regular expression matcher or as literal text. ParseSARule splits the
 * text into a TSARule that both ways read, each with its own negation flag. PrepareSARuleLiterals
 * can add literals that let MatchSARule skip the matcher, and TPlainSubject keeps the capitals
 * form and indexes that repeated searches share. PerformSATest and PerformSATestFF split the rule
 * on every call and then use the same matching code.
 */
#include "classify/rules/rule_catalogue.h"

#include <string.h>

#include <algorithm>
#include <exception>

#include "foundation/regex/required_literals.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"

namespace halvorn {

// The rows of rule_catalogue_table.cpp; the number is within 0 to 631.
const char* RuleTableName(int rule);
double RuleTablePoints(int rule);
const char* RuleTableDescription(int rule);

namespace {

// The type is unsigned, so the upper bound is enough; the getters ask here before they index the
// table.
bool InCatalogue(std::uint16_t rule) {
  return rule < kRuleCount;
}

bool IsWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The next place of the needle at or after `from`; npos when none.
std::size_t FindFrom(std::string_view text, std::string_view needle, std::size_t from) {
  // The test of from comes before the subtraction, which would otherwise wrap round. An empty
  // needle is never found, so the rule "//" fires in the plain search only when negated.
  if (needle.empty() || from > text.size() || needle.size() > text.size() - from)
    return std::string_view::npos;
  const void* found = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

}  // namespace

std::string GetSATestName(std::uint16_t rule) {
  return InCatalogue(rule) ? RuleTableName(rule) : std::string();
}

double GetSATestScore(std::uint16_t rule) {
  return InCatalogue(rule) ? RuleTablePoints(rule) : 1.0;
}

std::string GetSATestDescription(std::uint16_t rule) {
  return InCatalogue(rule) ? RuleTableDescription(rule) : std::string();
}

TSARule ParseSARule(std::string_view text) {
  TSARule rule;
  rule.NegatedFull = text.substr(0, 2) == "!~";
  // The operators are looked for in the whole text, pattern included: "!~ /a=~b/" sets NegatedFull
  // but not NegatedPlain.
  rule.NegatedPlain = text.find("=~") == std::string_view::npos &&
                      text.find("!~") != std::string_view::npos;
  const std::size_t first = text.find('/');
  const std::size_t last = text.rfind('/');
  // A single slash makes both positions equal. The negation flags may already be set here, so
  // callers must test Valid first.
  if (first == std::string_view::npos || first == last) return rule;
  rule.Valid = true;
  // For "/a/b/i" the slashes used are at 0 and 4, which gives the expression "a/b" and the
  // modifiers "i".
  rule.Expression = std::string(text.substr(first + 1, last - first - 1));
  rule.Modifiers = std::string(text.substr(last + 1, 999));
  for (char& c : rule.Modifiers)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  rule.IgnoreCase = rule.Modifiers.find('i') != std::string::npos;
  std::string_view needle = rule.Expression;
  if (needle.substr(0, 2) == "\\b") {
    rule.LeftBoundary = true;
    needle.remove_prefix(2);
  }
  // The size is tested again because the prefix may be gone: a pattern of just "\b" sets
  // LeftBoundary alone and leaves an empty needle.
  if (needle.size() >= 2 && needle.substr(needle.size() - 2) == "\\b") {
    rule.RightBoundary = true;
    needle.remove_suffix(2);
  }
  rule.Needle = std::string(needle);
  rule.FoldedNeedle = UpperCase1252(needle);
  return rule;
}

namespace {

// Gives the matcher the rule's pattern and modifiers.
void ApplySARule(const TSARule& rule, TPcreRegExpr& matcher) {
  // Every modifier is set, on or off, because the matcher may still carry those of the rule it ran
  // before.
  auto has = [&](char letter) { return rule.Modifiers.find(letter) != std::string::npos; };
  matcher.SetModifier(1, has('i'));
  matcher.SetModifier(2, has('r'));
  matcher.SetModifier(3, has('s'));
  matcher.SetModifier(4, has('g'));
  matcher.SetModifier(5, has('m'));
  matcher.SetExpression(rule.Expression);
}

}  // namespace

void PrepareSARuleLiterals(TSARule& rule) {
  rule.HasLiterals = false;
  rule.Literals.clear();
  if (!rule.Valid) return;
  rule.HasLiterals = CatchAllButAbandonment(
      [&] {
        // A pattern that does not compile answers false even under "!~",
        // which the literals cannot tell: such a rule keeps running the
        // matcher.
        TPcreRegExpr matcher;
        ApplySARule(rule, matcher);
        // The answer is dropped; the call is there to bring out a pattern error before any
        // literals are taken.
        matcher.Matches(std::string_view());
        return RequiredLiterals(rule.Expression, rule.IgnoreCase, rule.Literals);
      },
      [&](const std::string&) {
        // The list may be partly filled when an error arrives, and a partial list would rule out
        // subjects that do match.
        rule.Literals.clear();
        return false;
      });
}

bool MatchSARule(const TSARule& rule, TPlainSubject& subject, TPcreRegExpr& matcher,
                 bool useLiterals) {
  if (useLiterals && rule.Valid && rule.HasLiterals) {
    const TLiteralIndex* index = subject.Index(rule.IgnoreCase);
    // No literal means no match, and false != NegatedFull is NegatedFull itself.
    if (index != nullptr && !HoldsAnyLiteral(*index, rule.Literals)) return rule.NegatedFull;
  }
  return MatchSARule(rule, subject.Text(), matcher);
}

bool MatchSARule(const TSARule& rule, std::string_view subject, TPcreRegExpr& matcher) {
  if (!rule.Valid) return false;
  return CatchAllButAbandonment(
      [&]() -> bool {
        ApplySARule(rule, matcher);
        // The negation is applied inside the guarded call, so an error answers a plain false and
        // is not turned into a hit for "!~".
        return matcher.Matches(subject) != rule.NegatedFull;
      },
      [](const std::string&) { return false; });
}

bool PerformSATest(std::string_view rule, std::string_view subject, TPcreRegExpr& matcher) {
  return CatchAllButAbandonment(
      [&]() -> bool { return MatchSARule(ParseSARule(rule), subject, matcher); },
      [](const std::string&) { return false; });
}

std::string_view TPlainSubject::Folded() {
  if (!FFoldedMade) {
    // Folding goes byte for byte, so an offset in the capitals form is the same offset in the
    // text; SearchSARule relies on this.
    FFolded.resize(FText.size());
    for (std::size_t i = 0; i < FText.size(); ++i)
      FFolded[i] = static_cast<char>(UpperChar1252(static_cast<unsigned char>(FText[i])));
    FFoldedMade = true;
  }
  return FFolded;
}

const TLiteralIndex* TPlainSubject::Index(bool folded) {
  if (!FIndexed) return nullptr;
  std::unique_ptr<TLiteralIndex>& index = folded ? FFoldedIndex : FTextIndex;
  if (!index) index = std::make_unique<TLiteralIndex>(folded ? Folded() : FText);
  return index.get();
}

bool SearchSARule(const TSARule& rule, TPlainSubject& subject) {
  if (!rule.Valid) return false;
  const std::string_view text = subject.Text();
  const std::string_view haystack = rule.IgnoreCase ? subject.Folded() : text;
  const std::string_view needle = rule.IgnoreCase ? rule.FoldedNeedle : rule.Needle;
  bool found = false;
  const TLiteralIndex* index = subject.Index(rule.IgnoreCase);
  // found is still false here, so the answer equals that of a scan without a find.
  if (index != nullptr && !needle.empty() && !index->Holds(needle)) return found != rule.NegatedPlain;
  // The search moves on by one byte so that overlapping places are tried: for "\ba a" in "xa a a"
  // the find at 1 fails the boundary and the one at 3 passes.
  for (std::size_t at = FindFrom(haystack, needle, 0); at != std::string_view::npos;
       at = FindFrom(haystack, needle, at + 1)) {
    const std::size_t end = at + needle.size();
    // Only the neighbour outside the find is tested, not the needle's own edge. "\b$5" is
    // therefore found after a blank, where a regular expression's "\b" needs a word character on
    // one side.
    const bool left =
        !rule.LeftBoundary || at == 0 || !IsWordChar(static_cast<unsigned char>(text[at - 1]));
    const bool right =
        !rule.RightBoundary || end == text.size() || !IsWordChar(static_cast<unsigned char>(text[end]));
    if (left && right) {
      found = true;
      break;
    }
  }
  return found != rule.NegatedPlain;
}

bool PerformSATestFF(std::string_view rule, std::string_view subject, TPcreRegExpr*) {
  return CatchAllButAbandonment(
      [&]() -> bool {
        // This subject is not indexed, so Index answers null and the search scans the text.
        TPlainSubject prepared(subject);
        return SearchSARule(ParseSARule(rule), prepared);
      },
      [](const std::string&) { return false; });
}

std::int32_t PercentUppercase(std::string_view text) {
  std::int64_t upper = 0;
  // Starting at one keeps the division defined for text without small letters.
  std::int64_t lower = 1;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') ++upper;
    if (c >= 'a' && c <= 'z') ++lower;
  }
  // The 64-bit product is capped before narrowing: 21474837 capitals and no small letters would
  // give 2147483700, above the 32-bit limit.
  return static_cast<std::int32_t>(std::min<std::int64_t>(upper * 100 / lower, INT32_MAX));
}

std::int32_t CountLinesOfYelling(std::string_view text) {
  std::int32_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Moving on before the tests below lets each continue go to the next line; after a last line
    // without LF, start passes the size and the loop ends.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = TrimTextView(line);
    // This also guarantees that front() and line[1] below exist.
    if (trimmed.size() < 10) continue;
    if (line.front() == '\t' || line.front() == ' ') {
      line = trimmed;
      if (line.front() != '!' && line.front() != '$' && line[1] != '$') continue;
    }
    int capitals = 0;
    bool small = false;
    bool other = false;
    for (char ch : line) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 'A' && c <= 'Z') ++capitals;
      if (c >= 'a' && c <= 'z') small = true;
      if (!IsAsciiLetter(c) && c != ' ') other = true;
    }
    // "ACT NOW AND SAVE BIG MONEY TODAY!" counts, with 26 capitals and the "!"; without the "!" it
    // does not.
    if (other && !small && capitals >= 20) ++count;
  }
  return count;
}

}  // namespace halvorn
