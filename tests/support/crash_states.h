// A model of the files under a folder, replayed from what the durability
// mechanism recorded (durability_recording.h), and the states a power cut
// could leave at any point of the recording.
//
// The model knows both ways the mechanism flushes: a Sync without a path
// (syncfs) makes everything before it durable; a Sync of a file (fsync)
// makes that file's content durable, under whatever name it has then, and a
// Sync of a folder the changes of its entries (a file made or removed there,
// a rename into it). Files are followed as the file system does, by their
// inodes: content written to a temporary file whose name was never made
// durable still arrives under the name a durable rename gives it. A power cut
// just before operation `cut` leaves every operation made durable before it
// plus any subset of the others (each one persisted or lost, in their order).
// A file created whose content was lost is empty. A rename is one step, as on
// Linux file systems.
//
// Below the model, what every power-loss test does with it: where to cut,
// the three states checked at each cut, the run over the cuts, and the
// recording made wrong on purpose to show that an ordering checker is not
// trusting. The fresh start over a state is CheckRecoveredState
// (store_test_support.h).
#pragma once

#include <algorithm>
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

namespace detail {

inline std::string FolderOfRelative(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// What the model knows of each operation: the paths relative to the root
// (empty outside it), the inode it touches, and for a Sync what it flushes.
struct TOpFacts {
  std::string Path, Target;
  int Inode = -1;
  enum TSync { NotASync, Everything, File, Folder, Nothing } Sync = NotASync;
};

inline std::vector<TOpFacts> OpFacts(const TFiles& initial, const std::vector<TDurabilityOp>& ops,
                                     std::size_t count, const std::string& root) {
  std::map<std::string, int> names;
  int next = 0;
  for (const auto& [path, content] : initial) names[path] = next++;
  std::vector<TOpFacts> facts(std::min(count, ops.size()));
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const TDurabilityOp& op = ops[i];
    TOpFacts& f = facts[i];
    f.Path = RelativeTo(root, op.Path);
    f.Target = op.Target.empty() ? std::string() : RelativeTo(root, op.Target);
    const auto named = [&](const std::string& path) {
      const auto it = names.find(path);
      return it == names.end() ? -1 : it->second;
    };
    switch (op.Kind) {
      case TDurabilityOp::Create:
        if (f.Path.empty()) break;
        f.Inode = next++;
        names[f.Path] = f.Inode;
        break;
      case TDurabilityOp::Content:
        f.Inode = named(f.Path);
        break;
      case TDurabilityOp::Rename:
        f.Inode = named(f.Path);
        names.erase(f.Path);
        if (f.Inode >= 0 && !f.Target.empty()) names[f.Target] = f.Inode;
        break;
      case TDurabilityOp::Remove:
        f.Inode = named(f.Path);
        names.erase(f.Path);
        break;
      case TDurabilityOp::Sync:
        if (op.Path.empty()) {
          f.Sync = TOpFacts::Everything;
        } else {
          const std::string normal = std::filesystem::path(op.Path).lexically_normal().string();
          const std::string prefix = root.back() == '/' ? root : root + "/";
          f.Path = normal == root || normal + "/" == prefix ? std::string() : RelativeTo(root, normal);
          const bool inRoot = normal == root || normal + "/" == prefix || !f.Path.empty();
          f.Inode = inRoot ? named(f.Path) : -1;
          f.Sync = !inRoot ? TOpFacts::Nothing : f.Inode >= 0 ? TOpFacts::File : TOpFacts::Folder;
        }
        break;
      default:
        break;
    }
  }
  return facts;
}

// Which operations before `cut` a later flush before `cut` made durable.
inline std::vector<bool> DurableBefore(const std::vector<TDurabilityOp>& ops,
                                       const std::vector<TOpFacts>& facts, std::size_t cut) {
  const std::size_t end = std::min(cut, facts.size());
  std::vector<bool> durable(end, false);
  bool everything = false;
  std::set<int> inodes;
  std::set<std::string> folders;
  for (std::size_t k = end; k-- > 0;) {
    const TOpFacts& f = facts[k];
    switch (ops[k].Kind) {
      case TDurabilityOp::Sync:
        if (f.Sync == TOpFacts::Everything) everything = true;
        if (f.Sync == TOpFacts::File) inodes.insert(f.Inode);
        if (f.Sync == TOpFacts::Folder) folders.insert(f.Path);
        break;
      case TDurabilityOp::Content:
        durable[k] = everything || inodes.count(f.Inode) != 0;
        break;
      case TDurabilityOp::Create:
      case TDurabilityOp::Remove:
        durable[k] = everything || folders.count(FolderOfRelative(f.Path)) != 0;
        break;
      case TDurabilityOp::Rename:
        durable[k] = everything || folders.count(FolderOfRelative(f.Target)) != 0;
        break;
      default:
        break;
    }
  }
  return durable;
}

// Names and inodes after a replay.
struct TReplayed {
  std::map<std::string, int> Names;
  std::map<int, std::string> Data;
  TFiles Files() const {
    TFiles files;
    for (const auto& [path, inode] : Names) {
      const auto data = Data.find(inode);
      files[path] = data == Data.end() ? std::string() : data->second;
    }
    return files;
  }
};

// The names and inodes when the operations before `cut` for which `applied`
// answers true reached the disk, in their order.
inline TReplayed Replay(const TFiles& initial, const std::vector<TDurabilityOp>& ops,
                        const std::vector<TOpFacts>& facts, std::size_t cut,
                        const std::function<bool(std::size_t)>& applied) {
  TReplayed state;
  std::map<std::string, int>& names = state.Names;
  std::map<int, std::string>& data = state.Data;
  int next = 0;
  for (const auto& [path, content] : initial) {
    names[path] = next;
    data[next++] = content;
  }
  for (std::size_t i = 0; i < cut && i < facts.size(); ++i) {
    const TOpFacts& f = facts[i];
    if (ops[i].Kind == TDurabilityOp::Sync || ops[i].Kind == TDurabilityOp::Event) continue;
    if (f.Inode < 0 || !applied(i)) continue;
    switch (ops[i].Kind) {
      case TDurabilityOp::Create:
        names[f.Path] = f.Inode;
        data.emplace(f.Inode, std::string());
        break;
      case TDurabilityOp::Content:
        data[f.Inode] = ops[i].Bytes;
        break;
      case TDurabilityOp::Rename: {
        const auto it = names.find(f.Path);
        if (it != names.end() && it->second == f.Inode) names.erase(it);
        if (!f.Target.empty()) names[f.Target] = f.Inode;
        data.emplace(f.Inode, std::string());
        break;
      }
      case TDurabilityOp::Remove: {
        const auto it = names.find(f.Path);
        if (it != names.end() && it->second == f.Inode) names.erase(it);
        break;
      }
      default:
        break;
    }
  }
  return state;
}

}  // namespace detail

// The state a power cut just before operation `cut` leaves, when of the
// operations no flush before the cut made durable exactly those for which
// `persisted` answers true reached the disk.
inline TFiles CrashState(const TFiles& initial, const std::vector<TDurabilityOp>& ops,
                         std::size_t cut, const std::string& root,
                         const std::function<bool(std::size_t)>& persisted) {
  const std::vector<detail::TOpFacts> facts = detail::OpFacts(initial, ops, cut, root);
  const std::vector<bool> durable = detail::DurableBefore(ops, facts, cut);
  return detail::Replay(initial, ops, facts, cut,
                        [&](std::size_t i) { return durable[i] || persisted(i); })
      .Files();
}

// The ordering checkers' view, operation by operation: what the files hold
// (Current) and what a power cut would surely leave (Durable: CrashState with
// nothing persisted that no flush made durable).
class TDurableFiles {
 public:
  TDurableFiles(const TFiles& initial, std::string root)
      : FInitial(initial), FCurrent(initial), FRoot(std::move(root)) {}
  void Apply(const TDurabilityOp& op) {
    FOps.push_back(op);
    ApplyOp(FCurrent, op, FRoot);
    if (op.Kind != TDurabilityOp::Event) FKnown = false;
  }
  const TFiles& Current() const { return FCurrent; }
  const TFiles& Durable() {
    Refresh();
    return FDurable;
  }
  // The file that has the (relative) name now holds content a power cut
  // would keep, whatever name it would have then: its bytes are durable.
  bool ContentDurable(const std::string& path) {
    Refresh();
    const auto named = FNow.Names.find(path);
    if (named == FNow.Names.end()) return false;
    const auto kept = FDurableState.Data.find(named->second);
    const auto now = FCurrent.find(path);
    return kept != FDurableState.Data.end() && now != FCurrent.end() && kept->second == now->second;
  }

 private:
  void Refresh() {
    if (FKnown) return;
    const std::vector<detail::TOpFacts> facts = detail::OpFacts(FInitial, FOps, FOps.size(), FRoot);
    const std::vector<bool> durable = detail::DurableBefore(FOps, facts, FOps.size());
    FDurableState = detail::Replay(FInitial, FOps, facts, FOps.size(),
                                   [&](std::size_t i) { return durable[i]; });
    FNow = detail::Replay(FInitial, FOps, facts, FOps.size(), [](std::size_t) { return true; });
    FDurable = FDurableState.Files();
    FKnown = true;
  }

  TFiles FInitial;
  TFiles FCurrent;
  std::string FRoot;
  std::vector<TDurabilityOp> FOps;
  detail::TReplayed FDurableState;
  detail::TReplayed FNow;
  TFiles FDurable = FInitial;
  bool FKnown = false;
};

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
