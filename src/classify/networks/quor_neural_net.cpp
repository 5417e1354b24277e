/*
 * Puts a lock around the back-propagation network and adds what scoring needs: masked evaluation,
 * patterns that age and expire, weights saved to and loaded from text, and text reports. Public
 * members take FLock and then call the base class by its qualified name, which avoids both a
 * second lock and a call back into the same override. Several locked members call other locked
 * ones (GetWeightText calls GetWeightTextAs, DoEpochPassed calls DeletePattern), so FLock has to
 * be re-entrant. Ages and lifetimes sit in lists parallel to the pattern rows and may be shorter
 * than them, a missing entry standing for its default.
 */
#include "classify/networks/quor_neural_net.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "foundation/log/log_sink.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_compression.h"

namespace halvorn {

static_assert(std::endian::native == std::endian::little,
              "weight texts are little-endian and copied as they lie in memory");

namespace {

// Reported for a pattern without a lifetime entry, and used to fill the gap when the lifetime list
// grows. Ages are compared with it like with a set lifetime, and they rise by only one per epoch.
constexpr std::int32_t kUnlimitedLifetime = 2147483647;
constexpr const char* kReportRule = "=============================================================";

void AppendInt32(std::string& out, std::int32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

void AppendDouble(std::string& out, double value) {
  char bytes[8];
  std::memcpy(bytes, &value, 8);
  out.append(bytes, 8);
}

// The caller checks that four bytes exist at the offset. The copy, rather than a pointer cast,
// matters because offsets in a payload follow no alignment; ReadDouble works the same way with
// eight bytes.
std::int32_t ReadInt32(const std::string& bytes, std::size_t at) {
  std::int32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

double ReadDouble(const std::string& bytes, std::size_t at) {
  double value;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

bool InRange(int index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

}  // namespace

TQuorNeuralNet::TQuorNeuralNet() = default;

// ---- Inherited operations under the lock

void TQuorNeuralNet::AddLayer(int neuronCount) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::AddLayer(neuronCount);
}

void TQuorNeuralNet::DeleteLayer(int index) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::DeleteLayer(index);
}

void TQuorNeuralNet::Clear() {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::Clear();
}

void TQuorNeuralNet::Init() {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::Init();
}

void TQuorNeuralNet::SetNeuronsInLayer(std::vector<std::string> lines) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetNeuronsInLayer(std::move(lines));
}

void TQuorNeuralNet::Teach() {
  // The lock is held for the entire training run, so a locked member called from another thread
  // waits until training has ended.
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::Teach();
}

void TQuorNeuralNet::InitWeights() {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::InitWeights();
}

void TQuorNeuralNet::ShakeWeights() {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::ShakeWeights();
}

void TQuorNeuralNet::Compute(const TVectorFloat& input) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::Compute(input);
}

double TQuorNeuralNet::GetOutput(int index) const {
  TCriticalSectionGuard guard(FLock);
  return TNeuralNetBP::GetOutput(index);
}

void TQuorNeuralNet::SetAlpha(double x) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetAlpha(x);
}

void TQuorNeuralNet::SetTeachRate(double x) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetTeachRate(x);
}

void TQuorNeuralNet::SetMomentum(double x) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetMomentum(x);
}

void TQuorNeuralNet::SetEpochCount(int n) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetEpochCount(n);
}

void TQuorNeuralNet::SetContinueTeach(bool on) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetContinueTeach(on);
}

void TQuorNeuralNet::SetAutoInit(bool on) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetAutoInit(on);
}

void TQuorNeuralNet::SetEpoch(bool on) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetEpoch(on);
}

void TQuorNeuralNet::SetIdentError(double x) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetIdentError(x);
}

void TQuorNeuralNet::SetPatternCount(int count) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::SetPatternCount(count);
}

void TQuorNeuralNet::AddPattern(const TVectorFloat& input, const TVectorFloat& desired) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::AddPattern(input, desired);
}

void TQuorNeuralNet::DeletePattern(int index) {
  TCriticalSectionGuard guard(FLock);
  // The range is checked before the age lists are touched, so a bad index raises the error with
  // the lists unchanged.
  if (index < 0 || index >= PatternCount()) {
    TNeuralNetBP::DeletePattern(index);  // raises the range error
    return;
  }
  // Erasing shifts the later entries down by one, just as the pattern rows move, so each remaining
  // age and lifetime stays with its pattern. A list too short to hold the index has nothing to
  // remove.
  const auto drop = [index](std::vector<std::int32_t>& list) {
    if (InRange(index, list.size())) list.erase(list.begin() + index);
  };
  drop(FPatternLifetimes);
  drop(FPatternAges);
  TNeuralNetBP::DeletePattern(index);
  // Lists longer than the patterns are cut; shorter ones stay short, since a
  // pattern without an entry has an unlimited lifetime and age 0 (a 0 put
  // there would be a lifetime that ends at the next epoch).
  const auto count = static_cast<std::size_t>(PatternCount());
  if (FPatternLifetimes.size() > count) FPatternLifetimes.resize(count);
  if (FPatternAges.size() > count) FPatternAges.resize(count);
}

void TQuorNeuralNet::ResetPatterns() {
  TCriticalSectionGuard guard(FLock);
  // The entries belong to row numbers, not to pattern contents: left in place, they would give old
  // ages and lifetimes to the next patterns stored in the same rows.
  FPatternLifetimes.clear();
  FPatternAges.clear();
  TNeuralNetBP::SetPatternCount(0);
  TNeuralNetBP::ResetPatterns();
}

int TQuorNeuralNet::GetLayerCount() const {
  TCriticalSectionGuard guard(FLock);
  return TNeuralNetBP::GetLayerCount();
}

int TQuorNeuralNet::GetInputCount() const {
  TCriticalSectionGuard guard(FLock);
  return TNeuralNetBP::GetInputCount();
}

int TQuorNeuralNet::GetOutputCount() const {
  TCriticalSectionGuard guard(FLock);
  return TNeuralNetBP::GetOutputCount();
}

// Ages each pattern by one epoch and removes those that have reached their lifetime. A pattern of
// age 0 with lifetime 3 becomes 1, then 2, and is deleted when the third epoch makes it 3.
void TQuorNeuralNet::DoEpochPassed() {
  TCriticalSectionGuard guard(FLock);
  // Downwards, so a deletion leaves the lower indexes valid.
  for (int a = PatternCount() - 1; a >= 0; --a) {
    const std::int32_t age = GetPatternAge(a);
    // Stops at the largest value, since adding one to it would overflow a signed integer.
    const std::int32_t older = age < INT_MAX ? age + 1 : age;
    // The new age is stored before the possible deletion; DeletePattern then drops that entry
    // together with the row.
    SetPatternAge(a, older);
    if (older >= GetPatternLifetime(a)) DeletePattern(a);
  }
  TNeuralNetBP::DoEpochPassed();
}

// ---- Scoring

double TQuorNeuralNet::EvaluateInputs(TVectorFloat& input, bool useMask) {
  TCriticalSectionGuard guard(FLock);
  if (useMask) {
    // Masked inputs are zeroed in the caller's own vector, so after the call it shows what the
    // network was really given. This happens before the length check in Compute, so the vector
    // stays changed even if that raises.
    const std::vector<bool> mask = GetInputMask();
    for (std::size_t i = 0; i < input.size() && i < mask.size(); ++i)
      if (!mask[i]) input[i] = 0;
  }
  // Both calls run under one lock: otherwise another thread could compute a different vector in
  // between, and its output would be returned here. A network without an output neuron makes
  // GetOutput raise std::out_of_range.
  TNeuralNetBP::Compute(input);
  return TNeuralNetBP::GetOutput(0);
}

double TQuorNeuralNet::EvaluateInputs(const TVectorFloat& input) {
  TCriticalSectionGuard guard(FLock);
  TNeuralNetBP::Compute(input);
  return TNeuralNetBP::GetOutput(0);
}

TQuorNeuralNet::TTeachFigures TQuorNeuralNet::TeachFigures() const {
  // One lock covers all the figures, so they belong to the same moment and do not mix two states
  // of training.
  TCriticalSectionGuard guard(FLock);
  return {PatternCount(),     EpochCurrent(),     EpochCount(),        TeachError(),
          IdentError(),       MaxTeachResidual(), MidTeachResidual(), RecognizedTeachCount()};
}

// Returns a copy of the mask, first bringing it to the size of the input layer. A mask of another
// size is replaced as a whole: going from 5 inputs to 6 switches all 6 on and forgets which of the
// 5 were off.
std::vector<bool> TQuorNeuralNet::GetInputMask() {
  TCriticalSectionGuard guard(FLock);
  const auto inputs = static_cast<std::size_t>(TNeuralNetBP::GetInputCount());
  if (FInputMask.size() != inputs) FInputMask.assign(inputs, true);
  return FInputMask;
}

double TQuorNeuralNet::GetInputValue(int index) const {
  TCriticalSectionGuard guard(FLock);
  const int inputs = TNeuralNetBP::GetInputCount();
  // Must come before the clamp, whose upper bound would otherwise be -1, below its lower bound.
  // With 10 inputs, index 15 reads input 9 and index -2 reads input 0.
  if (inputs == 0) return 0;
  return GetLayer(0).Neuron(std::clamp(index, 0, inputs - 1)).Output;
}

// Here layerIndex names the layer the weights come from; they are stored in the neurons of the
// layer above, hence the + 1. The mean is signed, so weights 0.2 and -0.2 leaving the same input
// average to 0. An inputIndex equal to the size of the lower layer addresses the last weight,
// which is the bias.
double TQuorNeuralNet::AverageInputWeight(int inputIndex, int layerIndex) const {
  TCriticalSectionGuard guard(FLock);
  if (layerIndex < 0 || layerIndex + 1 >= TNeuralNetBP::GetLayerCount()) return 0;
  const TLayerBP& layer = GetLayer(layerIndex + 1);
  if (layer.NeuronCount() == 0) return 0;
  double sum = 0;
  for (int i = 0; i < layer.NeuronCount(); ++i) {
    const TVectorFloat& weights = layer.Neuron(i).Weights;
    if (InRange(inputIndex, weights.size())) sum += weights[static_cast<std::size_t>(inputIndex)];
  }
  return sum / layer.NeuronCount();
}

// Gives the same value to every neuron of the next layer that has such a weight, using the indexes
// as AverageInputWeight does. Indexes outside the network are ignored.
void TQuorNeuralNet::SetInputWeight(int inputIndex, int layerIndex, double value) {
  TCriticalSectionGuard guard(FLock);
  if (layerIndex < 0 || layerIndex + 1 >= TNeuralNetBP::GetLayerCount()) return;
  TLayerBP& layer = GetLayer(layerIndex + 1);
  for (int i = 0; i < layer.NeuronCount(); ++i) {
    TVectorFloat& weights = layer.Neuron(i).Weights;
    if (InRange(inputIndex, weights.size())) weights[static_cast<std::size_t>(inputIndex)] = value;
  }
}

// Unlike in AverageInputWeight, layerIndex is the layer of the neuron itself. Input neurons have
// no weights, so layer 0 gives 0, as do indexes outside the network.
double TQuorNeuralNet::GetNeuronBias(int neuronIndex, int layerIndex) const {
  TCriticalSectionGuard guard(FLock);
  if (layerIndex < 0 || layerIndex >= TNeuralNetBP::GetLayerCount()) return 0;
  const TLayerBP& layer = GetLayer(layerIndex);
  if (neuronIndex < 0 || neuronIndex >= layer.NeuronCount()) return 0;
  const TVectorFloat& weights = layer.Neuron(neuronIndex).Weights;
  return weights.empty() ? 0 : weights.back();
}

void TQuorNeuralNet::GetPattern(int row, TVectorFloat& input, TVectorFloat& desired) const {
  TCriticalSectionGuard guard(FLock);
  if (row < 0 || row >= PatternCount())
    throw std::out_of_range("Output for borders of a file of examples " + std::to_string(row));
  input = FInputPatterns[static_cast<std::size_t>(row)];
  desired = FOutputPatterns[static_cast<std::size_t>(row)];
}

// ---- Pattern ages

std::int32_t TQuorNeuralNet::GetPatternLifetime(int index) const {
  TCriticalSectionGuard guard(FLock);
  // An index equal to PatternCount() passes the first test, here and in the three members below,
  // so an entry can exist for the row that the next AddPattern will fill.
  if (index < 0 || index > PatternCount() || !InRange(index, FPatternLifetimes.size()))
    return kUnlimitedLifetime;
  return FPatternLifetimes[static_cast<std::size_t>(index)];
}

std::int32_t TQuorNeuralNet::GetPatternAge(int index) const {
  TCriticalSectionGuard guard(FLock);
  if (index < 0 || index > PatternCount() || !InRange(index, FPatternAges.size())) return 0;
  return FPatternAges[static_cast<std::size_t>(index)];
}

void TQuorNeuralNet::SetPatternAge(int index, std::int32_t age) {
  TCriticalSectionGuard guard(FLock);
  if (index < 0 || index > PatternCount()) return;
  // The list grows only as far as this row. The rows skipped get age 0, the same answer
  // GetPatternAge gives for a missing entry, so growing changes no other pattern.
  if (FPatternAges.size() <= static_cast<std::size_t>(index))
    FPatternAges.resize(static_cast<std::size_t>(index) + 1, 0);
  FPatternAges[static_cast<std::size_t>(index)] = age;
}

void TQuorNeuralNet::SetPatternLifetime(int index, std::int32_t lifetime) {
  TCriticalSectionGuard guard(FLock);
  if (index < 0 || index > PatternCount()) return;
  // Skipped rows are filled with the unlimited value, not 0: with 0 they would expire at the next
  // epoch. Setting row 4 in an empty list leaves rows 0 to 3 unlimited.
  if (FPatternLifetimes.size() <= static_cast<std::size_t>(index))
    FPatternLifetimes.resize(static_cast<std::size_t>(index) + 1, kUnlimitedLifetime);
  FPatternLifetimes[static_cast<std::size_t>(index)] = lifetime;
}

// ---- Names

std::string TQuorNeuralNet::Name() const {
  TCriticalSectionGuard guard(FLock);
  return FName;
}

void TQuorNeuralNet::SetName(const std::string& name) {
  TCriticalSectionGuard guard(FLock);
  FName = name;
}

std::vector<std::string> TQuorNeuralNet::InputNames() const {
  TCriticalSectionGuard guard(FLock);
  return FInputNames;
}

void TQuorNeuralNet::SetInputNames(std::vector<std::string> names) {
  TCriticalSectionGuard guard(FLock);
  FInputNames = std::move(names);
}

void TQuorNeuralNet::AddInputName(const std::string& name) {
  TCriticalSectionGuard guard(FLock);
  FInputNames.push_back(name);
}

// ---- Weight texts

std::uint8_t TQuorNeuralNet::WeightTextForm() const {
  TCriticalSectionGuard guard(FLock);
  return FWeightTextForm;
}

void TQuorNeuralNet::SetWeightTextForm(std::uint8_t form) {
  TCriticalSectionGuard guard(FLock);
  // Stored unchecked: 0 selects the compressed form, 1 Base64, and other values the raw one (see
  // GetWeightTextAs).
  FWeightTextForm = form;
}

// Takes no lock itself, so the caller must hold FLock. Each neuron above the input layer becomes
// one record: layer, neuron and weight count as 32-bit integers, then the weights as doubles, bias
// last. A neuron with 2 inputs has 3 weights and takes 12 + 24 = 36 bytes.
std::string TQuorNeuralNet::WeightPayload() const {
  std::string payload;
  for (int layerIndex = 1; layerIndex < TNeuralNetBP::GetLayerCount(); ++layerIndex) {
    const TLayerBP& layer = GetLayer(layerIndex);
    for (int i = 0; i < layer.NeuronCount(); ++i) {
      const TVectorFloat& weights = layer.Neuron(i).Weights;
      AppendInt32(payload, layerIndex);
      AppendInt32(payload, i);
      AppendInt32(payload, static_cast<std::int32_t>(weights.size()));
      for (double weight : weights) AppendDouble(payload, weight);
    }
  }
  return payload;
}

std::string TQuorNeuralNet::GetWeightText() const {
  TCriticalSectionGuard guard(FLock);
  return GetWeightTextAs(FWeightTextForm);
}

// The leading letter tells SetWeightText how to unpack the rest, so letters and cases must change
// together in both. The text carries no layer sizes as such: it can only be loaded into a network
// whose layers have already been built. The raw form may contain zero bytes and must be handled by
// length.
std::string TQuorNeuralNet::GetWeightTextAs(std::uint8_t form) const {
  TCriticalSectionGuard guard(FLock);
  std::string payload = WeightPayload();
  switch (form) {
    case 0:
      CompressText(payload);
      return "d" + payload;
    case 1:
      return "e" + Base64Encode(payload);
    default:
      return "f" + payload;
  }
}

// Loads weights into the existing layers without creating or resizing them. Records are applied as
// they are read, so a text that breaks off later returns false with the earlier records already in
// the network.
bool TQuorNeuralNet::SetWeightText(const std::string& text) {
  // An empty text is refused without a log entry; the letter and the rest taken below need at
  // least one character.
  if (text.empty()) return false;
  TCriticalSectionGuard guard(FLock);
  const std::string_view rest = std::string_view(text).substr(1);
  std::string payload;
  switch (text[0]) {
    case 'd':
      try {
        payload = ExpandTextCopy(std::string(rest));
      } catch (const ECompressionError& error) {
        Log(FName, std::string("The weight text does not expand: ") + error.what(), 5, true);
        return false;
      }
      break;
    case 'e':
      payload = Base64Decode(rest);
      break;
    case 'f':
      payload = std::string(rest);
      break;
    default:
      return LoadLegacyWeightText(text);
  }
  // A network with no layer above the input has an empty payload, so its own raw text, the single
  // letter f, is refused here too.
  if (payload.empty()) {
    Log(FName, "The weight text holds no weights", 5, true);
    return false;
  }
  std::size_t at = 0;
  while (at < payload.size()) {
    // The breaks in this loop leave the position before the end of the payload, which is how the
    // check after the loop recognises a damaged text.
    if (payload.size() - at < kNeuronWeightRecHeaderBytes) break;
    TNeuronWeightRec record;
    record.Layer = ReadInt32(payload, at);
    record.Neuron = ReadInt32(payload, at + 4);
    record.Count = ReadInt32(payload, at + 8);
    if (record.Count < 0) break;
    // Computed in 64 bits, where even the largest count times 8 cannot overflow. The subtraction
    // in the next test cannot go below zero, because the header has just been found to fit.
    const std::uint64_t bytes = std::uint64_t{8} * static_cast<std::uint32_t>(record.Count);
    if (bytes > payload.size() - at - kNeuronWeightRecHeaderBytes) break;
    const std::size_t values = at + kNeuronWeightRecHeaderBytes;
    // The position moves past the record before its layer and neuron are checked, so a record for
    // a neuron this network lacks is skipped and reading goes on with the next one.
    at = values + static_cast<std::size_t>(bytes);
    if (record.Layer < 1 || record.Layer >= TNeuralNetBP::GetLayerCount()) continue;
    TLayerBP& layer = GetLayer(record.Layer);
    if (record.Neuron < 0 || record.Neuron >= layer.NeuronCount()) continue;
    TVectorFloat& weights = layer.Neuron(record.Neuron).Weights;
    // Weights are matched by position. A record of 3 values for a neuron with 4 weights sets the
    // first three and leaves the fourth as it was; surplus values are ignored.
    const std::size_t fit = std::min(weights.size(), static_cast<std::size_t>(record.Count));
    for (std::size_t j = 0; j < fit; ++j) weights[j] = ReadDouble(payload, values + 8 * j);
  }
  if (at < payload.size()) {
    Log(FName, "The weight text ends inside a record at byte " + std::to_string(at), 5, true);
    return false;
  }
  return true;
}

// Reads the older letters a, b and c, whose payload is a layer list, a tilde and then bare
// doubles, for example "2;3;1~" and the numbers. Unlike the newer forms it rebuilds the network to
// the sizes in the text. The checks all come before that rebuild, so a rejected text leaves layers
// and weights alone.
bool TQuorNeuralNet::LoadLegacyWeightText(const std::string& text) {
  if (text.empty()) return false;
  TCriticalSectionGuard guard(FLock);
  const std::string_view rest = std::string_view(text).substr(1);
  std::string payload;
  switch (text[0]) {
    case 'a':
      try {
        payload = ExpandTextCopy(std::string(rest));
      } catch (const ECompressionError& error) {
        Log(FName, std::string("The old weight text does not expand: ") + error.what(), 5, true);
        return false;
      }
      break;
    case 'b':
      payload = Base64Decode(rest);
      break;
    case 'c':
      payload = std::string(rest);
      break;
    default:
      Log(FName, "The weight text is of no known form", 5, true);
      return false;
  }
  const auto reject = [this](const std::string& why) {
    Log(FName, "The old weight text is not used: " + why, 5, true);
    return false;
  };
  // The first tilde is the right one: the list comes ahead of the binary numbers, whose bytes may
  // happen to include the same character.
  const std::size_t tilde = payload.find('~');
  if (tilde == std::string::npos || tilde == 0) return reject("it names no layers");
  TStringList pieces;
  SplitToList(std::string_view(payload).substr(0, tilde), ";", pieces);
  if (pieces.Count() > kMaxLegacyLayers) return reject("too many layers");
  std::vector<int> counts;
  for (int i = 0; i < pieces.Count(); ++i) {
    std::int64_t count = 0;
    if (!ParseSignedDecimal(pieces[i], 0, kMaxLegacyLayerNeurons, count))
      return reject("the layer size \"" + pieces[i] + "\" is no number up to " +
                    std::to_string(kMaxLegacyLayerNeurons));
    counts.push_back(static_cast<int>(count));
  }
  if (counts.empty()) return reject("it names no layers");
  // Each neuron needs one double per neuron below, one for the bias and one for the repeated bias,
  // hence the + 2. For "2;3;1" that is 3 * (2 + 2) + 1 * (3 + 2) = 17 doubles, or 136 bytes after
  // the tilde. Having them all is what allows the reads below to go without a bounds check; extra
  // bytes are ignored.
  std::uint64_t needed = 0;
  for (std::size_t layerIndex = 1; layerIndex < counts.size(); ++layerIndex)
    needed += std::uint64_t(counts[layerIndex]) * (std::uint64_t(counts[layerIndex - 1]) + 2);
  if (needed > (payload.size() - tilde - 1) / 8) return reject("it holds too few weights");

  // The layers in one rebuild (Clear and one AddLayer per count would
  // rebuild them once per count).
  std::vector<std::string> lines;
  for (int count : counts) lines.push_back(std::to_string(count));
  // The setting is saved and put back so that loading does not change it. Init is then called
  // explicitly, because the layers must be built even when the caller had AutoInit off.
  const bool autoInit = AutoInit();
  TNeuralNetBP::SetAutoInit(false);
  TNeuralNetBP::SetNeuronsInLayer(std::move(lines));
  TNeuralNetBP::SetAutoInit(autoInit);
  Init();
  std::size_t at = tilde + 1;
  for (int layerIndex = 1; layerIndex < TNeuralNetBP::GetLayerCount(); ++layerIndex) {
    TLayerBP& layer = GetLayer(layerIndex);
    for (int i = 0; i < layer.NeuronCount(); ++i) {
      // Neurons above the input layer have at least the bias weight, even over an empty layer, so
      // back() below has an element to refer to.
      TVectorFloat& weights = layer.Neuron(i).Weights;
      for (double& weight : weights) {
        weight = ReadDouble(payload, at);
        at += 8;
      }
      // One more double per neuron: the bias again, which counts.
      weights.back() = ReadDouble(payload, at);
      at += 8;
    }
  }
  return true;
}

// ---- Reports

std::string TQuorNeuralNet::FormatNetValue(double value) {
  // Room enough for the largest double, which has 309 digits before the point, plus the point and
  // 9 decimals.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::fixed, 9);
  std::string digits(buffer, result.ptr);
  // Tested before the sign, so a tiny negative value that rounds to zero is not shown as a
  // negative zero.
  if (digits.find_first_not_of("0.") == std::string::npos) return "00.000000000";
  const std::size_t point = digits.find('.');
  // The minus sign takes the place of the padding zero, which keeps small values equally wide: 3.5
  // gives 03.500000000 and -3.5 gives -3.500000000. Two digits before the point need no padding.
  if (value < 0) return "-" + digits;
  if (point == 1) digits.insert(0, "0");
  return digits;
}

void TQuorNeuralNet::WriteReport(int flags, int /*patternListCount*/, TStringList& out) {
  TCriticalSectionGuard guard(FLock);
  // Called for its effect, not its result: it sizes FInputMask to the inputs, and the rows below
  // index it directly. The names are likewise filled up to the input count, and those placeholders
  // stay in FInputNames after the report.
  GetInputMask();
  const int inputs = TNeuralNetBP::GetInputCount();
  while (static_cast<int>(FInputNames.size()) < inputs) FInputNames.push_back("?" + FName + "?");

  out.Add("");
  out.Add(kReportRule);
  out.Add(FName);
  out.Add("");
  if (flags & kNetReportOutput) {
    std::string outputs;
    for (int i = 0; i < TNeuralNetBP::GetOutputCount(); ++i) {
      if (i > 0) outputs += ", ";
      outputs += FormatNetValue(TNeuralNetBP::GetOutput(i));
    }
    out.Add("");
    out.Add("Output = [" + outputs + "]");
  }
  if (flags & kNetReportStatistics) {
    out.Add("PatternCount =         " + std::to_string(PatternCount()));
    out.Add("EpochCurrent =         " + FormatNetValue(EpochCurrent()));
    out.Add("EpochCount =           " + FormatNetValue(EpochCount()));
    out.Add("TeachError =           " + FormatNetValue(TeachError()));
    out.Add("IdentError =           " + FormatNetValue(IdentError()));
    out.Add("MaxTeachResidual =     " + FormatNetValue(MaxTeachResidual()));
    out.Add("MidTeachResidual =     " + FormatNetValue(MidTeachResidual()));
    out.Add("RecognizedTeachCount = " + std::to_string(RecognizedTeachCount()));
    out.Add("Output neuron weight = " + FormatNetValue(GetNeuronBias(0, 1)));
  }
  if (flags & (kNetReportActiveInputsOnly | kNetReportWeights)) {
    out.Add("");
    out.Add("Input vector is as follows:");
    // This flag does two things: it adds the Value column and limits the rows to inputs above 0.5.
    const bool values = (flags & kNetReportActiveInputsOnly) != 0;
    const bool weights = (flags & kNetReportWeights) != 0;
    // The table is collected separately so that its columns are aligned over heading and rows
    // together, without touching the lines already in the report.
    TStringList block;
    block.Add(std::string("Test ~ Mask ~ ") + (values ? "Value ~ " : "") + (weights ? "Weight ~ " : ""));
    double total = 0;
    for (int i = 0; i < inputs; ++i) {
      const double value = GetInputValue(i);
      if (values && !(value > 0.5)) continue;
      std::string line = FInputNames[static_cast<std::size_t>(i)] + " ~ " +
                         (FInputMask[static_cast<std::size_t>(i)] ? "True" : "False") + " ~ ";
      if (values) line += FormatNetValue(value) + " ~ ";
      if (weights) {
        const double weight = AverageInputWeight(i, 0);
        // Only rows that are printed reach this sum, so with the active-inputs flag the total
        // covers the active inputs alone.
        total += weight;
        line += FormatNetValue(weight) + " ~ ";
      }
      block.Add(line);
    }
    AlignTildeColumns(block, INT_MAX);
    out.AddStrings(block);
    out.Add("Weight total = " + FormatNetValue(total));
  }
}

// ---- Encoding numbers

void EncodeNumberToInputs(int start, std::uint32_t minimum, std::uint32_t maximum, int n,
                          std::uint32_t value, TVectorFloat& vector) {
  // Writes value as n inputs of 0 or 1, beginning at start, with the range minimum to maximum
  // spread over the codes those n bits can hold. Other cells keep their content, and the vector
  // grows if it is too short.
  if (start < 0) throw std::out_of_range("Input " + std::to_string(start) + " does not exist");
  n = std::clamp(n, 0, 32);
  const auto first = static_cast<std::size_t>(start);
  if (vector.size() < first + static_cast<std::size_t>(n)) vector.resize(first + n, 0.0);
  std::fill_n(vector.begin() + start, n, 0.0);

  // The largest code of n bits: 15 for n = 4, and 0 for n = 0. The 64-bit one keeps the shift
  // valid for n = 32.
  const std::uint64_t top = (std::uint64_t{1} << n) - 1;
  std::uint32_t upper = maximum;
  // Equal bounds mean that no range is given, so the upper bound becomes the largest code: with
  // both 0 and n = 4, values 0 to 15 are stored unchanged.
  if (upper == minimum) upper = static_cast<std::uint32_t>(top);
  const std::uint32_t range = upper - minimum;  // wraps, as the stored codes expect
  std::uint64_t v;
  if (value < minimum) {
    v = 0;
  } else if (value > upper) {
    // Above the range: every bit, not scaled (a scaled top would encode a
    // value far beyond the maximum as a small number).
    v = top;
  } else {
    v = value - minimum;
    // Scales only when the range has more steps than the bits can express. For 10 to 20 in 4 bits,
    // 13 is stored as its offset 3.
    if (top < range) {
      // Rounding up keeps values just above the minimum apart from the minimum itself. With 0 to
      // 100 in 4 bits, 1 becomes 0.15 and then 1, while 50 becomes 7.5 and then 8. The cap below
      // catches a floating-point result slightly above the top code.
      const double scaled =
          std::ceil(static_cast<double>(v) * (static_cast<double>(top) / static_cast<double>(range)));
      v = std::min<std::uint64_t>(static_cast<std::uint64_t>(scaled), top);
    }
  }
  // The lowest bit goes first: code 8 in 4 bits becomes 0, 0, 0, 1, and code 3 becomes 1, 1, 0, 0.
  for (int i = 0; i < n; ++i)
    vector[first + static_cast<std::size_t>(i)] = (v >> i) & 1 ? 1.0 : 0.0;
}

}  // namespace halvorn
