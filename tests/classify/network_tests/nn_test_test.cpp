// The network-backed test through the smallest concrete class
// (support/scripted_nn_test.h): categorisations into the training sets and
// the error counts, the training rounds, the input probability (against a
// Python transcription that reads the set files itself), the statistics
// texts and a save and restart through the rules file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/network_tests/nn_test.h"
#include "foundation/files/folder_test_env.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/threads/heartbeat.h"
#include "message/msg_category.h"
#include "support/neural_net_support.h"
#include "support/scripted_nn_test.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::TScriptedNNTest;

// "yn.." as trites.
TTriteArray TritesOf(const std::string& letters) {
  TTriteArray trites;
  for (char c : letters) trites.push_back(CharToTrite(c));
  return trites;
}

std::string ResultCode(const std::string& letters) {
  return TScriptedNNTest::ResultCodeFor(TritesOf(letters));
}

// The training switches are global, so each test starts from the same six values and puts back
// what it found. A test may therefore change a switch freely without affecting the next one.
class NNTestHome : public test::FolderEnvTest {
 protected:
  NNTestHome() {
    // Saving has to come before the assignments below, or the destructor would restore this
    // fixture's values and not the earlier ones.
    for (std::size_t i = 0; i < std::size(kSwitches); ++i) FSaved[i] = kSwitches[i].Flag->load();
    UpdateNNTestSets = true;
    TrainNeuralNets = true;
    BackgroundTrainNNs = false;
    TrainOnError = true;
    StopTrainNNOnNoErr = true;
    SeperateTrainAndTestSets = false;
  }
  ~NNTestHome() override {
    for (std::size_t i = 0; i < std::size(kSwitches); ++i) kSwitches[i].Flag->store(FSaved[i]);
  }

  static std::shared_ptr<TScriptedNNTest> MakeTest() {
    auto test = std::make_shared<TScriptedNNTest>();
    test->SetName("Scripted");
    return test;
  }

  static std::string UserFile(const std::string& name) { return GetUserDir("Global") + "/" + name; }

  // Stores the vectors in the test's spam or personal set directly.
  static void Store(TScriptedNNTest& test, bool spam, const std::vector<TVectorFloat>& vectors) {
    // A failed assertion in this helper leaves only the helper; the calling test goes on. The
    // stores are opened through the test first and then reached by path as shared stores.
    ASSERT_TRUE(test.OpenVectorStores(true));
    auto store = OpenSharedVectorStore(test.VectorStorePath(spam));
    // A second call with the same size keeps the vectors already there and appends, which the test
    // of the 400-record minimum relies on to go from 399 to 400.
    store->SetVectorSize(TScriptedNNTest::kInputs);
    for (const TVectorFloat& vector : vectors) store->AddVector(vector);
  }

  struct TSwitch {
    std::atomic<bool>* Flag;
  };
  // FSaved is matched to this table by position. A switch that a test changes must be listed here,
  // or its value leaks into later tests.
  static constexpr TSwitch kSwitches[] = {{&UpdateNNTestSets},   {&TrainNeuralNets},
                                          {&BackgroundTrainNNs}, {&TrainOnError},
                                          {&StopTrainNNOnNoErr}, {&SeperateTrainAndTestSets}};
  bool FSaved[std::size(kSwitches)] = {};
  test::TScriptedNNTestBinding FBinding;
};

// Separable examples: input 0 always on for spam and off for personal mail,
// input 5 the other way round, the rest at random.
std::vector<TVectorFloat> Examples(bool spam, int count, unsigned seed) {
  // A fixed seed gives the same vectors in every run. Spam and personal sets are drawn with
  // different seeds, so they differ in more than the two marked inputs.
  std::mt19937 random(seed);
  std::vector<TVectorFloat> vectors;
  for (int k = 0; k < count; ++k) {
    TVectorFloat vector(6);
    for (double& value : vector) value = random() % 2;
    // Inputs 0 and 5 are set after the random fill, which would otherwise overwrite them. They
    // make the two kinds separable whatever the other four inputs hold.
    vector[0] = spam ? 1 : 0;
    vector[5] = spam ? 0 : 1;
    vectors.push_back(vector);
  }
  return vectors;
}

TEST_F(NNTestHome, TheFirstSpamCategorisationMakesBothSets) {
  for (const bool developer : {false, true}) {
    SCOPED_TRACE(developer ? "developer mode" : "normal");
    std::unique_ptr<test::ScopedEnv> vostek;
    // The variable exists only during the second pass and is removed when the pointer goes out of
    // scope, so the normal pass runs without it.
    if (developer) vostek = std::make_unique<test::ScopedEnv>("IsVostek", "Yes");
    auto test = MakeTest();
    ASSERT_EQ(test->DeveloperMode(), developer);
    const std::string spamSet = test->VectorStorePath(true);
    const std::string persSet = test->VectorStorePath(false);
    EXPECT_EQ(spamSet, UserFile("Spam Scripted NN Test Training Set.dat"));
    EXPECT_EQ(persSet, UserFile("Pers Scripted NN Test Training Set.dat"));

    test->Train();  // no sets: nothing, and nothing made
    EXPECT_FALSE(std::filesystem::exists(spamSet));
    EXPECT_EQ(test->Net().EpochCurrent(), 0);
    EXPECT_EQ(test->InputBayesProbability(TVectorFloat(6, 1.0)), 0.5L);

    const std::string code = ResultCode("ynynyn");
    // A single spam categorisation makes both files, although only the spam set receives a vector.
    test->UserCategorised(Mc_CommercialSpam, code);
    ASSERT_TRUE(std::filesystem::exists(spamSet));
    ASSERT_TRUE(std::filesystem::exists(persSet));
    auto spam = OpenSharedVectorStore(spamSet);
    auto pers = OpenSharedVectorStore(persSet);
    EXPECT_EQ(spam->Count(), 1);
    // Each y becomes 1 and each n becomes 0, in order: "ynynyn" is stored as 1, 0, 1, 0, 1, 0.
    EXPECT_EQ(spam->ReadVector(0), (TVectorFloat{1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(pers->Count(), 0);
    // The counts start at 999, so 1000 means one error was added. The score 0.5 does not exceed
    // the spam threshold of 0.55, so this mail counts as missed.
    EXPECT_EQ(test->SpamErrors(), 1000);  // a fresh network scores 0.5
    EXPECT_EQ(test->PersErrors(), 999);
    EXPECT_EQ(test->Stats().Category(Mc_CommercialSpam).TruePositives, 100u);

    const std::string line = code + "\r\n";
    // The text sets are written only in developer mode; in the normal pass the expected content is
    // empty.
    for (const char* name : {"Scripted NN Test Spam Training Set.txt",
                             "Large Spam Scripted NN Test Training Set.txt"})
      EXPECT_EQ(test::ReadFileBytes(UserFile(name)), developer ? line : "") << name;

    // The first personal categorisation keeps the spam vector.
    test->UserCategorised(Mc_Personal, ResultCode("nynyny"));
    EXPECT_EQ(spam->Count(), 1);
    EXPECT_EQ(pers->Count(), developer ? 2 : 1);  // developer mode rebuilds from its text sets
    EXPECT_EQ(test->PersErrors(), 1000);

    // The shared stores and the test are let go before the folder is removed, so the second pass
    // starts without sets and without a store still held from the first.
    spam.reset();
    pers.reset();
    test.reset();
    std::filesystem::remove_all(GetUserDir("Global"));
  }
}

TEST_F(NNTestHome, OtherCategoriesAndEmptyCodesOnlyReachTheStatistics) {
  auto test = MakeTest();
  // A joke is neither spam nor personal mail: the statistics record it, but no set file appears
  // and neither error count moves.
  test->UserCategorised(Mc_Joke, ResultCode("yyyyyy"));
  EXPECT_FALSE(std::filesystem::exists(test->VectorStorePath(true)));
  EXPECT_EQ(test->SpamErrors(), 999);
  EXPECT_EQ(test->PersErrors(), 999);
  EXPECT_EQ(test->Stats().Category(Mc_Joke).TruePositives, 100u);

  // An empty code makes no set file, and the spam category gains no true positive either.
  test->UserCategorised(Mc_CommercialSpam, "");
  EXPECT_FALSE(std::filesystem::exists(test->VectorStorePath(true)));
  EXPECT_EQ(test->Stats().Category(Mc_CommercialSpam).TruePositives, 0u);

  UpdateNNTestSets = false;
  // The same kind of call raised the spam errors to 1000 in the test before, so 999 here shows
  // that the switch turns off the error count along with the sets.
  test->UserCategorised(Mc_CommercialSpam, ResultCode("yyyyyy"));
  EXPECT_FALSE(std::filesystem::exists(test->VectorStorePath(true)));
  EXPECT_EQ(test->SpamErrors(), 999);
}

// Sets the bias that makes the network answer `output` for the zero vector,
// exactly where some bias does (not every output near 0.45 can be had), and
// answers the output it gives.
double SetOutput(TScriptedNNTest& test, double output) {
  // For the zero vector the input weights contribute nothing, so the output depends on the bias
  // alone. The bias is weight 6, after the weights 0 to 5 of the six inputs.
  TNeuronBP& neuron = test.Net().GetLayer(1).Neuron(0);
  // The inverse of the logistic function gives the starting point: for 0.55 it is ln(0.55 / 0.45),
  // about 0.2007. Rounding can leave the result slightly off the target.
  double bias = std::log(output / (1 - output));
  double got = 0;
  for (int step = 0; step < 200; ++step) {
    neuron.SetWeight(6, bias);
    got = test.Net().EvaluateInputs(TVectorFloat(6, 0.0));
    if (got == output) break;
    // Moves the bias to the next representable number towards the target. Where no bias gives the
    // exact output the search could swing between two neighbours, so it stops after 200 steps.
    bias = std::nextafter(bias, got < output ? INFINITY : -INFINITY);
  }
  return got;
}

TEST_F(NNTestHome, ErrorCountsUseTheirThresholdsExactly) {
  struct Row {
    std::uint8_t Category;
    double Output;
    bool Counted;
  };
  // Spam counts as an error up to and including 0.55, and personal mail from just above 0.45. An
  // output of 0.55 is therefore an error for both kinds, while 0.6 for spam and 0.4 for personal
  // mail are right answers.
  const Row rows[] = {
      {Mc_CommercialSpam, 0.55, true},   {Mc_CommercialSpam, 0.5500001, false},
      {Mc_CommercialSpam, 0.6, false},   {Mc_CommercialSpam, 0.3, true},
      {Mc_Personal, 0.4500001, true},    {Mc_Personal, 0.4499999, false},
      {Mc_Personal, 0.4, false},         {Mc_Personal, 0.55, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.Category) + " at " + std::to_string(row.Output));
    auto test = MakeTest();
    const double output = SetOutput(*test, row.Output);
    // Only here must the output be hit exactly, since the spam row tests whether equality counts.
    // The other rows lie at least 0.0000001 from their threshold, so the looser check below is
    // enough.
    if (row.Output == 0.55) {
      ASSERT_EQ(output, 0.55);  // the boundary itself
    }
    EXPECT_NEAR(output, row.Output, 1e-12);
    // "nnnnnn" gives the zero vector, the one input for which SetOutput fixed the answer.
    test->UserCategorised(row.Category, ResultCode("nnnnnn"));
    const bool spam = row.Category == Mc_CommercialSpam;
    EXPECT_EQ(spam ? test->SpamErrors() : test->PersErrors(), row.Counted ? 1000 : 999);
    EXPECT_EQ(spam ? test->PersErrors() : test->SpamErrors(), 999);
  }
}

TEST_F(NNTestHome, CategoryProbabilityIsTheNetworksOutput) {
  auto test = MakeTest();
  // The output 0.6 is the spam share, and personal mail gets the rest: 60 and 40 percent.
  SetOutput(*test, 0.6);
  TCategoryProbability probability;
  probability.SetPercentage(Mc_Joke, 40);
  test->GetCategoryProbability(ResultCode("nnnnnn"), probability);
  EXPECT_EQ(probability.Percentage(Mc_CommercialSpam), 60);
  EXPECT_EQ(probability.Percentage(Mc_Personal), 40);
  EXPECT_EQ(probability.Percentage(Mc_Joke), 0);  // cleared first
}

TEST_F(NNTestHome, TrainingRoundsSeparateTheExamples) {
  auto test = MakeTest();
  // 400 of each kind is the smallest number with which this way of training starts; one fewer and
  // Train does nothing, as the next test shows.
  const auto spam = Examples(true, 400, 1);
  const auto pers = Examples(false, 400, 2);
  Store(*test, true, spam);
  Store(*test, false, pers);
  const auto scores = [&](const std::vector<TVectorFloat>& vectors) {
    std::vector<double> out;
    for (const auto& v : vectors) out.push_back(test->Net().EvaluateInputs(v));
    return out;
  };
  for (int round = 1; round <= 4; ++round) {
    test->Train();
    // Each round adds two epochs, so four rounds end at 8, and the patterns are cleared after each
    // round.
    EXPECT_EQ(test->Net().EpochCurrent(), 2 * round);
    EXPECT_EQ(test->Net().PatternCount(), 0);
  }
  const auto spamScores = scores(spam);
  const auto persScores = scores(pers);
  // Checks the lowest spam score and the highest personal score, so every example has to be on its
  // own side of the thresholds.
  EXPECT_GT(*std::min_element(spamScores.begin(), spamScores.end()), kNNSpamThreshold);
  EXPECT_LT(*std::max_element(persScores.begin(), persScores.end()), kNNPersThreshold);

  // Random examples instead: 200 patterns that stay in the network.
  TrainOnError = false;
  test->Train();
  // The fifth round takes the epochs from 8 to 10.
  EXPECT_EQ(test->Net().EpochCurrent(), 10);
  EXPECT_EQ(test->Net().PatternCount(), 200);
}

TEST_F(NNTestHome, TrainingNeedsFourHundredOfEachAndASwitchOn) {
  auto test = MakeTest();
  Store(*test, true, Examples(true, 400, 1));
  // One personal record too few is enough to stop the training, however many spam records there
  // are.
  Store(*test, false, Examples(false, 399, 2));
  const std::string before = test->Net().GetWeightText();
  test->Train();
  EXPECT_EQ(test->Net().EpochCurrent(), 0);
  EXPECT_EQ(test->Net().GetWeightText(), before);

  // Adds the one missing record. From here on the sets are large enough, so only the switch can be
  // what holds the training back.
  Store(*test, false, Examples(false, 1, 3));
  TrainNeuralNets = false;
  test->Train();
  EXPECT_EQ(test->Net().EpochCurrent(), 0);
  TrainNeuralNets = true;
  test->Train();
  EXPECT_EQ(test->Net().EpochCurrent(), 2);
}

TEST_F(NNTestHome, AStopRequestTrainsNothing) {
  auto test = MakeTest();
  Store(*test, true, Examples(true, 400, 1));
  Store(*test, false, Examples(false, 400, 2));
  const std::string before = test->Net().GetWeightText();
  // The callback asks for a stop by answering true when the progress text matches. The first text
  // stops the round while it looks for errors, the second after the patterns have been chosen;
  // neither may change epochs or weights.
  for (const std::string stopAt : {"Scanning for spam errors", "FTrainOnError"}) {
    SCOPED_TRACE(stopAt);
    RegisterThreadCallback(
        [stopAt](const std::string& text, int, int) { return text == stopAt; });
    test->Train();
    UnregisterThreadCallback();
    EXPECT_EQ(test->Net().EpochCurrent(), 0);
    EXPECT_EQ(test->Net().GetWeightText(), before);
  }
  // Stopped just before the epochs, the patterns stay until the next round.
  EXPECT_EQ(test->Net().PatternCount(), 400);
}

// With the odd records kept for testing, a round's patterns are even
// records only (input 3 marks them here), on the worst examples and on
// random ones alike.
TEST_F(NNTestHome, SeparatedSetsTrainOnEvenRecordsOnly) {
  SeperateTrainAndTestSets = true;
  for (const bool onError : {true, false}) {
    SCOPED_TRACE(onError ? "worst examples" : "random examples");
    TrainOnError = onError;
    auto test = MakeTest();
    for (const bool spam : {true, false}) {
      std::vector<TVectorFloat> vectors = Examples(spam, 400, spam ? 1 : 2);
      // Overwrites the random value of input 3 with the record's parity: records 0, 2, 4 get 1 and
      // records 1, 3, 5 get 0. A pattern with 0 there must come from a record kept for testing.
      for (std::size_t k = 0; k < vectors.size(); ++k) vectors[k][3] = k % 2 == 0 ? 1 : 0;
      Store(*test, spam, vectors);
    }
    // Stopped right before the epochs, the patterns can be looked at.
    RegisterThreadCallback([](const std::string& text, int, int) { return text == "FTrainOnError"; });
    test->Train();
    UnregisterThreadCallback();
    const int patterns = test->Net().PatternCount();
    // Training on the worst examples takes 400 patterns, random training 200.
    EXPECT_EQ(patterns, onError ? 400 : 200);
    for (int p = 0; p < patterns; ++p) {
      TVectorFloat input;
      TVectorFloat desired;
      test->Net().GetPattern(p, input, desired);
      EXPECT_EQ(input[3], 1.0) << "pattern " << p;
    }
    test.reset();
    // Without this the second pass would add its 800 records to those of the first.
    std::filesystem::remove_all(GetUserDir("Global"));
  }
}

TEST_F(NNTestHome, RandomTrainingUsesWhatFewRecordsThereAre) {
  TrainOnError = false;
  auto test = MakeTest();
  Store(*test, true, {TVectorFloat{1, 1, 1, 0, 0, 0}});
  // Storing an empty list still creates the set, so this is the case of an existing set with no
  // records, not of a missing file.
  Store(*test, false, {});
  test->Train();  // an empty personal set: nothing
  EXPECT_EQ(test->Net().PatternCount(), 0);
  EXPECT_EQ(test->Net().EpochCurrent(), 0);
  Store(*test, false, {TVectorFloat{0, 0, 0, 1, 1, 1}});
  test->Train();
  // Random training has no minimum of 400: one record of each kind is used again and again to fill
  // the 200 patterns. Spam comes first with the desired output 1.0, and personal mail is last with
  // 0.0.
  ASSERT_EQ(test->Net().PatternCount(), 200);
  TVectorFloat input;
  TVectorFloat desired;
  test->Net().GetPattern(0, input, desired);
  EXPECT_EQ(input, (TVectorFloat{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(desired, TVectorFloat{1.0});
  test->Net().GetPattern(199, input, desired);
  EXPECT_EQ(input, (TVectorFloat{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(desired, TVectorFloat{0.0});
}

// The estimate against Python, which reads the two set files with struct
// and combines at 50 digits.
TEST_F(NNTestHome, InputBayesProbabilityAgreesWithPython) {
  auto test = MakeTest();
  std::mt19937 random(5);
  const double values[] = {0, 1, 0.5, 1, 0.999};
  // The first `ones` inputs take any of the five values, of which two are 1. For the others the
  // comparison serves as index 0 or 1, so they are 1 about once in three draws and otherwise 0.
  const auto draw = [&](int count, int ones) {
    std::vector<TVectorFloat> vectors;
    for (int k = 0; k < count; ++k) {
      TVectorFloat vector(6);
      for (std::size_t i = 0; i < 6; ++i)
        vector[i] = static_cast<int>(i) < ones ? values[random() % 5] : values[random() % 3 == 0];
      vectors.push_back(vector);
    }
    return vectors;
  };
  Store(*test, true, draw(37, 4));
  Store(*test, false, draw(23, 2));
  const std::vector<TVectorFloat> queries = {
      {1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 1},
      {0.5, 0.999, 0, 0, 0, 0}, {1, 1, 0, 0.5, 1, 0}};
  std::string input;
  for (const auto& query : queries) {
    for (double v : query) input += std::to_string(v) + " ";
    input += "\n";
  }
  // Python reads a header of four little-endian 32-bit integers, the first being the offset of the
  // data, and then one byte per input, where 255 stands for 1.0. The names `sys` and `o` are
  // expected from RunNetOracle.
  const std::string script = R"(
import struct
import mpmath
def vectors(path):
    data = open(path, 'rb').read()
    h, count, wc, size = struct.unpack_from('<4i', data, 0)
    return [[b / 255 for b in data[h + k * size:h + (k + 1) * size]] for k in range(count)]
spam, pers = vectors(sys.argv[2]), vectors(sys.argv[3])
for line in sys.stdin:
    print(mpmath.nstr(o.input_bayes(spam, pers, [float(x) for x in line.split()]), 25))
)";
  {
    // The header on disk must hold the counts: the sets write it when they close.
    const std::string spamPath = test->VectorStorePath(true);
    const std::string persPath = test->VectorStorePath(false);
    std::vector<long double> got;
    for (const auto& query : queries) got.push_back(test->InputBayesProbability(query));
    // The order matters: the paths and probabilities need the live test, while Python needs the
    // files as they are after closing.
    test.reset();
    const auto result = test::RunNetOracle(script, input, {spamPath, persPath});
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    const auto expected = test::OutputLines(result.Output);
    ASSERT_EQ(expected.size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const long double want = std::strtold(expected[i].c_str(), nullptr);
      // The tolerance is relative to the expected value, so a very small probability is checked as
      // strictly as a large one.
      EXPECT_NEAR(static_cast<double>(got[i]), static_cast<double>(want),
                  1e-12 * static_cast<double>(want))
          << i;
    }
    EXPECT_EQ(got[3], 0.5L);  // no input exactly 1.0
  }
}

TEST_F(NNTestHome, StatsTextsOfZeroOneAndTwoItems) {
  auto test = MakeTest();
  test->UserCategorised(Mc_Joke, ResultCode("y"));
  // Gives the weight text something that a new network lacks; otherwise the copy below could pass
  // without any weights having been restored.
  test->Net().GetLayer(1).Neuron(0).SetWeight(2, 0.75);
  const std::string stats = test->Stats().SaveToText();
  const std::string weights = test->Net().GetWeightText();
  ASSERT_FALSE(stats.empty());
  TStringList items;
  items.SetCommaText(test->GetStatsText());
  EXPECT_EQ(items.ToVector(), (std::vector<std::string>{stats, weights}));

  auto other = MakeTest();
  other->SetStatsText(test->GetStatsText());  // two items: both
  EXPECT_EQ(other->Stats().SaveToText(), stats);
  EXPECT_EQ(other->Net().GetWeightText(), weights);
  EXPECT_EQ(other->GetStatsText(), test->GetStatsText());

  auto onlyWeights = MakeTest();
  // Gives this test statistics of its own, so that it can be seen that loading weights alone
  // leaves them untouched.
  onlyWeights->UserCategorised(Mc_Bulk, ResultCode("y"));
  const std::string ownStats = onlyWeights->Stats().SaveToText();
  onlyWeights->SetStatsText(weights);  // one item: the weights alone
  EXPECT_EQ(onlyWeights->Net().GetWeightText(), weights);
  EXPECT_EQ(onlyWeights->Stats().SaveToText(), ownStats);

  other->SetStatsText("");  // the class's reset: statistics and weights
  EXPECT_EQ(other->Stats().SaveToText(), "");
  EXPECT_EQ(other->Net().GetWeightText(), MakeTest()->Net().GetWeightText());

  other->SetStatsText("a,b,c");  // three items: "a" is no weight text; nothing changes
  EXPECT_EQ(other->Net().GetWeightText(), MakeTest()->Net().GetWeightText());
}

TEST_F(NNTestHome, WeightsComeBackAfterARestart) {
  const std::string rules = FRoot.Sub("QuorRules.txt");
  const std::vector<TVectorFloat> fixtures = {
      {1, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 1, 0}, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 1}};
  std::vector<double> scores;
  {
    // The scope ends the first list and test before anything is loaded, so the weights can only
    // come back through the rules file.
    TTestList list;
    auto test = MakeTest();
    Store(*test, true, Examples(true, 400, 1));
    Store(*test, false, Examples(false, 400, 2));
    // One round moves the weights away from their starting values, so the scores tell a restored
    // network from a new one.
    test->Train();
    for (const auto& v : fixtures) scores.push_back(test->Net().EvaluateInputs(v));
    list.AddTest(test);
    TQuorIniFile ini(rules, true);
    list.SaveToIni(ini, "Global");
    ini.UpdateFile();
  }
  const std::string saved = test::ReadFileBytes(rules);
  ASSERT_NE(saved.find("ClassName=TScriptedNNTest"), std::string::npos);
  TTestList list;
  TQuorIniFile ini(rules);
  list.LoadFromIni(ini, "Global");
  // The cast also checks that the rules file brought back the concrete class and not just some
  // test of this name.
  auto loaded = std::dynamic_pointer_cast<TScriptedNNTest>(list.FindTestByName("Scripted"));
  ASSERT_TRUE(loaded);
  for (std::size_t i = 0; i < fixtures.size(); ++i)
    EXPECT_EQ(loaded->Net().EvaluateInputs(fixtures[i]), scores[i]) << i;
  // Saving the loaded list again must give the same bytes, which covers what the four scores do
  // not reach.
  TQuorIniFile again(FRoot.Sub("again.txt"), true);
  list.SaveToIni(again, "Global");
  again.UpdateFile();
  EXPECT_EQ(test::ReadFileBytes(FRoot.Sub("again.txt")), saved);
}

// Two tests of one type (two block-list tests, say) share one pair of files:
// their additions all count, each at its own number.
TEST_F(NNTestHome, TwoTestsOfOneTypeShareTheSets) {
  auto a = MakeTest();
  auto b = MakeTest();
  const std::vector<std::string> codes = {"ynnnnn", "nynnnn", "yynnnn", "nnynnn", "ynynnn",
                                          "nyynnn", "yyynnn", "nnnynn", "ynnynn", "nynynn"};
  // The two tests take turns, a with the even positions and b with the odd ones. All ten codes
  // differ, so a lost, overwritten or swapped record would show in the comparison below.
  for (std::size_t i = 0; i < codes.size(); ++i)
    (i % 2 == 0 ? a : b)->UserCategorised(Mc_CommercialSpam, ResultCode(codes[i]));
  const std::string path = a->VectorStorePath(true);
  // Both tests are released first, so that the store opened next reads what they left in the file.
  a.reset();
  b.reset();
  TVectorFileStore store(path);
  ASSERT_EQ(store.Count(), 10);
  for (std::size_t i = 0; i < codes.size(); ++i)
    EXPECT_EQ(store.ReadVector(static_cast<std::int32_t>(i)),
              TScriptedNNTest::Vector(TritesOf(codes[i])))
        << i;
}

// A set of another input layout is rebuilt from the text sets when both are
// there; otherwise it starts again at the new size.
TEST_F(NNTestHome, ASetOfAnotherLayoutIsRebuiltOrRestarted) {
  auto test = MakeTest();
  ASSERT_TRUE(test->OpenVectorStores(true));
  auto spam = OpenSharedVectorStore(test->VectorStorePath(true));
  auto pers = OpenSharedVectorStore(test->VectorStorePath(false));
  // Both sets start with four inputs per vector, while the test itself works with six.
  spam->SetVectorSize(4);
  spam->AddVector({1, 1, 1, 1});
  pers->SetVectorSize(4);
  pers->AddVector({0, 0, 0, 0});

  // Without text sets the spam set alone restarts at six inputs.
  test->UserCategorised(Mc_CommercialSpam, ResultCode("yynnnn"));
  EXPECT_EQ(spam->VectorSize(), 6);
  EXPECT_EQ(spam->Count(), 1);
  // The spam categorisation touches only its own set; the personal one keeps its old layout until
  // it is written to itself.
  EXPECT_EQ(pers->VectorSize(), 4);
  EXPECT_EQ(pers->Count(), 1);
  // The rebuild fails before it clears anything when its text sources are absent, so the existing
  // vectors survive.
  EXPECT_THROW(test->RecomputeVectorFiles(), std::runtime_error);
  EXPECT_EQ(spam->Count(), 1);  // nothing cleared

  // With both text sets the personal categorisation rebuilds both sets.
  ASSERT_TRUE(test::WriteFileBytes(test->RecomputeSourcePath(true),
                                   ResultCode("yyyyyy") + "\r\n" + ResultCode("yyyyyn") + "\r\n"));
  ASSERT_TRUE(
      test::WriteFileBytes(test->RecomputeSourcePath(false), ResultCode("nnnnny") + "\r\n"));
  EXPECT_EQ(test->RecomputeSourcePath(true), UserFile("Spam Scripted NN Test Training Set.txt"));
  test->UserCategorised(Mc_Personal, ResultCode("nnnnyy"));
  // The rebuild replaces the spam vector stored earlier with the two lines of the text file. The
  // personal set holds the one line of its file followed by the vector just categorised.
  EXPECT_EQ(spam->Count(), 2);
  EXPECT_EQ(spam->ReadVector(1), TScriptedNNTest::Vector(TritesOf("yyyyyn")));
  ASSERT_EQ(pers->Count(), 2);
  EXPECT_EQ(pers->VectorSize(), 6);
  EXPECT_EQ(pers->ReadVector(0), TScriptedNNTest::Vector(TritesOf("nnnnny")));
  EXPECT_EQ(pers->ReadVector(1), TScriptedNNTest::Vector(TritesOf("nnnnyy")));
}

}  // namespace
}  // namespace halvorn
