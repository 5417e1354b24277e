// The Bayesian tests on messages whose dictionaries Python wrote with chosen
// counts: the probability and relevant count against a transcription (mpmath)
// over the features the test used, the edges of the judgement, the cache,
// training (from the features judged last or from another message's backup,
// and nothing without either), the uniqueness test's lines, the settings and
// category percentages, a new installation's seeds, and learning that
// survives a restart and a kill after the periodic save.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/bayes/bayesian_seeds.h"
#include "classify/bayes/bayesian_tests.h"
#include "classify/classify_module.h"
#include "classify/framework/combine_probabilities.h"
#include "foundation/files/folder_test_env.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/list_helpers.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/message_checksums.h"
#include "message/msg_category.h"
#include "support/bayesian_support.h"
#include "support/child_process.h"
#include "support/kill_tests.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::AddCounts;
using test::RunBayesOracle;
using test::TestMessage;

// The explanation's texts without their line-break prefix.
std::vector<std::string> BayesExplanationLines(const TTest& test) {
  std::vector<std::string> lines;
  const TSimpleHtml html = test.Explanation();
  for (int i = 0; i < html.Count(); ++i) {
    std::string line = html[i];
    // rfind with start 0 can match only at the front, so this is a starts-with test. A break
    // further inside a line stays in the text and would show up in a comparison.
    if (line.rfind(kHtmlBreak, 0) == 0) line.erase(0, std::string(kHtmlBreak).size());
    lines.push_back(line);
  }
  return lines;
}

// The hashes of a message's features as the Bayesian test builds them.
std::vector<std::uint32_t> FeatureHashes(TEmailMsg& msg, int chainLength) {
  // The order is fixed: words first, then the chains built in place over the same list, and the
  // hashes last. The chain length must equal the one stored in the dictionaries, or the hashes
  // differ from those the test under check computes.
  TStringList features;
  msg.GetBayesianWords(features, true);
  BuildWordChains(features, CheckSumOfText, chainLength);
  std::vector<std::uint32_t> hashes;
  for (int i = 0; i < features.Count(); ++i) hashes.push_back(FeatureHash(features, i));
  return hashes;
}

// Feeds the hashes to the Python scripts on standard input. The trailing space does no harm,
// because the scripts use split() without arguments.
std::string Joined(const std::vector<std::uint32_t>& hashes) {
  std::string text;
  for (std::uint32_t hash : hashes) text += std::to_string(hash) + " ";
  return text;
}

// Every test gets a running Bayesian module and its own pair of dictionary paths below FRoot. The
// destructor ends the module, so a test that ends it in between starts it again before it returns.
class BayesianTestHome : public test::FolderEnvTest {
 protected:
  BayesianTestHome() { StartBayesianModule(); }
  ~BayesianTestHome() override { EndBayesianModule(); }

  std::string SpamPath() const { return FRoot.Sub("spam.dat"); }
  std::string PersPath() const { return FRoot.Sub("pers.dat"); }

  // Works for both kinds of test, as they share these setters. The name matters: it appears in
  // quotes in the first line of every explanation the tests below compare.
  template <class Test>
  std::unique_ptr<Test> Make() {
    auto test = std::make_unique<Test>();
    test->SetName("Bayes");
    test->SetSpamDictPath(SpamPath());
    test->SetPersDictPath(PersPath());
    return test;
  }

  // Both dictionaries with the given counts by word and the same token sum
  // (padding on a slot no word uses), so a word seen as often on each side
  // is neutral.
  void WriteDictionaries(const std::map<std::string, std::pair<int, int>>& counts,
                         int tokens = 1000) {
    // The counts are keyed by the word's checksum, so they apply to single words. A fixture with
    // longer chains needs the hashes of the chains instead, as the transcription test draws them.
    std::map<std::uint32_t, int> spam;
    std::map<std::uint32_t, int> pers;
    int spamSum = 0;
    int persSum = 0;
    for (const auto& [word, pair] : counts) {
      spam[CheckSumOfText(word)] = pair.first;
      pers[CheckSumOfText(word)] = pair.second;
      spamSum += pair.first;
      persSum += pair.second;
    }
    // The padding fills each side up to exactly `tokens`, so the given counts of a side must not
    // add up to more than that. With six words at {9, 1} and 1000 tokens, spam gets 1000 - 54 =
    // 946 and personal 1000 - 6 = 994.
    spam[999998] = tokens - spamSum;
    pers[999998] = tokens - persSum;
    // AddCounts adds to what a dictionary holds, so files left by an earlier row of a loop must go
    // first. Otherwise the token sums would grow from row to row.
    std::filesystem::remove(SpamPath());
    std::filesystem::remove(PersPath());
    TBayesianDictionary spamDictionary(SpamPath());
    TBayesianDictionary persDictionary(PersPath());
    AddCounts(spamDictionary, spam);
    AddCounts(persDictionary, pers);
  }
};

// Eight different words and no Subject, so no feature carries the "!" of a subject word. Teaching
// this message once raises a dictionary's token sum by 8.
constexpr const char* kEightWords =
    "From: a@example.com\r\n\r\nalpha bravo charlie delta echoes foxtrot golfing hotels\r\n";

// ---------------------------------------------------------------------------
// Judging

TEST_F(BayesianTestHome, TheProbabilityIsTheTranscriptions) {
  // 60 words of letters only (a word keeps only its letters), some repeated.
  std::string body;
  // The index wraps at 41, so the last 19 words repeat the first 19. For example i = 40 gives
  // "wordbo" (40 / 26 = 1, 40 % 26 = 14), and i = 41 starts again at "wordaa".
  for (int i = 0; i < 60; ++i) {
    const int w = i % 41;
    body += std::string("word") + static_cast<char>('a' + w / 26) + static_cast<char>('a' + w % 26) +
            " ";
  }
  const std::string text =
      "From: a@example.com\r\nSubject: Cheap offer today\r\n\r\n" + body + "\r\n";
  // The seed feeds Python's generator, so a row draws the same counts on every run and a failure
  // can be repeated. The chain length goes into the dictionary files; the test object is never
  // told it directly.
  struct Row {
    int ChainLength;
    int Seed;
  } rows[] = {{1, 1}, {1, 2}, {2, 3}, {3, 4}, {3, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE("chain length " + std::to_string(row.ChainLength) + ", seed " +
                 std::to_string(row.Seed));
    TEmailMsgRef msg = TestMessage(text);
    // The hashes are needed before the dictionaries exist, because the script draws one pair of
    // counts for each of them. The files must then be written before the test evaluates the
    // message.
    const std::vector<std::uint32_t> hashes = FeatureHashes(*msg, row.ChainLength);
    // Counts drawn per feature: unseen, one side only, or both, with the
    // token sums padded to differ.
    ASSERT_EQ(RunBayesOracle(
                  "import random\n"
                  "rng = random.Random(int(sys.argv[4]))\n"
                  "spam, pers = {}, {}\n"
                  "for h in map(int, sys.stdin.read().split()):\n"
                  "    kind = rng.randrange(4)\n"
                  "    s = rng.randrange(1, 40) if kind in (1, 3) else 0\n"
                  "    p = rng.randrange(1, 40) if kind in (2, 3) else 0\n"
                  "    spam[h % b.SLOTS], pers[h % b.SLOTS] = s, p\n"
                  "spam[999998], pers[999998] = rng.randrange(500, 3000), rng.randrange(500, 3000)\n"
                  "n = int(sys.argv[5])\n"
                  "b.write_dictionary(sys.argv[2], spam, chain_length=n)\n"
                  "b.write_dictionary(sys.argv[3], pers, chain_length=n)\n",
                  Joined(hashes),
                  {SpamPath(), PersPath(), std::to_string(row.Seed), std::to_string(row.ChainLength)})
                  .ExitCode,
              0);
    auto test = Make<TBayesianTest>();
    const bool passed = test->Evaluate(*msg, nullptr);
    std::int32_t key = 0;
    // LastFeatures gives back the features of the last judgement and, through `key`, the message
    // they belong to. Equal hashes in equal order show that the test took its chain length from
    // the dictionaries.
    const TStringList used = test->LastFeatures(key);
    EXPECT_EQ(key, msg->GetContentId());
    std::vector<std::uint32_t> usedHashes;
    for (int i = 0; i < used.Count(); ++i) usedHashes.push_back(FeatureHash(used, i));
    EXPECT_EQ(usedHashes, hashes);
    // The expected value is computed from the features the test really used and from the same two
    // files, so this part checks the arithmetic alone. The choice of features was checked just
    // above.
    const auto result = RunBayesOracle(
        "hashes = [int(x) for x in sys.stdin.read().split()]\n"
        "p, relevant = b.bayes(hashes, b.Dictionary(sys.argv[2]), b.Dictionary(sys.argv[3]))\n"
        "print(b.mpmath.nstr(p, 30), relevant)\n",
        Joined(usedHashes), {SpamPath(), PersPath()});
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    std::istringstream expected(result.Output);
    std::string probabilityText;
    int relevant = 0;
    expected >> probabilityText >> relevant;
    // Guards the fixture: with too few relevant features the probability would be -1 and the
    // comparison below would say nothing about the formula.
    ASSERT_GE(relevant, kBayesMinRelevantFeatures) << "the fixture must be judged";
    EXPECT_EQ(test->RelevantCount(), relevant);
    // The 30 digits are read as long double, since a double would already lose more than the
    // comparison is meant to see. The tolerance is relative to the wanted value, so a very small
    // probability is checked as strictly as a large one.
    const long double want = std::strtold(probabilityText.c_str(), nullptr);
    EXPECT_LE(std::fabs(test->Probability() - want), 1e-13L * want)
        << static_cast<double>(test->Probability()) << " vs " << probabilityText;
    // Only the lower threshold is at work here: the defaults are 0.5 and 1, and exactly 0.5
    // passes.
    EXPECT_EQ(passed, test->Probability() >= 0.5L);
    const std::string code = test->GetResultCode(msg->GetContentId());
    EXPECT_EQ(CommaTextValue(code, "Pa"), passed ? "y" : "n");
    EXPECT_EQ(CommaTextValue(code, "C"), std::to_string(msg->GetContentId()));
    // Neighbouring doubles between 0.5 and 1 are about 1.1e-16 apart, so in that range this bound
    // demands the very same double. The text of "P" must therefore carry enough digits to restore
    // it.
    EXPECT_NEAR(std::strtod(CommaTextValue(code, "P").c_str(), nullptr),
                static_cast<double>(test->Probability()), 1e-16);
    const auto lines = BayesExplanationLines(*test);
    ASSERT_GE(lines.size(), 3u);
    // Only the first and last lines are the same in form for every row; those between depend on
    // the drawn probability and are left unchecked.
    EXPECT_EQ(lines.front(), std::string(passed ? "email passed" : "email failed") +
                                 " Bayesian Test: \"Bayes\".");
    EXPECT_EQ(lines.back(), std::to_string(relevant) + " relevant words were found in the email.");
  }
}

TEST_F(BayesianTestHome, TheEdgesOfAJudgement) {
  // An empty Lines means that the explanation is not compared for that row. The first two rows
  // stand on either side of the limit: 5 relevant words give no judgement, 6 do.
  struct Row {
    const char* Name;
    int Neutral;      // the first words, seen once on each side
    bool OneSided;    // the last word seen three times, in spam only
    double Maximum;
    std::vector<std::string> Lines;
  } rows[] = {
      {"5 relevant words",
       5,
       false,
       1,
       {"email failed Bayesian Test: \"Bayes\".",
        "Email did not contain enough text to make a reliable judgment.",
        "5 relevant words were found in the email."}},
      {"6 relevant words at exactly 0.5 pass the defaults",
       6,
       false,
       1,
       {"email passed Bayesian Test: \"Bayes\".", "Email has spam probability of 50%",
        "This is greater than the minimum threshold of 50%",
        "6 relevant words were found in the email."}},
      {"a maximum below 1 is named",
       6,
       false,
       0.9,
       {"email passed Bayesian Test: \"Bayes\".", "Email has spam probability of 50%",
        "This is greater than the minimum threshold of 50% and less than the maximum threshold "
        "of 90%",
        "6 relevant words were found in the email."}},
      {"a word spam alone has seen counts once on each side", 6, true, 1, {}},
  };
  // The words of kEightWords in the order of the message. Those beyond Neutral are unseen on both
  // sides and so not relevant, except "hotels" in the one-sided row.
  const std::vector<std::string> words = {"alpha",   "bravo",   "charlie", "delta",
                                          "echoes",  "foxtrot", "golfing", "hotels"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    std::map<std::string, std::pair<int, int>> counts;
    // Once on each side with equal token sums is 1/1000 against 1/1000, which is no evidence
    // either way but still counts as a relevant word.
    for (int i = 0; i < row.Neutral; ++i) counts[words[i]] = {1, 1};
    if (row.OneSided) counts["hotels"] = {3, 0};
    WriteDictionaries(counts);
    auto test = Make<TBayesianTest>();
    test->SetMaxThreshold(row.Maximum);
    TEmailMsgRef msg = TestMessage(kEightWords);
    test->Evaluate(*msg, nullptr);
    if (!row.Lines.empty()) {
      EXPECT_EQ(BayesExplanationLines(*test), row.Lines);
    }
    // Too little text is reported as -1 both by Probability() and in the "P" of the result code, a
    // value no real probability can take.
    if (row.Neutral < kBayesMinRelevantFeatures) {
      EXPECT_EQ(test->Probability(), -1);
      EXPECT_EQ(CommaTextValue(test->GetResultCode(0), "P"), "-1");
    }
    if (row.OneSided) {
      // 3 and 0 count as 4 and 1; the six neutral words before it keep 0.5.
      EXPECT_EQ(test->Probability(), CombineProbabilities(4.0L / 1000, 0.5L, 1.0L / 1000, 0.5L));
      // Rules out the raw counts: 3/1000 against 0/1000 would leave no doubt at all, while 4
      // against 1 stays short of certainty.
      EXPECT_NE(test->Probability(), CombineProbabilities(3.0L / 1000, 0.5L, 0.0L, 0.5L));
      // Six neutral words and "hotels". "golfing", unseen on both sides, is not counted.
      EXPECT_EQ(test->RelevantCount(), 7);
    }
  }
}

TEST_F(BayesianTestHome, NoDictionaryOrAnAbortJudgesNothing) {
  // Built without Make, so it has no dictionary paths and depends on the module's global
  // dictionaries, which the next line takes away.
  auto test = std::make_unique<TBayesianTest>();
  EndBayesianModule();  // the globals are none now
  TEmailMsgRef msg = TestMessage(kEightWords);
  EXPECT_FALSE(test->Evaluate(*msg, nullptr));
  EXPECT_EQ(test->LastMsgKey(), -1);
  // Started again for two reasons: the abort case must fail because of the flag and not for want
  // of dictionaries, and the fixture's destructor ends the module once more.
  StartBayesianModule();
  // The flag is already set when Evaluate begins. The key stays -1 and the explanation empty, so
  // an abandoned judgement leaves nothing that training could take for a judged message.
  std::atomic<bool> abort{true};
  EXPECT_FALSE(test->Evaluate(*msg, &abort));
  EXPECT_EQ(test->LastMsgKey(), -1);
  EXPECT_TRUE(BayesExplanationLines(*test).empty());
}

TEST_F(BayesianTestHome, ASecondEvaluateAnswersFromTheCache) {
  // Six known words are just enough for a judgement, and each leans to spam by 9 to 1 at equal
  // token sums, so the first verdict is clearly spam.
  WriteDictionaries({{"alpha", {9, 1}}, {"bravo", {9, 1}}, {"charlie", {9, 1}},
                     {"delta", {9, 1}}, {"echoes", {9, 1}}, {"foxtrot", {9, 1}}});
  auto test = Make<TBayesianTest>();
  TEmailMsgRef msg = TestMessage(kEightWords);
  const bool first = test->Evaluate(*msg, nullptr);
  EXPECT_TRUE(first);
  const auto lines = BayesExplanationLines(*test);
  const long double probability = test->Probability();
  // Counts that would turn the judgement round change nothing for the same
  // message.
  AddCounts(*OpenBayesianDictionary(PersPath()), {{CheckSumOfText("alpha"), 500}});
  // "alpha" now stands at 501 in personal mail. A judgement made afresh would see that, so the
  // same verdict, lines and probability can only come from the kept result.
  EXPECT_EQ(test->Evaluate(*msg, nullptr), first);
  EXPECT_EQ(BayesExplanationLines(*test), lines);
  EXPECT_EQ(test->Probability(), probability);
}

// ---------------------------------------------------------------------------
// Training

TEST_F(BayesianTestHome, OnlySpamAndPersonalTrain) {
  // The bound is inclusive, so 0 and the highest category are tried too. The dictionaries are
  // written anew in each round, which lets every round expect sums that start at 1000.
  for (std::uint8_t category = 0; category <= kMsgCategoryCount; ++category) {
    SCOPED_TRACE(static_cast<int>(category));
    WriteDictionaries({{"alpha", {1, 1}}});
    auto test = Make<TBayesianTest>();
    TEmailMsgRef msg = TestMessage(kEightWords);
    test->Evaluate(*msg, nullptr);
    // Taken after Evaluate, so a difference found later is due to UserCategorised alone.
    const std::string stats = test->Stats().SaveToText();
    // The result code carries the message's own key, which equals the key of the last judgement,
    // so the features still in memory are learned and no backup is needed.
    test->UserCategorised(category, test->GetResultCode(msg->GetContentId()));
    TBayesianDictionaryRef spam = OpenBayesianDictionary(SpamPath());
    TBayesianDictionaryRef pers = OpenBayesianDictionary(PersPath());
    // 1000 plus one for each of the eight words. The side that was not taught must stay at 1000.
    EXPECT_EQ(spam->TokenSum(), category == Mc_CommercialSpam ? 1008u : 1000u);
    EXPECT_EQ(pers->TokenSum(), category == Mc_Personal ? 1008u : 1000u);
    EXPECT_EQ(test->Stats().SaveToText() != stats,
              category == Mc_CommercialSpam || category == Mc_Personal);
    if (category == Mc_Personal) {
      // "alpha" goes from 1 to 2, and "hotels", unseen before, from 0 to 1: known and new words
      // are both raised by one.
      EXPECT_EQ(pers->GetCount(CheckSumOfText("alpha")), 2);
      EXPECT_EQ(pers->GetCount(CheckSumOfText("hotels")), 1);
    }
  }
}

class BayesianTraining : public BayesianTestHome {
 protected:
  // A side record whose "BackupFile" names `backup`, with the text written
  // there when given; its Id.
  static std::int32_t RecordWithBackup(const std::string& backup, const std::string& text) {
    // With an empty text the record still names a backup but no file is written, which is how the
    // rows with a missing backup are made.
    if (!text.empty()) {
      // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in
      // a function that returns one.
      EXPECT_TRUE(test::WriteFileBytes(GetBackupsDir("") + "/" + backup, text));
    }
    TEmailInfo* record = nullptr;
    AcquireNewEmailInfo(record, {});
    record->SetValue(TEmailInfoKey::BackupFile, backup);
    // The Id is read while the record is still held, since the pointer must not be used after
    // ReleaseEmailInfo. The tests go on to refer to the record by this number.
    const std::int32_t id = record->Id();
    ReleaseEmailInfo(record);
    return id;
  }

  // A result code as a stored judgement would have it. Training looks up the message by "C"; the
  // other two fields are fixed.
  static std::string Code(std::int32_t key) { return "Pa=y,C=" + std::to_string(key) + ",P=0.9"; }
};

TEST_F(BayesianTraining, AMessageNotJudgedLastIsLearnedFromItsBackup) {
  WriteDictionaries({{"alpha", {1, 1}}});
  auto test = Make<TBayesianTest>();
  TEmailMsgRef judged = TestMessage(kEightWords);
  // Puts the features of another message in memory. If training ignored the key in the code, it
  // would learn these, and the check on "bravo" below would fail.
  test->Evaluate(*judged, nullptr);
  const std::int32_t other = RecordWithBackup(
      "other.eml", "From: b@example.com\r\nSubject: Backup\r\n\r\nzebras yellow xylophone\r\n");
  // Counted after the record was made and released, so the comparison at the end sees only what
  // UserCategorised acquires and gives back.
  const int live = LiveEmailInfoCount();
  test->UserCategorised(Mc_Personal, Code(other));
  TBayesianDictionaryRef pers = OpenBayesianDictionary(PersPath());
  // Three words from the body and one from the subject, which is marked with "!". Together they
  // make the four tokens by which the sum grows from 1000 to 1004; the sender adds none.
  for (const char* word : {"zebras", "yellow", "xylophone", "backup!"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(pers->GetCount(CheckSumOfText(word)), 1);
  }
  EXPECT_EQ(pers->GetCount(CheckSumOfText("bravo")), 0) << "not the message judged last";
  EXPECT_EQ(pers->TokenSum(), 1004u);
  EXPECT_NE(test->Stats().SaveToText(), TTestStats().SaveToText());
  EXPECT_EQ(LiveEmailInfoCount(), live) << "the side record is given back";
}

TEST_F(BayesianTraining, WithoutSideRecordOrBackupNothingIsLearned) {
  // Written once for all rows, because no row may change them. A row that did learn would also
  // upset the sums of the rows after it.
  WriteDictionaries({{"alpha", {1, 1}}});
  struct Row {
    const char* Name;
    std::string Code;
  } rows[] = {
      {"no side record", Code(123456)},
      {"a backup that is not there", Code(RecordWithBackup("missing.eml", ""))},
      {"a backup name that leaves the folder",
       Code(RecordWithBackup("../escape.eml", ""))},
      {"no key", "Pa=y,P=0.9"},
      {"a key that is no number", "Pa=y,C=x12,P=0.9"},
  };
  // Gives the "../escape.eml" row something to find outside the backups folder, so that it tests
  // the name being refused and not just an absent file.
  ASSERT_TRUE(test::WriteFileBytes(GetUserDir("") + "/escape.eml", "Subject: x\r\n\r\nescaped\r\n"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // A new test for each row has judged nothing, so there are no features in memory to fall back
    // on, and its statistics can be compared with an empty TTestStats.
    auto test = Make<TBayesianTest>();
    const int live = LiveEmailInfoCount();
    test->UserCategorised(Mc_CommercialSpam, row.Code);
    EXPECT_EQ(OpenBayesianDictionary(SpamPath())->TokenSum(), 1000u);
    EXPECT_EQ(test->Stats().SaveToText(), TTestStats().SaveToText()) << "not even the statistics";
    EXPECT_EQ(LiveEmailInfoCount(), live);
  }
}

// ---------------------------------------------------------------------------
// The uniqueness test

TEST_F(BayesianTestHome, TheUniquenessTestsLines) {
  std::string longBody = "hd first line\r\n";
  // "tl" stands alone on a line about 1100 lines into the body, past the limit of 1000, while "hd"
  // stands on the first. Which of the two turns up among the features shows where reading stopped.
  for (int i = 0; i < 1200; ++i) longBody += (i == 1100 ? "tl" : "filler") + std::string("\r\n");
  struct Row {
    const char* Name;
    std::string Text;
    bool Padded;  // both dictionaries hold 1200 tokens the message lacks
    std::vector<std::string> Lines;
  } rows[] = {
      {"fewer than 10 features",
       "Subject: Hi\r\n\r\nalpha bravo\r\n",
       true,
       {"email failed Bayesian Uniqueness Test: \"Bayes\".",
        "Email did not contain enough text to make a reliable judgment."}},
      {"unseen in two large dictionaries",
       std::string("Subject: Greetings\r\n\r\n") + kEightWords + " indigo juliet kilos\r\n",
       true,
       {"email failed Bayesian Uniqueness Test: \"Bayes\".",
        "Email text has been seen <i>very</i> rarely."}},
      {"the first 1000 lines", "Subject: Hello\r\n\r\n" + longBody, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // With no words given, all tokens lie on the padding slot: 1200 on each side makes the
    // dictionaries large enough for unseen text to mean something, and 1 keeps them almost empty.
    WriteDictionaries({}, row.Padded ? 1200 : 1);
    auto test = Make<TBayesianUniquenessTest>();
    TEmailMsgRef msg = TestMessage(row.Text);
    EXPECT_FALSE(test->Evaluate(*msg, nullptr));
    if (!row.Lines.empty()) {
      EXPECT_EQ(BayesExplanationLines(*test), row.Lines);
      continue;
    }
    // Reached only by the row without expected lines. Its five features are too few for a
    // judgement, yet LastFeatures still returns them.
    std::int32_t key = 0;
    const TStringList features = test->LastFeatures(key);
    EXPECT_GE(features.IndexOf("hello"), 0) << "a subject word without its \"!\"";
    EXPECT_LT(features.IndexOf("hello!"), 0);
    EXPECT_GE(features.IndexOf("hd"), 0);
    EXPECT_LT(features.IndexOf("tl"), 0) << "beyond the first 1000 lines";
    // "filler" fills 1199 lines and still counts once: this test takes each feature a single time,
    // however often it occurs.
    EXPECT_EQ(features.Count(), 5) << "hello, filler, first, line, hd: each once";
  }
  // Eight words are below the ten that the uniqueness test needs, hence the "P" of -1. Its code,
  // asked for with key 0, gives no value for "C".
  WriteDictionaries({});
  auto test = Make<TBayesianUniquenessTest>();
  TEmailMsgRef msg = TestMessage(kEightWords);
  test->Evaluate(*msg, nullptr);
  EXPECT_EQ(CommaTextValue(test->GetResultCode(0), "P"), "-1");
  EXPECT_EQ(CommaTextValue(test->GetResultCode(0), "C"), "");
}

TEST_F(BayesianTestHome, AJudgedUniqueness) {
  // Ten words: the rare half sums 5 in spam and 10 in personal mail.
  std::map<std::string, std::pair<int, int>> counts;
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echoes",
                                          "foxtrot", "golfing", "hotels", "indigo", "juliet"};
  // Every word is half as frequent in spam as in personal mail. As both token sums are 100, the
  // padding being 90 and 80, the counts can be compared directly.
  for (const std::string& word : words) counts[word] = {1, 2};
  WriteDictionaries(counts, 100);
  auto test = Make<TBayesianUniquenessTest>();
  TEmailMsgRef msg = TestMessage("From: a@example.com\r\n\r\nalpha bravo charlie delta echoes foxtrot "
                             "golfing hotels indigo juliet\r\n");
  EXPECT_FALSE(test->Evaluate(*msg, nullptr));
  // k = round(10 x 0.5) = 5: six smallest, 6 / 100 against 12 / 100.
  EXPECT_NEAR(static_cast<double>(test->Probability()), 1.0 / 3, 1e-15);
  // 6 against 12 is 6 / 18, shown as a whole 33 percent. It lies below the default minimum of 0.5,
  // so the test fails although the text was long enough to be judged.
  EXPECT_EQ(BayesExplanationLines(*test),
            (std::vector<std::string>{"email failed Bayesian Uniqueness Test: \"Bayes\".",
                                      "Email has uniqueness of 33%",
                                      "This is less than the minimum threshold of 50%"}));
}

// ---------------------------------------------------------------------------
// Settings, texts and category percentages

TEST_F(BayesianTestHome, SettingsSaveLoadAndSaveToTheSameText) {
  // Thresholds are stored as whole ten-thousandths: 0.0029 becomes 29. In the last row the maximum
  // lies below the minimum, and both are still stored as they were given.
  struct Row {
    double Minimum, Maximum;
    const char* StoredMinimum;
    const char* StoredMaximum;
  } rows[] = {{0.57, 1, "5700", "10000"},  // a truncation stored 5699
              {0.29, 0.9, "2900", "9000"},
              {0.0029, 0.5, "29", "5000"},
              {0.5, 0.1234, "5000", "1234"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.StoredMinimum);
    TBayesianTest test;
    test.SetName("Bayes");
    test.SetMinThreshold(row.Minimum);
    test.SetMaxThreshold(row.Maximum);
    test.SetSpamDictPath("/some/spam.dat");
    TQuorIniFile ini(FRoot.Sub("rules.txt"), true);
    test.SaveToIni(ini);
    EXPECT_EQ(ini.ReadString("Test-Bayes", "MinThreshold", ""), row.StoredMinimum);
    EXPECT_EQ(ini.ReadString("Test-Bayes", "MaxThreshold", ""), row.StoredMaximum);
    EXPECT_EQ(ini.ReadString("Test-Bayes", "SpamDictPath", ""), "/some/spam.dat");
    TStringList lines;
    ini.ReadSectionValues("Test-Bayes", lines);
    EXPECT_LT(lines.IndexOfName("PersDictPath"), 0) << "an empty path has no line";

    // Loading and saving again must give the same file as a whole, so a setting that is lost or
    // altered on the way is noticed even without a check of its own.
    TBayesianTest loaded;
    loaded.SetName("Bayes");
    loaded.LoadFromIni(ini);
    TQuorIniFile again(FRoot.Sub("again.txt"), true);
    loaded.SaveToIni(again);
    EXPECT_EQ(again.SaveToStream(), ini.SaveToStream());
  }
  // Every value a file can hold comes back the same.
  TBayesianTest test;
  // This test has no name, so its section is plain "Test-". The one ini object is used for all
  // 10001 values, each save replacing the one before.
  TQuorIniFile ini(FRoot.Sub("every.txt"), true);
  for (int stored = 0; stored <= 10000; ++stored) {
    test.SetMinThreshold(stored / 10000.0);
    test.SaveToIni(ini);
    // ASSERT stops at the first wrong value; EXPECT could report thousands of them. The default of
    // -1 lies outside the range, so a missing entry cannot pass for a stored one.
    ASSERT_EQ(ini.ReadInteger("Test-", "MinThreshold", -1), stored);
  }
}

TEST_F(BayesianTestHome, DescribeTexts) {
  // Left with its defaults, so the text also fixes these at 0.5 and 1. Neither a name nor a path
  // is set, and Validate still has nothing to object to.
  TBayesianTest bayes;
  EXPECT_EQ(bayes.Describe(),
            "A statistical analysis of the email text indicates that the probability that it is "
            "spam is greater than 0.5 and less than 1");
  TBayesianUniquenessTest uniqueness;
  uniqueness.SetMinThreshold(0.25);
  uniqueness.SetMaxThreshold(0.75);
  EXPECT_EQ(uniqueness.Describe(),
            "A statistical analysis of the uniqueness of the email text indicates that the "
            "probability that it is spam is greater than 0.25 and less than 0.75");
  EXPECT_EQ(bayes.GetTypeName(), "Bayesian Test");
  EXPECT_EQ(uniqueness.GetTypeName(), "Bayesian Uniqueness Test");
  EXPECT_EQ(bayes.Validate(), "");
}

// A "P" of -1 (too little text) or -2 (seen very rarely) gave -100 and 200
// percent; it is no opinion now.
TEST_F(BayesianTestHome, CategoryPercentagesFromP) {
  struct Row {
    const char* Code;
    std::int32_t Spam, Personal;
  } rows[] = {{"C=5,P=0.73", 73, 27}, {"C=5,P=1", 100, 0},   {"C=5,P=0", 0, 100},
              {"C=5,P=-1", 40, 60},   {"C=5,P=-2", 40, 60},  {"C=5,P=x", 40, 60},
              {"C=5", 40, 60},        {"C=5,P=7", 40, 60}};
  TBayesianTest test;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Code);
    TCategoryProbability probability;
    // The percentages start at 40 and 60, which no row with a usable "P" expects. A row that ends
    // with them therefore shows that nothing was written: "P" was missing, no number, or outside 0
    // to 1.
    probability.SetPercentage(Mc_CommercialSpam, 40);
    probability.SetPercentage(Mc_Personal, 60);
    test.GetCategoryProbability(row.Code, probability);
    EXPECT_EQ(probability.Percentage(Mc_CommercialSpam), row.Spam);
    EXPECT_EQ(probability.Percentage(Mc_Personal), row.Personal);
  }
}

TEST_F(BayesianTestHome, DeveloperModeAddsTheDictionaryFigures) {
  // The variable is set before the test is made and holds for this scope, so the extra lines are
  // there when the explanation is built.
  test::ScopedEnv developer("IsVostek", "Yes");
  WriteDictionaries({{"alpha", {1, 1}}});
  auto test = Make<TBayesianTest>();
  TEmailMsgRef msg = TestMessage(kEightWords);
  test->Evaluate(*msg, nullptr);
  const auto lines = BayesExplanationLines(*test);
  ASSERT_GE(lines.size(), 7u);
  // Only the last seven lines are compared, since the usual explanation comes before them. A
  // TokenCount of 2 means two occupied slots, "alpha" and the padding; the seven unseen words of
  // the message add none.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()),
            (std::vector<std::string>{"Total Word Count = 8", "SpamDict TokenCount = 2",
                                      "SpamDict TokenSum = 1000", "SpamDict NewTokenProb = 0.002",
                                      "PersDict TokenCount = 2", "PersDict TokenSum = 1000",
                                      "PersDict NewTokenProb = 0.002"}));
}

// ---------------------------------------------------------------------------
// A new installation, a restart and a kill

class BayesianInstall : public test::FolderEnvTest {};

TEST_F(BayesianInstall, ANewHomeStartsFromTheSeedsAndLearningSurvivesARestart) {
  ASSERT_FALSE(ShippedSpamBayesianSeed().empty());
  ASSERT_FALSE(ShippedPersBayesianSeed().empty());
  // Starts the whole classify module and not just the Bayesian part, since it is this start that
  // must put the seeds into the install folder and the user's dictionary into place.
  InitializeClassifyModule();
  const std::string spamSeed = GetInstallDir() + "/" + kSpamSeedFileName;
  const std::string persSeed = GetInstallDir() + "/" + kPersSeedFileName;
  for (const std::string& seed : {spamSeed, persSeed}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(BayesianImageProblem(test::ReadFileBytes(seed)), "");
  }
  TBayesianDictionaryRef spam = SpamBayesianDictionary();
  EXPECT_GT(spam->TokenSum(), 1000u);
  // Compared before anything is taught. Byte for byte equality shows that the user's dictionary
  // begins as a plain copy of the seed.
  EXPECT_EQ(test::ReadFileBytes(GetUserDir("") + "/" + kSpamDictionaryFileName),
            test::ReadFileBytes(spamSeed));

  TBayesianTest test;
  TEmailMsgRef msg = TestMessage("Subject: Zqxwv\r\n\r\nqwertzu asdfghj yxcvbnm\r\n");
  test.Evaluate(*msg, nullptr);
  const std::uint32_t word = CheckSumOfText("qwertzu");
  // The count is compared with its earlier value and not with 1: words share slots, so the shipped
  // seed may already hold a count where this made-up word falls.
  const std::int32_t before = spam->GetCount(word);
  test.UserCategorised(Mc_CommercialSpam, test.GetResultCode(msg->GetContentId()));
  EXPECT_EQ(spam->GetCount(word), before + 1);
  // Drops this test's own reference before the module ends, so that it does not keep the
  // dictionary object alive across the restart.
  spam.reset();
  FinalizeClassifyModule();

  // A second start keeps a seed that is there, whatever it holds.
  ASSERT_TRUE(test::WriteFileBytes(persSeed, "the user's own"));
  InitializeClassifyModule();
  EXPECT_EQ(test::ReadFileBytes(persSeed), "the user's own");
  // The word's count comes from the user's saved dictionary. Had the second start copied the seed
  // over it, the count would be back at `before`.
  EXPECT_EQ(SpamBayesianDictionary()->GetCount(word), before + 1);
  FinalizeClassifyModule();
}

// Joins the two halves of the kill test: the parent passes the home folder in it, and the child
// test does nothing unless it is set.
constexpr const char* kBayesKillChildVariable = "HALVORN_BAYES_KILL_CHILD";

// The child: learns a message as spam, runs the periodic save and waits to
// be killed.
TEST(BayesianKillChild, LearnsSavesAndWaits) {
  const char* home = std::getenv(kBayesKillChildVariable);
  if (home == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
  // The order matters: first the new home, then the folder caches emptied, and only then the
  // module, which would otherwise work with folders found for the old home.
  test::ScopedEnv homeVariable("HALVORN_HOME", home);
  ResetFolderCachesForTests();
  StartBayesianModule();
  TBayesianTest test;
  TEmailMsgRef msg = TestMessage("Subject: Killed\r\n\r\nremembered words survive\r\n");
  test.Evaluate(*msg, nullptr);
  test.UserCategorised(Mc_CommercialSpam, test.GetResultCode(msg->GetContentId()));
  // Exactly one dictionary was changed, as only spam was taught. ASSERT keeps the child from
  // announcing itself when the save did not happen.
  ASSERT_EQ(SaveChangedBayesianDictionaries(), 1);
  // Written only after the save has returned, because the parent takes this file as the sign that
  // it may kill the child.
  ASSERT_TRUE(test::WriteFileBytes(std::string(home) + "/ready", ""));
  // Never returns, so no destructor and no orderly end of the module runs that could save a second
  // time. What the parent finds was written by the periodic save.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(BayesianInstall, WhatThePeriodicSaveWroteSurvivesAKill) {
  const std::string home = FRoot.Sub("child");
  test::ChildProcess child;
  test::ChildOptions options;
  options.Environment = {std::string(kBayesKillChildVariable) + "=" + home};
  bool killed = false;
  // RunKillChild reports its own failures as fatal ones inside the helper; this wrapper makes them
  // end the test here too.
  ASSERT_NO_FATAL_FAILURE(test::RunKillChild(child, "BayesianKillChild.*", options, home + "/ready",
                                             std::chrono::microseconds(0), 60000, 10000, killed));
  // A child that ended by itself, for instance after a failed ASSERT, would prove nothing about a
  // kill, so the test stops before it looks at the file.
  ASSERT_TRUE(killed) << "the child ended by itself: " << child.ExitCode();
  // Read directly from the child's home by path, in a process that never had the learned words in
  // memory.
  TBayesianDictionary spam(home + "/Users/SingleUser/" + kSpamDictionaryFileName);
  EXPECT_FALSE(spam.WasDamaged());
  // Three body words and the subject word with its "!". A count of exactly 1 means that the lesson
  // was stored whole and only once.
  for (const char* word : {"remembered", "words", "survive", "killed!"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(spam.GetCount(CheckSumOfText(word)), 1);
  }
}

}  // namespace
}  // namespace halvorn
