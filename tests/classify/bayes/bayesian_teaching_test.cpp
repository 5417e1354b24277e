// Teaching never works against the user: teaching a message leaves the
// judgement of mail that shares no word with it as it was, and never turns
// a message's verdict the other way (a message judged personal and taught
// as personal is not judged spam afterwards, nor the reverse). Checked on
// generated messages over random dictionaries and on the corpus's training
// messages over the shipped seeds. (With each count divided by its own
// dictionary's token sum, teaching newsletters as personal lifted every
// other message and turned taught ones to spam: the personal token sum
// grew, so every word the taught message did not repeat often looked more
// like spam.)
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/bayes/bayesian_seeds.h"
#include "classify/bayes/bayesian_tests.h"
#include "foundation/files/folder_test_env.h"
#include "message/email_msg.h"
#include "message/message_checksums.h"
#include "message/msg_category.h"
#include "support/bayesian_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::TestMessage;

class BayesianTeaching : public test::FolderEnvTest {
 protected:
  BayesianTeaching() { StartBayesianModule(); }
  ~BayesianTeaching() override { EndBayesianModule(); }

  std::string SpamPath() const { return FRoot.Sub("spam.dat"); }
  std::string PersPath() const { return FRoot.Sub("pers.dat"); }

  // The Bayesian probability of the text, judged afresh from the files (a
  // new test and a new message, so no cache answers); -1 for too little
  // text. With `teach` (8 or 9) the message is then taught so and the
  // dictionaries saved.
  long double Judge(const std::string& text, std::uint8_t teach = 0) {
    TBayesianTest test;
    test.SetName("Bayes");
    test.SetSpamDictPath(SpamPath());
    test.SetPersDictPath(PersPath());
    TEmailMsgRef msg = TestMessage(text);
    test.Evaluate(*msg, nullptr);
    const long double probability = test.Probability();
    if (teach != 0) test.UserCategorised(teach, test.GetResultCode(msg->GetContentId()));
    return probability;
  }

  void WriteImages(const std::string& spam, const std::string& pers) {
    ASSERT_TRUE(test::WriteFileBytes(SpamPath(), spam));
    ASSERT_TRUE(test::WriteFileBytes(PersPath(), pers));
  }

  // For each text: taught as personal it is not judged spam unless it was
  // before, taught as spam not personal unless it was, and a text that
  // shares no word with it scores as before (to the last bits of the one
  // scale's division). The dictionaries start from the images for every
  // text and every teaching.
  void ExpectTeachingMovesTheWayTheyWereTaught(const std::vector<std::string>& texts,
                                     const std::string& spamImage, const std::string& persImage,
                                     const std::string& unrelated) {
    int judged = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE("text " + std::to_string(i));
      for (const std::uint8_t category : {Mc_Personal, Mc_CommercialSpam}) {
        WriteImages(spamImage, persImage);
        const long double before = Judge(texts[i]);
        const long double other = Judge(unrelated);
        Judge(texts[i], category);
        const long double after = Judge(texts[i]);
        if (before < 0) continue;  // too little text to judge
        ++judged;
        if (category == Mc_Personal) {
          if (before < 0.5L) {
            EXPECT_LT(after, 0.5L) << "taught as personal, was " << static_cast<double>(before);
          }
        } else {
          if (before >= 0.5L) {
            EXPECT_GE(after, 0.5L) << "taught as spam, was " << static_cast<double>(before);
          }
        }
        EXPECT_NEAR(static_cast<double>(Judge(unrelated)), static_cast<double>(other),
                    1e-9 * std::fabs(static_cast<double>(other)))
            << "a message that shares no word";
      }
    }
    EXPECT_GT(judged, static_cast<int>(texts.size()));
  }
};

std::string DictionaryImage(const std::map<std::uint32_t, int>& counts, const std::string& path) {
  std::filesystem::remove(path);
  {
    TBayesianDictionary dictionary(path);
    test::AddCounts(dictionary, counts);
  }
  return test::ReadFileBytes(path);
}

TEST_F(BayesianTeaching, GeneratedMessagesMoveTheWayTheyWereTaught) {
  // A vocabulary every word of which one dictionary or both have seen, with
  // very different token sums on the two sides.
  std::mt19937 random(2026);
  std::vector<std::string> vocabulary;
  std::map<std::uint32_t, int> spam, pers;
  for (int w = 0; w < 300; ++w) {
    std::string word = "word";
    for (int k = w; k > 0 || word.size() == 4; k /= 26) word += static_cast<char>('a' + k % 26);
    vocabulary.push_back(word);
    const int kind = static_cast<int>(random() % 3);
    spam[CheckSumOfText(word)] = kind == 1 ? 0 : static_cast<int>(random() % 60 + 1);
    pers[CheckSumOfText(word)] = kind == 2 ? 0 : static_cast<int>(random() % 200 + 1);
  }
  spam[999998] = 3000;
  pers[999998] = 40000;
  const std::string spamImage = DictionaryImage(spam, SpamPath());
  const std::string persImage = DictionaryImage(pers, PersPath());
  std::vector<std::string> texts;
  for (int m = 0; m < 40; ++m) {
    std::string body;
    const int words = 20 + static_cast<int>(random() % 80);
    // Messages draw from the first 250 words; the unrelated one from the rest.
    for (int k = 0; k < words; ++k) body += vocabulary[random() % 250] + " ";
    texts.push_back("From: a@example.com\r\nSubject: note\r\n\r\n" + body + "\r\n");
  }
  std::string unrelated;
  for (int k = 250; k < 300; ++k) unrelated += vocabulary[static_cast<std::size_t>(k)] + " ";
  ExpectTeachingMovesTheWayTheyWereTaught(texts, spamImage, persImage,
                                          "From: b@example.org\r\n\r\n" + unrelated + "\r\n");
}

TEST_F(BayesianTeaching, CorpusTrainingMessagesMoveTheWayTheyWereTaught) {
  if (test::CorpusDir().empty()) GTEST_SKIP() << "no mail corpus";
  std::string spamImage, persImage;
  ASSERT_EQ(ExpandCompactBayesianImage(ShippedSpamBayesianSeed(), spamImage), "");
  ASSERT_EQ(ExpandCompactBayesianImage(ShippedPersBayesianSeed(), persImage), "");
  // A sample of the training groups (the seeds learned them, so every word
  // is known; teaching them again is a user's correction): every 75th
  // easy ham, 50th spam and 20th hard ham; with HALVORN_FULL_CORPUS every
  // 25th and 10th. Each teaching reloads both dictionaries several times.
  const bool full = test::FullCorpus();
  std::vector<std::string> texts;
  for (const char* group : {"easy-ham-1", "spam-1", "hard-ham-1"}) {
    const std::vector<std::string> files = test::CorpusFiles(group);
    const std::string name = group;
    // hard-ham-1: only its even-numbered half trains, so its step is even.
    const std::size_t step = name == "hard-ham-1" ? (full ? 10 : 20)
                             : name == "spam-1"   ? (full ? 25 : 50)
                                                  : (full ? 25 : 75);
    for (std::size_t i = 0; i < files.size(); i += step) texts.push_back(test::ReadFileBytes(files[i]));
  }
  ExpectTeachingMovesTheWayTheyWereTaught(
      texts, spamImage, persImage,
      "From: b@example.org\r\n\r\nzqxv wvutsr qponml kjihgf edcbaz yxwvut srqpon mlkjih\r\n");
}

}  // namespace
}  // namespace halvorn
