/*
 * Fits one sigmoid neuron to ham and spam examples by penalised logistic regression. The dense
 * entry point makes its vectors sparse and hands them to the sparse one, which deals the examples
 * into folds, runs Fit for each strength and fold, and keeps the held-out logits of the best
 * strength. A last Fit on all examples at that strength gives the weights, while the kept logits
 * decide how far the bias is lowered. Each call works in its own vectors, and a stop travels
 * upward as an empty weight vector from Fit.
 */
#include "classify/networks/network_fit.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "foundation/text/text_compression.h"

namespace halvorn {

namespace {

// Reaching this count is no error: Fit then returns the weights it has.
constexpr int kMaxNewtonSteps = 100;
// Compared with the largest change of a single weight in one step, not with the change in loss.
constexpr double kConverged = 1e-12;
// Keeps the Newton system solvable for inputs that never fire and a zero
// strength.
constexpr double kRidge = 1e-12;

// The examples in the form the fit reads: for each, its inputs other than
// 0 as (index, value) pairs, its class and its weight in the loss.
struct TExamples {
  // Inputs, Class and Weight run in parallel, one entry per example. Class is 1 for spam and 0 for
  // ham. Balance must fill Weight before Loss or Fit reads it.
  std::vector<TSparseInputs> Inputs;
  std::vector<double> Class;
  std::vector<double> Weight;
  int InputCount = 0;
};

// Each class weighs half of the loss, whatever its size.
void Balance(TExamples& examples) {
  double spam = 0;
  for (double c : examples.Class) spam += c;
  const double ham = static_cast<double>(examples.Class.size()) - spam;
  examples.Weight.resize(examples.Class.size());
  // With 2 spam and 8 ham, each spam weighs 0.25 and each ham 0.0625, so both classes sum to 0.5.
  // The floor of 1 avoids a division by zero when a class has no example.
  for (std::size_t j = 0; j < examples.Class.size(); ++j)
    examples.Weight[j] = examples.Class[j] == 1 ? 0.5 / std::max(spam, 1.0) : 0.5 / std::max(ham, 1.0);
}

// The bias is the last weight. Indices are not checked here; FitNetworkWeights refuses examples
// with an index out of range before any sum is taken.
double WeightedSum(const std::vector<std::pair<int, double>>& inputs, const TVectorFloat& w) {
  double z = w.back();
  for (const auto& [i, v] : inputs) z += w[static_cast<std::size_t>(i)] * v;
  return z;
}

// For a very negative z the exponential becomes infinite and the quotient 0, so no special case is
// needed.
double Sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// log(1 + e^x) without overflow.
double Softplus(double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

// The cost of an example is -log(p) for spam and -log(1 - p) for ham, written as Softplus of -z or
// z so that no logarithm of 0 is taken. At z = 0 either class costs log 2, about 0.693, times its
// weight.
double Loss(const TExamples& examples, const TVectorFloat& w, const TVectorFloat& penalty,
            const TVectorFloat& prior) {
  double loss = 0;
  for (std::size_t j = 0; j < examples.Inputs.size(); ++j) {
    const double z = WeightedSum(examples.Inputs[j], w);
    loss += examples.Weight[j] * Softplus(examples.Class[j] == 1 ? -z : z);
  }
  // Stops one short of the end: the last weight is the bias, which has no penalty and no entry in
  // prior.
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    const double d = w[i] - prior[i];
    loss += 0.5 * penalty[i] * d * d;
  }
  return loss;
}

// Solves a x = b for the symmetric positive definite a (row-major, n x n)
// by Cholesky; a is overwritten. False when a is not positive definite.
bool SolveSymmetric(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
  // Builds the factor L column by column in the lower triangle of a. Entries above the diagonal
  // are never read, which is why Fit may leave them at 0.
  for (std::size_t j = 0; j < n; ++j) {
    double* rowJ = &a[j * n];
    double d = rowJ[j];
    for (std::size_t k = 0; k < j; ++k) d -= rowJ[k] * rowJ[k];
    // Written as a negation so that a NaN pivot is refused too.
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    rowJ[j] = d;
    for (std::size_t i = j + 1; i < n; ++i) {
      double* rowI = &a[i * n];
      double s = rowI[j];
      for (std::size_t k = 0; k < j; ++k) s -= rowI[k] * rowJ[k];
      rowI[j] = s / d;
    }
  }
  // Forward substitution with L, then below back substitution with its transpose, read as a[k * n
  // + i]. The solution replaces b.
  for (std::size_t i = 0; i < n; ++i) {
    double s = b[i];
    for (std::size_t k = 0; k < i; ++k) s -= a[i * n + k] * b[k];
    b[i] = s / a[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t k = i + 1; k < n; ++k) s -= a[k * n + i] * b[k];
    b[i] = s / a[i * n + i];
  }
  return true;
}

// The weights (inputs, then bias) that minimise the penalised loss; empty
// when stopped. Only the inputs that fire in some example (and the bias)
// take part in the Newton system: the others' loss is their penalty alone,
// so they stay at their prior.
TVectorFloat Fit(const TExamples& examples, double strength, const TVectorFloat& prior,
                 const TVectorFloat& scale, const std::function<bool()>& stop) {
  const auto m = static_cast<std::size_t>(examples.InputCount);
  // The live inputs: their place in the system, or -1.
  std::vector<int> place(m, -1);
  std::vector<std::size_t> live;
  for (const auto& example : examples.Inputs)
    for (const auto& [i, v] : example)
      if (place[static_cast<std::size_t>(i)] < 0) {
        // Only marks the input as seen, so that it enters live once; its real place is given after
        // the sort.
        place[static_cast<std::size_t>(i)] = 0;
        live.push_back(static_cast<std::size_t>(i));
      }
  // Sorted so that the system's rows follow the input numbers, not the order in which examples
  // mention them. If only inputs 3 and 7 fire, they get places 0 and 1, and the bias place 2 of n
  // = 3.
  std::sort(live.begin(), live.end());
  for (std::size_t k = 0; k < live.size(); ++k) place[live[k]] = static_cast<int>(k);
  const std::size_t n = live.size() + 1;  // the bias last
  const std::size_t bias = n - 1;
  // The examples with their inputs numbered by place.
  std::vector<std::vector<std::pair<int, double>>> placed(examples.Inputs.size());
  for (std::size_t j = 0; j < examples.Inputs.size(); ++j)
    for (const auto& [i, v] : examples.Inputs[j]) placed[j].emplace_back(place[static_cast<std::size_t>(i)], v);

  // The search starts at the prior with a bias of 0. The penalty of the bias, at index m, stays 0.
  TVectorFloat w(prior.begin(), prior.end());
  w.push_back(0);
  TVectorFloat penalty(m + 1, 0.0);
  for (std::size_t i = 0; i < m; ++i) penalty[i] = strength * scale[i];
  double loss = Loss(examples, w, penalty, prior);
  std::vector<double> hessian(n * n);
  std::vector<double> step(n);
  TVectorFloat next(w.size());
  for (int round = 0; round < kMaxNewtonSteps; ++round) {
    // Weights always include the bias, so an empty vector can only mean stopped.
    if (stop && stop()) return {};
    std::fill(hessian.begin(), hessian.end(), 0.0);
    std::fill(step.begin(), step.end(), 0.0);
    for (std::size_t j = 0; j < placed.size(); ++j) {
      // Examples.Inputs goes with w, which is numbered by input; placed goes with step and
      // hessian, which are numbered by place. Mixing them would read the wrong weights.
      const double p = Sigmoid(WeightedSum(examples.Inputs[j], w));
      // The first and second derivatives of this example's loss by its logit. With weight 0.1 and
      // p = 0.5, spam gives g = -0.05 and h = 0.025.
      const double g = examples.Weight[j] * (p - examples.Class[j]);
      const double h = examples.Weight[j] * p * (1 - p);
      const auto& inputs = placed[j];
      for (const auto& [i, v] : inputs) {
        step[static_cast<std::size_t>(i)] += g * v;
        double* row = &hessian[static_cast<std::size_t>(i) * n];
        for (const auto& [k, u] : inputs)
          if (k <= i) row[k] += h * v * u;
        hessian[bias * n + static_cast<std::size_t>(i)] += h * v;
      }
      step[bias] += g;
      hessian[bias * n + bias] += h;
    }
    // Adds the slope and curvature of the penalty. The ridge goes into the curvature alone, so it
    // alters the length of a step but not the point where the steps end.
    for (std::size_t k = 0; k < live.size(); ++k) {
      step[k] += penalty[live[k]] * (w[live[k]] - prior[live[k]]);
      hessian[k * n + k] += penalty[live[k]] + kRidge;
    }
    hessian[bias * n + bias] += kRidge;
    // Only the lower triangle was summed; Cholesky reads only that.
    if (!SolveSymmetric(hessian, step, n)) break;
    // Halve a step that would raise the loss (far from the optimum, a full
    // Newton step on nearly separable examples can overshoot).
    double fraction = 1;
    double nextLoss = loss;
    for (int halving = 0; halving < 30; ++halving) {
      // Each try starts again from w, so the halved steps do not add up. The bias is at m in the
      // weights but at place n - 1 in the step.
      next = w;
      for (std::size_t k = 0; k < live.size(); ++k) next[live[k]] -= fraction * step[k];
      next[m] -= fraction * step[bias];
      nextLoss = Loss(examples, next, penalty, prior);
      if (nextLoss <= loss) break;
      fraction /= 2;
    }
    // Even the smallest step tried raised the loss, so w is kept as it was before this round.
    if (nextLoss > loss) break;
    // Measures the step really taken, after halving, and is tested only once the new weights are
    // in place.
    double largest = 0;
    for (std::size_t k = 0; k < n; ++k) largest = std::max(largest, std::abs(fraction * step[k]));
    w.swap(next);
    loss = nextLoss;
    if (largest < kConverged) break;
  }
  return w;
}

// Compares whole percents: at a ceiling of 0.9, an output of 0.899 counts as 89 and stays under,
// 0.901 counts as 90 and is judged spam. The ceiling is rounded because a product such as 0.29 *
// 100 can land just below 29.
bool JudgedSpam(double z, double ceiling) {
  return std::floor(Sigmoid(z) * 100.0) >= std::round(ceiling * 100.0);
}

// The least shift (0 or more) of the ham's logits that leaves at most
// `share` of them judged spam at the ceiling.
double BiasShift(std::vector<double> hamZ, double ceiling, double share) {
  // The small addend keeps a product just under a whole number from losing one message. With 200
  // ham and a share of 0.01, 2 may stay over.
  const auto allowed = static_cast<std::size_t>(std::floor(share * static_cast<double>(hamZ.size()) + 1e-9));
  if (allowed >= hamZ.size()) return 0;
  // In falling order, hamZ[allowed] is the highest logit that must go under the ceiling; those
  // after it are no higher and follow. With 2 allowed, that is the third highest.
  std::sort(hamZ.begin(), hamZ.end(), std::greater<>());
  // Below the ceiling's logit by a margin, so rounding never lifts it back.
  const double need = hamZ[allowed] - std::log(ceiling / (1.0 - ceiling)) + 1e-6;
  double shift = std::max(0.0, std::ceil(need * 1e9) / 1e9);
  // Counts with the verdict's own percent rule, so the loop below corrects the shift wherever the
  // logit formula and that rule disagree.
  const auto judged = [&] {
    std::size_t count = 0;
    for (double z : hamZ) count += JudgedSpam(z - shift, ceiling);
    return count;
  };
  while (judged() > allowed) shift += 1e-6;
  return std::round(shift * 1e9) / 1e9;
}

// Adding 0.0 turns a negative zero into a plain one; FittedWeightText writes raw bytes, where the
// sign would show.
double Round9(double value) { return std::round(value * 1e9) / 1e9 + 0.0; }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // A longer line is cut to 511 characters and still terminated.
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace

std::string FittedWeightText(const TVectorFloat& weights) {
  std::string record;
  const auto put = [&record](const void* bytes, std::size_t size) {
    record.append(static_cast<const char*>(bytes), size);
  };
  // Little-endian on every machine the program runs on.
  static_assert(std::endian::native == std::endian::little);
  // The third number counts the bias too: three inputs give 4 weights and a record of 12 + 32 = 44
  // bytes before the encoding.
  const std::int32_t header[3] = {1, 0, static_cast<std::int32_t>(weights.size())};
  put(header, sizeof header);
  put(weights.data(), weights.size() * sizeof(double));
  return "e" + Base64Encode(record);
}

TSparseInputs SparseInputs(const TVectorFloat& inputs) {
  TSparseInputs sparse;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i] != 0) sparse.emplace_back(static_cast<int>(i), inputs[i]);
  return sparse;
}

double FittedOutput(const TVectorFloat& weights, const TVectorFloat& inputs) {
  // No weights give the undecided output. Otherwise surplus inputs or weights are ignored, and the
  // bias is still taken from the end.
  if (weights.empty()) return 0.5;
  double z = weights.back();
  for (std::size_t i = 0; i < inputs.size() && i + 1 < weights.size(); ++i) z += weights[i] * inputs[i];
  return Sigmoid(z);
}

TNetworkFitResult FitNetworkWeights(const std::vector<TVectorFloat>& ham,
                                    const std::vector<TVectorFloat>& spam,
                                    const TNetworkFitSettings& settings,
                                    const std::function<bool()>& stop) {
  if (ham.empty() || spam.empty()) return {};
  // The first ham sets the length that every other example must have.
  const std::size_t inputs = ham.front().size();
  std::vector<TSparseInputs> sparseHam, sparseSpam;
  for (const auto* group : {&ham, &spam})
    for (const TVectorFloat& example : *group) {
      if (example.size() != inputs) return {};
      (group == &ham ? sparseHam : sparseSpam).push_back(SparseInputs(example));
    }
  return FitNetworkWeights(sparseHam, sparseSpam, static_cast<int>(inputs), settings, stop);
}

TNetworkFitResult FitNetworkWeights(const std::vector<TSparseInputs>& ham,
                                    const std::vector<TSparseInputs>& spam, int inputCount,
                                    const TNetworkFitSettings& settings,
                                    const std::function<bool()>& stop) {
  // A refusal returns this with Weights empty and Stopped false; a stop also leaves Weights empty
  // but sets Stopped.
  TNetworkFitResult result;
  if (ham.empty() || spam.empty() || inputCount < 0 || settings.Strengths.empty() ||
      settings.Folds < 2)
    return result;
  const auto inputs = static_cast<std::size_t>(inputCount);
  TExamples all;
  all.InputCount = inputCount;
  std::vector<int> fold;
  for (const auto* group : {&ham, &spam}) {
    for (std::size_t j = 0; j < group->size(); ++j) {
      for (const auto& [i, v] : (*group)[j])
        if (i < 0 || i >= inputCount) return result;
      all.Inputs.push_back((*group)[j]);
      all.Class.push_back(group == &spam ? 1.0 : 0.0);
      // Numbered within the class, so each fold gets its share of both. Seven ham in 5 folds go to
      // 0, 1, 2, 3, 4, 0, 1.
      fold.push_back(static_cast<int>(j % static_cast<std::size_t>(settings.Folds)));
    }
  }
  // These weights serve the last fit only. Each training set is balanced anew, since leaving out a
  // fold changes its class counts.
  Balance(all);
  TVectorFloat prior(inputs, 0.0);
  for (std::size_t i = 0; i < inputs && i < settings.Prior.size(); ++i) prior[i] = settings.Prior[i];
  TVectorFloat scale(inputs, 1.0);
  for (std::size_t i = 0; i < inputs && i < settings.PenaltyScale.size(); ++i)
    scale[i] = settings.PenaltyScale[i];

  // Cross-validation: each strength's held-out loss and logits.
  double bestLoss = 0;
  std::vector<double> bestHeldOut;
  for (double strength : settings.Strengths) {
    // Each example belongs to one fold, so its slot is filled once, by weights fitted without it.
    std::vector<double> heldOut(all.Inputs.size());
    for (int k = 0; k < settings.Folds; ++k) {
      TExamples train;
      train.InputCount = all.InputCount;
      for (std::size_t j = 0; j < all.Inputs.size(); ++j) {
        if (fold[j] == k) continue;
        train.Inputs.push_back(all.Inputs[j]);
        train.Class.push_back(all.Class[j]);
      }
      Balance(train);
      const TVectorFloat w = Fit(train, strength, prior, scale, stop);
      if (w.empty()) {
        result.Stopped = true;
        return result;
      }
      for (std::size_t j = 0; j < all.Inputs.size(); ++j)
        if (fold[j] == k) heldOut[j] = WeightedSum(all.Inputs[j], w);
    }
    // The held-out loss: each fold's with its classes balanced (half each),
    // averaged over the folds.
    std::vector<double> hamIn(static_cast<std::size_t>(settings.Folds)),
        spamIn(static_cast<std::size_t>(settings.Folds));
    for (std::size_t j = 0; j < all.Inputs.size(); ++j)
      (all.Class[j] == 1 ? spamIn : hamIn)[static_cast<std::size_t>(fold[j])] += 1;
    double loss = 0;
    for (std::size_t j = 0; j < all.Inputs.size(); ++j) {
      const auto k = static_cast<std::size_t>(fold[j]);
      // With 4 spam in a fold and 5 folds, each of them weighs 0.5 / 4 / 5 = 0.025.
      const double weight =
          0.5 / std::max(all.Class[j] == 1 ? spamIn[k] : hamIn[k], 1.0) / settings.Folds;
      loss += weight * Softplus(all.Class[j] == 1 ? -heldOut[j] : heldOut[j]);
    }
    result.Figures.push_back(Format("L2 strength %g: held-out loss %.6f", strength, loss));
    // The lowest loss wins; on a tie (to 12 decimals) the stronger one.
    const double rounded = std::round(loss * 1e12);
    // An empty bestHeldOut means that no strength has been chosen yet, so the first one is taken
    // whatever its loss.
    if (bestHeldOut.empty() || rounded < std::round(bestLoss * 1e12) ||
        (rounded == std::round(bestLoss * 1e12) && strength > result.Strength)) {
      bestLoss = loss;
      bestHeldOut = std::move(heldOut);
      result.Strength = strength;
    }
  }
  result.Figures.push_back(Format("chosen L2 strength: %g", result.Strength));

  TVectorFloat w = Fit(all, result.Strength, prior, scale, stop);
  if (w.empty()) {
    result.Stopped = true;
    return result;
  }
  // Rounded before the training errors are counted, so those figures describe the rounded weights,
  // though still without the bias shift.
  for (double& weight : w) weight = Round9(weight);
  std::size_t hamOver = 0, spamUnder = 0, silent = 0;
  for (std::size_t j = 0; j < all.Inputs.size(); ++j) {
    const double z = WeightedSum(all.Inputs[j], w);
    // A logit of 0 is an output of exactly 0.5, which counts as an error for ham but not for spam.
    if (all.Class[j] == 0 && z >= 0) ++hamOver;
    if (all.Class[j] == 1 && z < 0) ++spamUnder;
  }
  std::vector<bool> fires(inputs, false);
  for (const auto& example : all.Inputs)
    for (const auto& [i, v] : example) fires[static_cast<std::size_t>(i)] = true;
  for (bool f : fires) silent += !f;
  result.Figures.push_back(Format("training: %zu of %zu ham over 0.5, %zu of %zu spam under 0.5; %zu inputs never fire",
                                  hamOver, ham.size(), spamUnder, spam.size(), silent));
  // Uses the held-out logits, because those of the final weights come from messages the fit has
  // already seen.
  if (settings.HamCeiling > 0) {
    std::vector<double> hamZ, spamZ;
    for (std::size_t j = 0; j < all.Inputs.size(); ++j)
      (all.Class[j] == 1 ? spamZ : hamZ).push_back(bestHeldOut[j]);
    result.BiasShift = BiasShift(hamZ, settings.HamCeiling, settings.HamShare);
    const std::pair<std::string, double> rows[] = {
        {"before the shift", 0.0}, {Format("bias shift %.9f", result.BiasShift), result.BiasShift}};
    for (const auto& [label, shift] : rows) {
      std::size_t fp = 0, fn = 0;
      for (double z : hamZ) fp += JudgedSpam(z - shift, settings.HamCeiling);
      for (double z : spamZ) fn += !JudgedSpam(z - shift, settings.HamCeiling);
      result.Figures.push_back(Format(
          "held out, %s: ham at %.2f or more %zu of %zu (%.2f%%), spam below %zu of %zu (%.2f%%)",
          label.c_str(), settings.HamCeiling, fp, hamZ.size(), 100.0 * fp / hamZ.size(), fn,
          spamZ.size(), 100.0 * fn / spamZ.size()));
    }
    // Lowering the bias lowers each logit by the same amount. Rounded again, as the subtraction
    // can bring back digits beyond the ninth.
    w.back() = Round9(w.back() - result.BiasShift);
  }
  result.Weights = std::move(w);
  return result;
}

}  // namespace halvorn
