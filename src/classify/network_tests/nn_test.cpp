/*
 * Turns the user's categorisations into training vectors, trains the scoring network on them and
 * shows how each input bears on its output. The path in is UserCategorised, which rebuilds a
 * vector from a result code, stores it in the spam or personal set and scores it; the text sets
 * can rebuild both sets when the vector layout changes. Train takes the path out, reading the sets
 * back and giving FNet new weights by one of three methods. The set pointers are shared by these
 * paths and must be opened by OpenVectorStores before Stores() is used. Work on files and the
 * network is kept outside the mutex that guards those pointers.
 */
#include "classify/network_tests/nn_test.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "classify/framework/combine_probabilities.h"
#include "classify/framework/test_list.h"
#include "foundation/app/developer_mode.h"
#include "foundation/crypto/random_source.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "message/msg_category.h"

namespace halvorn {

namespace {

// A text set may grow for years in developer mode; beyond this it is not read.
constexpr std::size_t kMaxTextSetBytes = 256u * 1024 * 1024;

// Other categories leave the text sets, the training sets and the miss counts alone;
// UserCategorised still passes them to the base statistics.
bool IsLearningCategory(std::uint8_t category) {
  return category == Mc_CommercialSpam || category == Mc_Personal;
}

// A random record number below count - 1 (0 for one record); even ones only
// when the odd ones are kept for testing.
std::int32_t RandomRecord(std::int32_t count, bool evenOnly) {
  // Halving before the draw and doubling after it keeps the number even and in range: with 11
  // records the argument is 5, and a draw of 4 gives record 8.
  if (evenOnly) return 2 * RandomInt((count - 1) / 2);
  return RandomInt(count - 1);
}

}  // namespace

void AddNetworkReport(TSimpleHtml& html, const std::string& fontLine, TQuorNeuralNet& net,
                      const std::string& title, double output, const TStringList& rows) {
  // The level is read before anything is added, so the whole block sits beside the line that was
  // last until now. An empty report has no such line and gets level 5.
  const int level = html.Count() > 0 ? html.GetLevel(html.Count() - 1) : 5;
  html.AddLine(fontLine, level, kHtmlKindAll, false);
  TStringList lines;
  lines.Add("<pre>");
  lines.Add("<br>" + title + " (Output = " + ShortestFloatText(output) + ")");
  lines.Add("PatternCount = " + std::to_string(net.PatternCount()));
  lines.Add("EpochCurrent = " + std::to_string(net.EpochCurrent()));
  lines.Add("EpochCount = " + std::to_string(net.EpochCount()));
  lines.Add("TeachError = " + ShortestFloatText(net.TeachError()));
  lines.Add("IdentError = " + ShortestFloatText(net.IdentError()));
  lines.Add("MaxTeachResidual = " + ShortestFloatText(net.MaxTeachResidual()));
  lines.Add("MidTeachResidual = " + ShortestFloatText(net.MidTeachResidual()));
  lines.Add("RecognizedTeachCount = " + std::to_string(net.RecognizedTeachCount()));
  lines.Add("Test ~ Value ~ Weight");
  lines.AddStrings(rows);
  // The heading and the rows are aligned in one call, which puts both under the same column marks;
  // the figures above hold no "~" of their own.
  AlignTildeColumns(lines, 185);
  lines.Add("</pre>");
  for (int i = 0; i < lines.Count(); ++i) html.AddLine(lines[i], level, kHtmlKindAll, false);
  html.AddLine("</font>", level, kHtmlKindAll, false);
}

std::string NetworkReportRow(const std::string& label, double value, double weight) {
  return label + " ~ " + ShortestFloatText(value) + " ~ " + ShortestFloatText(weight);
}

TStringList NetworkReportRows(TQuorNeuralNet& net, const TVectorFloat& inputs) {
  const std::vector<std::string> names = net.InputNames();
  TStringList rows;
  // The loop follows the inputs, not the names, so a network with fewer names than inputs still
  // gets a row for each input.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string label = i < names.size() ? names[i] : std::to_string(i);
    rows.Add(NetworkReportRow(label, inputs[i], net.AverageInputWeight(static_cast<int>(i), 0)));
  }
  return rows;
}

// Measures by leaving one input out at a time: if the full vector gives 0.8 and the vector without
// input 3 gives 0.3, input 3 contributed 0.5. It costs one evaluation of the network for each
// input that is not 0, plus one for the full vector.
std::vector<TInputContribution> InputContributions(TQuorNeuralNet& net,
                                                   const TVectorFloat& inputs,
                                                   std::size_t count) {
  const std::vector<std::string> names = net.InputNames();
  const double output = net.EvaluateInputs(inputs);
  std::vector<TInputContribution> moved;
  TVectorFloat without = inputs;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Setting an input to 0 that is 0 already changes nothing, so the evaluation is saved.
    if (inputs[i] == 0) continue;
    without[i] = 0;
    const double contribution = output - net.EvaluateInputs(without);
    // The value goes back before the next input is tried; otherwise the zeros would pile up and
    // later figures would measure several inputs together.
    without[i] = inputs[i];
    moved.push_back({i < names.size() && !names[i].empty() ? names[i] : std::to_string(i), i,
                     inputs[i], contribution});
  }
  // Sorting by absolute value puts an input that pulled the output down by 0.4 ahead of one that
  // pushed it up by 0.3. The stable sort keeps ties in input order.
  std::stable_sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) {
    return std::abs(a.Contribution) > std::abs(b.Contribution);
  });
  if (moved.size() > count) moved.resize(count);
  return moved;
}

// Developer mode is read once here and held in a const member, so a later change of the mode does
// not move the path RecomputeSourcePath gives for this object.
TNNTest::TNNTest(int inputCount, const std::string& netName, std::vector<std::string> inputNames)
    : FDeveloperMode(IsDeveloperMode()) {
  FNet.Clear();
  FNet.AddLayer(inputCount);
  FNet.AddLayer(1);
  FNet.Init();
  FNet.SetContinueTeach(true);
  FNet.SetEpoch(true);
  FNet.SetName(netName);
  FNet.SetInputNames(std::move(inputNames));
}

TNNTest::~TNNTest() = default;

// ---- Files

std::string TNNTest::VectorStorePath(bool spam) {
  // GetTypeName is virtual, so the path is right only once the derived object is built; the
  // constructor of this base must not ask for it.
  return GetUserDir(Owner()) + (spam ? "/Spam " : "/Pers ") + GetTypeName() + " Training Set.dat";
}

// The two text sets differ in word order as well as in the prefix: for the type name "HTML Check"
// they are "Large Spam HTML Check Training Set.txt" and "HTML Check Spam Training Set.txt".
std::string TNNTest::TextSetPath(bool spam, bool large) {
  const std::string kind = spam ? "Spam" : "Pers";
  if (large) return GetUserDir(Owner()) + "/Large " + kind + " " + GetTypeName() + " Training Set.txt";
  return GetUserDir(Owner()) + "/" + GetTypeName() + " " + kind + " Training Set.txt";
}

// Outside developer mode this is a third name, with the kind first and no "Large", which matches
// neither of the names TextSetPath builds.
std::string TNNTest::RecomputeSourcePath(bool spam) {
  if (FDeveloperMode) return TextSetPath(spam, true);
  return GetUserDir(Owner()) + (spam ? "/Spam " : "/Pers ") + GetTypeName() + " Training Set.txt";
}

// Hands out copies of the shared pointers, so a caller keeps the stores alive and can do slow file
// work without holding FStoresMutex. Either pointer is null until OpenVectorStores has succeeded
// for it.
TNNTest::TStores TNNTest::Stores() {
  std::lock_guard<std::mutex> lock(FStoresMutex);
  return FStores;
}

bool TNNTest::OpenVectorStores(bool create) {
  return CatchAllButAbandonment(
      [&] {
        const std::string spamPath = VectorStorePath(true);
        const std::string persPath = VectorStorePath(false);
        // Training and scoring pass false for `create` and stop here when either file is missing,
        // before a store is opened.
        if (!create && !(FileExists(spamPath) && FileExists(persPath))) return false;
        std::lock_guard<std::mutex> lock(FStoresMutex);
        // A store already open is kept. If the spam set opens and the personal one fails, the next
        // call has only the second left to open.
        if (!FStores.Spam) FStores.Spam = OpenSharedVectorStore(spamPath);
        if (!FStores.Pers) FStores.Pers = OpenSharedVectorStore(persPath);
        return true;
      },
      [&](const std::string& error) {
        Log(Name(), "The training sets cannot be opened: " + error, 5, true);
        return false;
      });
}

// ---- Statistics and weights

std::string TNNTest::GetStatsText() {
  TStringList items;
  items.Add(TTest::GetStatsText());
  // The weights go second, the place where SetStatsText looks for them when it finds two items.
  items.Add(FNet.GetWeightText());
  return items.CommaText();
}

void TNNTest::SetStatsText(const std::string& text) {
  if (text.empty()) {
    ResetStats();
    return;
  }
  CatchAllButAbandonment(
      [&] {
        TStringList items;
        items.SetCommaText(text);
        if (items.Count() == 0) return;
        // With two items the statistics come first and the weights second. With any other count
        // the statistics stay as they are and item 0 is read as the weight text.
        if (items.Count() == 2) TTest::SetStatsText(items[0]);
        // A damaged text may have filled some weights before failing: the
        // weights held before come back, so it is never saved over them.
        const std::string held = FNet.GetWeightTextAs(2);
        if (!FNet.SetWeightText(items[items.Count() == 2 ? 1 : 0])) {
          FNet.SetWeightText(held);
          Log(Name(), "The weight text was damaged; the weights held before stay", 5, true);
        }
      },
      [&](const std::string& error) {
        Log(Name(), "The statistics were not read whole: " + error, 5, true);
      });
}

void TNNTest::GetCategoryProbability(const std::string& resultCode,
                                     TCategoryProbability& probability) {
  probability.Clear();
  // The inherited figures go in first because the two categories set below must replace whatever
  // the base gave them.
  TTest::GetCategoryProbability(resultCode, probability);
  const double output = FNet.EvaluateInputs(BuildNNInputs(resultCode));
  // Truncated, not rounded: an output of 0.557 gives 55 for spam. Taking the other figure as 100
  // minus this one keeps the pair at a sum of 100 whatever the fraction was.
  const auto spam = static_cast<std::int32_t>(std::trunc(output * 100));
  probability.SetPercentage(Mc_CommercialSpam, spam);
  probability.SetPercentage(Mc_Personal, 100 - spam);
}

// ---- Categorisations

// The append becomes durable with the batch the categorisation walk hands
// to AddChangesTo, with the folder when the file is new.
bool TNNTest::AppendToTextSet(const std::string& line, const std::string& path) {
  // Asked before the append, since afterwards the file would exist in either case and a new one
  // could not be told from an old one.
  const bool existed = FileExists(path);
  // A failed append records nothing, so the next batch is not given a path for it.
  if (!AppendTextToFile(line, path, false)) return false;
  std::lock_guard<std::mutex> lock(FAppendedMutex);
  FAppended.emplace_back(path, false);
  if (!existed) FAppended.emplace_back(FolderOfPath(path), true);
  return true;
}

void TNNTest::AddChangesTo(TDurabilityBatch& batch) {
  std::vector<std::pair<std::string, bool>> appended;
  {
    std::lock_guard<std::mutex> lock(FAppendedMutex);
    // The swap empties the list under the lock and leaves the batch work outside it. An append
    // made meanwhile goes into the fresh list and waits for the next call.
    appended.swap(FAppended);
  }
  for (const auto& [path, isFolder] : appended) {
    if (isFolder)
      batch.AddFolder(path);
    else
      batch.AddFile(path);
  }
  // Stores not yet opened are null and have no changes to give.
  const TStores stores = Stores();
  if (stores.Spam) stores.Spam->AddChangesTo(batch);
  if (stores.Pers) stores.Pers->AddChangesTo(batch);
}

void TNNTest::UserCategorised(std::uint8_t category, const std::string& resultCode) {
  if (resultCode.empty()) return;
  const bool learning = IsLearningCategory(category);
  const bool spam = category == Mc_CommercialSpam;
  // The mode held since construction opens this block, while the large set also asks for the mode
  // as it is now. If developer mode was switched off since, only the smaller text set still grows.
  if (learning && FDeveloperMode) {
    const std::string line = resultCode + "\r\n";
    if (IsDeveloperMode() && !AppendToTextSet(line, TextSetPath(spam, true)))
      Log(Name(), "The text set " + TextSetPath(spam, true) + " was not written", 5, true);
    if (!AppendToTextSet(line, TextSetPath(spam, false)))
      Log(Name(), "The text set " + TextSetPath(spam, false) + " was not written", 5, true);
  }
  // Storing and scoring are two separate guarded steps, so a training set that cannot be written
  // does not keep the miss from being counted.
  if (learning && UpdateNNTestSets.load()) {
    TVectorFloat vector;
    bool built = false;
    CatchAllButAbandonment(
        [&] {
          vector = BuildNNInputs(resultCode);
          built = true;
          AddCategorisedVector(category, vector);
        },
        [&](const std::string& error) {
          Log(Name(), "The categorised message was not added to the training set: " + error, 5,
              true);
        });
    CatchAllButAbandonment(
        [&] {
          // When the first step built the vector and failed only in storing it, that vector is
          // used again; it is rebuilt only when the building itself failed.
          if (!built) vector = BuildNNInputs(resultCode);
          CountMiss(category, vector);
        },
        [&](const std::string& error) {
          Log(Name(), "The categorised message was not scored: " + error, 5, true);
        });
  }
  TTest::UserCategorised(category, resultCode);
}

void TNNTest::AddCategorisedVector(std::uint8_t category, const TVectorFloat& vector) {
  // Counted before the sets are opened, so the categorisation lets FitFromStores past its check
  // for new work even when the vector could not be stored.
  FCategorisedSinceFit.fetch_add(1);
  if (!OpenVectorStores(true)) return;  // logged there
  const TStores stores = Stores();
  // The reference stays valid because the local `stores` holds the shared pointer until the method
  // returns.
  TVectorFileStore& target = category == Mc_CommercialSpam ? *stores.Spam : *stores.Pers;
  if (static_cast<std::int64_t>(vector.size()) != target.VectorSize()) {
    // A new file, or a new input layout. The text sets can rebuild both
    // sets only when both are there; otherwise this set alone starts again
    // at the new size, so that the vector is never lost.
    TStringList spamLines;
    TStringList persLines;
    if (ReadTextSets(spamLines, persLines)) {
      RecomputeFrom(spamLines, persLines);
    } else {
      target.SetVectorSize(static_cast<std::int32_t>(vector.size()));
    }
  }
  target.AddVector(vector);
}

void TNNTest::CountMiss(std::uint8_t category, const TVectorFloat& vector) {
  const double output = FNet.EvaluateInputs(vector);
  // Written as a negated comparison so that the limit itself is a miss, and so is an output that
  // is not a number: spam at exactly 0.55 counts, spam at 0.56 does not. For personal mail 0.45
  // counts and 0.44 does not.
  if (category == Mc_CommercialSpam && !(output > kNNSpamThreshold)) {
    ++FSpamErrors;
    FUnchangedRounds = 0;
  } else if (category == Mc_Personal && !(output < kNNPersThreshold)) {
    ++FPersErrors;
    FUnchangedRounds = 0;
  }
}

// ---- Rebuilding the sets

bool TNNTest::ReadTextSets(TStringList& spam, TStringList& pers) {
  const auto read = [this](bool isSpam, TStringList& lines) {
    std::string bytes;
    // ReadFileBytes answers with an error text, so anything but an empty answer means the file was
    // not read.
    if (!ReadFileBytes(RecomputeSourcePath(isSpam), kMaxTextSetBytes, bytes).empty()) return false;
    TStringList all;
    all.SetText(bytes);
    lines.Clear();
    for (int i = 0; i < all.Count(); ++i)
      if (!all[i].empty()) lines.Add(all[i]);
    return !lines.Empty();
  };
  // The personal file is not read when the spam file fails, so on false the two lists may be
  // filled unevenly and must not be used.
  return read(true, spam) && read(false, pers);
}

bool TNNTest::RecomputeVectorFiles() {
  TStringList spam;
  TStringList pers;
  // Checked before RecomputeFrom, which clears the sets: once they are cleared, missing text sets
  // could not fill them again.
  if (!ReadTextSets(spam, pers))
    throw std::runtime_error("The text sets " + RecomputeSourcePath(true) + " and " +
                             RecomputeSourcePath(false) + " are missing or empty");
  // No categorisation walk is open here: the rebuilt sets are made durable
  // by a commit of their own (also when a stop request ended it early).
  TCommitAtEnd commit(Name(), "The training sets were not made durable", 5,
                      [this](TDurabilityBatch& batch) { AddChangesTo(batch); });
  // A stop request is not an error here: what was rebuilt is still committed, and the caller
  // learns of the early end from the result.
  const bool finished = RecomputeFrom(spam, pers);
  const std::string error = commit.Commit();
  if (!error.empty()) throw EVectorStoreError("The training sets were not made durable: " + error);
  return finished;
}

// Both lists must hold at least one line. The spam set is finished before the personal one is
// cleared, so a stop during the first leaves the second untouched.
bool TNNTest::RecomputeFrom(const TStringList& spam, const TStringList& pers) {
  if (!OpenVectorStores(true)) throw EVectorStoreError("The training sets cannot be opened");
  const TStores stores = Stores();
  const struct {
    TVectorFileStore& Store;
    const TStringList& Lines;
    const char* Progress;
  } sets[] = {{*stores.Spam, spam, "Recomputing Neural net Spam inputs"},
              {*stores.Pers, pers, "Recomputing Neural net Non-Spam inputs"}};
  for (const auto& set : sets) {
    set.Store.Clear();
    // The size comes from a vector built now, from the first line, so the set takes the layout
    // BuildNNInputs gives today and not the one the old file had.
    set.Store.SetVectorSize(static_cast<std::int32_t>(BuildNNInputs(set.Lines[0]).size()));
    for (int k = 0; k < set.Lines.Count(); ++k) {
      if (Heartbeat(set.Progress, k, set.Lines.Count())) return false;
      set.Store.AddVector(BuildNNInputs(set.Lines[k]));
    }
  }
  return true;
}

// ---- Training

bool TNNTest::FitSettings(TNetworkFitSettings&) const { return false; }

void TNNTest::Train() {
  TNetworkFitSettings settings;
  // Only the answer matters here; FitFromStores asks for the settings again and fills its own
  // copy.
  if (FitSettings(settings)) {
    FitFromStores();
    return;
  }
  // The qualifier is needed: inside the class the plain name means the member function
  // TrainOnError, not the switch.
  if (halvorn::TrainOnError.load()) {
    TrainOnError();
  } else {
    TrainOnAll();
  }
}

long double TNNTest::InputBayesProbability(const TVectorFloat& vector) {
  if (!OpenVectorStores(false)) return 0.5L;
  const TStores stores = Stores();
  // Held through the first count, which reads both sets whole, so two threads asking together do
  // not both count. It also keeps the lock order of this mutex before a set's own.
  std::lock_guard<std::mutex> lock(FInputCountsMutex);
  if (!FInputCountsReady) {
    const auto inputs = static_cast<std::size_t>(FNet.GetInputCount());
    // Adds up each input over all records. The cast drops fractions, so an input of 1 adds 1 and
    // an input of 0.7 adds nothing.
    const auto count = [inputs](TVectorFileStore& store, std::vector<std::int32_t>& counts) {
      counts.assign(inputs, 0);
      const std::int32_t records = store.Count();
      for (std::int32_t k = 0; k < records; ++k) {
        const TVectorFloat values = store.ReadVector(k);
        for (std::size_t i = 0; i < inputs && i < values.size(); ++i)
          counts[i] += static_cast<std::int32_t>(values[i]);
      }
    };
    count(*stores.Spam, FSpamInputCounts);
    count(*stores.Pers, FPersInputCounts);
    FInputCountsReady = true;
  }
  const long double spamCount = stores.Spam->Count();
  const long double persCount = stores.Pers->Count();
  long double p = 0.5L;
  for (std::size_t i = 0; i < vector.size() && i < FSpamInputCounts.size(); ++i) {
    // Only inputs of exactly 1 give evidence; an absent or fractional one leaves p as it was.
    if (vector[i] != 1.0) continue;
    // The running p is the prior for the next input. Adding 1 above and below keeps an unseen
    // input from forcing a certain answer: 0 hits in 199 records give 1/200 = 0.005, not 0.
    p = CombineProbabilities((FSpamInputCounts[i] + 1.0L) / (spamCount + 1), p,
                             (FPersInputCounts[i] + 1.0L) / (persCount + 1), 1 - p);
  }
  return p;
}

// Fills the slots with the first 200 records, then walks the rest and lets worse scored ones push
// out the best scored. The set must hold at least 200 records, which TrainOnError checks before it
// calls.
bool TNNTest::ScanForErrors(TVectorFileStore& store, bool spam, bool separate, TWorkingSet& set) {
  // A miss, and a worse score than another: lower for spam, higher for
  // personal mail.
  const auto missed = [spam](double score) {
    return spam ? score < kNNSpamThreshold : score > kNNPersThreshold;
  };
  const auto worse = [spam](double a, double b) { return spam ? a < b : a > b; };
  constexpr auto kSlots = static_cast<std::size_t>(kNNWorkingSetSize);
  set.Vectors.assign(kSlots, {});
  set.Scores.assign(kSlots, 0.0);
  set.Misses = 0;
  for (std::size_t k = 0; k < kSlots; ++k) {
    set.Vectors[k] = store.ReadVector(static_cast<std::int32_t>(k));
    const double output = FNet.EvaluateInputs(set.Vectors[k]);
    // Vectors kept for testing score as if right, so they are replaced first.
    set.Scores[k] = separate && k % 2 == 1 ? (spam ? 1.0 : 0.0) : output;
    if (missed(set.Scores[k])) ++set.Misses;
  }
  const std::int32_t count = store.Count();
  for (std::int32_t k = kNNWorkingSetSize; k < count; ++k) {
    if (Heartbeat(spam ? "Scanning for spam errors" : "Scanning for Pers errors", -1, -1))
      return false;
    // Odd records are the ones kept for testing, so they may not enter a slot here.
    if (separate && k % 2 == 1) continue;
    // Once every slot holds a miss there is no right example left to push out, and the scan can
    // end early.
    if (set.Misses >= kNNWorkingSetSize) break;
    // The slot scored best (a later slot wins a tie) gives way.
    std::size_t slot = 0;
    for (std::size_t s = 0; s < kSlots; ++s)
      if (!worse(set.Scores[s], set.Scores[slot])) slot = s;
    TVectorFloat vector = store.ReadVector(k);
    // Examples the inputs alone call plainly the other kind are left out.
    const double likelihood = SharpenProbability(static_cast<double>(InputBayesProbability(vector)));
    if (spam ? likelihood < 0.05 : likelihood > 0.95) continue;
    const double output = FNet.EvaluateInputs(vector);
    // The newcomer need not be a miss, only worse than the best slot: for spam, an output of 0.6
    // replaces a slot at 0.9, although both are above 0.55.
    if (!worse(output, set.Scores[slot])) continue;
    set.Vectors[slot] = std::move(vector);
    set.Scores[slot] = output;
    // The count stays exact without ever going down: while any slot is right, the best scored slot
    // is right too, so the example pushed out was not itself a miss.
    if (missed(output)) ++set.Misses;
  }
  return true;
}

void TNNTest::TrainOnError() {
  if (!BackgroundTrainNNs.load() && !TrainNeuralNets.load()) return;
  if (StopTrainNNOnNoErr.load()) {
    if (FSpamErrors + FPersErrors < 3) return;
    if (FUnchangedRounds > 6) return;
  }
  if (!OpenVectorStores(false)) return;
  const TStores stores = Stores();
  const std::int32_t spamCount = stores.Spam->Count();
  const std::int32_t persCount = stores.Pers->Count();
  // Twice the working set, 400 of each kind, leaves at least 200 later records to compete for the
  // 200 slots.
  if (spamCount < 2 * kNNWorkingSetSize || persCount < 2 * kNNWorkingSetSize) return;
  const int inputs = FNet.GetInputCount();
  // Both sets must fit the input layer, since their vectors are scored and taught together.
  if (stores.Spam->VectorSize() != inputs || stores.Pers->VectorSize() != inputs) {
    Log(Name(), "The training sets hold vectors of another input layout; not trained", 5, true);
    return;
  }
  FNet.ResetPatterns();
  FNet.SetPatternCount(0);
  FNet.SetContinueTeach(true);
  const bool separate = SeperateTrainAndTestSets.load();
  TWorkingSet spam;
  TWorkingSet pers;
  // Both scans end before the first pattern is added, so a stop in either one leaves the weights
  // untouched.
  if (!ScanForErrors(*stores.Spam, true, separate, spam)) return;
  if (!ScanForErrors(*stores.Pers, false, separate, pers)) return;
  if (FSpamErrors == spam.Misses && FPersErrors == pers.Misses) ++FUnchangedRounds;
  // Spam and personal examples go in by turns, with targets 1 and 0, and both working sets have
  // the same 200 slots, so one index serves both.
  for (std::size_t i = 0; i < spam.Vectors.size(); ++i) {
    FNet.AddPattern(spam.Vectors[i], {1.0});
    FNet.AddPattern(pers.Vectors[i], {0.0});
  }
  if (Heartbeat("FTrainOnError", -1, -1)) return;
  // The limit is set from the epochs already run, because EpochCurrent carries on from round to
  // round: at 10 the new limit is 11. A fixed limit would soon lie behind it.
  FNet.SetEpochCount(FNet.EpochCurrent() + 1);
  FNet.Teach();
  FNet.ResetPatterns();
}

void TNNTest::TrainOnAll() {
  if (!BackgroundTrainNNs.load() && !TrainNeuralNets.load()) return;
  if (!OpenVectorStores(false)) return;
  if (Heartbeat("FTrainOnAll", -1, -1)) return;
  // The last round left its patterns in the network. They must go first, or the loop below, which
  // fills up to 200, would find no room for new examples.
  FNet.ResetPatterns();
  const TStores stores = Stores();
  const std::int32_t spamCount = stores.Spam->Count();
  const std::int32_t persCount = stores.Pers->Count();
  // RandomRecord names record 0 even for an empty set, so empty sets must be turned away before
  // the draw.
  if (spamCount == 0 || persCount == 0) return;
  const int inputs = FNet.GetInputCount();
  if (stores.Spam->VectorSize() != inputs || stores.Pers->VectorSize() != inputs) {
    Log(Name(), "The training sets hold vectors of another input layout; not trained", 5, true);
    return;
  }
  const bool separate = SeperateTrainAndTestSets.load();
  // Each pass adds one spam and one personal example, so 200 patterns are 100 of each. The draws
  // are independent, and a record may come up more than once.
  while (FNet.PatternCount() < kNNWorkingSetSize) {
    FNet.AddPattern(stores.Spam->ReadVector(RandomRecord(spamCount, separate)), {1.0});
    FNet.AddPattern(stores.Pers->ReadVector(RandomRecord(persCount, separate)), {0.0});
    // The draw keeps the stop check to roughly one pass in 50.
    if (RandomInt(50) == 5 && Heartbeat("FTrainOnAll", -1, -1)) return;
  }
  if (Heartbeat("FTrainOnAll", -1, -1)) return;
  FNet.SetEpochCount(FNet.EpochCurrent() + 1);
  FNet.Teach();
  Heartbeat("FTrainOnAll", -1, -1);
}

bool TNNTest::FitFromStores() {
  TNetworkFitSettings settings;
  // The settings, the switches and the count of new categorisations are asked before any file is
  // opened, so an idle call costs little.
  if (!FitSettings(settings)) return false;
  if (!BackgroundTrainNNs.load() && !TrainNeuralNets.load()) return false;
  if (FCategorisedSinceFit.load() == 0) return false;
  if (!OpenVectorStores(false)) return false;
  const TStores stores = Stores();
  const std::int32_t spamCount = stores.Spam->Count();
  const std::int32_t persCount = stores.Pers->Count();
  if (spamCount < 2 * kNNWorkingSetSize || persCount < 2 * kNNWorkingSetSize) return false;
  const int inputs = FNet.GetInputCount();
  if (stores.Spam->VectorSize() != inputs || stores.Pers->VectorSize() != inputs) {
    Log(Name(), "The training sets hold vectors of another input layout; not trained", 5, true);
    return false;
  }
  // Noted before the sets are read. With 5 noted and 2 more arriving during the fit, the
  // subtraction below leaves 2, and the next round still has work.
  const std::int32_t seen = FCategorisedSinceFit.load();
  // Held sparse: five thousand vectors of a thousand inputs each would be
  // tens of megabytes as they are stored.
  std::vector<TSparseInputs> spam, pers;
  for (const auto& [store, count, into] :
       {std::tuple{stores.Spam.get(), spamCount, &spam}, std::tuple{stores.Pers.get(), persCount, &pers}})
    for (std::int32_t k = 0; k < count; ++k) {
      // Asked at record 0 and then every 500 records; a stop here drops what was read and leaves
      // the weights and the count as they were.
      if (k % 500 == 0 && Heartbeat("Reading the training sets", k, count)) return false;
      into->push_back(SparseInputs(store->ReadVector(k)));
    }
  // The personal vectors are passed before the spam ones, the reverse of the order used elsewhere
  // here.
  const TNetworkFitResult fit = FitNetworkWeights(
      pers, spam, inputs, settings, [] { return Heartbeat("Fitting the network", -1, -1); });
  // A usable result has one weight more than there are inputs, so six inputs need seven. Any other
  // size is refused before the network is touched.
  if (fit.Weights.size() != static_cast<std::size_t>(inputs) + 1) return false;
  if (!FNet.SetWeightText(FittedWeightText(fit.Weights))) return false;
  // Reached only after the new weights were loaded. A fit that failed or was stopped keeps its
  // count, so the next Train tries again.
  FCategorisedSinceFit.fetch_sub(seen);
  for (const std::string& figure : fit.Figures) Log(Name(), figure, 7, false);
  return true;
}

}  // namespace halvorn
