/*
 * Builds, runs and trains a layered sigmoid network by backpropagation, one pattern at a time. The
 * layer lines describe the network: while AutoInit is on, changing them leads to Init, which
 * builds new layers with zero weights. Compute fills the first layer and Propagate carries the
 * outputs upward; Teach follows the same forward pass with ComputeDeltas and AdjustWeights. These
 * steps hand values on through the neurons' own fields, FDesiredOutputs and FScratch, so their
 * order matters and one network cannot serve two computations at once.
 */
#include "classify/networks/neural_net.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

#include "foundation/text/numbers.h"
#include "foundation/time/date_time.h"

namespace halvorn {

namespace {

// Only builds the exception; the caller throws it. The text ends with the rejected index.
std::out_of_range IndexError(const char* text, int index) {
  return std::out_of_range(std::string(text) + " " + std::to_string(index));
}

// The neuron count of a layer line; EConvertError for a line that is no
// decimal number, ENeuronCountError for a negative one.
int LayerLineCount(const std::string& line) {
  std::int32_t count = 0;
  if (!TryStrToInt(line, count)) throw EConvertError("'" + line + "' is not a valid integer value");
  // Zero is accepted: the constructor itself starts with an input layer of 0 neurons.
  if (count < 0) throw ENeuronCountError("Number of neurons is incorrectly specified");
  return count;
}

}  // namespace

// ---- TNeuronBP

void TNeuronBP::RandomizeWeights(std::mt19937_64& random) {
  // Draws from 0 up to but not including 1, for the bias as well, so a freshly drawn network has
  // no negative weight.
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (double& weight : Weights) weight = uniform(random);
}

void TNeuronBP::ComputeOutput(const TVectorFloat& input) {
  // Init gives every neuron one weight per input plus the bias; a layer left
  // unbuilt (AutoInit off) reads missing weights as 0.
  const std::size_t n = std::min(input.size(), Weights.empty() ? 0 : Weights.size() - 1);
  double sum = 0;
  for (std::size_t j = 0; j < n; ++j) sum += Weights[j] * input[j];
  // The bias sits just after the weights of the inputs: with 3 inputs it is Weights[3]. A neuron
  // with too few weights has none, and weights beyond that place are ignored.
  if (input.size() < Weights.size()) sum += Weights[input.size()];
  // The slope comes from the owning network, so a new alpha takes effect at the next computation
  // without a rebuild.
  Output = FNet->Activation(sum);
}

double TNeuronBP::GetWeight(int index) const {
  // The bias counts as a weight here, so the last valid index is the number of inputs.
  if (index < 0 || index >= static_cast<int>(Weights.size()))
    throw IndexError("Number of weight is incorrectly specified", index);
  return Weights[static_cast<std::size_t>(index)];
}

void TNeuronBP::SetWeight(int index, double value) {
  if (index < 0 || index >= static_cast<int>(Weights.size()))
    throw IndexError("Number of weight is incorrectly specified", index);
  Weights[static_cast<std::size_t>(index)] = value;
}

// ---- TLayerBP

TLayerBP::TLayerBP(const TNeuralNetBP& net, int index, int neuronCount) : FIndex(index) {
  // A negative count cast to an unsigned size would ask for an enormous reserve; the loop below
  // then makes no neuron.
  FNeurons.reserve(static_cast<std::size_t>(std::max(neuronCount, 0)));
  for (int i = 0; i < neuronCount; ++i) FNeurons.push_back(std::make_unique<TNeuronBP>(net));
}

// ---- TNeuralNet

int TNeuralNet::GetLayerCount() const { return static_cast<int>(FLayers.size()); }

int TNeuralNet::GetInputCount() const {
  return FLayers.empty() || !FLayers.front() ? 0 : FLayers.front()->NeuronCount();
}

int TNeuralNet::GetOutputCount() const {
  return FLayers.empty() || !FLayers.back() ? 0 : FLayers.back()->NeuronCount();
}

// The layer lines and the patterns stay, so Init can build the layers again.
void TNeuralNet::DeleteLayers() { FLayers.clear(); }

void TNeuralNet::ResizeInputPatterns() {
  // Rows that remain keep their values as far as the new width allows; added rows and cells are 0.
  FInputPatterns.resize(static_cast<std::size_t>(FPatternCount));
  for (TVectorFloat& row : FInputPatterns) row.resize(static_cast<std::size_t>(GetInputCount()));
}

void TNeuralNet::ResizeOutputPatterns() {
  FOutputPatterns.resize(static_cast<std::size_t>(FPatternCount));
  for (TVectorFloat& row : FOutputPatterns) row.resize(static_cast<std::size_t>(GetOutputCount()));
}

void TNeuralNet::SetPatternCount(int count) {
  // The count is set first because both resize functions read it. A smaller count drops rows from
  // the end.
  FPatternCount = std::max(count, 0);
  ResizeInputPatterns();
  ResizeOutputPatterns();
}

// Both sizes are checked before the set grows, so a refused pattern leaves it unchanged.
void TNeuralNet::AddPattern(const TVectorFloat& input, const TVectorFloat& desired) {
  if (static_cast<int>(input.size()) != GetInputCount())
    throw EInOutDimensionError("Dimension of an entrance vector is incorrectly established");
  if (static_cast<int>(desired.size()) != GetOutputCount())
    throw EInOutDimensionError("Dimension of a target vector is incorrectly established");
  SetPatternCount(FPatternCount + 1);
  FInputPatterns.back() = input;
  FOutputPatterns.back() = desired;
}

void TNeuralNet::DeletePattern(int index) {
  if (index < 0 || index >= FPatternCount)
    throw IndexError("Output for borders of a file of examples", index);
  // The row is erased before the count is lowered; the other way round, SetPatternCount would cut
  // off the last row instead of this one.
  FInputPatterns.erase(FInputPatterns.begin() + index);
  FOutputPatterns.erase(FOutputPatterns.begin() + index);
  SetPatternCount(FPatternCount - 1);
}

void TNeuralNet::ResetPatterns() {
  FPatternCount = 0;
  FInputPatterns.clear();
  FOutputPatterns.clear();
}

// ---- TNeuralNetBP

TNeuralNetBP::TNeuralNetBP() {
  // The first line goes in before AutoInit is on; the one Init below builds
  // the input layer of 0 neurons. (A constructor runs this class's own
  // functions, not a subclass's.)
  TNeuralNetBP::AddLayer(0);
  FAutoInit = true;
  TNeuralNetBP::Init();
  TNeuralNetBP::SetDefaults();
}

// A value out of range is replaced by the default, not moved to the nearest bound: an alpha of 20
// becomes 1.0, not 10. NaN fails the comparisons and also gives the default. The teach rate and
// momentum work alike.
void TNeuralNetBP::SetAlpha(double x) { FAlpha = x >= 0.01 && x <= 10 ? x : 1.0; }

void TNeuralNetBP::SetTeachRate(double x) { FTeachRate = x > 0 && x <= 1 ? x : 0.1; }

void TNeuralNetBP::SetMomentum(double x) { FMomentum = x >= 0 && x <= 1 ? x : 0.9; }

void TNeuralNetBP::SetEpochCount(int n) { FEpochCount = n >= 1 ? n : 1; }

void TNeuralNetBP::SetContinueTeach(bool on) { FContinueTeach = on; }

void TNeuralNetBP::SetAutoInit(bool on) { FAutoInit = on; }

void TNeuralNetBP::SetEpoch(bool on) { FEpoch = on; }

void TNeuralNetBP::SetIdentError(double x) { FIdentError = x; }

// With AutoInit on, each change of the lines discards the learned weights. With it off, lines and
// layers may differ until Init is called.
void TNeuralNetBP::ChangedNeuronsInLayer() {
  if (FAutoInit) Init();
}

void TNeuralNetBP::SetNeuronsInLayer(std::vector<std::string> lines) {
  FNeuronsInLayer = std::move(lines);
  ChangedNeuronsInLayer();
}

void TNeuralNetBP::AddLayer(int neuronCount) {
  if (neuronCount < 0) throw ENeuronCountError("Number of neurons is incorrectly specified");
  FNeuronsInLayer.push_back(std::to_string(neuronCount));
  ChangedNeuronsInLayer();
}

void TNeuralNetBP::DeleteLayer(int index) {
  if (index < 0 || index >= GetLayerCount())
    throw IndexError("Number of a layer is incorrectly specified", index);
  // The index was checked against the built layers; with AutoInit off there can be fewer lines
  // than layers.
  if (index < static_cast<int>(FNeuronsInLayer.size()))
    FNeuronsInLayer.erase(FNeuronsInLayer.begin() + index);
  if (FAutoInit) {
    Init();
    return;
  }
  // Without AutoInit the other layers keep their neurons and weights, and those above move down
  // one index. The layer now above the gap keeps its old weight count, so the computing loops are
  // bounded by the smaller size.
  FLayers.erase(FLayers.begin() + index);
  for (std::size_t i = static_cast<std::size_t>(index); i < FLayers.size(); ++i)
    if (FLayers[i]) FLayers[i]->SetIndex(static_cast<int>(i));
}

void TNeuralNetBP::Clear() {
  // Needed because Init leaves the layers alone when there are no lines.
  DeleteLayers();
  FNeuronsInLayer.clear();
  ChangedNeuronsInLayer();
}

void TNeuralNetBP::Init() {
  DoBeforeInit();
  if (!FNeuronsInLayer.empty()) {
    // Every line is read before anything changes, so a bad line leaves the
    // layers as they were.
    std::vector<int> counts;
    counts.reserve(FNeuronsInLayer.size());
    for (const std::string& line : FNeuronsInLayer) counts.push_back(LayerLineCount(line));
    std::vector<std::unique_ptr<TLayerBP>> layers;
    layers.reserve(counts.size());
    for (std::size_t layerIndex = 0; layerIndex < counts.size(); ++layerIndex) {
      layers.push_back(
          std::make_unique<TLayerBP>(*this, static_cast<int>(layerIndex), counts[layerIndex]));
      // Input neurons get no weights: their outputs are set directly from the input or a pattern.
      if (layerIndex == 0) continue;
      const std::size_t weights = static_cast<std::size_t>(counts[layerIndex - 1]) + 1;
      TLayerBP& layer = *layers.back();
      for (int i = 0; i < layer.NeuronCount(); ++i) {
        TNeuronBP& neuron = layer.Neuron(i);
        neuron.Weights.assign(weights, 0.0);
        neuron.PreviousChanges.assign(weights, 0.0);
      }
    }
    // The finished layers replace the old ones at once, before the hooks run, so a hook called for
    // one neuron finds the whole network in place.
    FLayers = std::move(layers);
    for (int layerIndex = 1; layerIndex < GetLayerCount(); ++layerIndex)
      for (int i = 0; i < FLayers[static_cast<std::size_t>(layerIndex)]->NeuronCount(); ++i)
        DoAfterNeuronCreated(layerIndex, i);
  }
  // Follows the new output layer; PatternError and ComputeDeltas compare the two index by index.
  FDesiredOutputs.assign(static_cast<std::size_t>(GetOutputCount()), 0.0);
  DoAfterInit();
}

TLayerBP& TNeuralNetBP::GetLayer(int index) {
  if (index < 0 || index >= GetLayerCount() || !FLayers[static_cast<std::size_t>(index)])
    throw IndexError("Number of a layer is incorrectly specified", index);
  return *FLayers[static_cast<std::size_t>(index)];
}

const TLayerBP& TNeuralNetBP::GetLayer(int index) const {
  // Casting away const is harmless here because the other overload changes nothing itself.
  return const_cast<TNeuralNetBP*>(this)->GetLayer(index);
}

double TNeuralNetBP::GetOutput(int index) const {
  if (FLayers.empty() || index < 0 || index >= GetOutputCount())
    throw IndexError("Number of neuron is incorrectly specified", index);
  return FLayers.back()->Neuron(index).Output;
}

double TNeuralNetBP::Activation(double x) const { return 1.0 / (1.0 + std::exp(-FAlpha * x)); }

// Takes the neuron's output, not its sum. With alpha 1, an output of 0.5 gives 0.25, and the value
// falls toward 0 as the output nears 0 or 1.
double TNeuralNetBP::ActivationDerivative(double y) const { return FAlpha * y * (1.0 - y); }

void TNeuralNetBP::Compute(const TVectorFloat& input) {
  // A network without layers has an input count of 0, so it accepts only an empty vector and then
  // does nothing.
  if (static_cast<int>(input.size()) != GetInputCount())
    throw EInOutDimensionError("The quantity entrance neuron is incorrectly established");
  if (FLayers.empty()) return;
  TLayerBP& inputs = *FLayers.front();
  for (int i = 0; i < inputs.NeuronCount(); ++i)
    inputs.Neuron(i).Output = input[static_cast<std::size_t>(i)];
  Propagate();
}

// Expects the first layer's outputs to be set. Each later layer reads a copy of the outputs below
// it, so the layers must be taken in rising order.
void TNeuralNetBP::Propagate() {
  for (std::size_t layerIndex = 1; layerIndex < FLayers.size(); ++layerIndex) {
    const TLayerBP& below = *FLayers[layerIndex - 1];
    FScratch.resize(static_cast<std::size_t>(below.NeuronCount()));
    for (int j = 0; j < below.NeuronCount(); ++j)
      FScratch[static_cast<std::size_t>(j)] = below.Neuron(j).Output;
    TLayerBP& layer = *FLayers[layerIndex];
    for (int i = 0; i < layer.NeuronCount(); ++i) layer.Neuron(i).ComputeOutput(FScratch);
  }
}

double TNeuralNetBP::PatternError() const {
  double sum = 0;
  if (FLayers.empty()) return 0;
  const TLayerBP& outputs = *FLayers.back();
  for (int i = 0; i < outputs.NeuronCount() && i < static_cast<int>(FDesiredOutputs.size()); ++i) {
    const double d = outputs.Neuron(i).Output - FDesiredOutputs[static_cast<std::size_t>(i)];
    sum += d * d;
  }
  // The half makes the slope of the error simply output minus desired, the form ComputeDeltas
  // uses. An output of 0.8 where 1 is desired gives 0.02.
  return sum / 2;
}

void TNeuralNetBP::ComputeDeltas() {
  // Runs from the output layer down to layer 1, since a hidden layer needs the deltas above it.
  // With three layers it visits 2, then 1; with none it ends at once.
  for (std::size_t layerIndex = FLayers.size(); layerIndex-- > 1;) {
    TLayerBP& layer = *FLayers[layerIndex];
    if (layerIndex + 1 == FLayers.size()) {
      for (int i = 0; i < layer.NeuronCount(); ++i) {
        TNeuronBP& neuron = layer.Neuron(i);
        const double desired = static_cast<std::size_t>(i) < FDesiredOutputs.size()
                                   ? FDesiredOutputs[static_cast<std::size_t>(i)]
                                   : 0.0;
        // With alpha 1, an output of 0.8 and a desired 1, this is -0.2 * 0.16 = -0.032; the
        // negative sign makes AdjustWeights raise the weights.
        neuron.Delta = (neuron.Output - desired) * ActivationDerivative(neuron.Output);
      }
      continue;
    }
    const TLayerBP& above = *FLayers[layerIndex + 1];
    for (int i = 0; i < layer.NeuronCount(); ++i) {
      double sum = 0;
      // Weight i of a neuron above is its link to neuron i here, so this gathers the share of each
      // error that passed through this neuron.
      for (int k = 0; k < above.NeuronCount(); ++k) {
        const TNeuronBP& next = above.Neuron(k);
        if (static_cast<std::size_t>(i) < next.Weights.size())
          sum += next.Weights[static_cast<std::size_t>(i)] * next.Delta;
      }
      TNeuronBP& neuron = layer.Neuron(i);
      neuron.Delta = ActivationDerivative(neuron.Output) * sum;
    }
  }
}

// Runs only after all deltas are known: changing a layer's weights earlier would alter the deltas
// of the layers below it.
void TNeuralNetBP::AdjustWeights() {
  for (std::size_t layerIndex = 1; layerIndex < FLayers.size(); ++layerIndex) {
    const TLayerBP& below = *FLayers[layerIndex - 1];
    const std::size_t n = static_cast<std::size_t>(below.NeuronCount());
    TLayerBP& layer = *FLayers[layerIndex];
    for (int i = 0; i < layer.NeuronCount(); ++i) {
      TNeuronBP& neuron = layer.Neuron(i);
      const std::size_t count =
          std::min({n + 1, neuron.Weights.size(), neuron.PreviousChanges.size()});
      for (std::size_t j = 0; j < count; ++j) {
        // The place after the last input is the bias, which acts as a weight on a constant input
        // of 1.
        const double x = j < n ? below.Neuron(static_cast<int>(j)).Output : 1.0;
        // Part of the previous change is carried on. With rate 0.1, delta -0.032, x = 1, momentum
        // 0.9 and a previous change of 0.01, the change is 0.0032 + 0.009 = 0.0122.
        const double change =
            -FTeachRate * neuron.Delta * x + FMomentum * neuron.PreviousChanges[j];
        neuron.Weights[j] += change;
        neuron.PreviousChanges[j] = change;
      }
    }
  }
}

void TNeuralNetBP::Reseed() {
  // With a fixed seed each call restarts the same sequence, which makes the drawn weights and the
  // pattern order repeatable.
  if (FFixedSeed) {
    FRandom.seed(*FFixedSeed);
    return;
  }
  // Two networks reseeded in the same tick still draw apart.
  const auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  FRandom.seed(static_cast<std::uint64_t>(ticks) ^ reinterpret_cast<std::uintptr_t>(this));
}

void TNeuralNetBP::Shuffle() {
  FPatternOrder.resize(static_cast<std::size_t>(FPatternCount));
  for (int i = 0; i < FPatternCount; ++i) FPatternOrder[static_cast<std::size_t>(i)] = i;
  // The pick may be i itself; leaving that out would make some orders impossible. Starting from
  // the plain order each time makes the result depend on the generator alone.
  for (int i = FPatternCount - 1; i > 0; --i) {
    std::uniform_int_distribution<int> pick(0, i);
    std::swap(FPatternOrder[static_cast<std::size_t>(i)],
              FPatternOrder[static_cast<std::size_t>(pick(FRandom))]);
  }
}

void TNeuralNetBP::Teach() {
  // Leaves before any hook is called and before the weights are touched.
  if (FPatternCount == 0) return;
  DoBeforeTeach();
  // When continuing, both the weights and the epoch counter are kept. A finished run leaves the
  // counter one past FEpochCount, so more training needs a higher count.
  if (!FContinueTeach) {
    InitWeights();
    FEpochCurrent = 1;
  }
  Reseed();
  FPatternOrder.resize(static_cast<std::size_t>(FPatternCount));
  FStopped = false;
  while (FEpochCurrent <= FEpochCount) {
    FTeachError = 0;
    FMaxTeachResidual = 0;
    FRecognizedTeachCount = 0;
    Shuffle();
    for (int k = 0; k < FPatternCount; ++k) {
      const int p = FPatternOrder[static_cast<std::size_t>(k)];
      LoadInputPattern(p);
      LoadOutputPattern(p);
      Propagate();
      // Measured before this pattern adjusts the weights, so the epoch's error mixes the states
      // the weights went through and is not that of the final ones.
      const double e = PatternError();
      if (e < FIdentError) ++FRecognizedTeachCount;
      FTeachError += e;
      FMaxTeachResidual = k == 0 ? e : std::max(FMaxTeachResidual, e);
      ComputeDeltas();
      AdjustWeights();
    }
    FMidTeachResidual = FPatternCount > 0 ? FTeachError / FPatternCount : 0;
    // The epoch hook may delete patterns; the next epoch uses the new count.
    DoEpochPassed();
    // Looked at once per epoch, after the hook. A stopped run skips DoAfterTeach and leaves the
    // epoch counter where it is.
    if (FStopRequest) {
      FStopped = true;
      return;
    }
    // With FEpochCount at INT_MAX the loop condition would never fail, and the increment would
    // overflow.
    if (FEpochCurrent == INT_MAX) break;
    ++FEpochCurrent;
  }
  DoAfterTeach();
}

void TNeuralNetBP::InitWeights() {
  Reseed();
  for (std::size_t layerIndex = 1; layerIndex < FLayers.size(); ++layerIndex) {
    TLayerBP& layer = *FLayers[layerIndex];
    for (int i = 0; i < layer.NeuronCount(); ++i) layer.Neuron(i).RandomizeWeights(FRandom);
  }
}

// Moves each weight, bias included, by a random amount from -0.05 up to 0.05 instead of replacing
// it: a weight of 0.5 ends between 0.45 and 0.55.
void TNeuralNetBP::ShakeWeights() {
  Reseed();
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (std::size_t layerIndex = 1; layerIndex < FLayers.size(); ++layerIndex) {
    TLayerBP& layer = *FLayers[layerIndex];
    for (int i = 0; i < layer.NeuronCount(); ++i)
      for (double& weight : layer.Neuron(i).Weights) weight = uniform(FRandom) * 0.1 + weight - 0.05;
  }
}

void TNeuralNetBP::SetDefaults() {
  SetAlpha(1.0);
  FContinueTeach = false;
  FEpoch = true;
  SetEpochCount(10000);
  SetMomentum(0.9);
  SetTeachRate(0.1);
  ResizeInputPatterns();
  ResizeOutputPatterns();
  // Drops the stored patterns, so calling this on a network in use loses its examples; layers and
  // weights stay.
  SetPatternCount(0);
}

void TNeuralNetBP::LoadInputPattern(int row) {
  if (row < 0 || row >= static_cast<int>(FInputPatterns.size()))
    throw IndexError("Output for borders of a file of examples", row);
  if (FLayers.empty()) return;
  TLayerBP& inputs = *FLayers.front();
  const TVectorFloat& pattern = FInputPatterns[static_cast<std::size_t>(row)];
  // If the pattern is shorter than the layer, the remaining neurons keep their earlier outputs.
  for (int i = 0; i < inputs.NeuronCount() && i < static_cast<int>(pattern.size()); ++i)
    inputs.Neuron(i).Output = pattern[static_cast<std::size_t>(i)];
}

void TNeuralNetBP::LoadOutputPattern(int row) {
  if (row < 0 || row >= static_cast<int>(FOutputPatterns.size()))
    throw IndexError("Output for borders of a file of examples", row);
  const TVectorFloat& pattern = FOutputPatterns[static_cast<std::size_t>(row)];
  for (std::size_t i = 0; i < FDesiredOutputs.size() && i < pattern.size(); ++i)
    FDesiredOutputs[i] = pattern[i];
}

// Unlike the loading functions, the cell functions do not throw: a cell outside the table reads as
// 0, and writing to one does nothing.
double TNeuralNetBP::InputPatternCell(int row, int column) const {
  if (row < 0 || column < 0 || row >= static_cast<int>(FInputPatterns.size())) return 0;
  const TVectorFloat& pattern = FInputPatterns[static_cast<std::size_t>(row)];
  return column < static_cast<int>(pattern.size()) ? pattern[static_cast<std::size_t>(column)] : 0;
}

void TNeuralNetBP::SetInputPatternCell(int row, int column, double value) {
  if (row < 0 || column < 0 || row >= static_cast<int>(FInputPatterns.size())) return;
  TVectorFloat& pattern = FInputPatterns[static_cast<std::size_t>(row)];
  if (column < static_cast<int>(pattern.size())) pattern[static_cast<std::size_t>(column)] = value;
}

void TNeuralNetBP::SetDesiredOutput(int index, double value) {
  // An index outside the output layer is ignored. LoadOutputPattern overwrites these values for
  // each pattern during Teach.
  if (index >= 0 && index < static_cast<int>(FDesiredOutputs.size()))
    FDesiredOutputs[static_cast<std::size_t>(index)] = value;
}

}  // namespace halvorn
