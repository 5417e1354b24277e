// The literals a pattern cannot match without, and the literal index. The
// analysis may only ever say "cannot match" truly: PCRE2 is the oracle,
// run on texts made from the pattern's own pieces so that most of them match.
#include "foundation/regex/required_literals.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/regex/regex_cache.h"
#include "foundation/text/code_page_1252.h"

namespace halvorn {
namespace {

using Literals = std::vector<std::string>;

TEST(RequiredLiterals, WhatEachPatternNeeds) {
  struct Row {
    const char* pattern;
    bool caseless;
    bool found;
    Literals literals;
  } rows[] = {
      {"free money", false, true, {"free money"}},
      {"free money", true, true, {"FREE MONEY"}},
      // The better side of a concatenation: the longest shortest text.
      {R"(\b(enlarge|increase|add|gain)\b.{0,30}\b(penis|manhood|inches)\b)", false, true,
       {"inches", "manhood", "penis"}},
      {R"(\bhot (and|&|n) nasty\b)", true, true, {"HOT & NASTY", "HOT AND NASTY", "HOT N NASTY"}},
      // An optional piece gives both texts.
      {R"(\b(we |I )?apologi[sz]e)", false, true,
       {"I apologise", "I apologize", "apologise", "apologize", "we apologise", "we apologize"}},
      // Of two equally good sides, the first.
      {R"(\bBill\s.{0,4}1618\b)", false, true, {"Bill"}},
      {R"(x+yz)", false, true, {"yz"}},
      {R"((abc)+d)", false, true, {"abc"}},
      {R"((ab){2,3}c)", false, true, {"ab"}},
      {R"(a\.b\x41\x{42}\n)", false, true, {"a.bAB\n"}},
      {R"(credit[- ]?card)", false, true, {"credit card", "credit-card", "creditcard"}},
      {R"((?:foo|bar)(?=baz))", false, true, {"bar", "foo"}},
      {R"((?<name>abc)d)", false, true, {"abcd"}},
      {R"([ab][cd])", false, true, {"ac", "ad", "bc", "bd"}},
      {R"(\$\d+ million)", false, true, {" million"}},
      // Nothing is needed: an optional or repeated-from-zero piece, a class.
      {R"((free)?)", false, false, {}},
      {R"(a*)", false, false, {}},
      {R"(x{0,3})", false, false, {}},
      {R"([a-z]{5})", false, false, {}},
      {R"(\d+|abc)", false, false, {}},
      {R"([^a])", false, false, {}},
      {"", false, false, {}},
      // Syntax it does not read: it gives up.
      {R"((a)\1)", false, false, {}},
      {R"((?i)free)", false, false, {}},
      {R"(\Qa.b\E)", false, false, {}},
      {R"(m{\#$})", false, false, {}},
      {R"(a{,3}bcd)", false, false, {}},
      {R"([[:alpha:]]xyz)", false, false, {}},
      {R"((?#note)abc)", false, false, {}},
      {R"(abc))", false, false, {}},
      {R"((abc)", false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    Literals literals{"stale"};
    EXPECT_EQ(RequiredLiterals(row.pattern, row.caseless, literals), row.found);
    EXPECT_EQ(literals, row.literals);
  }
}

// Whenever PCRE2 finds a match, the text holds one of the literals. The
// texts are a matching sequence of pieces with random pieces dropped,
// replaced or added, so many of them match and many nearly do.
TEST(RequiredLiterals, NeverMissesAMatch) {
  struct Row {
    const char* pattern;
    std::vector<std::string> pieces;
  } rows[] = {
      {R"(\b(enlarge|increase|add|gain)\b.{0,30}\b(penis|manhood|inches)\b)",
       {"Gain", " ", "a few ", "INCHES", " or ", "increase", " your ", "penis", "!"}},
      {R"(\b(we |I )?apologi[sz]e (for|if) (any|the|this) (inconvenience|e-?mail))",
       {"We ", "apologi", "z", "e ", "for ", "any ", "e-mail", " or ", "I ", "apologi", "s", "e ", "if ", "this ", "email"}},
      {R"(\byou (have )?(signed up|opted.in)\b.{0,40}\b(to receive|for) (this|our))",
       {"you ", "have ", "signed up", " ", "to receive ", "this", "; you ", "opted-in", " for ", "our"}},
      {R"(\b(100%|totally) FREE)", {"100%", " ", "FREE", ", ", "totally", " ", "free"}},
      {R"(Paragraph \(a\)\s?\(2\)\s?\(C\))", {"Paragraph (a)", " ", "(2)", "(C)", " (c)"}},
      {R"(\$[0-9,]+(\.\d\d)? (per|a) (week|day))",
       {"$", "1,000", ".00", " ", "per ", "week", " or $", "50", " a ", "day"}},
      {R"((a|b)+c[de]?f)", {"a", "b", "B", "c", "d", "f", "e"}},
      {R"(x(?!y)z|q{2}r)", {"x", "y", "z", "q", "Q", "r"}},
      {R"(ab{1,3}c|[x-z]w)", {"a", "b", "b", "c", "y", "W", "w"}},
      {R"(credit[- ]?card\x21)", {"credit", "-", "card", "!", " credit", "CARD", "!"}},
  };
  std::mt19937 random(31);
  for (const Row& row : rows) {
    for (bool caseless : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.pattern << (caseless ? " caseless" : ""));
      Literals literals;
      ASSERT_TRUE(RequiredLiterals(row.pattern, caseless, literals));
      auto regex =
          CachedRegex(row.pattern, caseless ? TRegexOptions::Caseless : TRegexOptions::None);
      int matched = 0;
      for (int i = 0; i < 600; ++i) {
        std::string text;
        for (const std::string& piece : row.pieces) {
          const auto roll = random() % 10;
          const std::string& other = row.pieces[random() % row.pieces.size()];
          if (roll == 0) continue;
          if (roll == 1) text += other;
          if (roll == 2) text += piece + other;
          if (roll >= 3) text += piece;
        }
        if (!regex->IsMatch(text)) continue;
        ++matched;
        const std::string folded = caseless ? UpperCase1252(text) : text;
        TLiteralIndex index(folded);
        EXPECT_TRUE(HoldsAnyLiteral(index, literals)) << text;
      }
      EXPECT_GT(matched, 0);
    }
  }
}

// The index answers what a search answers, on texts of every size (the
// table of fours grows with the text).
TEST(RequiredLiterals, IndexAgreesWithASearch) {
  std::mt19937 random(7);
  for (std::size_t size : {0u, 1u, 3u, 4u, 50u, 5000u, 300000u}) {
    std::string text(size, ' ');
    for (char& c : text) c = "abcde \r\n"[random() % 8];
    TLiteralIndex index(text);
    for (int i = 0; i < 400; ++i) {
      std::string literal(1 + random() % 9, ' ');
      for (char& c : literal) c = "abcde \r\n"[random() % 8];
      if (i % 4 == 0 && size > literal.size())
        literal = text.substr(random() % (size - literal.size()), literal.size());
      const bool found = memmem(text.data(), text.size(), literal.data(), literal.size()) != nullptr;
      EXPECT_EQ(index.Holds(literal), found) << size << " [" << literal << "]";
    }
    EXPECT_TRUE(index.Holds(""));
  }
}

}  // namespace
}  // namespace halvorn
