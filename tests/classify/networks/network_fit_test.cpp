// The network fit: against a numpy model written apart from it
// (tests/data/fit_network_weights_model.py) on generated examples, the rules
// every fit keeps (an input that never fires keeps its prior, a stop keeps
// nothing, broken examples give no weights), and the one promise that ties
// the shipped weights to the program: the program's own retraining from its
// training sets gives the weights `halvorn-classify --fit` (the command
// scripts/train-defaults.sh makes the shipped weights with) gives for the
// same vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <tuple>
#include <utility>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "classify/framework/test_list.h"
#include "classify/network_tests/nn_test.h"
#include "classify/network_tests/spam_assassin_test.h"
#include "classify/networks/network_fit.h"
#include "classify/networks/quor_neural_net.h"
#include "classify/networks/vector_file_store.h"
#include "foundation/files/folder_test_env.h"
#include "foundation/text/text_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Examples of `inputs` inputs drawn from a fixed seed: each input fires with
// its own chance in ham and in spam; the last few never fire, one fires in
// spam alone, and a fractional input shows that values other than 1 count.
struct TGenerated {
  std::vector<TVectorFloat> Ham, Spam;
};

TGenerated Generate(int inputs, int ham, int spam, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> hamRate(static_cast<std::size_t>(inputs)), spamRate(hamRate.size());
  for (std::size_t i = 0; i < hamRate.size(); ++i) {
    hamRate[i] = unit(random) * 0.3;
    spamRate[i] = unit(random) * 0.3;
  }
  for (std::size_t i = hamRate.size() - 3; i < hamRate.size(); ++i) hamRate[i] = spamRate[i] = 0;
  hamRate[0] = 0;  // fires in spam alone
  TGenerated generated;
  for (const auto& [count, rate, into] :
       {std::tuple{ham, &hamRate, &generated.Ham}, std::tuple{spam, &spamRate, &generated.Spam}})
    for (int j = 0; j < count; ++j) {
      TVectorFloat example(hamRate.size(), 0.0);
      for (std::size_t i = 0; i < example.size(); ++i)
        if (unit(random) < (*rate)[i]) example[i] = 1;
      example[1] = std::round(unit(random) * 100) / 100;
      into->push_back(std::move(example));
    }
  return generated;
}

std::string ExamplesText(const std::vector<TVectorFloat>& examples) {
  std::ostringstream text;
  text.precision(17);
  for (const TVectorFloat& example : examples) {
    for (std::size_t i = 0; i < example.size(); ++i) text << (i ? " " : "") << example[i];
    text << "\n";
  }
  return text.str();
}

std::string NumbersText(const TVectorFloat& values) {
  return ExamplesText({values});
}

TEST(NetworkFit, GivesTheWeightsOfTheNumpyModel) {
  struct TRow {
    const char* Name;
    int Inputs, Ham, Spam;
    bool Prior;  // a prior and penalty scales, else none
    double Ceiling, Share;
    std::vector<double> Strengths;
  } rows[] = {
      {"plain, default strengths", 12, 200, 60, false, 0, 0, {1e-6, 1e-5, 1e-4, 1e-3, 1e-2}},
      {"prior, scales and a ham ceiling", 20, 300, 90, true, 0.77, 0.02, {1e-4, 1e-3, 1e-2}},
      {"one strength, a tight ceiling", 16, 150, 150, true, 0.6, 0.0, {3e-3}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const TGenerated data = Generate(row.Inputs, row.Ham, row.Spam, 7 + row.Inputs);
    TNetworkFitSettings settings;
    settings.Strengths = row.Strengths;
    settings.HamCeiling = row.Ceiling;
    settings.HamShare = row.Share;
    if (row.Prior) {
      for (int i = 0; i < row.Inputs; ++i) {
        settings.Prior.push_back(i % 3 == 0 ? 0.5 : i % 3 == 1 ? -0.25 : 0);
        settings.PenaltyScale.push_back(i % 2 ? 10 : 1);
      }
    }
    const TNetworkFitResult fit = FitNetworkWeights(data.Ham, data.Spam, settings);
    ASSERT_EQ(fit.Weights.size(), static_cast<std::size_t>(row.Inputs) + 1);

    test::TempFolder folder;
    ASSERT_TRUE(test::WriteFileBytes(folder.Sub("ham"), ExamplesText(data.Ham)));
    ASSERT_TRUE(test::WriteFileBytes(folder.Sub("spam"), ExamplesText(data.Spam)));
    std::vector<std::string> command{test::PythonPath(), test::DataPath("fit_network_weights_model.py")};
    std::string strengths;
    for (double s : row.Strengths) strengths += (strengths.empty() ? "" : ",") + std::to_string(s);
    command.insert(command.end(), {"--strengths", strengths});
    if (row.Ceiling > 0)
      command.insert(command.end(),
                     {"--ham-ceiling", std::to_string(row.Ceiling), std::to_string(row.Share)});
    if (row.Prior) {
      ASSERT_TRUE(test::WriteFileBytes(folder.Sub("prior"), NumbersText(settings.Prior)));
      ASSERT_TRUE(test::WriteFileBytes(folder.Sub("scale"), NumbersText(settings.PenaltyScale)));
      command.insert(command.end(),
                     {"--prior", folder.Sub("prior"), "--penalty-scale", folder.Sub("scale")});
    }
    command.insert(command.end(), {folder.Sub("ham"), folder.Sub("spam"), folder.Sub("out")});
    const test::CommandResult model = test::RunCommand(command);
    ASSERT_EQ(model.ExitCode, 0) << model.Output;
    std::istringstream out(test::ReadFileBytes(folder.Sub("out")));
    std::vector<double> expected;
    for (double w = 0; out >> w;) expected.push_back(w);
    ASSERT_EQ(expected.size(), fit.Weights.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(fit.Weights[i], expected[i], 1e-6) << "weight " << i;
    // The inputs that never fire keep their prior exactly.
    for (int i = row.Inputs - 3; i < row.Inputs; ++i)
      EXPECT_EQ(fit.Weights[static_cast<std::size_t>(i)],
                row.Prior ? settings.Prior[static_cast<std::size_t>(i)] : 0.0);
  }
}

TEST(NetworkFit, RefusesWhatItCannotFitAndKeepsNothingWhenStopped) {
  const TGenerated data = Generate(8, 40, 40, 3);
  TNetworkFitSettings settings;
  EXPECT_TRUE(FitNetworkWeights({}, data.Spam, settings).Weights.empty());
  std::vector<TVectorFloat> ragged = data.Ham;
  ragged.back().pop_back();
  EXPECT_TRUE(FitNetworkWeights(ragged, data.Spam, settings).Weights.empty());
  EXPECT_TRUE(FitNetworkWeights(std::vector<TSparseInputs>{{{9, 1.0}}},
                                std::vector<TSparseInputs>{{{0, 1.0}}}, 8, settings)
                  .Weights.empty());
  int asked = 0;
  const TNetworkFitResult stopped =
      FitNetworkWeights(data.Ham, data.Spam, settings, [&] { return ++asked > 3; });
  EXPECT_TRUE(stopped.Stopped);
  EXPECT_TRUE(stopped.Weights.empty());
}

TEST(NetworkFit, TheWeightTextGivesTheNetworkTheFittedOutputs) {
  const TGenerated data = Generate(10, 80, 50, 11);
  const TNetworkFitResult fit = FitNetworkWeights(data.Ham, data.Spam, {});
  TQuorNeuralNet net;
  net.Clear();
  net.AddLayer(10);
  net.AddLayer(1);
  net.Init();
  ASSERT_TRUE(net.SetWeightText(FittedWeightText(fit.Weights)));
  for (const TVectorFloat& example : data.Spam)
    EXPECT_NEAR(net.EvaluateInputs(example), FittedOutput(fit.Weights, example), 1e-12);
}

// The program's retraining and the command that makes the shipped weights
// read the same vectors and must agree to the last stored digit.
class NetworkFitRetraining : public test::FolderEnvTest {};

TEST_F(NetworkFitRetraining, TheProgramRetrainsAsTheShippedWeightsWereMade) {
  const bool savedTrain = TrainNeuralNets.load();
  TrainNeuralNets = true;
  TSpamAssassinTest test;
  const int inputs = test.Net().GetInputCount();
  // Vectors shaped like the rule set's: a handful of rules per message.
  std::mt19937 random(5);
  std::vector<TVectorFloat> ham, spam;
  for (int j = 0; j < 900; ++j) {
    TVectorFloat vector(static_cast<std::size_t>(inputs), 0.0);
    const bool isSpam = j % 2 == 1;
    for (int k = 0; k < 6; ++k)
      vector[random() % (isSpam ? 300 : 200) + (isSpam ? 100 : 0)] = 1;
    // The sets keep a value as a byte, in steps of 1/255: these come back
    // exactly.
    vector.back() = (random() % 256) / 255.0;
    (isSpam ? spam : ham).push_back(vector);
  }
  // The training sets' files, as categorisations leave them.
  for (const auto& [vectors, spamSet] : {std::pair{&ham, false}, std::pair{&spam, true}}) {
    TVectorFileStore store(test.VectorStorePath(spamSet));
    store.SetVectorSize(inputs);
    for (const TVectorFloat& vector : *vectors) store.AddVector(vector);
  }
  ASSERT_TRUE(test.FitFromStores());
  // Nothing new categorised since: a second round does not fit again.
  EXPECT_FALSE(test.FitFromStores());
  TrainNeuralNets = savedTrain;

  test::TempFolder folder;
  ASSERT_TRUE(test::WriteFileBytes(folder.Sub("ham"), ExamplesText(ham)));
  ASSERT_TRUE(test::WriteFileBytes(folder.Sub("spam"), ExamplesText(spam)));
  const test::CommandResult command =
      test::RunCommand({HALVORN_CLASSIFY_PROGRAM, "--fit", "TSpamAssassinTest", folder.Sub("ham"),
                        folder.Sub("spam"), folder.Sub("weights")});
  ASSERT_EQ(command.ExitCode, 0) << command.Output;
  TSpamAssassinTest shipped;
  ASSERT_TRUE(shipped.Net().SetWeightText(
      std::string(TrimText(test::ReadFileBytes(folder.Sub("weights"))))));
  EXPECT_EQ(shipped.Net().GetWeightText(), test.Net().GetWeightText());
}

}  // namespace
}  // namespace halvorn
