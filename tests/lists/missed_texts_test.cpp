#include "lists/missed_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>

namespace halvorn {
namespace {

using TReference = std::set<std::pair<std::string, bool>>;

// Texts from a small alphabet and lengths up to past kLongestText, so that
// many are asked again, some share a prefix and a few are never kept.
std::string RandomText(std::mt19937& random) {
  const std::size_t lengths[] = {0, 1, 2, 5, 15, 16, 17, 40, TMissedTexts::kLongestText,
                                 TMissedTexts::kLongestText + 1};
  std::size_t length = lengths[random() % std::size(lengths)];
  if (length > 40 && random() % 8 != 0) length = random() % 40;
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>("ab@.\0\xE9"[random() % 6]);
  return text;
}

// A std::set of what was kept, emptied where the set must empty itself, is
// the oracle: the set never answers "kept" for a text it was not given since
// it was last emptied (a look-up would then miss an entry), and answers it
// for every one it was given.
TEST(MissedTexts, AnswersAsASetOfWhatWasKeptSinceTheLastEmptying) {
  for (const std::uint16_t start : {std::uint16_t{1}, std::uint16_t{0xFFF0}}) {
    SCOPED_TRACE(start);
    std::mt19937 random(start);
    TMissedTexts set(start);
    TReference kept;
    std::size_t bytes = 0;
    for (int step = 0; step < 60000; ++step) {
      const std::string text = RandomText(random);
      const bool flag = random() % 2 == 0;
      const unsigned what = random() % 100;
      if (what < 50) {
        ASSERT_EQ(set.Contains(text, flag), kept.count({text, flag}) != 0) << step;
      } else if (what < 99) {
        if (text.size() > TMissedTexts::kLongestText) {
          set.Keep(text, flag);
          continue;
        }
        if (kept.size() >= TMissedTexts::kMostTexts ||
            bytes + text.size() > TMissedTexts::kMostTextBytes) {
          kept.clear();
          bytes = 0;
        }
        if (kept.insert({text, flag}).second) bytes += text.size();
        set.Keep(text, flag);
      } else {
        set.Clear();
        kept.clear();
        bytes = 0;
      }
      ASSERT_EQ(set.Size(), kept.size()) << step;
    }
  }
}

TEST(MissedTexts, KeepsEachFlagApartAndForgetsOnClear) {
  TMissedTexts set;
  EXPECT_FALSE(set.Contains("joe@example.org", true));
  set.Keep("joe@example.org", true);
  set.Keep("joe@example.org", true);
  EXPECT_EQ(set.Size(), 1u);
  EXPECT_TRUE(set.Contains("joe@example.org", true));
  EXPECT_FALSE(set.Contains("joe@example.org", false));
  EXPECT_FALSE(set.Contains("joe@example.or", true));
  EXPECT_FALSE(set.Contains(std::string("joe@example.org\0", 16), true));
  set.Clear();
  EXPECT_FALSE(set.Contains("joe@example.org", true));
  EXPECT_EQ(set.Size(), 0u);
}

// The count of emptyings comes round: the slots of the last round must not
// count as kept in the first generation of the next.
TEST(MissedTexts, ForgetsEverythingWhenTheCountOfEmptyingsWraps) {
  TMissedTexts set(0xFFFF);
  set.Keep("first", false);
  set.Clear();  // the count wraps here
  EXPECT_FALSE(set.Contains("first", false));
  set.Keep("second", false);
  EXPECT_TRUE(set.Contains("second", false));
  EXPECT_FALSE(set.Contains("first", false));
}

// A full set empties itself before it keeps the next text.
TEST(MissedTexts, EmptiesItselfAtItsBounds) {
  TMissedTexts byCount;
  for (std::size_t i = 0; i < TMissedTexts::kMostTexts; ++i) byCount.Keep(std::to_string(i), false);
  EXPECT_EQ(byCount.Size(), TMissedTexts::kMostTexts);
  EXPECT_TRUE(byCount.Contains("0", false));
  byCount.Keep("one more", false);
  EXPECT_EQ(byCount.Size(), 1u);
  EXPECT_FALSE(byCount.Contains("0", false));
  EXPECT_TRUE(byCount.Contains("one more", false));

  TMissedTexts byBytes;
  const std::string longest(TMissedTexts::kLongestText, 'x');
  const auto numbered = [&](std::size_t n) {
    std::string text = longest;
    text[0] = static_cast<char>(n & 0xFF);
    text[1] = static_cast<char>(n >> 8);
    return text;
  };
  std::size_t kept = 0;
  for (; (kept + 1) * longest.size() <= TMissedTexts::kMostTextBytes; ++kept)
    byBytes.Keep(numbered(kept), false);
  EXPECT_EQ(byBytes.Size(), kept);
  EXPECT_TRUE(byBytes.Contains(numbered(0), false));
  byBytes.Keep("tail", true);
  EXPECT_EQ(byBytes.Size(), 1u);
  EXPECT_FALSE(byBytes.Contains(numbered(0), false));

  TMissedTexts tooLong;
  tooLong.Keep(longest + "y", false);
  EXPECT_EQ(tooLong.Size(), 0u);
  EXPECT_FALSE(tooLong.Contains(longest + "y", false));
}

}  // namespace
}  // namespace halvorn
