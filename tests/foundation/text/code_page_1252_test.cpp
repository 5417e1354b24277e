#include "foundation/text/code_page_1252.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace halvorn {
namespace {

TEST(CodePage1252, MapsLettersBothWaysAndLeavesSignsAlone) {
  struct Row {
    unsigned char lower, upper;
  } rows[] = {{'a', 'A'},   {'z', 'Z'},   {0xE0, 0xC0}, {0xFE, 0xDE},
              {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E}, {0xFF, 0x9F}};
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.lower));
    EXPECT_EQ(UpperChar1252(r.lower), r.upper);
    EXPECT_EQ(LowerChar1252(r.upper), r.lower);
  }
  // Multiplication and division signs, sharp s, digits and punctuation stay.
  for (int c : {0xD7, 0xF7, 0xDF, 0xB5, int('1'), int('@'), int('['), int('`'), int('{')}) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(UpperChar1252(static_cast<unsigned char>(c)), c);
    EXPECT_EQ(LowerChar1252(static_cast<unsigned char>(c)), c);
  }
}

// Texts are lower- and upper-cased many bytes at a time where they are ASCII: on
// random texts of every byte, and of mostly ASCII with a few others among
// them, each byte must come out as the table maps it.
TEST(CodePage1252, LowerCasesTextsByteForByteAsTheTable) {
  std::mt19937 random(1252);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 70, ' ');
    const bool ascii = round % 2 == 0;
    for (char& c : text)
      c = static_cast<char>(ascii && random() % 16 != 0 ? 'A' + random() % 64 : random() % 256);
    std::string expected = text;
    for (char& c : expected) c = static_cast<char>(LowerChar1252(static_cast<unsigned char>(c)));
    std::string inPlace = text;
    LowerCaseInPlace1252(inPlace);
    EXPECT_EQ(inPlace, expected);
    EXPECT_EQ(LowerCase1252(text), expected);
    std::string upperExpected = text;
    for (char& c : upperExpected) c = static_cast<char>(UpperChar1252(static_cast<unsigned char>(c)));
    std::string upper = text;
    UpperCaseInPlace1252(upper);
    EXPECT_EQ(upper, upperExpected);
    EXPECT_EQ(UpperCase1252(text), upperExpected);
  }
}

TEST(CodePage1252, ComparesIgnoringCase) {
  EXPECT_TRUE(
      SameText1252("Stra\xDF"
                   "e \xC9T\xC9",
                   "stra\xDF"
                   "e \xE9t\xE9"));
  EXPECT_FALSE(SameText1252("abc", "abcd"));
  EXPECT_LT(CompareText1252("abc", "ABD"), 0);
  EXPECT_GT(CompareText1252("abcd", "ABC"), 0);
  EXPECT_EQ(UpperCase1252("m\xFCller"), "M\xDCLLER");
}

TEST(CodePage1252, PrefixesIgnoringCase) {
  struct Case {
    std::string_view Text;
    std::string_view Prefix;
    bool Starts;
  };
  const Case cases[] = {
      {"Content-Type: text", "content-type:", true},
      {"=?iso-8859-1?q?", "=?ISO", true},
      {"\xE9t\xE9 x", "\xC9T\xC9", true},  // accented letters fold too
      {"=?IS", "=?ISO", false},                  // shorter than the prefix
      {"anything", "", true},
      {"", "", true},
      {"xcontent", "content", false},          // only at the start
      {"\xDF", "SS", false},                   // sharp s has no upper case here
  };
  for (const Case& c : cases) EXPECT_EQ(StartsText1252(c.Text, c.Prefix), c.Starts) << c.Text;
}

}  // namespace
}  // namespace halvorn
