// The one fit of a scoring network's weights from examples: the shipped
// defaults (scripts/train-defaults.sh, through `halvorn-classify --fit`)
// and the program's own retraining from the user's categorisations both
// call FitNetworkWeights, so the same examples give the same weights.
//
// The network is read as it computes: one sigmoid neuron over the inputs,
// the bias after the input weights. The fit:
//   - logistic loss, each class weighing half whatever its size;
//   - a penalty strength/2 * (w_i - prior_i)^2 on every input weight (not
//     the bias): an input that never fires keeps its prior, and one that
//     fires in a handful of messages cannot move far from it. The prior of a
//     rule input is what its catalogue points say (NetworkFitPrior);
//   - Newton steps from the prior, halved while a step would raise the loss;
//   - the strength chosen by cross-validation inside the examples (example i
//     of a class in fold i mod Folds): the lowest held-out loss, the
//     stronger one on a tie;
//   - with a ham ceiling, the bias then lowered until at most HamShare of
//     the ham's held-out outputs reach HamCeiling (the program's verdict is
//     trunc(output x 100) >= ceiling x 100);
//   - weights rounded to 9 decimals, so that the last bits of a machine's
//     arithmetic do not change a stored weight text.
// Deterministic: the same examples in the same order give the same weights.
//
// Threads: a pure function of its arguments; call it from any thread. It
// runs for seconds on thousands of examples of a thousand inputs: `stop`,
// asked between Newton steps, ends it early (the result then says Stopped
// and holds no weights).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "classify/networks/neural_net.h"

namespace halvorn {

struct TNetworkFitSettings {
  // The weight each input is pulled toward; empty means 0 for all. Longer
  // or shorter than the examples' inputs: the missing ones are 0.
  TVectorFloat Prior;
  // Each input's penalty as a multiple of the strength; empty means 1 for
  // all, and a missing one is 1.
  TVectorFloat PenaltyScale;
  // The candidate strengths, tried in order.
  std::vector<double> Strengths{1e-6, 1e-5, 1e-4, 1e-3, 1e-2};
  int Folds = 5;
  // 0: no ceiling. Otherwise an output (0 to 1) and the share of ham
  // allowed to reach it.
  double HamCeiling = 0;
  double HamShare = 0;
};

struct TNetworkFitResult {
  // The input weights, then the bias; empty when the fit could not run (no
  // example of a class, examples of different lengths) or was stopped.
  TVectorFloat Weights;
  double Strength = 0;
  double BiasShift = 0;
  // One line per figure: each strength's held-out loss, the choice, the
  // training errors, the held-out errors before and after the shift.
  std::vector<std::string> Figures;
  bool Stopped = false;
};

TNetworkFitResult FitNetworkWeights(const std::vector<TVectorFloat>& ham,
                                    const std::vector<TVectorFloat>& spam,
                                    const TNetworkFitSettings& settings,
                                    const std::function<bool()>& stop = {});

// An example's inputs other than 0, as (index, value) pairs in index order:
// the form the fit works in, for callers that hold many examples.
using TSparseInputs = std::vector<std::pair<int, double>>;
TSparseInputs SparseInputs(const TVectorFloat& inputs);

// The same fit for examples of `inputCount` inputs given sparse; an index
// outside 0 to inputCount - 1 makes the fit refuse (no weights).
TNetworkFitResult FitNetworkWeights(const std::vector<TSparseInputs>& ham,
                                    const std::vector<TSparseInputs>& spam, int inputCount,
                                    const TNetworkFitSettings& settings,
                                    const std::function<bool()>& stop = {});

// The weight text (quor_neural_net.h) of fitted weights for a network of
// one output neuron: form "e", one record of layer 1, neuron 0, the input
// weights and then the bias.
std::string FittedWeightText(const TVectorFloat& weights);

// The network's output for an input vector under fitted weights (inputs,
// then bias): the sigmoid of the weighted sum.
double FittedOutput(const TVectorFloat& weights, const TVectorFloat& inputs);

}  // namespace halvorn
