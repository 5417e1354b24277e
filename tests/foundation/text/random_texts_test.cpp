#include "foundation/text/random_texts.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace halvorn {
namespace {

TEST(RandomTexts, EmptyForZeroOrNegativeLength) {
  EXPECT_EQ(RandomPrintable(0), "");
  EXPECT_EQ(RandomPrintable(-3), "");
  EXPECT_EQ(RandomVisibleChars(0), "");
  EXPECT_EQ(RandomVisibleChars(-1), "");
}

TEST(RandomTexts, PrintableDrawsExactlyTheLettersAndDigits) {
  std::string text = RandomPrintable(20000);
  ASSERT_EQ(text.size(), 20000u);
  std::set<char> seen(text.begin(), text.end());
  for (char c : seen) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    EXPECT_TRUE(ok) << static_cast<int>(c);
  }
  EXPECT_EQ(seen.size(), 62u);
}

// The appending form: the same alphabet, every character about equally often
// (each of the five read from one draw, the first and the last in
// particular), the length asked, and what was in the buffer kept.
TEST(RandomTexts, AppendedPrintableDrawsTheLettersAndDigitsEvenly) {
  constexpr int kTexts = 62 * 400;
  std::string text = "front";
  for (int i = 0; i < kTexts; ++i) AppendRandomPrintable(i % 7 == 0 ? 0 : 5, text);
  AppendRandomPrintable(-2, text);
  ASSERT_EQ(text.substr(0, 5), "front");
  const int drawn = kTexts - (kTexts + 6) / 7;
  ASSERT_EQ(text.size(), 5u + 5u * static_cast<std::size_t>(drawn));
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int position = 0; position < 5; ++position) {
    SCOPED_TRACE(position);
    std::map<char, int> counts;
    for (std::size_t i = 5 + static_cast<std::size_t>(position); i < text.size(); i += 5) ++counts[text[i]];
    ASSERT_EQ(counts.size(), 62u);
    // About 340 each: a character 40% off is a broken digit, not chance.
    const double expected = static_cast<double>(drawn) / 62;
    for (const auto& [c, count] : counts) {
      EXPECT_NE(chars.find(c), std::string::npos) << static_cast<int>(c);
      EXPECT_GT(count, expected * 0.6) << c;
      EXPECT_LT(count, expected * 1.4) << c;
    }
  }
  std::string longer;
  AppendRandomPrintable(23, longer);
  EXPECT_EQ(longer.size(), 23u);
}

TEST(RandomTexts, VisibleCharsDrawCodes33To127) {
  std::string text = RandomVisibleChars(20000);
  ASSERT_EQ(text.size(), 20000u);
  std::set<int> seen;
  for (char c : text) seen.insert(static_cast<unsigned char>(c));
  EXPECT_EQ(*seen.begin(), 33);
  EXPECT_EQ(*seen.rbegin(), 127);
  EXPECT_EQ(seen.size(), 95u);
}

TEST(RandomTexts, SuccessiveCallsDiffer) {
  EXPECT_NE(RandomPrintable(16), RandomPrintable(16));
  EXPECT_NE(RandomVisibleChars(16), RandomVisibleChars(16));
}

}  // namespace
}  // namespace halvorn
