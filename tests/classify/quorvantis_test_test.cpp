// The flagship test: its input layout, the defaults a reset brings back, the
// stored settings, the inputs it rebuilds from stored (and hostile) codes
// against a Python model written from the design, the scores drawn from the
// central service's records and the headers, the explanation's order, and
// learning a personal mailer.
#include "classify/quorvantis_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/framework/test_list.h"
#include "classify/framework/test_numbers.h"
#include "classify/network_tests/dcc_test.h"
#include "classify/network_tests/qch_tests_support.h"
#include "classify/simple/simple_tests_support.h"
#include "classify/test_factory.h"
#include "foundation/files/folder_test_env.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_compression.h"
#include "foundation/text/text_helpers.h"
#include "lists/network_tests.h"
#include "message/email_info.h"
#include "message/message_checksums.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::Lines;
using test::Rec;
using Q = TQuorvantisTest;

// The script runs once, at the first call, because the map is a function-local static. Later calls
// reuse the same map, and the returned reference stays valid until the program ends.
const std::map<std::string, std::string>& QuorvantisFixtures() {
  static const std::map<std::string, std::string> fixtures =
      test::PythonFixtures("flagship_fixtures.py");
  return fixtures;
}
TEmailMsgRef QuorvantisFixture(const std::string& name) {
  return test::FixtureIn(QuorvantisFixtures(), name);
}

// The inputs that are 1, in the ranges the Python model covers (0-93 and
// 877-937), as the model prints them.
std::string OwnInputs(const TVectorFloat& inputs) {
  // Inputs 94 to 876 and 938 to 944 are skipped because they belong to the sub-tests' groups,
  // which the model does not print. The numbers come out ascending with single blanks between
  // them, and a vector with none of these inputs set gives an empty text. Callers compare the text
  // whole, so this format has to stay in step with the model's output.
  std::string text;
  for (int i = 0; i < Q::kInputs; ++i)
    if ((i <= 93 || (i >= 877 && i <= 937)) && inputs[static_cast<std::size_t>(i)] != 0.0)
      text += (text.empty() ? "" : " ") + std::to_string(i);
  return text;
}

// The model's lines for the codes, one per code.
Lines ModelInputs(const std::vector<std::string>& codes) {
  // Each code goes to the model as one line of standard input, so a code must not hold a line
  // break. A failing script is recorded with EXPECT and does not stop the caller, so callers
  // assert the number of returned lines before they index them.
  std::string input;
  for (const std::string& code : codes) input += code + "\n";
  const test::CommandResult result = test::RunCommand(
      {test::PythonPath(), test::DataPath("flagship_inputs_model.py")}, input);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  Lines lines;
  for (const std::string& line : test::OutputLines(result.Output)) lines.push_back(line);
  return lines;
}

// Each test gets its own Bayesian module, with network tests off and phrase lists that belong to
// the test. The base class and the members are built before the constructor body starts the
// module, and the destructor body ends it before they are destroyed. The module therefore runs
// wholly inside the base class's environment and the offline scope.
class FlagshipHome : public test::FolderEnvTest {
 protected:
  FlagshipHome() { StartBayesianModule(); }
  ~FlagshipHome() override { EndBayesianModule(); }

  // Judges the message and answers its code.
  std::string Judge(Q& test, TEmailMsg& msg, const std::vector<TMsgSearchRec>& records = {}) {
    {
      // The message lock is held just for the assignment and released at the end of the block,
      // before Evaluate runs. The assignment replaces the whole record list, so a call without
      // records judges the message as one the central service said nothing about.
      TCriticalSectionGuard guard(msg.MessageLock());
      msg.SearchRecs().assign(records.begin(), records.end());
    }
    EXPECT_TRUE(test.Evaluate(msg, nullptr));
    return test.GetResultCode(msg.GetContentId());
  }

  // This member is built before the constructor body runs, so network tests are already off when
  // the Bayesian module starts, and they stay off until after it has ended.
  TScopedNetworkTests FOffline{false};
  test::ScopedPhraseLists FPhrases;
};

TEST(QuorvantisTest, InputLayoutFollowsTheTableAndTheSubTests) {
  Q test;
  EXPECT_EQ(test.GetTypeName(), "Quorvantis Test");
  EXPECT_EQ(test.Net().Name(), "QuorvantisTest NN");
  EXPECT_EQ(test.Net().GetInputCount(), 945);
  EXPECT_EQ(test.Net().GetLayerCount(), 2);
  const std::vector<std::string> names = test.Net().InputNames();
  ASSERT_EQ(names.size(), 945u);
  const std::pair<int, const char*> fixed[] = {
      {0, "QUOR_SPAM"},           {1, "SpamChkSmStats0"},          {32, "PersChkSmStats15"},
      {33, "RepFactor0"},         {49, "Match906"},                {57, "Seen907"},
      {58, "ATTACH_RISK_LOW"},    {69, "ATTACH_NO_NAME"},          {70, "LITE_PORN"},
      {73, "LITE_MISC"},          {74, "heMissingEndBoundary"},    {83, "heReceivedLineNotWraped"},
      {93, "heReceivedByNameMissing"}, {877, "Arrived 0:00 hrs"},  {900, "Arrived 23:00 hrs"},
      {901, "Bayesian prob 0%-10%"},   {910, "Bayesian prob 90%-100%"},
      {911, "Bayesian not enough data."}, {912, "Bayesian Uniqueness 0%-10%"},
      {922, "Bayesian too few words."},   {923, "Bayesian very few occurances."},
      {924, "Unknown X-Mailer"},  {926, "Too many unknown html tags"},
      {936, "flattened Bays chks 90%-100%"}, {937, "Few words+picture"}};
  // The table names mostly the first and last input of a group, so a group that grows or shrinks
  // by one input shifts the names after it and fails here.
  for (const auto& [index, name] : fixed) {
    SCOPED_TRACE(index);
    EXPECT_EQ(names[static_cast<std::size_t>(index)], name);
  }
  // Each sub-test group is that sub-test's own input list, whole.
  const std::tuple<Q::TSubTest, int, int> groups[] = {
      {Q::stReturnAddress, 94, 40}, {Q::stRuleSet, 134, 633}, {Q::stDcc, 767, 47},
      {Q::stDictionaryAttack, 814, 7}, {Q::stHtml, 871, 6}, {Q::stUriBlockList, 938, 7}};
  // The groups must join without a gap: 94 + 40 = 134, 134 + 633 = 767, 767 + 47 = 814 and 814 + 7
  // = 821. The HTML group starts at 871, which leaves 821 to 870 for the 50 block-list inputs that
  // this table leaves out. The URI group ends the vector at 938 + 7 = 945.
  for (const auto& [which, start, count] : groups) {
    // The cast is unchecked, so a row may name only a sub-test that derives from TNNTest and has a
    // network of its own.
    auto& sub = static_cast<TNNTest&>(test.SubTest(which));
    SCOPED_TRACE(sub.Name());
    ASSERT_EQ(sub.Net().GetInputCount(), count);
    const std::vector<std::string> own = sub.Net().InputNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + start, names.begin() + start + count), own);
  }
  const std::pair<Q::TSubTest, const char*> subNames[] = {
      {Q::stQchCategory, "Quorvantis QCH Category Test"},
      {Q::stReturnAddress, "Quorvantis Valid Return Address Test"},
      {Q::stRuleSet, "Quorvantis SpamAssassin Test"},
      {Q::stDcc, "Quorvantis Dcc Test"},
      {Q::stDictionaryAttack, "Quorvantis Dictionary Attack Test"},
      {Q::stBlockList, "Quorvantis BlackHole Test"},
      {Q::stBayesian, "Quorvantis Bayesian test"},
      {Q::stUniqueness, "Quorvantis Bayesian Uniqueness test"},
      {Q::stHtml, "Quorvantis HTML Check"},
      {Q::stUriBlockList, "Quorvantis SURBL Test"}};
  for (const auto& [which, name] : subNames) EXPECT_EQ(test.SubTest(which).Name(), name);
  EXPECT_EQ(test.BlockListTest().ServerName(), TBlackHoleTest::kAnyEnabled);
  EXPECT_EQ(test.BlockListTest().IPNumber(), TBlackHoleTest::kLastExternalRelay);
}

// Each entry is a standard test number, and its position is the block-list input it is bound to,
// so 838 belongs to the first one. Only 14 of the 50 entries are given; the language sets the rest
// to 0.
const TBlackHoleTest::TNeurons kDefaultBindings = {838, 855, 862, 868, 887, 888, 889,
                                                   890, 891, 892, 893, 894, 895, 897};

TEST(QuorvantisTest, ResetBringsBackTheDefaultsWhole) {
  Q test;
  TStringList items;
  items.SetCommaText(test.GetStatsText());
  ASSERT_EQ(items.Count(), 2);
  EXPECT_EQ(items[0], kQuorvantisDefaultStats);
  EXPECT_EQ(std::string(kQuorvantisDefaultStats).size(), 214u);
  EXPECT_EQ(test.Net().GetWeightTextAs(1), TrimText(ShippedQuorvantisTestWeights()));
  EXPECT_EQ(test.BlockListTest().Neurons(), kDefaultBindings);

  // Every binding and some weights changed: a reset frees the bindings the
  // stored default does not cover, including the high half of entry 14.
  TBlackHoleTest::TNeurons changed;
  // Both 16-bit halves of the value are non-zero, so a leftover of either half shows after the
  // reset. If the reset only copied the stored default over the old entries, entry 14 would read
  // 0x7FFF0381 instead of 897, which is 0x0381.
  changed.fill(0x7FFF0007);
  test.BlockListTest().SetNeurons(changed);
  test.Net().SetInputWeight(5, 0, 3.5);
  // This makes sure the weight change shows in the text. Without it, the comparison after the
  // reset could pass although the reset had restored nothing.
  ASSERT_NE(test.Net().GetWeightTextAs(1), TrimText(ShippedQuorvantisTestWeights()));
  test.UserCategorised(Mc_CommercialSpam, "");
  test.ResetStats();
  EXPECT_EQ(test.BlockListTest().Neurons(), kDefaultBindings);
  EXPECT_EQ(test.Net().GetWeightTextAs(1), TrimText(ShippedQuorvantisTestWeights()));
  items.SetCommaText(test.GetStatsText());
  EXPECT_EQ(items[0], kQuorvantisDefaultStats);

  // Loading keeps the partial copy: the entries beyond the text stay.
  test.BlockListTest().SetNeurons(changed);
  test.SetBlockListNeurons(kQuorvantisDefaultBindings);
  TBlackHoleTest::TNeurons partial = changed;
  // The stored default holds 13 whole entries and the low two bytes of the fourteenth. Those two
  // bytes turn 0x7FFF0007 into 0x7FFF0000 | 897, while the high half and all later entries keep
  // the old value. This is the partial copy that a reset has to clear away first.
  std::copy(kDefaultBindings.begin(), kDefaultBindings.begin() + 13, partial.begin());
  partial[13] = 0x7FFF0000 | 897;
  EXPECT_EQ(test.BlockListTest().Neurons(), partial);
  test.SetBlockListNeurons("");
  EXPECT_EQ(test.BlockListTest().Neurons(), TBlackHoleTest::TNeurons{});
}

TEST(QuorvantisTest, SettingsRoundTripByteForByteAndSurviveDamage) {
  Q test;
  test.SetName("Quorvantis Test");
  TBlackHoleTest::TNeurons bindings{};
  // All 50 entries get a different non-zero number, 831 to 880. The saved text must then cover the
  // whole table, and an entry that is lost or moved shows up, which the default with its 14
  // entries could not prove.
  for (int i = 0; i < TBlackHoleTest::kInputs; ++i) bindings[static_cast<std::size_t>(i)] = 831 + i;
  test.BlockListTest().SetNeurons(bindings);
  test.Net().SetInputWeight(7, 0, -0.25);
  TQuorIniFile ini("");
  test.SaveToIni(ini);
  const std::string saved = ini.SaveToStream();
  EXPECT_NE(ini.ReadString(test.SectionName(), "BlackHoleTestNeurons", ""), "");

  Q loaded;
  loaded.SetName("Quorvantis Test");
  loaded.LoadFromIni(ini);
  EXPECT_EQ(loaded.BlockListTest().Neurons(), bindings);
  // Saving the loaded test again and comparing the bytes also covers settings that are not
  // compared one by one here, such as the changed weight of input 7.
  TQuorIniFile again("");
  loaded.SaveToIni(again);
  EXPECT_EQ(again.SaveToStream(), saved);

  // A damaged statistics text: the weights held before stay, and the
  // bindings still load.
  for (const char* damaged : {"garbage", "1|2|3,e@@@@", "\"", ",,,,"}) {
    SCOPED_TRACE(damaged);
    TQuorIniFile bad("");
    // Each round starts from the complete saved settings and spoils only the statistics entry, so
    // the bindings in the stream are still good. The test object is new as well, so the weights it
    // held before loading are the shipped ones and not the -0.25 that was saved for input 7.
    bad.LoadFromStream(saved);
    bad.WriteString(test.SectionName(), "TestStats", damaged);
    Q fresh;
    fresh.SetName("Quorvantis Test");
    fresh.LoadFromIni(bad);
    EXPECT_EQ(fresh.BlockListTest().Neurons(), bindings);
    EXPECT_EQ(fresh.Net().GetWeightTextAs(1), TrimText(ShippedQuorvantisTestWeights()));
  }
}

// Python decodes the stored defaults (base64, little-endian records) and
// computes the network's output itself, for vectors as the training script
// gets them (the fixtures and corpus messages judged by the test) and for
// random ones: with the shipped weights and with random weights.
const char* const kDefaultsScript = R"(
import base64, math, struct, sys
lines = sys.stdin.read().split('\n')
weights_text, bindings_text = lines[0], lines[1]
stored = base64.b64decode(bindings_text)
assert stored[0] == 2
body = stored[1:] + b'\0' * (200 - len(stored) + 1)
print(' '.join(str(n) for n in struct.unpack('<50i', body[:200])))
assert weights_text[0] == 'e'
payload = base64.b64decode(weights_text[1:])
layer, neuron, count = struct.unpack_from('<3i', payload, 0)
assert (layer, neuron, count) == (1, 0, 946) and len(payload) == 12 + 8 * count
w = struct.unpack_from('<%dd' % count, payload, 12)
for vector in lines[2:]:
    if vector:
        values = [float(v) for v in vector.split()]
        assert len(values) == 945
        s = math.fsum(w[i] * v for i, v in enumerate(values)) + w[945]
        print(repr(1.0 / (1.0 + math.exp(-s))))
)";

TEST_F(FlagshipHome, PythonDecodesTheDefaultsAndAgreesWithTheNetwork) {
  Q test;
  std::vector<TVectorFloat> vectors;
  const std::vector<std::string> files = test::CorpusSample(300);
  // The code is turned into a vector at once, because the test answers only for the message it
  // judged last. The fixtures and the random vectors below still give the comparison something to
  // work on when there is no corpus, so this test does not skip.
  for (const auto& [name, bytes] : QuorvantisFixtures()) {
    TEmailMsgRef msg = QuorvantisFixture(name);
    vectors.push_back(test.BuildNNInputs(Judge(test, *msg)));
  }
  for (const std::string& file : files) {
    TEmailMsgRef msg = test::MessageFromBytes(test::CorpusMessageBytes(file));
    vectors.push_back(test.BuildNNInputs(Judge(test, *msg)));
  }
  // The fixed seed repeats the same vectors on each run. About a third of the inputs are 1, some
  // 315 at a time, which also reaches inputs and combinations that no judged message sets. The
  // same generator draws the random weights later, so moving either draw changes both.
  std::mt19937 random(945);
  for (int k = 0; k < 20; ++k) {
    TVectorFloat vector(945);
    for (double& value : vector) value = random() % 3 == 0 ? 1.0 : 0.0;
    vectors.push_back(vector);
  }
  std::string vectorLines;
  for (const TVectorFloat& vector : vectors) {
    std::string line;
    for (double value : vector) line += (line.empty() ? "" : " ") + FloatToText(value);
    vectorLines += line + "\n";
  }
  // The shipped weights have to come first, because the second round overwrites the weights of the
  // same test object.
  for (const bool shipped : {true, false}) {
    SCOPED_TRACE(shipped ? "shipped weights" : "random weights");
    // The loop runs to 945 inclusive, since the weight after the 945 input weights is the bias,
    // which the script adds without an input. Weights within 0.05 of zero keep the sum for a
    // random vector mostly within a few units of 0. There the sigmoid is steep enough for a wrong
    // weight to exceed the 1e-9 tolerance.
    if (!shipped)
      for (int i = 0; i <= 945; ++i)
        test.Net().SetInputWeight(i, 0, std::uniform_real_distribution<double>(-0.05, 0.05)(random));
    // The script reads the weights from the first line and the bindings from the second. The
    // weights text must therefore be a single line; a line break left at its end would put an
    // empty line where the bindings are expected.
    const std::string weights =
        shipped ? std::string(TrimText(ShippedQuorvantisTestWeights())) : test.Net().GetWeightTextAs(1);
    const test::CommandResult result = test::RunPython(
        kDefaultsScript, weights + "\n" + kQuorvantisDefaultBindings + "\n" + vectorLines);
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    const Lines lines = test::OutputLines(result.Output);
    // The script prints the bindings first and then one output per vector, which accounts for the
    // extra line and for the k + 1 below.
    ASSERT_EQ(lines.size(), vectors.size() + 1);
    std::string bindings;
    // The loop takes all 50 entries with their zeros, because the script pads the stored bytes to
    // 200 and prints 50 numbers.
    for (std::int32_t n : kDefaultBindings) bindings += (bindings.empty() ? "" : " ") + std::to_string(n);
    EXPECT_EQ(lines[0], bindings);
    for (std::size_t k = 0; k < vectors.size(); ++k)
      EXPECT_NEAR(test.Net().EvaluateInputs(vectors[k]), std::stod(lines[k + 1]), 1e-9) << k;
  }
}

// Hand codes, with the inputs (in 0-93 and 877-937) that must be 1.
struct HandCode {
  const char* Code;
  // Ascending numbers with single blanks between them, exactly as OwnInputs writes them, since the
  // text is compared whole.
  const char* Inputs;
};
// Counts are set as binary digits: RF=5 is 101, which gives inputs 33 and 35. A count too large
// for its group sets the whole group and does not wrap, so RF=5000 gives 33 to 42. HE is a bit
// mask, and -1 has the same low 20 bits as 1048575; even then, only 11 of the 20 inputs from 74 to
// 93 are set. Hour 24 counts as hour 0, and AT letters beyond the twelfth are ignored. Input 937
// needs both ER=2 and a Bayesian result without enough data.
const HandCode kHandCodes[] = {
    {"", ""},
    {"BY=\"P=-1\"", "911"},
    {"BY=\"P=0.95\"", "910"},
    {"BY=\"P=0.85\"", "909"},
    {"BY=\"P=0.04\"", "901"},
    {"BY=\"P=-1\",HT=\"ER=2\"", "911 937"},
    {"BY=\"P=0.2\",HT=\"ER=2\"", "903"},
    {"BU=\"P=-2\"", "923"},
    {"BU=\"P=-1\"", "922"},
    {"BU=\"P=0.55\"", "918"},
    // Hostile uniqueness values set nothing (no input beside the group, and
    // none before the vector).
    {"BU=\"P=-0.5\"", ""},
    {"BU=\"P=-100\"", ""},
    {"BU=\"P=-1e300\"", ""},
    {"BU=\"P=1e400\"", ""},
    {"BY=\"P=nan\"", ""},
    {"BY=\"P=inf\"", ""},
    {"HR=0", "877"},
    {"HR=23", "900"},
    {"HR=24", "877"},
    {"HR=25", ""},
    {"HR=-1", ""},
    {"AS=y,AT=ynyu,PH=nnny,ST=yyn", "0 58 60 73 924 925"},
    {"AS=n,AT=yyyyyyyyyyyyyyyy", "58 59 60 61 62 63 64 65 66 67 68 69"},
    {"SC=3,PC=1", "1 2 17"},
    {"SC=-5,PC=99999", "17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32"},
    {"RF=5,M9=3,S9=7,ML=0", "33 35 43 44 50"},
    {"RF=5,M9=3,S9=7,ML=1", ""},
    {"RF=5000,M9=200,S9=2001", "33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 "
                               "54 55 56 57"},
    {"HE=1048575", "74 75 76 78 79 80 81 82 86 87 91"},
    {"HE=-1", "74 75 76 78 79 80 81 82 86 87 91"},
    {"HE=x", ""},
    {"BS=0", "927"},
    {"BS=1073741824", "932"},
    {"BS=2147483647", "936"},
    {"BS=-1", ""},
    {"BS=99999999999", ""},
};

TEST(QuorvantisTest, StoredCodesGiveTheInputsOfTheDesign) {
  Q test;
  std::vector<std::string> codes;
  for (const HandCode& row : kHandCodes) {
    SCOPED_TRACE(row.Code);
    const TVectorFloat inputs = test.BuildNNInputs(row.Code);
    ASSERT_EQ(inputs.size(), 945u);
    EXPECT_EQ(OwnInputs(inputs), row.Inputs);
    // An empty code would be a blank line in the model's input, so the model gets a key without a
    // value instead. The flagship itself was given the empty code above.
    codes.push_back(std::string(row.Code).empty() ? "X=" : row.Code);
  }
  const Lines model = ModelInputs(codes);
  ASSERT_EQ(model.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    // The model is held against the hand-written column and not against the flagship's answer.
    // Both programs must therefore meet the same written expectation, and a mistake in the table
    // itself shows as well.
    EXPECT_EQ(model[i], kHandCodes[i].Inputs);
  }
}

// What --explain says a decile input stands for is where the inputs put a
// probability: for every probability of the Bayesian and the uniqueness
// codes from 0 to 100 % in steps of 0.5 %, the input that is set says a
// range holding it (the name "20%-30%" is set from 15 to 25 %). Other inputs
// say none.
TEST(QuorvantisTest, DecileInputsSayTheProbabilitiesTheyStandFor) {
  Q test;
  const std::pair<const char*, int> groups[] = {{"BY", Q::inBayes}, {"BU", Q::inUniqueness}};
  for (const auto& [key, start] : groups) {
    for (int halves = 0; halves <= 200; ++halves) {
      // The 201 steps include each range's edges, such as 15 % and 25 %, where rounding decides.
      // The hand codes fit ten times the probability rounded to the nearest whole number, with
      // halves going to the even one and 9 as the highest: 0.55 gives 5.5 and then 6, while 0.85
      // gives 8.5 and then 8.
      const double percent = halves / 2.0;
      const std::string code = std::string(key) + "=\"P=" + FloatToText(percent / 100) + "\"";
      SCOPED_TRACE(code);
      const TVectorFloat inputs = test.BuildNNInputs(code);
      int set = -1;
      // Only the ten decile inputs of the group are searched, so the inputs for too little data
      // cannot pass for a decile. If several were set, the highest would be checked.
      for (int k = 0; k < 10; ++k)
        if (inputs[static_cast<std::size_t>(start + k)] != 0) set = start + k;
      ASSERT_GE(set, 0);
      const std::string covers = Q::DecileInputCovers(set);
      int low = -1;
      int high = -1;
      ASSERT_EQ(std::sscanf(covers.c_str(), "%d-%d %%", &low, &high), 2) << covers;
      // Both ends are inclusive because neighbouring ranges share an edge. 25 % becomes 2.5 and
      // rounds to 2, so it lies at the top of "15-25 %", while 35 % becomes 3.5 and rounds to 4,
      // at the bottom of its range.
      EXPECT_LE(low, percent) << covers;
      EXPECT_GE(high, percent) << covers;
    }
  }
  // The outer ranges differ in width from the inner ones. The first input takes just 0 to 5 %, and
  // the last takes 85 to 100 %, because values that round to 10 are held at 9.
  EXPECT_EQ(Q::DecileInputCovers(Q::inBayes + 2), "15-25 %");
  EXPECT_EQ(Q::DecileInputCovers(Q::inFlattened), "0-5 %");
  EXPECT_EQ(Q::DecileInputCovers(Q::inUniqueness + 9), "85-100 %");
  for (const int other :
       std::initializer_list<int>{0, Q::inBayesNoData, Q::inFewWords, Q::inFewWordsPicture, 944})
    EXPECT_EQ(Q::DecileInputCovers(other), "") << other;
}

TEST(QuorvantisTest, MailingListZeroesTheRepetitionInputsButNotTheDccGroup) {
  Q test;
  auto& dcc = static_cast<TDccTest&>(test.SubTest(Q::stDcc));
  const std::string dccCode = "Pa=y,BC=5,F1=300,F2=16777216,ML=1";
  const TVectorFloat own = dcc.BuildNNInputs(dccCode);
  // The list does the quoting. The DCC code holds commas of its own, and joined by hand it would
  // fall apart into separate keys of the flagship's code.
  TStringList code;
  code.Add("ML=1");
  code.Add("RF=7");
  code.Add("DC=" + dccCode);
  const TVectorFloat inputs = test.BuildNNInputs(code.CommaText());
  EXPECT_EQ(TVectorFloat(inputs.begin() + Q::inDcc, inputs.begin() + Q::inDcc + 47), own);
  // The equality above would also hold for two groups of zeros, so this makes sure that the DCC
  // code sets something even with ML=1 in it.
  EXPECT_NE(std::count(own.begin(), own.end(), 1.0), 0);
  // RF=7 is 111 in binary and would set three repetition inputs if ML were not 1, so the count of
  // 0 shows the mailing-list rule at work.
  EXPECT_EQ(std::count(inputs.begin() + Q::inRepetition, inputs.begin() + Q::inAttachments, 1.0),
            0);
}

TEST(QuorvantisTest, CategoryProbabilitiesFromACode) {
  Q test;
  test.ResetWeights();  // output 0.5 for every code: 50 %
  struct Case {
    const char* Code;
    std::int32_t Bulk, Chain, Virus;
  } cases[] = {
      {"Pa=y", 50, 50, 50},
      {"Pa=y,BP=80,CP=12,VP=30", 80, 12, 30},
      {"Pa=y,BP=20,CP=x", 50, 50, 50},
      {"Pa=y,BP=500,CP=-4,VP=2147483647", 100, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Code);
    // A new object for each row keeps percentages from carrying over. Scores outside the scale are
    // held to 0 and 100, as the last row shows. Scores under the network's 50 are kept for CP=12
    // and VP=30, but the row with BP=20 expects a bulk value of 50.
    TCategoryProbability probability;
    test.GetCategoryProbability(c.Code, probability);
    EXPECT_EQ(probability.Percentage(Mc_CommercialSpam), 50);
    EXPECT_EQ(probability.Percentage(Mc_Personal), 50);
    EXPECT_EQ(probability.Percentage(Mc_Bulk), c.Bulk);
    EXPECT_EQ(probability.Percentage(Mc_ChainLetter), c.Chain);
    EXPECT_EQ(probability.Percentage(Mc_Virus), c.Virus);
    EXPECT_EQ(probability.Percentage(Mc_Joke), 50);
  }
}

TEST_F(FlagshipHome, ScoresFromTheMatchRecordsAndTheHeaders) {
  struct Case {
    const char* Fixture;
    std::vector<TMsgSearchRec> Records;
    const char* Expect;  // name=value pairs the code must hold
  };
  // The sightings of a flattened match do not count as sightings of the message; they come back
  // unchanged as BS.
  TMsgSearchRec flattened = Rec(kMatchFlattened).Seen(12345);
  // Each sighting of a strong match adds five bulk points to the starting 50: six give 80 and two
  // give 60. The match with counts 5 and 5 is below 90 %, so its 100 sightings reach neither M9
  // nor S9. A negative sighting count still counts as a match but adds 0, and two counts of
  // 2147483647 stay at that value instead of overflowing. A single petition vote on a full match
  // gives 100 x 1 x 1 = 100, a quarter of which lifts PP from 50 to 75.
  const Case cases[] = {
      {"plain", {}, "BP=50,CP=50,PP=50,UP=50,HP=50,JP=50,VP=0,M9=0,S9=0,RF=0,ML=0"},
      // Six sightings of one strong match: 30 more bulk points.
      {"plain", {Rec().Counts(10, 0, 0).Seen(6)}, "BP=80,M9=1,S9=6"},
      {"plain", {Rec().Counts(9, 1, 0).Seen(2), Rec().Counts(5, 5, 0).Seen(100)}, "BP=60,M9=1,S9=2"},
      {"plain", {Rec().Counts(10, 0, 0).Seen(-7)}, "BP=50,M9=1,S9=0"},
      {"plain",
       {Rec().Counts(10, 0, 0).Seen(2147483647), Rec().Counts(10, 0, 0).Seen(2147483647)},
       "BP=100,M9=2,S9=2147483647"},
      {"plain", {Rec().Counts(10, 0, 0).Staff(Mc_Hoax)}, "HP=100,BP=50"},
      {"plain", {Rec().Counts(10, 0, 0).Staff(Mc_Bulk)}, "BP=100"},
      {"plain", {Rec().Counts(10, 0, 0).Votes(Mc_Joke, 1000)}, "JP=100"},
      // Weighted votes: 100 x overlap x votes, a quarter of it added.
      {"plain", {Rec().Counts(10, 0, 0).Votes(Mc_Petition, 1)}, "PP=75"},
      {"plain", {Rec().Counts(1, 9, 0).Votes(Mc_Petition, 60)}, "PP=50"},
      {"plain", {Rec(kMatchAttachment).Votes(Mc_Virus, 3)}, "VP=30"},
      {"plain", {Rec(kMatchAttachment).Staff(Mc_Virus).Votes(Mc_Virus, 1)}, "VP=100"},
      {"plain",
       {Rec(kMatchRepetition).Votes(Mc_CommercialSpam, 77).Votes(Mc_Personal, 5), flattened},
       "SC=77,PC=5,BS=12345"},
      {"list_headers", {}, "BP=100,ML=1"},
      {"precedence_bulk", {}, "BP=100"},
      {"precedence_junk", {}, "BP=50"},
      {"late", {}, "HR=24"},
      {"plain", {}, "HR=10"},
      {"related", {}, "HR=10"},
  };
  // One test object judges all the rows, so a score left over from the previous message would show
  // in the next. For example, the plain message after the late one must go back to hour 10.
  Q test;
  test.SetName("Quorvantis Test");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Fixture) + " " + c.Expect);
    TEmailMsgRef msg = QuorvantisFixture(c.Fixture);
    const std::string code = Judge(test, *msg, c.Records);
    TStringList expect;
    expect.SetCommaText(c.Expect);
    // Only the keys named in the row are compared; the code may hold others.
    for (int i = 0; i < expect.Count(); ++i)
      EXPECT_EQ(expect.Names(i) + "=" + CommaTextValue(code, expect.Names(i)), expect[i]) << code;
  }
}

TEST_F(FlagshipHome, SightingsSetTheStandardTestsBitByBit) {
  Q test;
  TEmailMsgRef msg = QuorvantisFixture("plain");
  Judge(test, *msg, {Rec().Counts(10, 0, 0).Seen(6)});
  std::string letters;
  // Six sightings set the first three of the 15 standard tests. The result is a run from the start
  // and not the binary digits of 6, which would leave the first letter at n.
  for (int k = 0; k <= 14; ++k) letters += TriteToChar(test::StandardTrite(*msg, TESTNUM_QUOR_SEEN_1 + k));
  EXPECT_EQ(letters, "yyynnnnnnnnnnnn");
  const Lines lines = test::ExplanationLines(test);
  // The search is for part of a line, because explanation lines also carry a leading number and
  // markup before the text.
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("1 different emails have been received by Quorvantis users that are at least a "
                  "90% match to this one."));
  EXPECT_TRUE(has("These emails have been seen a total of 6 times."));
  EXPECT_FALSE(has("No information on this email was returned by the Quorvantis server."));
}

TEST_F(FlagshipHome, ContentTypeAndAttachmentTests) {
  Q test;
  for (auto [name, related, mixed] : {std::tuple{"related", 'y', 'n'}, std::tuple{"mixed", 'n', 'y'},
                                      std::tuple{"plain", 'n', 'n'}}) {
    SCOPED_TRACE(name);
    TEmailMsgRef msg = QuorvantisFixture(name);
    Judge(test, *msg);
    // The answers are read from the message, where judging leaves them, and not from the test. The
    // two are exclusive here: related content does not count as an attachment, and mixed content
    // does not count as related.
    EXPECT_EQ(TriteToChar(test::StandardTrite(*msg, TESTNUM_LITE_MULTI_RELAT)), related);
    EXPECT_EQ(TriteToChar(test::StandardTrite(*msg, TESTNUM_LITE_HAS_ATTACH)), mixed);
  }
}

TEST_F(FlagshipHome, PhrasesOfTheFourListsInTheirOrder) {
  // Phrases are patterns that may match anywhere in the message's text.
  FPhrases.Add(BuiltInPhraseListInfo(bplPornographicKeywords)->Name, {"*hot babes*"});
  FPhrases.Add(BuiltInPhraseListInfo(bplSexualWordList)->Name, {"*sexy chat*"});
  FPhrases.Add(BuiltInPhraseListInfo(bplProfanityList)->Name, {"*damn*"});
  FPhrases.Add(BuiltInPhraseListInfo(bplMiscellaneousKeywords)->Name, {"*widget report*"});
  Q test;
  TEmailMsgRef msg = QuorvantisFixture("phrases");
  const std::string code = Judge(test, *msg);
  // One letter for each list, in the order of inputs 70 to 73: pornographic, sexual, profanity,
  // miscellaneous. Another order would feed the letters to the wrong inputs.
  EXPECT_EQ(CommaTextValue(code, "PH"), "yyyy");
  EXPECT_EQ(test.MatchedPhrase(bplPornographicKeywords), "*hot babes*");
  EXPECT_EQ(test.MatchedPhrase(bplSexualWordList), "*sexy chat*");
  EXPECT_EQ(test.MatchedPhrase(bplProfanityList), "*damn*");
  EXPECT_EQ(test.MatchedPhrase(bplMiscellaneousKeywords), "*widget report*");
  // A list outside the four gives an empty phrase.
  EXPECT_EQ(test.MatchedPhrase(bplBannedSenders), "");
  Lines found;
  for (const std::string& line : test::ExplanationLines(test))
    if (line.find("This email contained the phrase") != std::string::npos) found.push_back(line);
  EXPECT_EQ(found, (Lines{
                       "5 <br>This email contained the phrase \"*hot babes*\" which was found in "
                       "your Pornographic Phrases list",
                       "5 <br>This email contained the phrase \"*sexy chat*\" which was found in "
                       "your Sexual Phrases list",
                       "5 <br>This email contained the phrase \"*damn*\" which was found in your "
                       "Profanity list",
                       "5 <br>This email contained the phrase \"*widget report*\" which was found "
                       "in your miscellaneous keywords list"}));
  TStringList banned;
  msg->WithInfo([&](TEmailInfo& info) { banned = info.BannedPhrases(); });
  EXPECT_EQ(banned.Count(), 4);
  EXPECT_EQ(banned[0], std::string("*hot babes*=") + BuiltInPhraseListInfo(bplPornographicKeywords)->Name);

  // The next message matches nothing: the phrases of the last one go.
  Judge(test, *QuorvantisFixture("plain"));
  EXPECT_EQ(test.MatchedPhrase(bplPornographicKeywords), "");
}

TEST_F(FlagshipHome, ExplanationHoldsTheSubTestsInItsOrder) {
  Q test;
  TEmailMsgRef msg = QuorvantisFixture("plain");
  Judge(test, *msg);
  // An empty line is the line break alone.
  Lines expected = {"<br>No information on this email was returned by the Quorvantis server.",
                    "<br>This email has a repetition factor of 0."};
  // The expected lines are taken from the sub-tests' own explanations, so this checks their order
  // and the line breaks around them, not their wording. The two flags say whether a break goes
  // before or after the sub-test.
  auto sub = [&](Q::TSubTest which, bool before, bool after) {
    if (before) expected.push_back("<br>");
    const TSimpleHtml own = test.SubTest(which).Explanation();
    for (int i = 0; i < own.Count(); ++i) expected.push_back(own[i]);
    if (after) expected.push_back("<br>");
  };
  sub(Q::stRuleSet, true, false);
  sub(Q::stDcc, true, false);
  sub(Q::stDictionaryAttack, true, false);
  sub(Q::stHtml, true, false);
  sub(Q::stUriBlockList, true, false);
  sub(Q::stBlockList, true, true);
  sub(Q::stReturnAddress, false, true);
  sub(Q::stQchCategory, false, true);
  sub(Q::stBayesian, false, true);
  sub(Q::stUniqueness, false, true);
  const TSimpleHtml html = test.Explanation();
  Lines got;
  for (int i = 0; i < html.Count(); ++i) got.push_back(html[i]);
  EXPECT_EQ(got, expected);

  // An abort before the rule set: true, the message recorded, no sub-test
  // run and the scores at their start.
  std::atomic<bool> abort{true};
  TEmailMsgRef other = QuorvantisFixture("list_headers");
  EXPECT_TRUE(test.Evaluate(*other, &abort));
  EXPECT_EQ(test.LastMsgKey(), other->GetContentId());
  const std::string code = test.GetResultCode(other->GetContentId());
  // The same message reaches BP=100 when it is judged to the end, and a finished plain message has
  // VP=0. The two values of 50 are therefore the starting scores, while ML=1 shows that the
  // headers were read before the abort was noticed.
  EXPECT_EQ(CommaTextValue(code, "BP"), "50");
  EXPECT_EQ(CommaTextValue(code, "VP"), "50");
  EXPECT_EQ(CommaTextValue(code, "ML"), "1");
  // Just the two opening lines remain, although the sub-tests ran for the previous message; none
  // of their text may appear under this one.
  EXPECT_EQ(test.Explanation().Count(), 2);
}

TEST_F(FlagshipHome, CodeKeysComeInTheirOrder) {
  Q test;
  TEmailMsgRef msg = QuorvantisFixture("mailer");
  const std::string code =
      Judge(test, *msg, {Rec(kMatchFlattened).Seen(3), Rec().Counts(10, 0, 0).Seen(1)});
  TStringList items;
  items.SetCommaText(code);
  const Lines order = {"Pa", "CID", "QCH", "BP", "CP", "PP", "UP", "HP", "JP", "VP", "AS", "SC",
                       "PC", "RF", "ML", "BS", "M9", "S9", "HR", "AT", "PH", "HE", "VR", "SA",
                       "DC", "DA", "BH", "HT", "BY", "BU", "SB", "ST", "XM", "TC"};
  Lines keys;
  for (int i = 0; i < items.Count(); ++i) keys.push_back(items.Names(i));
  Lines expected;
  // Keys the code leaves out are dropped from the expected order, so optional keys do no harm. An
  // unknown, repeated or misplaced key still makes the lists differ.
  for (const std::string& key : order)
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) expected.push_back(key);
  EXPECT_EQ(keys, expected);
  // The order check passes when a key is missing, so the keys this message must produce are looked
  // up separately.
  for (const char* key : {"Pa", "CID", "BS", "HR", "SA", "VR", "HT", "BY", "BU", "XM", "TC"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  EXPECT_EQ(CommaTextValue(code, "CID"), std::to_string(msg->GetContentId()));
  EXPECT_EQ(CommaTextValue(code, "XM"), IntToHexDigits(CheckSumOfText("Flagship Fixture Mailer 4.2"), 8));
  // Once expanded, TC holds four bytes for each tag hash. UserCategorised later gets the code and
  // not the message, so the tags have to travel in it.
  EXPECT_EQ(ExpandTextCopy(CommaTextValue(code, "TC")).size() % 4, 0u);
  EXPECT_EQ(ExpandTextCopy(CommaTextValue(code, "TC")).size(), test.State().TagHashes.size() * 4);
  // Another message's code is empty.
  EXPECT_EQ(test.GetResultCode(msg->GetContentId() + 1), "");
}

TEST_F(FlagshipHome, PersonalMailTeachesItsMailerAndTags) {
  Q test;
  TEmailMsgRef first = QuorvantisFixture("mailer");
  const std::string code = Judge(test, *first);
  EXPECT_EQ(CommaTextValue(code, "ST"), "yyy");
  // The user's verdict comes with the code alone, so the mailer is learned from the checksum in XM
  // and not from the message.
  test.UserCategorised(Mc_Personal, code);
  TBayesianDictionaryRef personal = PersonalBayesianDictionary();
  ASSERT_TRUE(personal);
  EXPECT_EQ(personal->GetCount(CheckSumOfText("Flagship Fixture Mailer 4.2")), 1);
  TEmailMsgRef second = QuorvantisFixture("mailer");
  // The same mailer now has a count of 1 in the personal dictionary, so the three ST answers
  // change from y to n for a message built afresh from the same fixture.
  EXPECT_EQ(CommaTextValue(Judge(test, *second), "ST"), "nnn");
  // Spam teaches the personal dictionary nothing; hostile texts are no
  // error.
  test.UserCategorised(Mc_CommercialSpam, code);
  EXPECT_EQ(personal->GetCount(CheckSumOfText("Flagship Fixture Mailer 4.2")), 1);
  test.UserCategorised(Mc_Personal, "XM=zz,TC=@@@,BY=\"P=x\"");
}

TEST_F(FlagshipHome, FirstSpamCategorisationStoresOneFullVector) {
  // The switch is shared by the whole process, so its former value is kept and put back on the
  // last line.
  const bool saved = UpdateNNTestSets.load();
  UpdateNNTestSets = true;
  Q test;
  TEmailMsgRef msg = QuorvantisFixture("mailer");
  const std::string code = Judge(test, *msg, {Rec().Counts(10, 0, 0).Seen(6)});
  test.UserCategorised(Mc_CommercialSpam, code);
  auto store = OpenSharedVectorStore(test.VectorStorePath(true));
  EXPECT_EQ(store->VectorSize(), 945);
  EXPECT_EQ(store->Count(), 1);
  // The store keeps each input as a byte.
  const TVectorFloat stored = store->ReadVector(0);
  const TVectorFloat inputs = test.BuildNNInputs(code);
  ASSERT_EQ(stored.size(), inputs.size());
  // A byte has 255 steps between 0 and 1, so a stored input may differ from the computed one by up
  // to one step.
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_NEAR(stored[i], inputs[i], 1.0 / 255) << i;
  UpdateNNTestSets = saved;
}

// Every corpus message of the sample (all of them with HALVORN_FULL_CORPUS)
// goes through the flagship with network tests off: each sub-test group is
// that sub-test's own vector, the code read back from a side-record file
// gives the same vector, and the Python model agrees on the flagship's own
// inputs.
TEST_F(FlagshipHome, CorpusGroupsStoredCodesAndTheModelAgree) {
  const std::vector<std::string> files = test::CorpusSample(50);
  if (files.empty()) GTEST_SKIP() << "no corpus";
  Q test;
  test.SetName("Quorvantis Test");
  std::vector<std::string> codes;
  std::vector<std::string> own;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    TEmailMsgRef msg = test::MessageFromBytes(test::CorpusMessageBytes(file));
    const std::int32_t key = msg->GetContentId();
    ASSERT_TRUE(test.Evaluate(*msg, nullptr));
    const std::string code = test.GetResultCode(key);
    ASSERT_FALSE(code.empty());
    const TVectorFloat inputs = test.BuildNNInputs(code);
    for (auto [which, start] :
         {std::pair{Q::stReturnAddress, int(Q::inReturnAddress)}, std::pair{Q::stRuleSet, int(Q::inRuleSet)},
          std::pair{Q::stDcc, int(Q::inDcc)}, std::pair{Q::stDictionaryAttack, int(Q::inDictAttack)},
          std::pair{Q::stBlockList, int(Q::inBlockList)}, std::pair{Q::stHtml, int(Q::inHtml)},
          std::pair{Q::stUriBlockList, int(Q::inUriBlockList)}}) {
      // Evaluate has already run the sub-tests, and each still holds its result under the
      // message's content ID. The sub-test's own vector therefore comes from the same judgement,
      // without running it again.
      auto& sub = static_cast<TNNTest&>(test.SubTest(which));
      const TVectorFloat subInputs = sub.BuildNNInputs(sub.GetResultCode(key));
      ASSERT_EQ(TVectorFloat(inputs.begin() + start, inputs.begin() + start + subInputs.size()),
                subInputs)
          << sub.Name();
    }
    // Network tests off: no block-list, DCC or URI answer reaches the inputs.
    EXPECT_EQ(std::count(inputs.begin() + Q::inDcc, inputs.begin() + Q::inDcc + 47, 1.0), 0);
    EXPECT_EQ(std::count(inputs.begin() + Q::inBlockList, inputs.begin() + Q::inBlockList + 50, 1.0), 0);
    EXPECT_EQ(std::count(inputs.begin() + Q::inUriBlockList, inputs.end(), 1.0), 0);

    // Stored in the side record's "StatData" and read back from its file.
    TStringList stat;
    // The code holds commas and quotes of its own and is now quoted once more inside the list, so
    // reading it back must undo both levels in the right order.
    stat.Add(test.UniqueId() + "=" + code);
    TEmailInfo record;
    record.SetValue(TEmailInfoKey::StatData, stat.CommaText());
    ASSERT_EQ(record.Save(), "");
    // A second object loads the record by its ID, so the text comes from the file and not from the
    // memory of the one that saved it.
    TEmailInfo reread;
    ASSERT_TRUE(reread.Load(record.Id()));
    const std::string back = CommaTextValue(reread.Value(TEmailInfoKey::StatData), test.UniqueId());
    EXPECT_EQ(test.BuildNNInputs(back), inputs);
    record.Delete();

    codes.push_back(code);
    own.push_back(OwnInputs(inputs));
  }
  // The model is started once for all the messages. Its lines match the files by position, because
  // each pass of the loop adds exactly one code and a failed assertion ends the test.
  const Lines model = ModelInputs(codes);
  ASSERT_EQ(model.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(model[i], own[i]) << codes[i];
  }
}

}  // namespace
}  // namespace halvorn
