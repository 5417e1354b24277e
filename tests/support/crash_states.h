// A model of the files under a folder, replayed from what the durability
// mechanism recorded (durability_recording.h), and the states a power cut
// could leave at any point of the recording.
//
// The model follows a flush of the whole file system (syncfs, the
// mechanism's default method): at each Sync everything so far is durable.
// A power cut just before operation `cut` leaves the durable state of the
// last Sync before it plus any subset of the operations since (each one
// persisted or lost, in their order; an operation whose file is not there
// any more is skipped). A file created whose content was lost is empty. A
// rename is one step, as on Linux file systems.
//
// Below the model, what every power-loss test does with it: where to cut,
// the three states checked at each cut, the run over the cuts, and the
// recording made wrong on purpose to show that an ordering checker is not
// trusting. The fresh start over a state is CheckRecoveredState
// (store_test_support.h).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/files/durability_batch.h"
#include "support/test_support.h"

namespace halvorn::test {

// Relative path -> content.
using TFiles = std::map<std::string, std::string>;

// Every regular file under the folder.
inline TFiles SnapshotFiles(const std::string& root) {
  TFiles files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (!it->is_regular_file()) continue;
    files[std::filesystem::relative(it->path(), root).string()] = ReadFileBytes(it->path().string());
  }
  return files;
}

// The path relative to the root; empty when it lies outside.
inline std::string RelativeTo(const std::string& root, const std::string& path) {
  const std::string prefix = root.back() == '/' ? root : root + "/";
  return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : std::string();
}

// One recorded operation on the model.
inline void ApplyOp(TFiles& files, const TDurabilityOp& op, const std::string& root) {
  const std::string path = RelativeTo(root, op.Path);
  switch (op.Kind) {
    case TDurabilityOp::Create:
      if (!path.empty()) files[path] = "";
      break;
    case TDurabilityOp::Content:
      if (!path.empty() && files.count(path)) files[path] = op.Bytes;
      break;
    case TDurabilityOp::Rename: {
      const std::string target = RelativeTo(root, op.Target);
      if (path.empty() || target.empty() || !files.count(path)) break;
      files[target] = files[path];
      files.erase(path);
      break;
    }
    case TDurabilityOp::Remove:
      if (!path.empty()) files.erase(path);
      break;
    default:
      break;
  }
}

// The state a power cut just before operation `cut` leaves, when exactly the
// operations since the last Sync for which `persisted` answers true reached
// the disk.
inline TFiles CrashState(const TFiles& initial, const std::vector<TDurabilityOp>& ops,
                         std::size_t cut, const std::string& root,
                         const std::function<bool(std::size_t)>& persisted) {
  std::size_t lastSync = 0;  // operations before it are durable
  for (std::size_t i = 0; i < cut && i < ops.size(); ++i)
    if (ops[i].Kind == TDurabilityOp::Sync) lastSync = i + 1;
  TFiles files = initial;
  for (std::size_t i = 0; i < lastSync; ++i) ApplyOp(files, ops[i], root);
  for (std::size_t i = lastSync; i < cut && i < ops.size(); ++i)
    if (persisted(i)) ApplyOp(files, ops[i], root);
  return files;
}

// Writes the files under the (empty) folder.
inline void WriteFiles(const TFiles& files, const std::string& root) {
  for (const auto& [path, content] : files) {
    const std::filesystem::path full = std::filesystem::path(root) / path;
    std::filesystem::create_directories(full.parent_path());
    WriteFileBytes(full.string(), content);
  }
}

// A flush, or a note the code under test made (what it promised a peer).
inline bool IsFlushOrNote(const TDurabilityOp& op) {
  return op.Kind == TDurabilityOp::Sync || op.Kind == TDurabilityOp::Event;
}

// Where to cut a recording: every point with HALVORN_FULL_POWER_LOSS=1;
// otherwise at and just after every operation `marked` picks (by default
// every flush and note), at every `every`th operation, and at the end.
// `marked` is asked of each operation once, in order, so it may keep state.
inline std::set<std::size_t> PowerCutPoints(
    const std::vector<TDurabilityOp>& ops, std::size_t every,
    const std::function<bool(std::size_t)>& marked = {}) {
  const bool full = std::getenv("HALVORN_FULL_POWER_LOSS") != nullptr;
  std::set<std::size_t> cuts;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const bool mark = marked ? marked(i) : IsFlushOrNote(ops[i]);
    if (full || mark || i % every == 0) {
      cuts.insert(i);
      if (mark) cuts.insert(i + 1);
    }
  }
  cuts.insert(ops.size());
  return cuts;
}

// The three states checked at each cut: none of the operations since the
// last flush persisted, all of them, and a mix drawn from `mix`.
inline constexpr const char* kCrashStateNames[] = {"none", "all", "a mix"};
inline std::function<bool(std::size_t)> CrashStateVariant(int variant, unsigned mix) {
  if (variant == 0) return [](std::size_t) { return false; };
  if (variant == 1) return [](std::size_t) { return true; };
  return [mix](std::size_t i) { return ((mix >> (i % 31)) & 1) != 0; };
}

// What the notes before a cut promised, gathered as the cuts come in
// order: the i-th note that `isNote` picks stands for `values[i]` (what the
// test read from it, such as the message it named).
class TNotesBeforeCut {
 public:
  TNotesBeforeCut(const std::vector<TDurabilityOp>& ops,
                  std::function<bool(const TDurabilityOp&)> isNote, const std::vector<int>& values)
      : FOps(ops), FIsNote(std::move(isNote)), FValues(values) {}
  TNotesBeforeCut(const TNotesBeforeCut&) = delete;
  TNotesBeforeCut& operator=(const TNotesBeforeCut&) = delete;

  // Takes in the notes up to the cut (not below the last cut taken).
  void AdvanceTo(std::size_t cut) {
    for (; FScanned < cut && FScanned < FOps.size(); ++FScanned)
      if (FIsNote(FOps[FScanned]) && FNotes < FValues.size()) FBefore.insert(FValues[FNotes++]);
  }
  const std::set<int>& Values() const { return FBefore; }

 private:
  const std::vector<TDurabilityOp>& FOps;
  std::function<bool(const TDurabilityOp&)> FIsNote;
  const std::vector<int>& FValues;
  std::set<int> FBefore;
  std::size_t FScanned = 0;
  std::size_t FNotes = 0;
};

// The outcome of a run of power cuts.
struct TPowerCutRun {
  std::vector<std::string> Problems;
  std::size_t Operations = 0;
  std::size_t Cuts = 0;
  int States = 0;

  // Records the counts as test properties, prints them and expects no
  // problem.
  void Expect() const {
    ::testing::Test::RecordProperty("cut_points", static_cast<int>(Cuts));
    ::testing::Test::RecordProperty("crash_states", States);
    std::printf("%zu operations, %zu cut points, %d crash states\n", Operations, Cuts, States);
    EXPECT_TRUE(Problems.empty()) << Problems.size() << " problems, the first: "
                                  << Problems.front();
  }
};

// Cuts the recording at each cut in order and checks the three crash states
// each leaves: `beforeCut` (may be empty) hears each cut first, so that a
// test can gather what was promised before it; `check` answers the problems
// of one state. Stops after more than 20 problems.
inline TPowerCutRun RunPowerCuts(
    const TFiles& initial, const std::vector<TDurabilityOp>& ops, const std::string& root,
    const std::set<std::size_t>& cuts, unsigned seed,
    const std::function<void(std::size_t cut)>& beforeCut,
    const std::function<std::vector<std::string>(const TFiles& files, std::size_t cut)>& check) {
  TPowerCutRun run;
  run.Operations = ops.size();
  run.Cuts = cuts.size();
  std::mt19937 random(seed);
  for (std::size_t cut : cuts) {
    if (cut > ops.size()) continue;
    if (beforeCut) beforeCut(cut);
    const unsigned mix = random();
    for (int variant = 0; variant < 3; ++variant) {
      ++run.States;
      for (std::string& problem :
           check(CrashState(initial, ops, cut, root, CrashStateVariant(variant, mix)), cut))
        run.Problems.push_back(std::move(problem));
    }
    if (run.Problems.size() > 20) break;
  }
  return run;
}

// The recording with its first note that `isNote` picks moved just before
// the last flush ahead of it: the note made before what it promised was
// durable, for showing that an ordering checker catches it. Empty when
// there is no such note or no flush before it.
inline std::vector<TDurabilityOp> FirstNoteBeforeItsFlush(
    const std::vector<TDurabilityOp>& ops, const std::function<bool(const TDurabilityOp&)>& isNote) {
  std::size_t note = 0;
  while (note < ops.size() && !isNote(ops[note])) ++note;
  if (note == ops.size()) return {};
  std::size_t flush = note;
  while (flush > 0 && ops[flush].Kind != TDurabilityOp::Sync) --flush;
  if (ops[flush].Kind != TDurabilityOp::Sync) return {};
  std::vector<TDurabilityOp> early = ops;
  const TDurabilityOp moved = early[note];
  early.erase(early.begin() + static_cast<std::ptrdiff_t>(note));
  early.insert(early.begin() + static_cast<std::ptrdiff_t>(flush), moved);
  return early;
}

}  // namespace halvorn::test
