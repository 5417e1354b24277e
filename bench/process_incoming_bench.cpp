// Messages of the mail corpus taken through the incoming processing thread,
// from unprocessed-incoming into processed-incoming, with the thread driven
// as the status tick drives it:
//  - with no rules, and with a few rules of both phases (tests judged,
//    actions performed, a rule table written into each message);
//  - with no rules while 10 000 messages already lie in processed-incoming
//    (the duplicate check walks them for every new message);
// each against reading, parsing and saving the same files in place. After
// the table each run's time is printed as a ratio to that reference.
// The data folders lie where bench_folder.h says (HALVORN_BENCH_DIR=/dev/shm
// for tmpfs). Each also counts its flushes per message: the thread commits batches of up
// to 50 messages, the reference saves each message on its own.
// Memory: the peak resident size of the program, and how much the resident
// size grows while the thread takes several batches of mail in a row (a
// processed message keeps its queue entry, not its text).
// The analysis steps (black and white lists, central-service report without
// a service, attachment danger, notice links and danger line) against
// 10 000 approved and 10 000 banned senders, 100 patterns, 500 known
// mailing lists and the built-in extension table: messages per CPU-second
// and their CPU time as a ratio to parsing the message (goal: at most 1).
// One check and reorder pass over 10 000 waiting messages as the thread
// makes it (each claimed, checked and its text released), with the memory
// the queue then takes (goal: at most 100 MB).
// The central service through the thread: the same mail with the service
// host unresolved (a user's machine), its port refused, its connect
// black-holed, a service that accepts but never answers, and the fake
// service answering, with stop codes that ask for every report. The time of
// each message is the time between the thread's starts of two messages
// (stamped by a phase-0 test that answers no), so it holds the message's
// whole run, its share of the batch commit and the service's waits: mean,
// 99th percentile and longest in ms, and messages per CPU-second of the
// thread. Goal: unresolved and refused at most 2 ms mean and 10 ms p99;
// black-holed, one connect budget per 60 s. HALVORN_SERVICE_BENCH_MESSAGES
// sets the number of messages (1 000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/corpus_messages.h"
#include "bench/cpu_time.h"
#include "bench/processing_modules.h"
#include "bench/qch_conditions.h"
#include "bench/ratio_reporter.h"
#include "bench/resident_memory.h"
#include "foundation/app/statistics_hooks.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "lists/file_extensions.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "lists/qch/qch_udp.h"
#include "message/simple_html.h"
#include "processing/attachment_danger.h"
#include "processing/black_white_lists.h"
#include "processing/notice_links.h"
#include "processing/processing_test_support.h"
#include "processing/qch_information.h"

namespace {

using namespace halvorn;

constexpr int kIncomingBatch = 1000;  // messages per run
constexpr int kProcessedBefore = 10000;
constexpr int kGrowthBatches = 4;    // batches of the memory run

// A throw-away install folder with every module the thread needs started,
// the test action classes and the scripted test class bound, and the
// rules of the run.
class TIncomingWorld {
 public:
  explicit TIncomingWorld(bool withRules) : FModules(bench::NewBenchFolder()) {
    if (withRules) AddRules();
  }
  TIncomingWorld(const TIncomingWorld&) = delete;
  TIncomingWorld& operator=(const TIncomingWorld&) = delete;

  // Writes `count` corpus messages into the folder, under names that start
  // with `prefix`; false without a corpus.
  static bool WriteMessages(const std::string& folder, const std::string& prefix, int count) {
    const std::vector<std::string>& messages = bench::CorpusMessages().Messages;
    if (messages.empty()) return false;
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "/%s-%05d.eml", prefix.c_str(), i);
      test::WriteFileBytes(folder + name, messages[i % messages.size()]);
    }
    return true;
  }

 private:
  // A test that passes everything tags it in phase 1; one that fails
  // everything would hold it in phase 0 and delete it in phase 1; a rule
  // regardless of outcome tags again (repeatable actions are not, so the
  // second tag is reported as not applied).
  static void AddRules() {
    auto always = test::MakeScriptedTest("Always", true);
    auto never = test::MakeScriptedTest("Never", false);
    GlobalTestList()->AddTest(always);
    GlobalTestList()->AddTest(never);
    GlobalActionList()->Add(test::MakeAction<test::TTagAction>("Tag", "[T] "));
    GlobalActionList()->Add(test::MakeAction<test::THoldAction>("Hold"));
    GlobalActionList()->Add(test::MakeAction<test::TDeleteTestAction>("Delete"));
    for (TRuleRef rule :
         {test::MakeRule("Hold early", "Never", "Hold", Rt_ReceiveBeforeProcessing),
          test::MakeRule("Tag", "Always", "Tag"), test::MakeRule("Delete", "Never", "Delete"),
          test::MakeRule("Tag again", "Never", "Tag", Rt_ReceiveAfterProcessing, po_Regardless)})
      GlobalRuleList()->Add(rule);
  }

  test::TScriptedTestBinding FScripted;
  test::TTestActionBindings FActions;
  // Last: the modules end before the members above go.
  bench::TProcessingModules FModules;
};

// Each iteration: a fresh install folder with kIncomingBatch messages
// waiting (and kProcessedBefore processed ones, when asked), the queues
// loaded, then the thread until nothing waits (timed).
void RunThrough(benchmark::State& state, bool withRules, bool processedBefore) {
  double growth = 0;
  std::uint64_t flushes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<TIncomingWorld>(withRules);
    if (!TIncomingWorld::WriteMessages(GetUnprocessedIncomingDir(kSingleUserName), "new",
                                       kIncomingBatch)) {
      state.SkipWithError("no mail corpus");
      state.ResumeTiming();
      break;
    }
    if (processedBefore)
      TIncomingWorld::WriteMessages(GetProcessedIncomingDir(kSingleUserName), "old",
                                    kProcessedBefore);
    TMessageRepository* repo = GetMessageRepository(kSingleUserName);
    const double before = bench::ResidentMegabytes();
    const std::uint64_t flushesBefore = DurabilityFlushCount();
    state.ResumeTiming();

    test::IncomingThreadHarness harness;
    harness.Thread().Resume();
    const bool idle = harness.RunUntilIdle(3600000);
    harness.Stop();

    state.PauseTiming();
    flushes += DurabilityFlushCount() - flushesBefore;
    growth = bench::ResidentMegabytes() - before;
    if (!idle || repo->UnProcessedIncoming()->Count() != 0)
      state.SkipWithError("the thread did not take every message");
    world.reset();
    state.ResumeTiming();
  }
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(kIncomingBatch) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["RSS growth MB"] = growth;
  state.counters["peak RSS MB"] = bench::PeakResidentMegabytes();
  state.counters["flushes/msg"] =
      static_cast<double>(flushes) / static_cast<double>(kIncomingBatch * state.iterations());
}

void BM_ReadParseSave(benchmark::State& state) {
  std::uint64_t flushes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<TIncomingWorld>(false);
    const std::string folder = GetUnprocessedIncomingDir(kSingleUserName);
    if (!TIncomingWorld::WriteMessages(folder, "new", kIncomingBatch)) {
      state.SkipWithError("no mail corpus");
      state.ResumeTiming();
      break;
    }
    TStringList files;
    ListFilesInDir(folder, "*.eml", false, INT_MAX, files);
    const std::uint64_t flushesBefore = DurabilityFlushCount();
    state.ResumeTiming();

    for (int i = 0; i < files.Count(); ++i) {
      TEmailMsgRef msg = TEmailMsg::Create();
      msg->ReadFromFile(files[i]);
      {
        TCriticalSectionGuard guard(msg->MessageLock());
        benchmark::DoNotOptimize(msg->GetParts().Count());
      }
      msg->SaveToFile();
    }

    state.PauseTiming();
    flushes += DurabilityFlushCount() - flushesBefore;
    world.reset();
    state.ResumeTiming();
  }
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(kIncomingBatch) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["flushes/msg"] =
      static_cast<double>(flushes) / static_cast<double>(kIncomingBatch * state.iterations());
}
BENCHMARK(BM_ReadParseSave)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ThreadNoRules(benchmark::State& state) { RunThrough(state, false, false); }
BENCHMARK(BM_ThreadNoRules)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ThreadFewRules(benchmark::State& state) { RunThrough(state, true, false); }
BENCHMARK(BM_ThreadFewRules)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The timing hooks with "Keep Stats" off (a hook is one relaxed load) and on
// (every traced section measured): on / off should stay within 1.10.
void RunWithKeepStats(benchmark::State& state, bool keep) {
  SetKeepStatistics(keep);
  RunThrough(state, true, false);
  SetKeepStatistics(false);
  StatReset();
}
void BM_ThreadFewRulesKeepStatsOff(benchmark::State& state) { RunWithKeepStats(state, false); }
BENCHMARK(BM_ThreadFewRulesKeepStatsOff)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
void BM_ThreadFewRulesKeepStatsOn(benchmark::State& state) { RunWithKeepStats(state, true); }
BENCHMARK(BM_ThreadFewRulesKeepStatsOn)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ThreadNoRules10000Processed(benchmark::State& state) { RunThrough(state, false, true); }
BENCHMARK(BM_ThreadNoRules10000Processed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Several batches through one thread: the resident size after the first
// and after the last batch. What grows is the queue's entries, not the
// texts of the messages processed.
void BM_MemoryOverBatches(benchmark::State& state) {
  for (auto _ : state) {
    TIncomingWorld world(true);
    TMessageRepository* repo = GetMessageRepository(kSingleUserName);
    test::IncomingThreadHarness harness;
    double afterFirst = 0, heapAfterFirst = 0;
    for (int batch = 0; batch < kGrowthBatches; ++batch) {
      // New mail arrives as a download stores it: a message of the queue,
      // saved to a file of its own.
      const std::vector<std::string>& messages = bench::CorpusMessages().Messages;
      if (messages.empty()) {
        state.SkipWithError("no mail corpus");
        return;
      }
      for (int i = 0; i < kIncomingBatch; ++i) {
        TEmailMsgRef msg = TEmailMsg::Create(repo->UnProcessedIncoming());
        msg->LoadFromStream(messages[(batch * kIncomingBatch + i) % messages.size()]);
        msg->SaveToFile();
      }
      harness.Thread().Resume();
      if (!harness.RunUntilIdle(3600000)) state.SkipWithError("the thread did not finish");
      if (batch == 0) {
        afterFirst = bench::ResidentMegabytes();
        heapAfterFirst = bench::HeapInUseMegabytes();
      }
    }
    const double afterLast = bench::ResidentMegabytes();
    const double heapAfterLast = bench::HeapInUseMegabytes();
    harness.Stop();
    int loaded = 0;
    for (TEmailMsgList* queue : repo->Queues())
      for (const TEmailMsgRef& msg : queue->Snapshot()) loaded += msg->IsLoaded() ? 1 : 0;
    state.counters["texts kept"] = loaded;
    state.counters["RSS after first MB"] = afterFirst;
    state.counters["RSS after last MB"] = afterLast;
    state.counters["growth KB/1000 msgs"] =
        (afterLast - afterFirst) * 1024.0 / (kGrowthBatches - 1);
    state.counters["heap growth KB/1000 msgs"] =
        (heapAfterLast - heapAfterFirst) * 1024.0 / (kGrowthBatches - 1);
    state.counters["peak RSS MB"] = bench::PeakResidentMegabytes();
  }
}
BENCHMARK(BM_MemoryOverBatches)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// What one reading of the thread's CPU clock costs. Here that clock is a
// system call of about 1.5 us, a twentieth of a message's parse; every timed
// window holds one reading's cost, and the steps have five windows to the
// parse's one, so each window is charged without it. Back-to-back readings
// are apart by exactly that cost.
double ClockReadingCost() {
  constexpr int kReadings = 20000;
  const double start = bench::ThreadCpuSeconds();
  for (int i = 0; i < kReadings; ++i) benchmark::DoNotOptimize(bench::ThreadCpuSeconds());
  return (bench::ThreadCpuSeconds() - start) / kReadings;
}

// The user's lists of the steps' benchmarks.
void FillStepLists() {
  const auto list = [](int index) { return GlobalPhrasesList()->GetBuiltInList(index); };
  for (int i = 0; i < 10000; ++i) {
    list(bplApprovedSenders)->Add("friend" + std::to_string(i) + "@approved.example");
    list(bplBannedSenders)->Add("foe" + std::to_string(i) + "@banned.example");
  }
  for (int i = 0; i < 50; ++i) {
    list(bplApprovedSenders)->Add("*@trusted" + std::to_string(i) + ".example");
    list(bplBannedSenders)->Add("*@*spam" + std::to_string(i) + "*");
  }
  auto known = std::make_shared<TMailingListList>();
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    TEmailMsgRef msg = TEmailMsg::Create();
    // The fields a list server writes, each naming its list, and a subject
    // of its own: any two of these lists score below the merge, so the
    // table keeps all 500 and a message's match walks every one.
    msg->SetText("From: owner@list" + n + ".example\r\nList-Id: <list" + n +
                 ".example.org>\r\nX-BeenThere: list" + n +
                 "@example.org\r\nList-Post: <mailto:list" + n +
                 "@example.org>\r\nList-Help: <mailto:list" + n +
                 "-request@example.org?subject=help>\r\nList-Subscribe: <mailto:list" + n +
                 "-request@example.org?subject=subscribe>\r\nList-Unsubscribe: <mailto:leave-list" +
                 n + "@example.org>\r\nList-Archive: <http://example.org/archive/list" + n +
                 ">\r\nSubject: [list" + n + "] " + std::to_string(i * 7919 % 100003) +
                 "\r\n\r\nbody\r\n");
    if (const std::unique_ptr<TMailingList> fingerprint = msg->GetMailingList())
      known->AddOrMerge(*fingerprint);
  }
  if (known->Count() != 500) std::fprintf(stderr, "the known lists merged: %d\n", known->Count());
  SetGlobalMailingListList(known);
}

// One message through the four steps; `mark` is called after each step
// with its index (0 lists, 1 the checksums the service query sends, cached
// for the other tests that read them, 2 the service report, 3 attachments,
// 4 links).
template <typename TMark>
void RunSteps(TEmailMsg& msg, TFileExtensionList* table, TMark mark) {
  TSimpleHtml mainReason;
  CheckBlackWhiteMessage(msg, false, nullptr, mainReason);
  mark(0);
  TCheckSumArray sums;
  benchmark::DoNotOptimize(msg.GetCheckSums(sums, false));
  mark(1);
  WriteQchMatchInfo(msg, {}, 0, {}, 50);
  mark(2);
  CheckAttachedFiles(msg, table);
  mark(3);
  AddNoticeLinksAndDangerLine(msg, 11);
  mark(4);
}

TEmailMsgRef ParsedMessage(const std::string& text) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetText(text);
  TCriticalSectionGuard guard(msg->MessageLock());
  benchmark::DoNotOptimize(msg->GetParts().Count());
  return msg;
}

// The ratio is taken with one clock window for the parse and one for all
// four steps. A reading of the thread clock is a system call, and on a
// kernel with page-table isolation and no PCID each one empties the TLB:
// a window of its own for each step would charge the steps, which walk
// large tables, five refills against the parse's one. So every other
// message is timed that way, and the others, with a window for each step,
// give each step's cost against their own parse.
void BM_AnalysisSteps(benchmark::State& state) {
  TIncomingWorld world(false);
  FillStepLists();
  auto table = std::make_shared<TFileExtensionList>();
  table->LoadBuiltIn();
  const std::vector<std::string>& messages = bench::CorpusMessages().Messages;
  if (messages.empty()) {
    state.SkipWithError("no mail corpus");
    return;
  }
  double parsing = 0, steps = 0;
  // The messages timed step by step: their parse, and CPU seconds of each
  // step.
  double parsingApart = 0;
  double each[5] = {};
  std::int64_t count = 0, timed = 0;
  double reading = ClockReadingCost();
  for (auto _ : state) {
    // Measured again each pass, nearest to the windows it is taken from.
    state.PauseTiming();
    reading = (reading + ClockReadingCost()) / 2;
    state.ResumeTiming();
    for (int i = 0; i < kIncomingBatch; ++i, ++count) {
      const double start = bench::ThreadCpuSeconds();
      TEmailMsgRef msg = ParsedMessage(messages[static_cast<std::size_t>(count) % messages.size()]);
      double last = bench::ThreadCpuSeconds();
      if (count % 2 == 0) {
        RunSteps(*msg, table.get(), [](int) {});
        const double done = bench::ThreadCpuSeconds();
        parsing += last - start - reading;
        steps += done - last - reading;
        ++timed;
      } else {
        parsingApart += last - start - reading;
        RunSteps(*msg, table.get(), [&](int step) {
          const double now = bench::ThreadCpuSeconds();
          each[step] += now - last - reading;
          last = now;
        });
      }
    }
  }
  SetGlobalMailingListList(nullptr);
  state.counters["msgs/CPU-s parse"] = static_cast<double>(timed) / parsing;
  state.counters["msgs/CPU-s steps"] = static_cast<double>(timed) / steps;
  state.counters["steps/parse"] = steps / parsing;
  // The same ratio where each step had its own window.
  state.counters["steps apart/parse"] = (each[0] + each[1] + each[2] + each[3] + each[4]) / parsingApart;
  state.counters["lists/parse"] = each[0] / parsingApart;
  state.counters["sums/parse"] = each[1] / parsingApart;
  state.counters["service/parse"] = each[2] / parsingApart;
  state.counters["attach/parse"] = each[3] / parsingApart;
  state.counters["links/parse"] = each[4] / parsingApart;
  state.counters["clock reading us"] = reading * 1e6;
}
BENCHMARK(BM_AnalysisSteps)->Unit(benchmark::kMillisecond)->Iterations(3);

// 10 000 messages waiting in unprocessed-incoming, loaded as the start-up
// loads them (texts not read); one pass claims each, checks it and releases
// its text, then one reorder walk (timed). The counters: the resident size
// the queue adds over the empty program, and after the pass.
void BM_CheckAndReorder10000(benchmark::State& state) {
  constexpr int kWaiting = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    const double empty = bench::ResidentMegabytes();
    auto world = std::make_unique<TIncomingWorld>(false);
    FillStepLists();
    if (!TIncomingWorld::WriteMessages(GetUnprocessedIncomingDir(kSingleUserName), "wait",
                                       kWaiting)) {
      state.SkipWithError("no mail corpus");
      state.ResumeTiming();
      break;
    }
    TMessageRepository* repo = GetMessageRepository(kSingleUserName);
    repo->UnProcessedIncoming()->LoadFolder(GetUnprocessedIncomingDir(kSingleUserName));
    const double loaded = bench::ResidentMegabytes();
    const TClaimOwner owner = RegisterClaimOwner();
    state.ResumeTiming();

    for (const TEmailMsgRef& msg : repo->UnProcessedIncoming()->Snapshot()) {
      if (!msg->Lock(owner, "bench")) continue;
      TSimpleHtml mainReason;
      CheckBlackWhiteMessage(*msg, false, nullptr, mainReason);
      msg->Unlock(owner, "bench");
      msg->ReleaseText();
    }
    ReorderQueue(*repo->UnProcessedIncoming());

    state.PauseTiming();
    UnregisterClaimOwner(owner);
    state.counters["waiting"] = repo->UnProcessedIncoming()->Count();
    state.counters["queue loaded MB"] = loaded - empty;
    state.counters["after pass MB"] = bench::ResidentMegabytes() - empty;
    state.counters["peak RSS MB"] = bench::PeakResidentMegabytes();
    SetGlobalMailingListList(nullptr);
    world.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CheckAndReorder10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- The central service through the thread

// The start of each message's run on the thread: wall and thread CPU time.
struct TRunStamps {
  std::mutex Lock;
  std::vector<std::chrono::steady_clock::time_point> Wall;
  std::vector<double> Cpu;
};

void RunServiceCondition(benchmark::State& state, const std::string& host, int tcpPort,
                         int udpPort) {
  int count = 1000;
  if (const char* wanted = std::getenv("HALVORN_SERVICE_BENCH_MESSAGES"))
    count = std::max(2, std::atoi(wanted));
  for (auto _ : state) {
    TIncomingWorld world(false);
    ScopedQchServiceForTests service(host, tcpPort, udpPort);
    // Both UDP reports and the probabilities by TCP after every message.
    auto codes = std::make_shared<TStopCodesQchUdpMsg>();
    for (int bit : {TStopCodesQchUdpMsg::kRepStandTestArrayOnDoneProcessing,
                    TStopCodesQchUdpMsg::kRepStandTestArrayOnDoneProcessingUDP,
                    TStopCodesQchUdpMsg::kRepQuorTestStatDataOnDoneProcessing,
                    TStopCodesQchUdpMsg::kRepQuorStatDataOnDoneProcessingUDP,
                    TStopCodesQchUdpMsg::kReturnProbOnTestReport})
      codes->SetBit(bit, true);
    SetQchStopCodes(codes);
    TRunStamps stamps;
    auto stamp = test::MakeScriptedTest("Stamp", false);
    test::TScriptedStep step;
    step.Before = [&stamps](TEmailMsg&) {
      const std::lock_guard<std::mutex> guard(stamps.Lock);
      stamps.Wall.push_back(std::chrono::steady_clock::now());
      stamps.Cpu.push_back(bench::ThreadCpuSeconds());
    };
    stamp->SetDefault(step);
    GlobalTestList()->AddTest(stamp);
    GlobalActionList()->Add(test::MakeAction<test::TTagAction>("Tag", "[T] "));
    GlobalRuleList()->Add(test::MakeRule("Stamp", "Stamp", "Tag", Rt_ReceiveBeforeProcessing));
    if (!TIncomingWorld::WriteMessages(GetUnprocessedIncomingDir(kSingleUserName), "svc", count)) {
      state.SkipWithError("no mail corpus");
      return;
    }
    GetMessageRepository(kSingleUserName);
    test::IncomingThreadHarness harness;
    const auto start = std::chrono::steady_clock::now();
    harness.Thread().Resume();
    const bool idle = harness.RunUntilIdle(3600000);
    harness.Stop();
    const std::lock_guard<std::mutex> guard(stamps.Lock);
    if (!idle || stamps.Wall.size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("the thread did not take every message");
      return;
    }
    // A message's time runs from its start to the next one's; the first
    // from the thread's start, the last has no end and is left out.
    std::vector<double> ms;
    auto previous = start;
    for (const auto& at : stamps.Wall) {
      ms.push_back(std::chrono::duration<double, std::milli>(at - previous).count());
      previous = at;
    }
    const double wall = std::chrono::duration<double>(stamps.Wall.back() - start).count();
    const double cpu = stamps.Cpu.back() - stamps.Cpu.front();
    state.SetIterationTime(wall * static_cast<double>(kIncomingBatch) / static_cast<double>(count));
    double sum = 0;
    int overOneSecond = 0;
    for (double one : ms) {
      sum += one;
      overOneSecond += one >= 1000 ? 1 : 0;
    }
    std::sort(ms.begin(), ms.end());
    const double n = static_cast<double>(ms.size());
    state.counters["mean ms"] = sum / n;
    state.counters["p99 ms"] = ms[static_cast<std::size_t>(0.99 * (n - 1))];
    state.counters["max ms"] = ms.back();
    state.counters["waits >= 1 s"] = overOneSecond;
    state.counters["msgs/CPU-s"] = cpu > 0 ? (n - 1) / cpu : 0;
  }
}

void BM_ServiceThroughThread(benchmark::State& state, bench::TQchCondition condition) {
  bench::WithQchCondition(state, condition, RunServiceCondition);
}

BENCHMARK_CAPTURE(BM_ServiceThroughThread, Unresolved, bench::TQchCondition::Unresolved)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_ServiceThroughThread, Refused, bench::TQchCondition::Refused)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_ServiceThroughThread, BlackHoled, bench::TQchCondition::BlackHoled)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_ServiceThroughThread, Silent, bench::TQchCondition::Silent)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_ServiceThroughThread, Answering, bench::TQchCondition::Answering)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  halvorn::bench::TRatioReporter reporter("BM_ReadParseSave/iterations:3/real_time",
                                          "time per batch / reading, parsing and saving it");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
