// The incoming road's two speed goals, each measured on the work disk (the
// tests' scratch folder) and on tmpfs (/dev/shm): every benchmark below runs
// once for each place, so one run of the program gives all four figures.
// The mail is a fixed sample of the corpus: every 6th message from the first,
// 1 000 messages, written as "msg-NNNN.eml" into unprocessed-incoming of a
// throw-away install folder.
//
// 1. BM_DefaultRules: the road's own work against judging. The install
//    folder has the program's default rules as a fresh install makes them
//    (no rules file and no backup: the rules-file load makes the built-in
//    test, action and rule; then saved, as the first exit saves them),
//    network tests off. halvorn-classify (built with this program) judges
//    the sample with `--data` that install folder and `--summary`, as a
//    child process, before the thread runs; then the incoming thread takes
//    the same messages until nothing waits. The thread's rate is the sample
//    size divided by the CPU seconds of this whole process (getrusage
//    RUSAGE_SELF, user + system, every thread) from the thread's resume to
//    the tick that finds it idle, its last batch committed. The ratio is
//    taken against the classifier's own --summary figure (its process CPU
//    clock from the first message judged to its last commit, so without its
//    start-up). As a cross-check the classifier's CPU time from wait4 less
//    that of a run over an empty folder (its start-up alone) gives a second
//    rate, printed beside it. The classifier keeps only a throw-away copy
//    of the folder and flushes nothing; the thread's commits are part of
//    the road's work. The counters also give the messages the thread held
//    and those the classifier called spam. Goal: thread / classifier at
//    least 0.8.
// 2. BM_NoRules: the road's cost over the bare minimum of work. No rules.
//    First an untimed run of the thread over the sample, with the
//    durability recorder on, captures every commit's files (the bytes of
//    each message file, side record and report as placed, what each commit
//    moved and the files it removed once its successors were durable).
//    Then, each in a fresh install folder holding the same sample: the
//    thread's run (wall time from its resume to idle), and the reference:
//    messages in batches of 50, each message's file read (open/read) and
//    parsed into its parts, then for batch k the files of the thread's
//    commit k written as the batch commit writes them, with plain POSIX
//    calls: each content into a hidden temporary file beside its target
//    (and the commit's journal when the thread's commit had one), the first
//    flush (syncfs of each file system touched, or fsync of each file and
//    folder when the program's sync method is set so), the renames (never
//    replacing, unless the target exists), the second flush, then the
//    superseded files removed (their identity read first, as the commit
//    checks it) and the previous journal removed after the next first
//    flush. Goal: thread / reference wall time at most 3. The CPU ratio
//    (this process's, same windows), both rates in messages per CPU-second
//    and flushes per message of both are printed too; the thread's rate
//    here is the road's own work, without rules, beside the classifier's
//    above.
// After Google Benchmark's table the four ratios are printed beside their
// goals (medians when --benchmark_repetitions asks for more rounds).
// "thread system share" is the kernel's part of the thread's CPU seconds
// (file writes, renames, flushes, reads, thread wake-ups, page faults).
//
// Instructions. The machine may be shared (and a virtual machine may offer
// no hardware counters), so CPU seconds wander from run to run; instruction
// counts are the steadier figure for comparing two builds. Under callgrind
// the thread's run is a dump of its own ("the thread's run": every thread
// of this process from the resume to idle), and the classifier's two runs
// are traced as children (scripts/incoming-goal-instructions.sh does it and
// prints the ratio):
//   valgrind --tool=callgrind --trace-children=yes
//     --callgrind-out-file=cg.%p bench/incoming_goal_bench
//     --benchmark_filter=DefaultRules/tmpfs
// (one command line)
// The thread's instructions per message are that dump's total over the
// sample size; judging's are (the sample run's total less the empty run's)
// over the sample size; the instruction ratio is judging's over the
// thread's. Under callgrind the threads take turns, so the look-ahead and
// the commit helper do the same work but none of it overlaps.
// HALVORN_BENCH_DIR is not read: the program measures both places itself
// (--benchmark_filter=/tmpfs or /disk picks one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include "bench/corpus_messages.h"
#include "bench/processing_modules.h"
#include "foundation/files/durability_batch.h"
#include "lists/network_tests.h"
#include "processing/processing_test_support.h"
#include "processing/rules_file.h"

extern char** environ;

namespace {

using namespace halvorn;

constexpr std::size_t kSampleStep = 6;
constexpr std::size_t kSampleSize = 1000;
constexpr std::size_t kReferenceBatch = 50;
constexpr int kIdleTimeoutMs = 3600000;

enum class TPlace { Disk, Tmpfs };

std::unique_ptr<test::TempFolder> NewPlaceFolder(TPlace place) {
  if (place == TPlace::Tmpfs) return test::TempFolder::Under("/dev/shm");
  return std::make_unique<test::TempFolder>();
}

// The sample, once per program.
const std::vector<const std::string*>& GoalSample() {
  static const std::vector<const std::string*> sample = [] {
    std::vector<const std::string*> every = bench::EveryNthMessage(kSampleStep);
    if (every.size() > kSampleSize) every.resize(kSampleSize);
    return every;
  }();
  return sample;
}

std::string SampleName(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "msg-%04zu.eml", i);
  return name;
}

// Writes the sample into the folder; false without a corpus.
bool WriteSample(const std::string& folder) {
  if (GoalSample().empty()) return false;
  std::filesystem::create_directories(folder);
  for (std::size_t i = 0; i < GoalSample().size(); ++i)
    test::WriteFileBytes(folder + "/" + SampleName(i), *GoalSample()[i]);
  return true;
}

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// This process's system CPU seconds (the kernel's share of SelfCpuSeconds).
double SelfSystemSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_stime);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A throw-away install folder at the place, with the modules the thread
// needs started, network tests off, and with `defaultRules` the program's
// default rules.
class TWorld {
 public:
  TWorld(TPlace place, bool defaultRules) : FModules(NewPlaceFolder(place)) {
    if (defaultRules) {
      bool found = false;
      FRulesError = LoadRulesFile(found);
      EnsureDefaultRule(false);
      if (FRulesError.empty()) FRulesError = SaveRulesFile();
    }
  }
  TWorld(const TWorld&) = delete;
  TWorld& operator=(const TWorld&) = delete;

  const std::string& Root() const { return FModules.Root().Path(); }
  std::string Home() const { return Sub("home"); }
  std::string Sub(const std::string& name) const { return FModules.Root().Sub(name); }
  const std::string& RulesError() const { return FRulesError; }

 private:
  TScopedNetworkTests FOffline{false};
  std::string FRulesError;
  // Last: the modules end before the members above go.
  bench::TProcessingModules FModules;
};

// The thread over what waits in unprocessed-incoming: wall seconds and this
// process's CPU seconds from its resume to idle; false when it did not take
// every message.
struct TThreadRun {
  bool Done = false;
  double Wall = 0;
  double Cpu = 0;
  double System = 0;  // the kernel's share of Cpu
  std::uint64_t Flushes = 0;
};

TThreadRun RunThread() {
  TThreadRun run;
  TMessageRepository* repo = GetMessageRepository(kSingleUserName);
  test::IncomingThreadHarness harness;
  const std::uint64_t flushes = DurabilityFlushCount();
  const double cpu = SelfCpuSeconds();
  const double system = SelfSystemSeconds();
  // Under callgrind the thread's window is a dump of its own.
  CALLGRIND_DUMP_STATS_AT("before the thread's run");
  const auto start = std::chrono::steady_clock::now();
  harness.Thread().Resume();
  const bool idle = harness.RunUntilIdle(kIdleTimeoutMs);
  run.Wall = SecondsSince(start);
  run.Cpu = SelfCpuSeconds() - cpu;
  run.System = SelfSystemSeconds() - system;
  CALLGRIND_DUMP_STATS_AT("the thread's run");
  run.Flushes = DurabilityFlushCount() - flushes;
  harness.Stop();
  run.Done = idle && repo->UnProcessedIncoming()->Count() == 0;
  return run;
}

// ---- halvorn-classify as a child

struct TChildRun {
  bool Ran = false;
  double Cpu = 0;          // user + system from wait4
  double SummaryRate = 0;  // its --summary's messages per CPU-second
  int Messages = 0;        // its --summary's count
  int Spam = 0;
};

TChildRun RunClassify(const std::string& data, const std::string& folder,
                      const std::string& output) {
  TChildRun run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {HALVORN_CLASSIFY_PROGRAM, "--data", data, "--summary", folder};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, HALVORN_CLASSIFY_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) > 1) {
    std::fprintf(stderr, "halvorn-classify: status %d; %s\n", status,
                 test::ReadFileBytes(output + ".err").substr(0, 2000).c_str());
    return run;
  }
  run.Ran = true;
  run.Cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  // The summary is the last line: "messages N, ...; R messages per
  // CPU-second; ...".
  const std::string text = test::ReadFileBytes(output);
  const std::size_t line = text.rfind("\nmessages ");
  if (line != std::string::npos) {
    run.Messages = std::atoi(text.c_str() + line + 10);
    const std::size_t spam = text.find(", spam ", line);
    if (spam != std::string::npos) run.Spam = std::atoi(text.c_str() + spam + 7);
    const std::size_t rate = text.find("; ", line);
    if (rate != std::string::npos) run.SummaryRate = std::atof(text.c_str() + rate + 2);
  }
  return run;
}

void BM_DefaultRules(benchmark::State& state, TPlace place) {
  for (auto _ : state) {
    TWorld world(place, true);
    if (!world.RulesError().empty()) {
      state.SkipWithError(("the default rules: " + world.RulesError()).c_str());
      return;
    }
    if (!WriteSample(world.Sub("sample")) ||
        !WriteSample(GetUnprocessedIncomingDir(kSingleUserName))) {
      state.SkipWithError("no mail corpus");
      return;
    }
    std::filesystem::create_directories(world.Sub("empty"));
    const TChildRun startUp =
        RunClassify(world.Home(), world.Sub("empty"), world.Sub("classify-empty.txt"));
    const TChildRun judging =
        RunClassify(world.Home(), world.Sub("sample"), world.Sub("classify.txt"));
    if (!startUp.Ran || !judging.Ran || judging.SummaryRate <= 0 ||
        judging.Messages != static_cast<int>(GoalSample().size())) {
      state.SkipWithError("halvorn-classify did not judge the sample");
      return;
    }
    const TThreadRun thread = RunThread();
    // What the thread held and the classifier called spam, side by side.
    const int held = GetMessageRepository(kSingleUserName)->Pendhold()->Count();
    if (!thread.Done || thread.Cpu <= 0) {
      state.SkipWithError("the thread did not take every message");
      return;
    }
    state.SetIterationTime(thread.Wall);
    const double messages = static_cast<double>(GoalSample().size());
    const double threadRate = messages / thread.Cpu;
    const double childRate = messages / std::max(1e-9, judging.Cpu - startUp.Cpu);
    state.counters["thread msgs/CPU-s"] = threadRate;
    state.counters["classify msgs/CPU-s"] = judging.SummaryRate;
    state.counters["classify wait4 msgs/CPU-s"] = childRate;
    state.counters["classify start-up CPU-s"] = startUp.Cpu;
    state.counters["ratio"] = threadRate / judging.SummaryRate;
    state.counters["ratio wait4"] = threadRate / childRate;
    state.counters["thread system share"] = thread.System / thread.Cpu;
    state.counters["thread held"] = held;
    state.counters["classify spam"] = judging.Spam;
  }
}

// ---- The reference of the run without rules

// What one commit of the thread placed: files (path under the install
// folder's root, bytes), moves of durable files, superseded files removed,
// and its journal's bytes.
struct TCommitFiles {
  std::vector<std::pair<std::string, std::string>> Files;
  std::vector<std::pair<std::string, std::string>> Moves;
  std::vector<std::string> Removes;
  bool HasJournal = false;
  std::string Journal;
  std::string JournalFolder;  // under the root
};

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool IsJournalPath(const std::string& path) {
  return std::filesystem::path(path).filename().string().rfind("journal-", 0) == 0;
}

// Turns the recorder's operations into commits. A commit's renames lie
// between its two flushes; the removals after its second flush are its
// superseded files.
class TCommitCapture {
 public:
  explicit TCommitCapture(std::string root) : FRoot(std::move(root) + "/") {}

  void Take(const TDurabilityOp& op) {
    const std::lock_guard<std::mutex> guard(FLock);
    switch (op.Kind) {
      case TDurabilityOp::Content:
        if (IsJournalPath(op.Path)) {
          TCommitFiles& commit = Open();
          commit.HasJournal = true;
          commit.Journal = op.Bytes;
          commit.JournalFolder = Relative(FolderOf(op.Path));
        } else {
          FTemporary[op.Path] = op.Bytes;
        }
        break;
      case TDurabilityOp::Rename: {
        TCommitFiles& commit = Open();
        const auto temporary = FTemporary.find(op.Path);
        if (temporary != FTemporary.end()) {
          commit.Files.emplace_back(Relative(op.Target), std::move(temporary->second));
          FTemporary.erase(temporary);
        } else {
          commit.Moves.emplace_back(Relative(op.Path), Relative(op.Target));
        }
        FRenamed = true;
        break;
      }
      case TDurabilityOp::Remove:
        if (IsJournalPath(op.Path) || FTemporary.erase(op.Path) != 0) break;
        // After the second flush: the placed commit's superseded files.
        (FOpen ? *FOpen : Open()).Removes.push_back(Relative(op.Path));
        break;
      case TDurabilityOp::Sync:
        if (FRenamed) FPlaced = true;
        break;
      default:
        break;
    }
  }

  std::vector<TCommitFiles> Commits() {
    const std::lock_guard<std::mutex> guard(FLock);
    std::vector<TCommitFiles> commits = FCommits;
    if (FOpen) commits.push_back(*FOpen);
    return commits;
  }

 private:
  // The commit a write or rename belongs to: one after a commit's placing
  // starts the next.
  TCommitFiles& Open() {
    if (FOpen && FPlaced) {
      FCommits.push_back(std::move(*FOpen));
      FOpen.reset();
    }
    if (!FOpen) {
      FOpen = std::make_unique<TCommitFiles>();
      FRenamed = FPlaced = false;
    }
    return *FOpen;
  }
  std::string Relative(const std::string& path) const {
    return path.rfind(FRoot, 0) == 0 ? path.substr(FRoot.size()) : path;
  }

  std::string FRoot;
  std::mutex FLock;
  std::map<std::string, std::string> FTemporary;
  std::vector<TCommitFiles> FCommits;
  std::unique_ptr<TCommitFiles> FOpen;
  bool FRenamed = false;
  bool FPlaced = false;
};

// A run of the thread over the sample with no rules, recorded.
std::vector<TCommitFiles> CaptureCommits(TPlace place, bool& done) {
  TWorld world(place, false);
  done = WriteSample(GetUnprocessedIncomingDir(kSingleUserName));
  if (!done) return {};
  TCommitCapture capture(world.Root());
  SetDurabilityRecorderForTests([&capture](const TDurabilityOp& op) { capture.Take(op); });
  done = RunThread().Done;
  SetDurabilityRecorderForTests({});
  return capture.Commits();
}

bool WriteWhole(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadWhole(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Size and the first 4 KiB, as the commit reads a superseded file's
// identity.
void ReadIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char head[4096];
  benchmark::DoNotOptimize(::read(fd, head, sizeof head));
  ::close(fd);
}

// Writes `bytes` into a new hidden temporary file beside `target`; its
// path, or empty when that failed.
std::string WriteTemporary(const std::string& target, const std::string& bytes) {
  const std::string name = std::filesystem::path(target).filename().string();
  std::string temporary = FolderOf(target) + "/." + name.substr(0, 200) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return {};
  const bool written = WriteWhole(fd, bytes);
  if (::close(fd) != 0 || !written) {
    ::unlink(temporary.c_str());
    return {};
  }
  return temporary;
}

// The batch commit's steps with plain calls.
class TReferenceCommitter {
 public:
  explicit TReferenceCommitter(std::string root) : FRoot(std::move(root) + "/") {}

  std::uint64_t Flushes() const { return FFlushes; }
  int Failures() const { return FFailures; }

  void Commit(const TCommitFiles& commit) {
    // Staging: each content beside its target, the journal.
    std::vector<std::pair<std::string, std::string>> placements;  // temporary, target
    std::set<std::string> files;
    std::set<std::string> folders(FRiderFolders.begin(), FRiderFolders.end());
    FRiderFolders.clear();
    for (const auto& [relative, bytes] : commit.Files) {
      const std::string target = FRoot + relative;
      MakeFolder(FolderOf(target));
      const std::string temporary = WriteTemporary(target, bytes);
      if (temporary.empty()) {
        ++FFailures;
        continue;
      }
      files.insert(temporary);
      placements.emplace_back(temporary, target);
    }
    for (const std::string& removed : commit.Removes) ReadIdentity(FRoot + removed);
    std::string journal;
    if (commit.HasJournal) {
      const std::string folder = FRoot + commit.JournalFolder;
      MakeFolder(folder);
      journal = folder + "/journal-XXXXXX";
      const int fd = ::mkostemp(journal.data(), O_CLOEXEC);
      if (fd >= 0 && WriteWhole(fd, commit.Journal) && ::close(fd) == 0)
        files.insert(journal);
      else
        ++FFailures;
    }
    // The first flush; then the journals whose removals it made durable go.
    Flush(files, folders);
    for (const std::string& old : FRiderJournals) {
      if (::unlink(old.c_str()) == 0) FRiderFolders.insert(FolderOf(old));
    }
    FRiderJournals.clear();
    // The renames, then the second flush of the new names.
    std::set<std::string> placed;
    for (const auto& [temporary, target] : placements) {
      if (Rename(temporary, target)) placed.insert(FolderOf(target));
    }
    for (const auto& [from, to] : commit.Moves) {
      if (!Rename(FRoot + from, FRoot + to)) continue;
      placed.insert(FolderOf(FRoot + to));
      placed.insert(FolderOf(FRoot + from));
    }
    Flush({}, placed);
    // The superseded files; their folders ride on the next flush.
    for (const std::string& removed : commit.Removes) {
      ReadIdentity(FRoot + removed);
      if (::unlink((FRoot + removed).c_str()) == 0) FRiderFolders.insert(FolderOf(FRoot + removed));
    }
    if (!journal.empty()) FRiderJournals.push_back(journal);
  }

 private:
  void MakeFolder(const std::string& folder) {
    if (FMade.count(folder) != 0) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    FMade.insert(folder);
  }

  bool Rename(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == EEXIST && ::rename(from.c_str(), to.c_str()) == 0) return true;
    ++FFailures;
    return false;
  }

  // syncfs once per file system of the files' and folders' folders, or
  // fsync of each when the program flushes file by file.
  void Flush(const std::set<std::string>& files, const std::set<std::string>& folders) {
    if (files.empty() && folders.empty()) return;
    if (GetSyncMethod() == TSyncMethod::EachFile) {
      for (const std::string& file : files) FsyncPath(file, false);
      for (const std::string& folder : folders) FsyncPath(folder, true);
      return;
    }
    std::set<std::string> all(folders);
    for (const std::string& file : files) all.insert(FolderOf(file));
    std::map<dev_t, std::string> devices;
    for (const std::string& folder : all) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) == 0 && devices.count(st.st_dev) == 0)
        devices[st.st_dev] = folder;
    }
    for (const auto& [device, folder] : devices) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ++FFlushes;
      if (::syncfs(fd) != 0) ++FFailures;
      ::close(fd);
    }
  }

  void FsyncPath(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return;
    ++FFlushes;
    if (::fsync(fd) != 0) ++FFailures;
    ::close(fd);
  }

  std::string FRoot;
  std::set<std::string> FMade;
  std::set<std::string> FRiderFolders;
  std::vector<std::string> FRiderJournals;
  std::uint64_t FFlushes = 0;
  int FFailures = 0;
};

struct TReferenceRun {
  double Wall = 0;
  double Cpu = 0;
  std::uint64_t Flushes = 0;
  int Failures = 0;
};

// A commit of the thread's batches: it places message files. The others
// (a settings file written atomically) are replayed as commits of their own
// where they came.
bool PlacesMessages(const TCommitFiles& commit) {
  for (const auto& [path, bytes] : commit.Files)
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".eml") == 0) return true;
  return false;
}

// Batches of 50: each message read and parsed, then the batch writes what
// the thread's next commit of messages placed (and, before it, any other
// commit the thread made since the last one).
TReferenceRun RunReference(TPlace place, const std::vector<TCommitFiles>& commits) {
  TReferenceRun run;
  TWorld world(place, false);
  const std::string folder = GetUnprocessedIncomingDir(kSingleUserName);
  WriteSample(folder);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < GoalSample().size(); ++i)
    paths.push_back(folder + "/" + SampleName(i));
  TReferenceCommitter committer(world.Root());
  std::size_t next = 0;
  const double cpu = SelfCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < paths.size(); first += kReferenceBatch) {
    const std::size_t end = std::min(paths.size(), first + kReferenceBatch);
    for (std::size_t i = first; i < end; ++i) {
      TEmailMsgRef msg = bench::ParsedThrowaway(ReadWhole(paths[i]));
      benchmark::DoNotOptimize(msg.get());
    }
    while (next < commits.size() && !PlacesMessages(commits[next]))
      committer.Commit(commits[next++]);
    if (next < commits.size()) committer.Commit(commits[next++]);
  }
  while (next < commits.size()) committer.Commit(commits[next++]);
  run.Wall = SecondsSince(start);
  run.Cpu = SelfCpuSeconds() - cpu;
  run.Flushes = committer.Flushes();
  run.Failures = committer.Failures();
  return run;
}

void BM_NoRules(benchmark::State& state, TPlace place) {
  for (auto _ : state) {
    bool captured = false;
    const std::vector<TCommitFiles> commits = CaptureCommits(place, captured);
    if (!captured || commits.empty()) {
      state.SkipWithError(GoalSample().empty() ? "no mail corpus"
                                               : "the recorded run did not take every message");
      return;
    }
    std::size_t files = 0, moves = 0, removes = 0;
    for (const TCommitFiles& commit : commits) {
      files += commit.Files.size();
      moves += commit.Moves.size();
      removes += commit.Removes.size();
    }
    TThreadRun thread;
    {
      TWorld world(place, false);
      WriteSample(GetUnprocessedIncomingDir(kSingleUserName));
      thread = RunThread();
    }
    if (!thread.Done) {
      state.SkipWithError("the thread did not take every message");
      return;
    }
    const TReferenceRun reference = RunReference(place, commits);
    if (reference.Failures != 0) {
      state.SkipWithError("the reference could not write what the thread wrote");
      return;
    }
    state.SetIterationTime(thread.Wall);
    const double messages = static_cast<double>(GoalSample().size());
    state.counters["thread s"] = thread.Wall;
    state.counters["reference s"] = reference.Wall;
    state.counters["ratio"] = thread.Wall / reference.Wall;
    state.counters["CPU ratio"] = thread.Cpu / reference.Cpu;
    state.counters["thread msgs/CPU-s"] = messages / thread.Cpu;
    state.counters["ref msgs/CPU-s"] = messages / reference.Cpu;
    state.counters["thread flushes/msg"] = static_cast<double>(thread.Flushes) / messages;
    state.counters["ref flushes/msg"] = static_cast<double>(reference.Flushes) / messages;
    state.counters["commits"] = static_cast<double>(commits.size());
    state.counters["files/msg"] = static_cast<double>(files) / messages;
    state.counters["moves"] = static_cast<double>(moves);
    state.counters["removes/msg"] = static_cast<double>(removes) / messages;
  }
}

BENCHMARK_CAPTURE(BM_DefaultRules, disk, TPlace::Disk)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_DefaultRules, tmpfs, TPlace::Tmpfs)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_NoRules, disk, TPlace::Disk)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_NoRules, tmpfs, TPlace::Tmpfs)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Keeps each run's "ratio" counters; after the table prints their medians
// beside the goals.
class TGoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      for (const char* counter : {"ratio", "ratio wait4", "CPU ratio"}) {
        const auto found = run.counters.find(counter);
        if (found != run.counters.end()) FValues[name + " " + counter].push_back(found->second);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    struct TLine {
      const char* Key;
      const char* Text;
      const char* Goal;
    };
    const TLine lines[] = {
        {"ratio", "default rules: thread msgs/CPU-s / halvorn-classify --summary's", "at least 0.8"},
        {"ratio wait4", "default rules: the same, classify by wait4 less its start-up",
         "(cross-check)"},
    };
    std::printf("\nThe incoming road's goals (median of each run's ratio):\n");
    for (const TLine& line : lines) {
      std::printf("  %-68s", line.Text);
      for (const char* place : {"disk", "tmpfs"})
        std::printf("  %s %s", place, Median(std::string("BM_DefaultRules/") + place + " " + line.Key).c_str());
      std::printf("  goal %s\n", line.Goal);
    }
    std::printf("  %-68s", "no rules: thread time / reference time (wall)");
    for (const char* place : {"disk", "tmpfs"})
      std::printf("  %s %s", place, Median(std::string("BM_NoRules/") + place + " ratio").c_str());
    std::printf("  goal at most 3\n");
    std::printf("  %-68s", "no rules: the same by this process's CPU time");
    for (const char* place : {"disk", "tmpfs"})
      std::printf("  %s %s", place,
                  Median(std::string("BM_NoRules/") + place + " CPU ratio").c_str());
    std::printf("  goal (beside it)\n");
  }

 private:
  std::string Median(const std::string& key) const {
    const auto found = FValues.find(key);
    if (found == FValues.end() || found->second.empty()) return "  -  ";
    std::vector<double> values = found->second;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[32];
    std::snprintf(text, sizeof text, "%5.2f", median);
    return text;
  }

  std::map<std::string, std::vector<double>> FValues;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TGoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
