// The scoring network: weight texts in all six forms (against texts Python
// builds with struct and base64), damaged texts, the number encoding of the
// inputs (against a Python transcription), value formatting, the report
// (against a fixture) and the ageing of patterns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "classify/networks/quor_neural_net.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_compression.h"
#include "support/neural_net_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::AllWeights;
using test::BuildNet;
using test::LayerSizes;

// Builds one binary weight record: three 4-byte integers, then the doubles, copied in the
// machine's own byte order. The neuron of a 6-1 network has seven weights, so its record is 12 + 8
// * 7 = 68 bytes. The count is passed apart from the values so that a test can write a header that
// disagrees with its payload.
std::string NeuronRecord(std::int32_t layer, std::int32_t neuron, std::int32_t count,
                         const std::vector<double>& values) {
  std::string bytes(12 + 8 * values.size(), '\0');
  std::memcpy(bytes.data(), &layer, 4);
  std::memcpy(bytes.data() + 4, &neuron, 4);
  std::memcpy(bytes.data() + 8, &count, 4);
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(bytes.data() + 12, values.data(), 8 * values.size());
  return bytes;
}

// Bare doubles without a record header: what the legacy forms carry after the tilde.
std::string Doubles(const std::vector<double>& values) {
  std::string bytes(8 * values.size(), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST(QuorNeuralNet, NewNetworkWritesOneZeroRecordAndEveryFormReadsBack) {
  TQuorNeuralNet fresh;
  EXPECT_EQ(fresh.Name(), "Un-named NN");
  BuildNet(fresh, {6, 1});
  // The input layer writes no record, so the text is one record for layer 1, neuron 0. Its weights
  // are zero until InitWeights or SetWeight changes them, and later tests count on that.
  EXPECT_EQ(fresh.GetWeightTextAs(2), "f" + NeuronRecord(1, 0, 7, std::vector<double>(7, 0.0)));
  EXPECT_EQ(fresh.GetWeightText()[0], 'd');

  TQuorNeuralNet net;
  BuildNet(net, {5, 4, 3, 1});
  // A fixed seed keeps the random weights the same from run to run, so a failure can be repeated.
  net.SetRandomSeedForTests(7);
  net.InitWeights();
  for (std::uint8_t form : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(form));
    const std::string text = net.GetWeightTextAs(form);
    TQuorNeuralNet copy;
    BuildNet(copy, {5, 4, 3, 1});
    EXPECT_TRUE(copy.SetWeightText(text));
    EXPECT_EQ(AllWeights(copy), AllWeights(net));
    // Equal weights are not enough: writing them again must give the same text byte for byte.
    EXPECT_EQ(copy.GetWeightTextAs(form), text);
    copy.SetWeightTextForm(form);
    EXPECT_EQ(copy.GetWeightText(), text);
  }
}

// Texts built by Python's struct and base64: the 68-byte record of a 6-1
// network as "e" and "f", and the older "b" (6;1) and "c" (3;1) forms.
TEST(QuorNeuralNet, ReadsTextsPythonBuilt) {
  // The '<' in the pack formats means little-endian without padding, so the doubles start at byte
  // 12; native alignment would move them to 16. The texts with raw bytes are printed as hex
  // because those bytes could break the line-by-line reading below. The legacy payload has one
  // double more than the neuron has weights: six input weights, then 9.0, then 0.75.
  const std::string script = R"(
import base64, struct
w = [0.5, -1.25, 2.0, 0.0, 0.125, -0.5, 0.25]
payload = struct.pack('<iii7d', 1, 0, 7, *w)
assert len(payload) == 68
print('E', 'e' + base64.b64encode(payload).decode())
print('F', (b'f' + payload).hex())
old = b'6;1~' + struct.pack('<8d', *(w[:6] + [9.0, 0.75]))
print('B', 'b' + base64.b64encode(old).decode())
print('C', (b'c3;1~' + struct.pack('<5d', 1.5, -2.5, 3.5, 99.0, -0.125)).hex())
)";
  const auto result = test::RunPython(script);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  std::map<std::string, std::string> texts;
  for (const std::string& line : test::OutputLines(result.Output)) {
    const std::size_t blank = line.find(' ');
    texts[line.substr(0, blank)] = line.substr(blank + 1);
  }
  const std::vector<double> current = {0.5, -1.25, 2.0, 0.0, 0.125, -0.5, 0.25};
  struct Row {
    std::string Text;
    std::vector<int> Sizes;
    std::vector<double> Weights;
  };
  // In the legacy rows the double after the input weights is dropped and the last one becomes the
  // final weight: 9.0 is gone and 0.75 stays, and likewise 99.0 and -0.125.
  const Row rows[] = {
      {texts["E"], {6, 1}, current},
      {test::BytesFromHex(texts["F"]), {6, 1}, current},
      {texts["B"], {6, 1}, {0.5, -1.25, 2.0, 0.0, 0.125, -0.5, 0.75}},
      {test::BytesFromHex(texts["C"]), {3, 1}, {1.5, -2.5, 3.5, -0.125}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Text.substr(0, 1));
    TQuorNeuralNet net;
    // Each row starts from a 6-1 network, so the "c" row also shows that a legacy text brings its
    // own layer sizes and turns the network into 3-1.
    BuildNet(net, {6, 1});
    EXPECT_TRUE(net.SetWeightText(row.Text));
    EXPECT_EQ(LayerSizes(net), row.Sizes);
    EXPECT_EQ(AllWeights(net), row.Weights);
  }
}

// Weights are matched by index alone. The seventh of the source, its last, lands on an ordinary
// input in the 8-1 network, and the 4-1 network fills its own last place with the source's fifth.
TEST(QuorNeuralNet, LargerAndSmallerNetworksTakeWhatFits) {
  TQuorNeuralNet source;
  BuildNet(source, {6, 1});
  for (int i = 0; i < 7; ++i) source.GetLayer(1).Neuron(0).SetWeight(i, i + 1.0);
  const std::string text = source.GetWeightTextAs(2);

  TQuorNeuralNet larger;
  BuildNet(larger, {8, 1});
  // The source has seven weights and this neuron nine. Marking places 7 and 8 shows that they are
  // left alone, not zeroed.
  larger.GetLayer(1).Neuron(0).SetWeight(7, -7.0);
  larger.GetLayer(1).Neuron(0).SetWeight(8, -8.0);
  EXPECT_TRUE(larger.SetWeightText(text));
  EXPECT_EQ(AllWeights(larger), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, -7, -8}));

  TQuorNeuralNet smaller;
  BuildNet(smaller, {4, 1});
  EXPECT_TRUE(smaller.SetWeightText(text));
  EXPECT_EQ(AllWeights(smaller), (std::vector<double>{1, 2, 3, 4, 5}));

  // A record of another layer or neuron is skipped, and the rest is read.
  TQuorNeuralNet skipping;
  BuildNet(skipping, {2, 1});
  // The 2-1 network has no layer 2 and no neuron 3, and its input layer takes no weights. The 9 in
  // each of these records would show up if one were applied. Skipping has to step over the
  // record's own 12 + 8 bytes to find the next header.
  EXPECT_TRUE(skipping.SetWeightText("f" + NeuronRecord(2, 0, 1, {9}) + NeuronRecord(1, 3, 1, {9}) +
                                     NeuronRecord(0, 0, 1, {9}) +
                                     NeuronRecord(1, 0, 3, {4, 5, 6})));
  EXPECT_EQ(AllWeights(skipping), (std::vector<double>{4, 5, 6}));
}

TEST(QuorNeuralNet, DamagedTextsLeaveTheNetworkAsItWas) {
  const std::string ones7 = NeuronRecord(1, 0, 7, std::vector<double>(7, 1.0));
  // CompressText works in place, so it gets a copy; the rows below still need the plain record.
  std::string cutCompressed = ones7;
  CompressText(cutCompressed);
  std::string manyLayers;
  for (int i = 0; i < kMaxLegacyLayers + 1; ++i) manyLayers += "1;";
  struct Row {
    const char* Why;
    std::string Text;
  };
  // The payloads are mostly ones, so a partly applied text would show against the old weights. The
  // cut record keeps 40 of 68 bytes, which is the header and three whole doubles, and even those
  // must not be taken. A legacy 6;1 text needs eight doubles; seven are refused.
  const Row rows[] = {
      {"empty", ""},
      {"unknown letter", "x" + Base64Encode(ones7)},
      {"a letter alone", "e"},
      {"no payload", "f"},
      {"cut record", "f" + ones7.substr(0, 40)},
      {"cut header", "f" + ones7.substr(0, 9)},
      {"negative count", "f" + NeuronRecord(1, 0, -1, {}) + Doubles(std::vector<double>(7, 1.0))},
      {"count beyond the payload", "f" + NeuronRecord(1, 0, 0x7FFFFFFF, {1.0})},
      {"cut compressed text", "d" + cutCompressed.substr(0, cutCompressed.size() / 2)},
      {"legacy without layers", "c~" + Doubles({1, 2, 3})},
      {"legacy without a tilde", "c6;1"},
      {"legacy layer no number", "c6;x~" + Doubles(std::vector<double>(8, 1.0))},
      {"legacy negative layer", "c6;-1~" + Doubles(std::vector<double>(8, 1.0))},
      {"legacy enormous layer", "c6;4000000000~" + Doubles(std::vector<double>(8, 1.0))},
      {"legacy huge input layer", "c999999;1~" + Doubles(std::vector<double>(8, 1.0))},
      {"legacy too many layers", "c" + manyLayers + "~" + Doubles(std::vector<double>(300, 1.0))},
      {"legacy too few doubles", "c6;1~" + Doubles(std::vector<double>(7, 1.0))},
      {"legacy base64 too few doubles", "b" + Base64Encode("6;1~" + Doubles({1, 2}))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Why);
    TQuorNeuralNet net;
    BuildNet(net, {6, 1});
    // One weight that is not zero, so that a network reset to zeros is also noticed.
    net.GetLayer(1).Neuron(0).SetWeight(3, 0.5);
    const std::string before = net.GetWeightTextAs(2);
    EXPECT_FALSE(net.SetWeightText(row.Text));
    EXPECT_EQ(LayerSizes(net), (std::vector<int>{6, 1}));
    EXPECT_EQ(net.GetWeightTextAs(2), before);
  }

  // Records before the damage stay applied.
  TQuorNeuralNet twoLayers;
  BuildNet(twoLayers, {2, 1, 1});
  // The second record is 12 + 16 = 28 bytes, cut to 20. Its header and first double are whole, yet
  // neither of its weights is applied: a record counts entirely or not at all, while the call
  // still reports failure.
  EXPECT_FALSE(twoLayers.SetWeightText("f" + NeuronRecord(1, 0, 3, {1, 2, 3}) +
                                       NeuronRecord(2, 0, 2, {4, 5}).substr(0, 20)));
  EXPECT_EQ(AllWeights(twoLayers), (std::vector<double>{1, 2, 3, 0, 0}));
}

// ---- Encoding numbers

TEST(QuorNeuralNet, EncodeNumberToInputsAgreesWithPython) {
  struct Row {
    int Start;
    std::uint32_t Minimum;
    std::uint32_t Maximum;
    int N;
    std::uint32_t Value;
  };
  // Besides ordinary ranges: values below the minimum and above the maximum, a minimum equal to or
  // above the maximum, no inputs at all, more inputs than a 32-bit value has bits, and numbers
  // beyond the signed range.
  const Row rows[] = {
      {0, 0, 0, 7, 5},              {0, 0, 1024, 8, 1023},   {0, 0, 1024, 8, 1024},
      {0, 0, 1024, 8, 2000},        {0, 0, 1024, 8, 512},    {0, 0, 999, 8, 999},
      {0, 0, 999, 8, 998},          {0, 0, 2000, 9, 2001},   {0, 0, 2000, 9, 1999},
      {3, 10, 20, 4, 15},           {3, 10, 20, 4, 9},       {3, 10, 20, 4, 21},
      {0, 0, 0xFFFFFFFF, 32, 12345}, {0, 0, 0, 32, 0xFFFFFFFF}, {0, 5, 5, 4, 7},
      {0, 1000, 1000, 8, 1500},     {0, 100, 50, 8, 120},    {0, 0, 10, 0, 3},
      {2, 0, 100, 40, 77},          {0, 7, 3000000000u, 16, 2999999999u},
  };
  std::string input;
  for (const Row& row : rows)
    input += std::to_string(row.Minimum) + " " + std::to_string(row.Maximum) + " " +
             std::to_string(row.N) + " " + std::to_string(row.Value) + "\n";
  // The oracle answers one line per row in the same order. Start is not sent, as it only shifts
  // where the bits go.
  const auto result = test::RunNetOracle(
      "for line in sys.stdin:\n"
      "    a, b, n, v = map(int, line.split())\n"
      "    print(''.join(map(str, o.encode_number(a, b, n, v))))\n",
      input);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  const std::vector<std::string> expected = test::OutputLines(result.Output);
  // The row with N 0 gives an empty line that must still be counted, or the later rows would be
  // compared with the wrong answers.
  ASSERT_EQ(expected.size(), std::size(rows));
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(std::to_string(row.Minimum) + ".." +
                 std::to_string(row.Maximum) + " n " + std::to_string(row.N) + " value " +
                 std::to_string(row.Value));
    // Only the entries before Start exist; the call itself must grow the vector to Start + N. The
    // filler 0.25 is neither bit value, so an overwritten entry is noticed.
    TVectorFloat vector(static_cast<std::size_t>(row.Start), 0.25);
    EncodeNumberToInputs(row.Start, row.Minimum, row.Maximum, row.N, row.Value, vector);
    std::string bits;
    for (std::size_t i = static_cast<std::size_t>(row.Start); i < vector.size(); ++i)
      bits += vector[i] == 1.0 ? '1' : '0';
    EXPECT_EQ(bits, expected[r]);
    for (int i = 0; i < row.Start; ++i) EXPECT_EQ(vector[static_cast<std::size_t>(i)], 0.25);
  }
  // The examples: 2000 beyond a maximum of 1024 is every bit, like 1024.
  TVectorFloat vector;
  EncodeNumberToInputs(0, 0, 1024, 8, 2000, vector);
  EXPECT_EQ(vector, TVectorFloat(8, 1.0));
  // The vector still holds eight ones, so the zero bits must be written too. 5 = 1 + 4 with the
  // lowest bit first sets entries 0 and 2.
  EncodeNumberToInputs(0, 0, 0, 7, 5, vector);
  EXPECT_EQ(vector, (TVectorFloat{1, 0, 1, 0, 0, 0, 0, 1}));  // entry 7 is not touched
  EXPECT_THROW(EncodeNumberToInputs(-1, 0, 1, 1, 0, vector), std::out_of_range);
}

// ---- Formatting and the report

TEST(QuorNeuralNet, FormatNetValue) {
  // Nine decimals, zero-padded to at least twelve characters with the sign included, hence "03."
  // but "-0.". A negative value that rounds to zero loses its minus sign.
  const std::pair<double, const char*> rows[] = {
      {3, "03.000000000"},         {-0.5, "-0.500000000"},  {123.25, "123.250000000"},
      {0, "00.000000000"},         {-0.0, "00.000000000"},  {-1e-12, "00.000000000"},
      {0.0000000004, "00.000000000"}, {0.0000000006, "00.000000001"}, {-12.5, "-12.500000000"},
      {10000, "10000.000000000"},
  };
  for (const auto& [value, text] : rows) EXPECT_EQ(TQuorNeuralNet::FormatNetValue(value), text);
}

TEST(QuorNeuralNet, ReportMatchesTheFixture) {
  TQuorNeuralNet net;
  BuildNet(net, {6, 1});
  net.SetName("HTMLCheck NN");
  // Four names for six inputs: the last two get a placeholder made from the network's name.
  net.SetInputNames({"Scripts", "Frames", "Objects", "Images"});
  const std::vector<double> weights = {0.5, -1.25, 2, 0, 0.125, -0.5, 0.25};
  for (int i = 0; i < 7; ++i) net.GetLayer(1).Neuron(0).SetWeight(i, weights[i]);
  // The report shows input values, so the network has to be evaluated before it is written.
  net.EvaluateInputs(TVectorFloat{1, 0, 1, 0.75, 0, 1});
  TStringList report;
  // An earlier line shows that WriteReport appends and does not clear the list.
  report.Add("before");
  net.WriteReport(0x33, 0, report);
  TStringList expected;
  ASSERT_TRUE(expected.LoadFromFile(test::DataPath("quor_neural_net_report.txt")));
  expected.Insert(0, "before");
  EXPECT_EQ(report.ToVector(), expected.ToVector());
  EXPECT_EQ(net.InputNames(), (std::vector<std::string>{"Scripts", "Frames", "Objects", "Images",
                                                        "?HTMLCheck NN?", "?HTMLCheck NN?"}));

  // Without the active-only flag every input is listed, without values.
  TStringList all;
  net.WriteReport(kNetReportWeights, 0, all);
  // Counted from the end: the heading, six input lines and the total make eight.
  EXPECT_EQ(all[all.Count() - 8], "Test            Mask  Weight        ");
  // 0.5 - 1.25 + 2 + 0 + 0.125 - 0.5 = 0.875. The seventh weight, 0.25, belongs to no input and is
  // left out.
  EXPECT_EQ(all[all.Count() - 1], "Weight total = 00.875000000");
}

// ---- Patterns

TEST(QuorNeuralNet, PatternsAgeOnlyTowardsALifetimeSomeoneSet) {
  TQuorNeuralNet net;
  BuildNet(net, {2, 1});
  // The first input of each pattern is its number, which tells later which pattern moved.
  for (int p = 0; p < 4; ++p) net.AddPattern({p * 1.0, 1.0}, {p % 2 * 1.0});
  EXPECT_EQ(net.GetPatternLifetime(0), 2147483647);
  EXPECT_EQ(net.GetPatternLifetime(-1), 2147483647);
  net.SetContinueTeach(true);
  net.SetEpochCount(3);
  net.Teach();  // epochs 0 .. 3
  EXPECT_EQ(net.PatternCount(), 4);
  EXPECT_EQ(net.GetPatternAge(0), 4);

  net.SetPatternLifetime(1, 6);  // two more epochs
  // The epoch count is inclusive, so one past the current epoch runs two: ages go from 4 to 6, and
  // pattern 1 reaches its lifetime and is removed.
  net.SetEpochCount(net.EpochCurrent() + 1);
  net.Teach();
  EXPECT_EQ(net.PatternCount(), 3);
  TVectorFloat input;
  TVectorFloat desired;
  net.GetPattern(1, input, desired);
  EXPECT_EQ(input, (TVectorFloat{2.0, 1.0}));  // pattern 2 moved down
  // The lifetime moves with its pattern; the 6 set for place 1 is not left behind for the
  // newcomer.
  EXPECT_EQ(net.GetPatternLifetime(1), 2147483647);
  EXPECT_EQ(net.GetPatternAge(1), 6);
  net.ResetPatterns();
  EXPECT_EQ(net.PatternCount(), 0);
  EXPECT_EQ(net.GetPatternAge(0), 0);
}

TEST(QuorNeuralNet, InputsAndMask) {
  TQuorNeuralNet net;
  BuildNet(net, {3, 1});
  EXPECT_EQ(net.GetInputMask(), std::vector<bool>(3, true));
  TVectorFloat input = {0.25, 0.5, 0.75};
  net.EvaluateInputs(input, true);
  EXPECT_EQ(input, (TVectorFloat{0.25, 0.5, 0.75}));
  // An index outside the inputs is clamped to the nearest end: -4 reads the first and 9 the last.
  EXPECT_EQ(net.GetInputValue(-4), 0.25);
  EXPECT_EQ(net.GetInputValue(1), 0.5);
  EXPECT_EQ(net.GetInputValue(9), 0.75);
  net.SetInputWeight(2, 0, 1.5);
  EXPECT_EQ(net.AverageInputWeight(2, 0), 1.5);
  EXPECT_EQ(net.AverageInputWeight(2, 1), 0.0);  // no layer 2
  EXPECT_EQ(net.GetNeuronBias(0, 1), 0.0);
  EXPECT_EQ(net.GetNeuronBias(3, 1), 0.0);
  EXPECT_THROW(net.EvaluateInputs(TVectorFloat{1.0}), EInOutDimensionError);
  // The only weight that is not zero is the 1.5 set above on input 2, so the sum is 2 * 1.5 = 3,
  // passed through the logistic function.
  EXPECT_DOUBLE_EQ(net.EvaluateInputs(TVectorFloat{0, 0, 2}), 1 / (1 + std::exp(-3.0)));
}

}  // namespace
}  // namespace halvorn
