#include "foundation/files/durability_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/atomic_file.h"
#include "foundation/files/unique_paths.h"
#include "support/crash_states.h"
#include "support/durability_recording.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::ReadFileBytes;
using test::TempFolder;
using test::WriteFileBytes;

std::vector<std::string> SortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The recording as lines, and its shape: the kinds in order (a Create or
// Content is a "Write"), adjacent repeats collapsed.
class Recorder : public test::DurabilityRecording {
 public:
  std::vector<std::string> Shape() {
    std::vector<std::string> shape;
    for (const std::string& line : Lines()) {
      std::string kind = line.substr(0, line.find(' '));
      if (kind == "Create" || kind == "Content") kind = "Write";
      if (shape.empty() || shape.back() != kind) shape.push_back(kind);
    }
    return shape;
  }
};

// A batch stages every content beside its target, flushes once, renames,
// flushes again: the targets keep their old content until the commit, and
// the number of flushes does not grow with the files for syncfs (one per
// file and folder with fsync). The default flushes a commit of a few files
// file by file, and only them: nothing else of the file system.
TEST(DurabilityBatchTest, ContentIsDurableBeforeAnyRenameAndFlushesAreFew) {
  struct Row {
    TSyncMethod Method;
    int Files;
    std::uint64_t Flushes;
    bool FileByFile;  // each flush names a file or folder; else syncfs
  } rows[] = {{TSyncMethod::FileSystem, 1, 2, false},
              {TSyncMethod::FileSystem, 30, 2, false},
              {TSyncMethod::EachFile, 3, 3 + 1, true},
              {TSyncMethod::Adaptive, 3, 3 + 1, true},
              {TSyncMethod::Adaptive, 30, 2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Files);
    test::SyncMethodScope method(row.Method);
    TempFolder dir;
    for (int i = 0; i < row.Files; ++i)
      ASSERT_TRUE(WriteFileBytes(dir.Sub("f" + std::to_string(i)), "old"));
    Recorder recorder;
    const std::uint64_t before = DurabilityFlushCount();
    TDurabilityBatch batch;
    std::vector<std::string> placed;
    for (int i = 0; i < row.Files; ++i) {
      std::string error;
      TStagedFileRef staged = batch.StageWrite(dir.Sub("f" + std::to_string(i)),
                                               "new " + std::to_string(i), 0600, true, nullptr, error);
      ASSERT_TRUE(staged) << error;
      staged->OnPlaced = [&](const std::string& path) { placed.push_back(path); };
      EXPECT_TRUE(IsReservedPath(dir.Sub("f" + std::to_string(i))));
    }
    EXPECT_EQ(ReadFileBytes(dir.Sub("f0")), "old");
    EXPECT_EQ(batch.Commit(), "");
    EXPECT_EQ(DurabilityFlushCount() - before, row.Flushes);
    EXPECT_EQ(recorder.Shape(), (std::vector<std::string>{"Write", "Sync", "Rename", "Sync"}));
    // File by file: only the commit's own files and their folder.
    const std::vector<std::string> synced = recorder.SyncedPaths();
    EXPECT_EQ(synced.size(), row.Flushes);
    for (const std::string& path : synced) {
      if (!row.FileByFile) {
        EXPECT_EQ(path, "") << "syncfs";
        continue;
      }
      EXPECT_TRUE(std::filesystem::path(path).parent_path().string().rfind(dir.Path(), 0) == 0 ||
                  path == std::filesystem::path(dir.Path()).lexically_normal().string())
          << path;
    }
    ASSERT_EQ(static_cast<int>(placed.size()), row.Files);
    for (int i = 0; i < row.Files; ++i) {
      EXPECT_EQ(ReadFileBytes(dir.Sub("f" + std::to_string(i))), "new " + std::to_string(i));
      EXPECT_FALSE(IsReservedPath(dir.Sub("f" + std::to_string(i))));
    }
    EXPECT_EQ(static_cast<int>(SortedEntries(dir.Path()).size()), row.Files);
    // An empty batch flushes nothing.
    const std::uint64_t after = DurabilityFlushCount();
    EXPECT_EQ(batch.Commit(), "");
    EXPECT_EQ(DurabilityFlushCount(), after);
  }
}

// The writers' own batch of one: WriteFileAtomically flushes twice and
// never leaves its temporary file; writes handed a batch join it and appear
// at its commit, writes handed none are in place when the call returns.
TEST(DurabilityBatchTest, WritersJoinTheBatchTheyAreHanded) {
  TempFolder dir;
  const std::uint64_t before = DurabilityFlushCount();
  EXPECT_EQ(WriteFileAtomically(dir.Sub("settings"), "alone"), "");
  EXPECT_EQ(DurabilityFlushCount() - before, 2u);

  TDurabilityBatch batch;
  std::string placedPath;
  EXPECT_EQ(WriteFileInBatch(&batch, dir.Sub("record"), "staged", true, nullptr, placedPath), "");
  EXPECT_EQ(placedPath, dir.Sub("record"));
  EXPECT_EQ(WriteProducedFileInBatch(
                &batch, dir.Sub("report"), [] { return std::string("made"); }, true, nullptr,
                placedPath),
            "");
  EXPECT_EQ(WriteFileInBatch(nullptr, dir.Sub("piece"), "at once", true, nullptr, placedPath), "");
  EXPECT_EQ(placedPath, dir.Sub("piece"));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("record")));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("report")));
  EXPECT_EQ(ReadFileBytes(dir.Sub("piece")), "at once");
  EXPECT_EQ(batch.Commit(), "");
  EXPECT_EQ(ReadFileBytes(dir.Sub("record")), "staged");
  EXPECT_EQ(ReadFileBytes(dir.Sub("report")), "made");
  EXPECT_EQ(SortedEntries(dir.Path()),
            (std::vector<std::string>{"piece", "record", "report", "settings"}));
}

// A new file whose name another writer took before the commit is placed
// under a name drawn again; without a way to draw one it stays unplaced and
// its writer is told.
TEST(DurabilityBatchTest, ATakenNameIsDrawnAgainAtTheCommit) {
  TempFolder dir;
  TDurabilityBatch batch;
  std::string error;
  std::string placed = "unset";
  TStagedFileRef drawn = batch.StageWrite(dir.Sub("Hello.eml"), "ours", 0600, false,
                                          [&] { return dir.Sub("Hello(2).eml"); }, error);
  drawn->OnPlaced = [&](const std::string& path) { placed = path; };
  std::string lostAnswer = "unset";
  TStagedFileRef lost = batch.StageWrite(dir.Sub("Taken.eml"), "lost", 0600, false, nullptr, error);
  lost->OnPlaced = [&](const std::string& path) { lostAnswer = path; };
  ASSERT_TRUE(WriteFileBytes(dir.Sub("Hello.eml"), "the other writer's"));
  ASSERT_TRUE(WriteFileBytes(dir.Sub("Taken.eml"), "another"));
  EXPECT_NE(batch.Commit(), "");
  EXPECT_EQ(placed, dir.Sub("Hello(2).eml"));
  EXPECT_EQ(lostAnswer, "");
  EXPECT_EQ(ReadFileBytes(dir.Sub("Hello(2).eml")), "ours");
  EXPECT_EQ(ReadFileBytes(dir.Sub("Hello.eml")), "the other writer's");
  EXPECT_EQ(SortedEntries(dir.Path()),
            (std::vector<std::string>{"Hello(2).eml", "Hello.eml", "Taken.eml"}));
}

// A file staged into another folder than the one it supersedes: the old
// file goes only after the new one is durable; a crash at any point is put
// right by the journal (a commit whose content was durable is finished and
// the old one goes, but never a file that took its name later; one whose
// content never reached the disk leaves the old one).
TEST(DurabilityBatchTest, ASupersededFileGoesOnlyOnceItsSuccessorIsDurable) {
  // The flushes are counted as syncfs writes them (one line each).
  const test::SyncMethodScope method(TSyncMethod::FileSystem);
  TempFolder dir;
  std::filesystem::create_directories(dir.Sub("from"));
  std::filesystem::create_directories(dir.Sub("to"));
  const std::string journal = dir.Sub("journal");
  ASSERT_TRUE(WriteFileBytes(dir.Sub("from/a.eml"), "as it arrived"));
  {
    Recorder recorder;
    TDurabilityBatch batch;
    batch.SetJournalFolder(journal, dir.Path());
    std::string error;
    ASSERT_TRUE(batch.StageWrite(dir.Sub("to/a.eml"), "finished", 0600, false, nullptr, error,
                                 dir.Sub("from/a.eml")));
    EXPECT_EQ(batch.Commit(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("from/a.eml")));
    EXPECT_EQ(ReadFileBytes(dir.Sub("to/a.eml")), "finished");
    const std::vector<std::string> lines = recorder.Lines();
    const auto at = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto removal = at("Remove a.eml");
    ASSERT_LT(removal, static_cast<long>(lines.size()));
    // Two flushes come before the removal: content, then the new name.
    EXPECT_EQ(std::count(lines.begin(), lines.begin() + removal, "Sync"), 2);
    // The journal stays until a later flush has made the removal durable.
    EXPECT_EQ(SortedEntries(journal).size(), 1u);
    TDurabilityBatch next;
    next.AddFolder(dir.Sub("to"));
    EXPECT_EQ(next.Commit(), "");
    EXPECT_TRUE(SortedEntries(journal).empty());
  }

  // Crashes, and what the journal makes of them at the next start.
  struct Row {
    const char* Case;
    int CrashAfter;    // the commit's step at which the crash comes
    bool OldReplaced;  // another file took the old name since
    bool OldExpected;  // the old file is there after the replay
    bool NewExpected;  // the new one is
    // The power went before the first flush had ended: the journal reached
    // the disk, the temporary file did not.
    bool TempLost = false;
    int Changed = 0;  // what the replay placed and removed
  } rows[] = {{"durable, not placed yet", 1, false, false, true, false, 2},
              {"placed, old not yet removed", 2, false, false, true, false, 1},
              {"placed, a new file under the old name", 2, true, true, true, false, 0},
              {"the journal on the disk, the new content not", 1, false, true, false, true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    ASSERT_TRUE(WriteFileBytes(dir.Sub("from/b.eml"), "old"));
    TDurabilityBatch batch;
    batch.SetJournalFolder(journal, dir.Path());
    std::string error;
    TStagedFileRef staged = batch.StageWrite(dir.Sub("to/b.eml"), "new", 0600, false, nullptr,
                                             error, dir.Sub("from/b.eml"));
    ASSERT_TRUE(staged);
    const std::string temp = staged->TempPath;
    CrashNextCommitForTests(row.CrashAfter);
    EXPECT_EQ(batch.Commit(), "crashed");
    EXPECT_EQ(SortedEntries(journal).size(), 1u);
    if (row.OldReplaced) {
      ASSERT_TRUE(WriteFileBytes(dir.Sub("from/b.eml"), "someone else's"));
    }
    if (row.TempLost) std::filesystem::remove(temp);
    EXPECT_EQ(ReplayDurabilityJournals(journal, dir.Path()), row.Changed);
    EXPECT_EQ(std::filesystem::exists(dir.Sub("from/b.eml")), row.OldExpected);
    EXPECT_EQ(std::filesystem::exists(dir.Sub("to/b.eml")), row.NewExpected);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_TRUE(SortedEntries(journal).empty());
    std::filesystem::remove(dir.Sub("from/b.eml"));
    std::filesystem::remove(dir.Sub("to/b.eml"));
  }
}

// A commit of a move alone has nothing of its own to flush before its
// rename: it flushes once, after it, and what rides from an earlier commit
// (a superseded file's removal, whose journal waits) rides on that flush:
// the journal goes only after it. A crash before it leaves the riders for
// the next commit.
TEST(DurabilityBatchTest, AMoveAloneFlushesOnceAndTakesWhatRides) {
  const test::SyncMethodScope method(TSyncMethod::EachFile);
  TempFolder dir;
  for (const char* folder : {"from", "to", "q1", "q2"})
    std::filesystem::create_directories(dir.Sub(folder));
  const std::string journal = dir.Sub("journal");
  const auto supersede = [&](const std::string& name) {
    ASSERT_TRUE(WriteFileBytes(dir.Sub("from/" + name), "as it arrived"));
    TDurabilityBatch batch;
    batch.SetJournalFolder(journal, dir.Path());
    std::string error;
    ASSERT_TRUE(batch.StageWrite(dir.Sub("to/" + name), "finished", 0600, false, nullptr, error,
                                 dir.Sub("from/" + name)));
    ASSERT_EQ(batch.Commit(), "");
    ASSERT_EQ(SortedEntries(journal).size(), 1u);
  };
  const auto normal = [](const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
  };
  supersede("a.eml");
  ASSERT_TRUE(WriteFileBytes(dir.Sub("q1/m.eml"), "moved as it is"));
  {
    Recorder recorder;
    TDurabilityBatch batch;
    batch.SetJournalFolder(journal, dir.Path());
    batch.StageMove(dir.Sub("q1/m.eml"), dir.Sub("q2/m.eml"), nullptr);
    EXPECT_EQ(batch.Commit(), "");
    EXPECT_EQ(recorder.Shape(), (std::vector<std::string>{"Rename", "Sync", "Remove"}));
    const std::vector<std::string> synced = recorder.SyncedPaths();
    for (const char* folder : {"q1", "q2", "from"})
      EXPECT_NE(std::find(synced.begin(), synced.end(), normal(dir.Sub(folder))), synced.end())
          << folder;
    EXPECT_TRUE(SortedEntries(journal).empty());
    EXPECT_EQ(ReadFileBytes(dir.Sub("q2/m.eml")), "moved as it is");
  }
  // Crashed amid its placing: nothing of it was flushed, the journal stays
  // and rides on.
  supersede("b.eml");
  ASSERT_TRUE(WriteFileBytes(dir.Sub("q1/n.eml"), "moved as it is"));
  {
    TDurabilityBatch batch;
    batch.StageMove(dir.Sub("q1/n.eml"), dir.Sub("q2/n.eml"), nullptr);
    CrashNextCommitForTests(10);
    EXPECT_EQ(batch.Commit(), "crashed");
    EXPECT_EQ(SortedEntries(journal).size(), 1u);
    Recorder recorder;
    TDurabilityBatch next;
    next.AddFolder(dir.Sub("q1"));
    EXPECT_EQ(next.Commit(), "");
    const std::vector<std::string> synced = recorder.SyncedPaths();
    EXPECT_NE(std::find(synced.begin(), synced.end(), normal(dir.Sub("from"))), synced.end());
    EXPECT_TRUE(SortedEntries(journal).empty());
  }
}

// A commit of several files, as the mail store makes them: two new files in
// two folders, a record replaced, a move, and a write that supersedes a file
// in another folder. Answers the files staged (relative names).
struct MultiFileCommit {
  // With `prepare` the folders and the files the commit changes are made.
  explicit MultiFileCommit(const TempFolder& dir, bool prepare = true) : Dir(dir) {
    if (!prepare) return;
    for (const char* folder : {"in", "out", "rec", "q1", "q2", "from", "to"})
      std::filesystem::create_directories(dir.Sub(folder));
    EXPECT_TRUE(WriteFileBytes(dir.Sub("rec/x"), "old record"));
    EXPECT_TRUE(WriteFileBytes(dir.Sub("q1/m"), "moved as it is"));
    EXPECT_TRUE(WriteFileBytes(dir.Sub("from/s"), "as it arrived"));
  }
  // Stages the commit into the batch, its writes deferred to the commit
  // with `deferred`; the new files go to `staged` (their temporary paths
  // are known once written).
  void Stage(TDurabilityBatch& batch, std::vector<TStagedFileRef>* staged = nullptr,
             bool deferred = false) {
    batch.SetJournalFolder(Dir.Sub("journal"), Dir.Path());
    batch.SetDeferWrites(deferred);
    std::string error;
    const auto write = [&](const char* path, const std::string& bytes, bool replace,
                           const std::string& supersedes) {
      TStagedFileRef file =
          batch.StageWrite(Dir.Sub(path), bytes, 0600, replace, nullptr, error, supersedes);
      ASSERT_TRUE(file) << error;
      if (staged != nullptr) staged->push_back(file);
    };
    write("in/a", "local copy " + std::string(50, 'a'), false, "");
    write("out/b", "outside copy", false, "");
    write("rec/x", "new record", true, "");
    batch.StageMove(Dir.Sub("q1/m"), Dir.Sub("q2/m"), nullptr);
    write("to/s", "processed", false, Dir.Sub("from/s"));
  }
  // The files a reader of the folders sees (no hidden ones, no journals).
  test::TFiles Visible() const {
    test::TFiles files;
    for (const auto& [path, content] : test::SnapshotFiles(Dir.Path()))
      if (path.rfind("journal/", 0) != 0 && path.find("/.") == std::string::npos)
        files[path] = content;
    return files;
  }
  static test::TFiles Before() {
    return {{"rec/x", "old record"}, {"q1/m", "moved as it is"}, {"from/s", "as it arrived"}};
  }
  static test::TFiles After() {
    return {{"in/a", "local copy " + std::string(50, 'a')},
            {"out/b", "outside copy"},
            {"rec/x", "new record"},
            {"q2/m", "moved as it is"},
            {"to/s", "processed"}};
  }
  const TempFolder& Dir;
};

// A crash at any point of a commit of several files leaves, after the
// start-up's replay, all of them or none: once the first flush has ended the
// commit is finished (whatever was placed already), and a journal or
// content that never reached the disk undoes it. A name taken meanwhile is
// drawn again beside it, never replaced. The same with the writes deferred
// to the commit, whose temporary files lie beside the journal: a disk that
// kept a rename's new name and not the removal of the old one (its folder
// was not flushed) leaves the file under both, and the replay keeps it once.
TEST(DurabilityBatchTest, ACommitOfSeveralFilesIsAllOrNothingAfterACrash) {
  struct Row {
    const char* Case;
    int CrashAt;  // CrashNextCommitForTests
    bool All;     // the whole commit is there after the replay, else none
    bool TempLost = false;      // the power took a temporary file
    bool JournalTorn = false;   // ... or the journal's end
    bool NameTaken = false;     // another file took out/b before the replay
    bool TempNameBack = false;  // out/b also under its temporary name again
  } rows[] = {
      {"after the first flush", 1, true},
      {"after the first placing", 11, true},
      {"amid the placings", 12, true},
      {"after the move", 14, true},
      {"after the last placing", 15, true},
      {"after the second flush", 2, true},
      {"a content lost with the power", 1, false, true},
      {"the journal torn", 1, false, false, true},
      {"a new file's name taken meanwhile", 11, true, false, false, true},
      {"a placed file's temporary name back", 2, true, false, false, false, true},
  };
  for (const bool deferred : {false, true}) {
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Case) + (deferred ? ", deferred" : ""));
    // Beside its target the old name goes with the new one's folder flush.
    if (row.TempNameBack && !deferred) continue;
    TempFolder dir;
    MultiFileCommit commit(dir);
    std::vector<TStagedFileRef> staged;
    {
      TDurabilityBatch batch;
      commit.Stage(batch, &staged, deferred);
      CrashNextCommitForTests(row.CrashAt);
      EXPECT_EQ(batch.Commit(), "crashed");
    }
    ASSERT_EQ(staged.size(), 4u);
    const std::string temp = staged[1]->TempPath;
    EXPECT_EQ(std::filesystem::path(temp).parent_path(),
              std::filesystem::path(dir.Sub(deferred ? "journal" : "out")));
    if (row.TempNameBack) std::filesystem::create_hard_link(dir.Sub("out/b"), temp);
    std::vector<std::string> journals = SortedEntries(dir.Sub("journal"));
    std::erase_if(journals, [](const std::string& name) { return name.rfind("journal-", 0) != 0; });
    ASSERT_EQ(journals.size(), 1u);
    if (row.TempLost) std::filesystem::remove(temp);
    if (row.JournalTorn) {
      const std::string path = dir.Sub("journal/" + journals[0]);
      const std::string text = ReadFileBytes(path);
      ASSERT_TRUE(WriteFileBytes(path, text.substr(0, text.size() - 10)));
    }
    if (row.NameTaken) {
      ASSERT_TRUE(WriteFileBytes(dir.Sub("out/b"), "another writer's"));
    }
    ReplayDurabilityJournals(dir.Sub("journal"), dir.Path());
    // Temporary files a replay that undid its commit left beside the
    // journal go as the store's start-up removes them.
    RemoveStaleTemporaryFiles(dir.Sub("journal"));
    EXPECT_TRUE(SortedEntries(dir.Sub("journal")).empty());
    test::TFiles expected = row.All ? MultiFileCommit::After() : MultiFileCommit::Before();
    test::TFiles visible = commit.Visible();
    if (row.NameTaken) {
      // Ours under a name drawn beside the taken one.
      EXPECT_EQ(visible["out/b"], "another writer's");
      visible.erase("out/b");
      std::string drawn;
      for (const auto& [path, content] : visible)
        if (path.rfind("out/", 0) == 0) drawn = path;
      ASSERT_NE(drawn, "");
      visible["out/b"] = visible[drawn];
      visible.erase(drawn);
    }
    EXPECT_EQ(visible, expected);
    // No temporary file is left behind by a replay that finished.
    if (row.All) {
      EXPECT_EQ(test::SnapshotFiles(dir.Path()).size(), expected.size() + (row.NameTaken ? 1 : 0));
    }
    // A second replay (a crash during the first) changes nothing.
    EXPECT_EQ(ReplayDurabilityJournals(dir.Sub("journal"), dir.Path()), 0);
  }
  }
}

// The crash model the power-loss tests judge by: a flush of a file makes
// its content durable under whatever name the file later has, a flush of a
// folder its entries, syncfs everything; nothing else is durable. A model
// kinder than the disk would let every power-loss test pass.
TEST(DurabilityBatchTest, TheCrashModelKeepsOnlyWhatAFlushNamed) {
  const std::string root = "/r";
  const std::vector<TDurabilityOp> ops = {
      {TDurabilityOp::Create, "/r/q/tmp", "", ""},          // 0
      {TDurabilityOp::Content, "/r/q/tmp", "", "new"},      // 1
      {TDurabilityOp::Sync, "/r/q/tmp", "", ""},            // 2: the file
      {TDurabilityOp::Rename, "/r/q/tmp", "/r/q/m", ""},    // 3
      {TDurabilityOp::Sync, "/r/other", "", ""},            // 4: another folder
      {TDurabilityOp::Sync, "/elsewhere/q", "", ""},        // 5: outside the root
      {TDurabilityOp::Sync, "/r/q", "", ""},                // 6: its folder
      {TDurabilityOp::Create, "/r/q/x", "", ""},            // 7
      {TDurabilityOp::Content, "/r/q/x", "", "x"},          // 8
      {TDurabilityOp::Sync, "", "", ""},                    // 9: syncfs
  };
  const test::TFiles initial = {{"q/old", "old"}};
  const test::TFiles renamed = {{"q/old", "old"}, {"q/m", "new"}};
  const struct {
    std::size_t Cut;
    test::TFiles Kept;     // nothing since persisted
    bool ContentDurable;   // of "q/m" (or "q/tmp" before the rename)
  } rows[] = {
      {2, initial, false},   // written, not flushed
      {3, initial, true},    // the content flushed, its name not
      {6, initial, true},    // renamed; other folders flushed
      {7, renamed, true},    // its folder flushed: the name too
      {9, renamed, true},    // x not flushed yet
      {10, {{"q/old", "old"}, {"q/m", "new"}, {"q/x", "x"}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("cut " + std::to_string(row.Cut));
    EXPECT_EQ(test::CrashState(initial, ops, row.Cut, root, [](std::size_t) { return false; }),
              row.Kept);
    test::TDurableFiles files(initial, root);
    for (std::size_t i = 0; i < row.Cut; ++i) files.Apply(ops[i]);
    EXPECT_EQ(files.Durable(), row.Kept);
    EXPECT_EQ(files.ContentDurable(row.Cut <= 3 ? "q/tmp" : "q/m"), row.ContentDurable);
  }
  // Whatever is not durable may have reached the disk all the same.
  EXPECT_EQ(test::CrashState(initial, ops, 4, root, [](std::size_t) { return true; }), renamed);
}

// The same commit cut by a power loss at every point of its recording, with
// none, all or a mix of the operations since the last flush on the disk:
// the replay leaves all of it or none.
TEST(DurabilityBatchTest, APowerCutAtAnyPointLeavesTheWholeCommitOrNone) {
  for (const bool deferred : {false, true}) {
  SCOPED_TRACE(deferred ? "deferred writes" : "writes at once");
  TempFolder dir;
  MultiFileCommit commit(dir);
  const test::TFiles initial = test::SnapshotFiles(dir.Path());
  std::vector<TDurabilityOp> ops;
  {
    Recorder recorder;
    TDurabilityBatch batch;
    commit.Stage(batch, nullptr, deferred);
    EXPECT_EQ(batch.Commit(), "");
    // The next commit's flush makes the superseded file's removal durable.
    TDurabilityBatch next;
    next.AddFolder(dir.Sub("from"));
    EXPECT_EQ(next.Commit(), "");
    ops = recorder.Ops();
  }
  EXPECT_EQ(commit.Visible(), MultiFileCommit::After());
  EXPECT_TRUE(SortedEntries(dir.Sub("journal")).empty());
  int all = 0;
  int none = 0;
  for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
    const std::function<bool(std::size_t)> variants[] = {
        [](std::size_t) { return false; },
        [](std::size_t) { return true; },
        [](std::size_t i) { return i % 2 == 0; },
        [](std::size_t i) { return i % 2 == 1; },
    };
    for (const auto& persisted : variants) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      TempFolder crashed;
      test::WriteFiles(test::CrashState(initial, ops, cut, dir.Path(), persisted),
                       crashed.Path());
      MultiFileCommit view(crashed, false);
      ReplayDurabilityJournals(crashed.Sub("journal"), crashed.Path());
      const test::TFiles visible = view.Visible();
      if (visible == MultiFileCommit::After())
        ++all;
      else if (visible == MultiFileCommit::Before())
        ++none;
      else
        ADD_FAILURE() << "a part of the commit: " << testing::PrintToString(visible);
    }
  }
  EXPECT_GT(all, 0);
  EXPECT_GT(none, 0);
  }
}

// What is taken back or dropped leaves nothing behind; a retargeted move to
// its own source is dropped; a failed first flush places nothing.
TEST(DurabilityBatchTest, UnstagedRetargetedDiscardedAndFailedCommitsLeaveTheOldFiles) {
  TempFolder dir;
  ASSERT_TRUE(WriteFileBytes(dir.Sub("a"), "old a"));
  ASSERT_TRUE(WriteFileBytes(dir.Sub("b"), "old b"));
  std::string error;
  {
    TDurabilityBatch batch;
    TStagedFileRef write = batch.StageWrite(dir.Sub("a"), "new a", 0600, true, nullptr, error);
    TStagedFileRef move = batch.StageMove(dir.Sub("b"), dir.Sub("c"), nullptr);
    TDurabilityBatch::Retarget(move, dir.Sub("b"), dir.Sub("b"), nullptr);
    EXPECT_EQ(move->State, TStagedFile::Dropped);
    TDurabilityBatch::Unstage(write);
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(batch.Commit(), "");
  }
  bool told = false;
  {
    TDurabilityBatch batch;
    TStagedFileRef write = batch.StageWrite(dir.Sub("a"), "new a", 0600, true, nullptr, error);
    write->OnPlaced = [&](const std::string& path) { told = path.empty(); };
  }  // gone without its commit
  EXPECT_TRUE(told);
  {
    TDurabilityBatch batch;
    batch.StageWrite(dir.Sub("a"), "new a", 0600, true, nullptr, error);
    // The next staged write carries a flush failure to its commit.
    FailNextAtomicWriteForTests(AtomicWriteStep::Sync, EIO);
    batch.StageWrite(dir.Sub("b"), "new b", 0600, true, nullptr, error);
    EXPECT_NE(batch.Commit(), "");
  }
  // The failure belongs to the batch it was staged in: a commit on another
  // thread meets it, and the staging thread's next batch does not.
  for (const AtomicWriteStep step : {AtomicWriteStep::Sync, AtomicWriteStep::Rename}) {
    TDurabilityBatch batch;
    batch.SetDeferWrites(true);
    FailNextAtomicWriteForTests(step, EIO);
    batch.StageWrite(dir.Sub("a"), "new a", 0600, true, nullptr, error);
    std::string answer;
    std::thread([&] { answer = batch.Commit(); }).join();
    EXPECT_NE(answer, "");
    EXPECT_EQ(ReadFileBytes(dir.Sub("a")), "old a");
    TDurabilityBatch next;
    next.StageWrite(dir.Sub("c"), "new c", 0600, true, nullptr, error);
    EXPECT_EQ(next.Commit(), "");
    ASSERT_TRUE(std::filesystem::remove(dir.Sub("c")));
  }
  EXPECT_EQ(ReadFileBytes(dir.Sub("a")), "old a");
  EXPECT_EQ(ReadFileBytes(dir.Sub("b")), "old b");
  EXPECT_EQ(SortedEntries(dir.Path()), (std::vector<std::string>{"a", "b"}));
}

// A content joined from a head and a stretch of an open file (mail too large
// to be held whole) is written at once, also in a batch that defers its
// writes, and placed whole by the commit; a source shorter than promised
// stages nothing and leaves no temporary file.
TEST(DurabilityBatchTest, AJoinedWriteCopiesItsStretchOfTheSource) {
  TempFolder dir;
  std::string source;
  for (int i = 0; source.size() < (3u << 20); ++i) source += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(WriteFileBytes(dir.Sub("spool"), source));
  const int fd = ::open(dir.Sub("spool").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{fd};
  std::string error;
  for (const bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "deferring batch" : "batch");
    TDurabilityBatch batch;
    batch.SetDeferWrites(defer);
    const std::int64_t from = 7;
    const std::int64_t length = static_cast<std::int64_t>(source.size()) - from - 3;
    TStagedFileRef staged = batch.StageWriteJoined(dir.Sub("joined"), "head\r\n", fd, from, length,
                                                   0600, true, nullptr, error);
    ASSERT_TRUE(staged) << error;
    EXPECT_EQ(staged->WrittenBytes, static_cast<std::size_t>(length) + 6);
    EXPECT_EQ(batch.Commit(), "");
    EXPECT_EQ(ReadFileBytes(dir.Sub("joined")),
              "head\r\n" +
                  source.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(length)));
  }
  TDurabilityBatch batch;
  EXPECT_FALSE(batch.StageWriteJoined(dir.Sub("short"), "head", fd, 0,
                                      static_cast<std::int64_t>(source.size()) + 1, 0600, true,
                                      nullptr, error));
  EXPECT_NE(error, "");
  EXPECT_TRUE(batch.Empty());
  EXPECT_EQ(SortedEntries(dir.Path()), (std::vector<std::string>{"joined", "spool"}));
}

// A batch that defers its writes writes nothing until its commit, which may
// run on another thread: there every content is written and flushed before
// any rename, the file superseded goes once its successor is durable, and a
// write that cannot be made there is not placed (its writer hears so) while
// the others are.
TEST(DurabilityBatchTest, DeferredWritesAreMadeByTheCommit) {
  TempFolder dir;
  for (const char* folder : {"from", "to", "gone"}) std::filesystem::create_directories(dir.Sub(folder));
  ASSERT_TRUE(WriteFileBytes(dir.Sub("from/a.eml"), "as it arrived"));
  ASSERT_TRUE(WriteFileBytes(dir.Sub("to/b"), "old b"));
  TDurabilityBatch batch;
  batch.SetJournalFolder(dir.Sub("journal"), dir.Path());
  batch.SetDeferWrites(true);
  std::string error;
  std::map<std::string, std::string> told;
  const auto stage = [&](const std::string& path, const std::string& bytes, bool replace,
                         const std::string& supersedes) {
    TStagedFileRef staged = batch.StageWrite(dir.Sub(path), bytes, 0600, replace, nullptr, error,
                                             supersedes.empty() ? "" : dir.Sub(supersedes));
    ASSERT_TRUE(staged) << error;
    staged->OnPlaced = [&told, path](const std::string& placed) { told[path] = placed; };
  };
  stage("to/a.eml", "finished", false, "from/a.eml");
  stage("to/b", "new b", true, "");
  stage("gone/c", "never written", true, "");
  // Contents made by the commit: on its thread, once; one that cannot be
  // made is not placed.
  std::thread::id producedOn;
  int produced = 0;
  for (const auto& [path, raises] : {std::pair<std::string, bool>{"to/d", false}, {"to/e", true}}) {
    TStagedFileRef staged = batch.StageWriteProduced(
        dir.Sub(path),
        [&, raises = raises]() -> std::string {
          if (raises) throw std::runtime_error("nothing to say");
          producedOn = std::this_thread::get_id();
          ++produced;
          return "made late";
        },
        0600, true, nullptr, error);
    ASSERT_TRUE(staged) << error;
    staged->OnPlaced = [&told, path = path](const std::string& placed) { told[path] = placed; };
  }
  EXPECT_EQ(produced, 0);
  // Staged, not written: no temporary file anywhere yet, the names reserved.
  EXPECT_EQ(SortedEntries(dir.Sub("to")), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(SortedEntries(dir.Sub("gone")).empty());
  EXPECT_TRUE(IsReservedPath(dir.Sub("to/a.eml")));
  std::filesystem::remove(dir.Sub("gone"));

  Recorder recorder;
  std::string answer;
  std::thread committer([&] { answer = batch.Commit(); });
  committer.join();
  EXPECT_NE(answer, "");
  EXPECT_EQ(told, (std::map<std::string, std::string>{{"gone/c", ""},
                                                      {"to/a.eml", dir.Sub("to/a.eml")},
                                                      {"to/b", dir.Sub("to/b")},
                                                      {"to/d", dir.Sub("to/d")},
                                                      {"to/e", ""}}));
  EXPECT_EQ(ReadFileBytes(dir.Sub("to/a.eml")), "finished");
  EXPECT_EQ(ReadFileBytes(dir.Sub("to/b")), "new b");
  EXPECT_EQ(ReadFileBytes(dir.Sub("to/d")), "made late");
  EXPECT_EQ(produced, 1);
  EXPECT_NE(producedOn, std::this_thread::get_id());
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("from/a.eml")));
  EXPECT_EQ(SortedEntries(dir.Sub("to")), (std::vector<std::string>{"a.eml", "b", "d"}));
  EXPECT_FALSE(IsReservedPath(dir.Sub("gone/c")));
  // Written at the commit, all before the first flush; the superseded file
  // removed after the second.
  const std::vector<std::string> shape = recorder.Shape();
  ASSERT_GE(shape.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(shape.begin(), shape.begin() + 4),
            (std::vector<std::string>{"Write", "Sync", "Rename", "Sync"}));
  EXPECT_EQ(shape.back(), "Remove");
}

// What a commit flushes file by file, and when it tells its caller the
// files are safe. Two new files in two folders: journalled, the first flush
// holds the contents, the journal and the folders of both; with the writes
// deferred the temporary files lie beside the journal, so its folder is the
// only one, and the new names ride on the next flush of any batch, which
// removes the journal. A journalled commit is safe once that flush has
// ended and the files are placed (the replay finishes it), before its
// second flush; one without a journal only after it; a failed one never.
TEST(DurabilityBatchTest, AJournalledCommitFlushesFewFoldersAndIsSafeBeforeItsSecondFlush) {
  const test::SyncMethodScope method(TSyncMethod::EachFile);
  struct Row {
    const char* Case;
    bool Deferred;
    int Files;  // new files, in folders a and b
    bool FailFlush;
    std::vector<std::string> Shape;  // "Safe" where the caller hears it
    std::size_t FirstFlush;          // fsyncs before the renames
    std::size_t Flushes;
    bool NamesRide = false;  // flushed by the next commit, the journal kept till then
  } rows[] = {
      {"deferred", true, 2, false, {"Write", "Sync", "Rename", "Safe"}, 4, 4, true},
      {"at once", false, 2, false, {"Write", "Sync", "Rename", "Safe", "Sync"}, 6, 8},
      {"one file, no journal", true, 1, false, {"Write", "Sync", "Rename", "Sync", "Safe"}, 1, 2},
      {"a failed flush", true, 2, true, {"Write", "Remove"}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Case);
    TempFolder dir;
    for (const char* folder : {"a", "b"}) std::filesystem::create_directories(dir.Sub(folder));
    {
      // What rides from earlier commits (their journals' removals) goes
      // first.
      TDurabilityBatch riders;
      riders.AddFolder(dir.Path());
      ASSERT_EQ(riders.Commit(), "");
    }
    TDurabilityBatch batch;
    batch.SetJournalFolder(dir.Sub("journal"), dir.Path());
    batch.SetDeferWrites(row.Deferred);
    Recorder recorder;
    std::string error;
    for (int i = 0; i < row.Files; ++i) {
      if (row.FailFlush && i == 0) FailNextAtomicWriteForTests(AtomicWriteStep::Sync, EIO);
      ASSERT_TRUE(batch.StageWrite(dir.Sub(i == 0 ? "a/1" : "b/2"), "new", 0600, false, nullptr,
                                   error));
    }
    batch.SetOnDurable([] { RecordDurabilityEvent("Safe"); });
    EXPECT_EQ(batch.Commit().empty(), !row.FailFlush);
    std::vector<std::string> shape;
    for (std::string kind : recorder.Shape()) {
      if (kind == "Event") kind = "Safe";
      if (kind == "Remove" && !shape.empty() && shape.back() == "Remove") continue;
      shape.push_back(kind);
    }
    // The journal's removal after the second flush is tidying.
    if (!row.FailFlush && row.Files > 1 && !row.NamesRide) {
      ASSERT_EQ(shape.back(), "Remove");
      shape.pop_back();
    }
    EXPECT_EQ(shape, row.Shape);
    const std::vector<std::string> lines = recorder.Lines();
    const std::size_t renamed =
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& line) { return line.rfind("Rename", 0) == 0; }) -
        lines.begin();
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count_if(lines.begin(), lines.begin() + std::min(renamed, lines.size()),
                                [](const std::string& line) { return line.rfind("Sync", 0) == 0; })),
              row.FirstFlush);
    EXPECT_EQ(recorder.SyncedPaths().size(), row.Flushes);
    if (!row.NamesRide) continue;
    const auto normal = [](const std::string& path) {
      return std::filesystem::path(path).lexically_normal().string();
    };
    std::vector<std::string> journals = SortedEntries(dir.Sub("journal"));
    ASSERT_EQ(journals.size(), 1u);
    // A batch that leaves what rides flushes its own alone: the names and
    // the journal wait.
    std::filesystem::create_directories(dir.Sub("c"));
    TDurabilityBatch leaving;
    leaving.SetLeavesRiders(true);
    leaving.AddFolder(dir.Sub("c"));
    ASSERT_EQ(leaving.Commit(), "");
    const std::vector<std::string> left = recorder.SyncedPaths();
    ASSERT_EQ(left.size(), row.Flushes + 1);
    EXPECT_EQ(left.back(), normal(dir.Sub("c")));
    EXPECT_EQ(SortedEntries(dir.Sub("journal")), journals);
    // The next commit flushes the new names with its own, then the journal
    // goes.
    TDurabilityBatch next;
    next.AddFolder(dir.Path());
    ASSERT_EQ(next.Commit(), "");
    std::vector<std::string> synced = recorder.SyncedPaths();
    synced.erase(synced.begin(), synced.begin() + static_cast<std::ptrdiff_t>(row.Flushes) + 1);
    std::sort(synced.begin(), synced.end());
    EXPECT_EQ(synced, (std::vector<std::string>{normal(dir.Path()), normal(dir.Sub("a")),
                                                normal(dir.Sub("b"))}));
    EXPECT_TRUE(SortedEntries(dir.Sub("journal")).empty());
  }
}

// The start-up clean-up removes what interrupted writes left, and nothing
// else.
TEST(DurabilityBatchTest, StaleTemporaryFilesAreRemovedAtStartUp) {
  TempFolder dir;
  for (const char* name : {".a.eml.Xy12Zq", ".QuorSettings.txt.000000", ".hidden.eml", "a.eml",
                           ".b.eml.Xy12Z", ".c.eml.Xy1-Zq"})
    ASSERT_TRUE(WriteFileBytes(dir.Sub(name), "x"));
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir.Path()), 2);
  EXPECT_EQ(SortedEntries(dir.Path()),
            (std::vector<std::string>{".b.eml.Xy12Z", ".c.eml.Xy1-Zq", ".hidden.eml", "a.eml"}));
}

}  // namespace
}  // namespace halvorn
