// The weighted-combination test worked by hand over scripted tests, and the
// category-probability test over the message's category headers.
#include "classify/framework/sum_tests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "classify/simple/simple_tests_support.h"
#include "foundation/files/quor_ini_file.h"
#include "support/scripted_test.h"

namespace halvorn {
namespace {

using test::ExplanationLines;
using test::Lines;
using test::MakeScriptedTest;
using test::MakeTestMessage;
using test::ScopedTestList;
using test::TScriptedStep;
using SumEntries = std::vector<TSumTestRec>;

// Returns a test that belongs to no list. Callers that want other tests to be found by the
// entries' names pass the result to ScopedTestList::Add; those that only exercise settings, or
// have no entries, use it as it is.
std::shared_ptr<TSumTest> MakeSum(const std::string& name, std::int32_t threshold,
                                  SumEntries entries) {
  auto test = std::make_shared<TSumTest>();
  test->SetName(name);
  test->SetThreshold(threshold);
  test->SetEntries(std::move(entries));
  return test;
}

// A (+60 passed) and B (+50 passed, -20 failed) against a threshold: the
// total must exceed it. The entries are explained from the last to the
// first, then the total and the threshold, under the headline.
TEST(SumTest, PointsAgainstTheThreshold) {
  // A and B are the answers the two scripted tests give. The rows come to 60 + 50 = 110 over 100,
  // 60 - 20 = 40 under 100, 110 against an equal 110, which fails because the comparison is
  // strict, and 0 - 20 = -20 over -21. In the last row A fails with 0 points but still gets a
  // line, since its other value is not zero.
  struct Row {
    bool A, B;
    std::int32_t Threshold;
    bool Result;
    Lines Explanation;
  } rows[] = {
      {true,
       true,
       100,
       true,
       {"9 <br>email passed Weighted Combination Test: \"Points\".",
        "6 <br>50 points were added when email passed test \"B\".",
        "6 <br>60 points were added when email passed test \"A\".",
        "8 <br>Total points accumulated for this email was 110", "9 <br>Threshold is 100"}},
      {true,
       false,
       100,
       false,
       {"9 <br>email failed Weighted Combination Test: \"Points\".",
        "6 <br>20 points were subtracted when email failed test \"B\".",
        "6 <br>60 points were added when email passed test \"A\".",
        "8 <br>Total points accumulated for this email was 40", "9 <br>Threshold is 100"}},
      {true,
       true,
       110,
       false,
       {"9 <br>email failed Weighted Combination Test: \"Points\".",
        "6 <br>50 points were added when email passed test \"B\".",
        "6 <br>60 points were added when email passed test \"A\".",
        "8 <br>Total points accumulated for this email was 110", "9 <br>Threshold is 110"}},
      {false,
       false,
       -21,
       true,
       {"9 <br>email passed Weighted Combination Test: \"Points\".",
        "6 <br>20 points were subtracted when email failed test \"B\".",
        "8 <br>email failed test \"A\" (no points).",
        "8 <br>Total points accumulated for this email was -20", "9 <br>Threshold is -21"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.A << row.B << " " << row.Threshold);
    // List, tests and message are new for each row, so an answer cached in one row cannot decide
    // the next.
    ScopedTestList list;
    list.Add(MakeScriptedTest("A", row.A));
    list.Add(MakeScriptedTest("B", row.B));
    // An entry is the name of the referred test, the points when it passes and the points when it
    // fails. Both values are added to the total, so a deduction is written as a negative number.
    auto sum = list.Add(MakeSum("Points", row.Threshold, {{"A", 60, 0}, {"B", 50, -20}}));
    // Without a number in range no trite is recorded on the message; the check below reads the
    // same slot, 12.
    sum->SetStandardTestNum(12);
    auto msg = MakeTestMessage("m");
    EXPECT_EQ(sum->Evaluate(*msg, nullptr), row.Result);
    EXPECT_EQ(ExplanationLines(*sum), row.Explanation);
    EXPECT_EQ(test::StandardTrite(*msg, 12), row.Result ? kTriteYes : kTriteNo);
    // The key of the message judged last marks the answer as cached.
    EXPECT_EQ(sum->LastMsgKey(), msg->GetContentId());
  }
}

// Totals are 64-bit; the points shown have no sign, also at the 32-bit
// limit; tests that do not exist and entries without points are passed over
// silently; no entries at all pass a negative threshold only.
TEST(SumTest, LargeTotalsMissingTestsAndEmptyEntries) {
  ScopedTestList list;
  auto a = list.Add(MakeScriptedTest("A", true));
  auto b = list.Add(MakeScriptedTest("B", false));
  auto msg = MakeTestMessage("m");

  // A passes and B fails, so each entry gives 2000000000. The sum 4000000000 would wrap to
  // -294967296 in 32 bits and fall below the threshold of 100, so the answer as well as the text
  // shows the width of the total.
  auto big = list.Add(MakeSum("Big", 100, {{"A", 2000000000, 0}, {"B", 0, 2000000000}}));
  EXPECT_TRUE(big->Evaluate(*msg, nullptr));
  // Index 3 is the total: the headline comes first, then one line each for B and A.
  EXPECT_EQ(ExplanationLines(*big)[3],
            "8 <br>Total points accumulated for this email was 4000000000");

  // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int
  // literal. Its magnitude does not fit a signed 32-bit number either, so the sign has to be
  // dropped in a wider or unsigned type. "Gone" is in no list, and B exists but has zero points
  // both ways; neither gets an explanation line.
  auto least =
      list.Add(MakeSum("Least", 0, {{"A", -2147483647 - 1, 0}, {"Gone", 5, 5}, {"B", 0, 0}}));
  EXPECT_FALSE(least->Evaluate(*msg, nullptr));
  EXPECT_EQ(ExplanationLines(*least),
            (Lines{"9 <br>email failed Weighted Combination Test: \"Least\".",
                   "6 <br>2147483648 points were subtracted when email passed test \"A\".",
                   "8 <br>Total points accumulated for this email was -2147483648",
                   "9 <br>Threshold is 0"}));
  // The description works from the entries alone, one line for each value that is not zero. So
  // "Gone" is described although judging passes over it, and B does not appear.
  EXPECT_EQ(least->Describe(),
            "If email passes test \"A\", 2147483648 points will be subtracted from  the total.\r\n"
            "If email passes test \"Gone\", 5 points will be added to  the total.\r\n"
            "If email Fails test \"Gone\", 5 points will be added to  the total.\r\n");
  EXPECT_EQ(least->GetNote(), "Warning:\r\nThe referenced test \"Gone\" no longer exists.");

  // With no entries the total is 0, and 0 exceeds -1 but not 0. The reason Validate gives does not
  // stop the judging here, unlike in the base protocol, where an invalid test answers false.
  for (const std::int32_t threshold : {-1, 0}) {
    auto none = MakeSum("None", threshold, {});
    EXPECT_EQ(none->Evaluate(*msg, nullptr), threshold < 0);
    EXPECT_EQ(none->Validate(), "no tests have been added");
    EXPECT_EQ(none->Describe(),
              "This Test IS INCOMPLETE/INVALID because no tests have been added.");
  }
  EXPECT_EQ(a->Judged().size(), 1u);  // answered from its cache after the first
  EXPECT_EQ(b->Judged().size(), 1u);
  // This general warning is the note when every referred test exists; for "Least" the missing test
  // is named instead.
  EXPECT_EQ(big->GetNote(),
            "Warning:\r\nIt is important to avoid adding tests that will create an endless loop");
}

// A stop request answers false and records nothing; an error of a referred
// test reaches the caller and nothing is cached.
TEST(SumTest, StopsAndErrorsCacheNothing) {
  ScopedTestList list;
  std::atomic<bool> stop{false};
  auto a = list.Add(MakeScriptedTest("A", true));
  TScriptedStep stopping;
  stopping.Answer = true;
  // The flag is set while A is being judged, so the sum has already started and must notice the
  // stop after its entry was asked.
  stopping.Before = [&stop](TEmailMsg&) { stop = true; };
  a->Script("stops", stopping);
  TScriptedStep raising;
  raising.Raise = [] { throw std::runtime_error("lock timed out"); };
  a->Script("raises", raising);
  // A gives 1 point whichever way it answers, and 1 exceeds -100. A false answer can therefore
  // come only from the stop.
  auto sum = list.Add(MakeSum("S", -100, {{"A", 1, 1}}));
  sum->SetStandardTestNum(3);

  auto stops = MakeTestMessage("stops");
  EXPECT_FALSE(sum->Evaluate(*stops, &stop));
  // The key -1 means that no message is cached. A plain test stopped while judging caches its
  // false; the sum does not, so the message can be judged properly later.
  EXPECT_EQ(sum->LastMsgKey(), -1);
  EXPECT_EQ(test::StandardTrite(*stops, 3), kTriteUnknown);

  auto raises = MakeTestMessage("raises");
  // The flag is still set from the stopped call, so nullptr is passed to let the judging reach the
  // step that raises.
  EXPECT_THROW(sum->Evaluate(*raises, nullptr), std::runtime_error);
  EXPECT_EQ(sum->LastMsgKey(), -1);
}

TEST(SumTest, EntriesRenamesAndStorage) {
  TSumTest sum;
  sum.SetName("S");
  EXPECT_EQ(sum.Threshold(), 100);
  // AddEntry returns the index of the new entry, which starts with no points. The same name may be
  // added twice.
  EXPECT_EQ(sum.AddEntry("A"), 0);
  EXPECT_EQ(sum.AddEntry("B"), 1);
  EXPECT_EQ(sum.AddEntry("A"), 2);
  // The search is case-sensitive, returns the first match and gives -1 when there is none.
  EXPECT_EQ(sum.FindEntry("A"), 0);
  EXPECT_EQ(sum.FindEntry("a"), -1);
  EXPECT_TRUE(sum.SetEntry(1, {"B", 0, 7}));
  // Three entries occupy the indexes 0 to 2, so 3 is refused and SetEntry does not append. Reading
  // past the end gives an empty record instead of an error.
  EXPECT_FALSE(sum.SetEntry(3, {"C", 1, 1}));
  EXPECT_EQ(sum.Entry(5), TSumTestRec{});
  // The new name comes first, then the old one. Only the first entry called "A" is renamed; the
  // duplicate at index 2 keeps its name.
  sum.TestRenamed("New", "A");
  EXPECT_EQ(sum.Entries(), (SumEntries{{"New", 0, 0}, {"B", 0, 7}, {"A", 0, 0}}));

  // Saving drops the entries without points and numbers the rest from 0.
  sum.SetEntries({{"A", 0, 0}, {"B", 5, 0}, {"C", 0, 0}, {"D", 0, -3}, {"E", 0, 0}});
  TQuorIniFile ini("");
  sum.SaveToIni(ini);
  TStringList lines;
  ini.ReadSectionValues("Test-S", lines);
  const Lines written = lines.ToVector();
  // The two lines skipped are the base keys ClassName and UniqueId. A standard test number or
  // statistics set on this test would add more base keys and shift the start.
  EXPECT_EQ(Lines(written.begin() + 2, written.end()),
            (Lines{"Threshold=100", "TestName0=B", "SuccessPoints0=5", "FailurePoints0=0",
                   "TestName1=D", "SuccessPoints1=0", "FailurePoints1=-3"}));
  // Saving also changes the test in memory: five entries become two, and D moves from index 3 to
  // 1. Indexes taken before a save no longer hold.
  EXPECT_EQ(sum.EntryCount(), 2);

  // Loading stops at the first missing name, whatever follows.
  TQuorIniFile gap("");
  // An empty TestName1 counts as missing, so Z is never read. X has no FailurePoints0 key and gets
  // 0.
  gap.LoadFromStream(
      "[Test-S]\r\nThreshold=-7\r\nTestName0=X\r\nSuccessPoints0=4\r\nTestName1=\r\n"
      "SuccessPoints1=9\r\nTestName2=Z\r\nFailurePoints2=2\r\n");
  TSumTest loaded;
  loaded.SetName("S");
  loaded.LoadFromIni(gap);
  EXPECT_EQ(loaded.Threshold(), -7);
  EXPECT_EQ(loaded.Entries(), (SumEntries{{"X", 4, 0}}));

  // Reading into a test that has entries replaces them: loading again, or
  // an edited copy published over the running test, never doubles one.
  loaded.LoadFromIni(gap);
  EXPECT_EQ(loaded.Entries(), (SumEntries{{"X", 4, 0}}));
  std::shared_ptr<TSumTest> running = MakeSum("S", 10, {{"A", 10, 0}, {"B", 0, -5}});
  std::shared_ptr<TSumTest> edited = MakeSum("S", 12, {{"A", 10, 0}, {"C", 3, 0}});
  ASSERT_TRUE(running->CopySettingsFrom(*edited));
  EXPECT_EQ(running->Threshold(), 12);
  EXPECT_EQ(running->Entries(), (SumEntries{{"A", 10, 0}, {"C", 3, 0}}));
}

// ---------------------------------------------------------------------------
// Category probability

TEST(CategoryProbabilityTest, ComparesTheMessagesPercentage) {
  // Here the threshold is inclusive, unlike in the weighted combination: 80 percent passes at 80
  // and fails at 81. Categories 0 and 12 lie outside 1 to 9 and read as "Unknown" with 0 percent,
  // which fails at 1 and passes at 0.
  struct Row {
    std::int32_t Threshold;
    std::uint8_t Category;
    bool Result;
    Lines Explanation;
  } rows[] = {
      {75,
       Mc_CommercialSpam,
       true,
       {"9 <br>email passed Category Probability Test: \"Spammy\".",
        "8 <br>The probability that this email is a Commercial Spam is 80 percent",
        "9 <br>Test threshold is 75 percent."}},
      {80,
       Mc_CommercialSpam,
       true,
       {"9 <br>email passed Category Probability Test: \"Spammy\".",
        "8 <br>The probability that this email is a Commercial Spam is 80 percent",
        "9 <br>Test threshold is 80 percent."}},
      {81,
       Mc_CommercialSpam,
       false,
       {"9 <br>email failed Category Probability Test: \"Spammy\".",
        "8 <br>The probability that this email is a Commercial Spam is 80 percent",
        "9 <br>Test threshold is 81 percent."}},
      {1,
       0,
       false,
       {"9 <br>email failed Category Probability Test: \"Spammy\".",
        "8 <br>The probability that this email is a Unknown is 0 percent",
        "9 <br>Test threshold is 1 percent."}},
      {1,
       12,
       false,
       {"9 <br>email failed Category Probability Test: \"Spammy\".",
        "8 <br>The probability that this email is a Unknown is 0 percent",
        "9 <br>Test threshold is 1 percent."}},
      {0,
       12,
       true,  // invalid, and judged all the same
       {"9 <br>email passed Category Probability Test: \"Spammy\".",
        "8 <br>The probability that this email is a Unknown is 0 percent",
        "9 <br>Test threshold is 0 percent."}},
  };
  for (const Row& row : rows) {
    // The cast makes the category print as a number; a std::uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(testing::Message() << row.Threshold << " " << int(row.Category));
    TCategoryProbabilityTest test;
    test.SetName("Spammy");
    test.SetThreshold(row.Threshold);
    test.SetMsgCategory(row.Category);
    test.SetStandardTestNum(9);
    // Two categories carry different percentages, so an answer of 80 shows that the header was
    // chosen by the test's category.
    auto msg = test::MessageFromBytes(
        "Subject: s\r\nX-Quor-CommercialSpam: 80\r\nX-Quor-Personal: 20\r\n\r\nBody\r\n");
    EXPECT_EQ(test.Evaluate(*msg, nullptr), row.Result);
    EXPECT_EQ(ExplanationLines(test), row.Explanation);
    EXPECT_EQ(test::StandardTrite(*msg, 9), row.Result ? kTriteYes : kTriteNo);
  }
}

TEST(CategoryProbabilityTest, DefaultsAndWords) {
  TCategoryProbabilityTest test;
  EXPECT_EQ(test.Threshold(), 75);
  EXPECT_EQ(test.MsgCategory(), Mc_CommercialSpam);
  EXPECT_EQ(test.GetTypeName(), "Category Probability Test");
  EXPECT_EQ(test.Validate(), "");
  EXPECT_EQ(test.Describe(),
            "the probability of the email being a Commercial Spam is at least 75 percent.");
  // The description prints the threshold without its sign, also for the smallest 32-bit value,
  // whose magnitude does not fit a signed 32-bit number.
  test.SetThreshold(-2147483647 - 1);
  test.SetMsgCategory(Mc_Personal);
  EXPECT_EQ(test.Describe(),
            "the probability of the email being a Personal is at least 2147483648 percent.");
  test.SetThreshold(0);
  // Zero counts as no threshold given. Validate reports it, while Evaluate still compares against
  // it, as the last row of the test above shows.
  EXPECT_EQ(test.Validate(), "there is no threshold probability specified.");
  EXPECT_EQ(test.Describe(),
            "This Test IS INCOMPLETE/INVALID because there is no threshold probability "
            "specified..");
  EXPECT_EQ(test.GetNote(), "");

  // "MsgCategory" keeps its low byte.
  TQuorIniFile ini("");
  // 265 is 256 + 9, so the low byte leaves category 9.
  ini.LoadFromStream("[Test-C]\r\nThreshold=60\r\nMsgCategory=265\r\n");
  TCategoryProbabilityTest loaded;
  loaded.SetName("C");
  loaded.LoadFromIni(ini);
  EXPECT_EQ(loaded.Threshold(), 60);
  EXPECT_EQ(loaded.MsgCategory(), 9);
}

}  // namespace
}  // namespace halvorn
