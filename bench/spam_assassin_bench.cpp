// The rule-set test over the mail corpus with network tests off, its side
// records riding one durability batch per pass as the processing thread's do
// (committed at the pass's end, in a data folder of the run's own; the
// messages' release and the commit are not timed): messages per CPU-second
// of parsing alone (BM_ParseCorpusNoRuleSet, the reference of the ratios
// printed after the table), of parsing and the header evaluations alone
// (SA_EvalHeader, whose share of the whole this gives), and of parsing and
// the whole test's Evaluate (the rule program and its sink). After the table:
// the slowest message of the whole test. BM_ManyReceived/N runs every header
// evaluation over a header of N Received lines: the walks read the lines
// once, so the time grows with N, not N squared. BM_BlockListRules runs
// SA_BL as the test does (the prefetch of the eight questions, then the
// eight rules and the multihop rule, 100 ms wait each) for 40 messages of
// distinct relays, a quarter of them listed, against dnsmasq on 127.0.0.1
// and against a server that never answers: wall milliseconds per message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/corpus_messages.h"
#include "bench/ratio_reporter.h"
#include "classify/content/header_evaluations.h"
#include "classify/network_tests/spam_assassin_test.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/files/durability_batch.h"
#include "lists/dnsbl/asynch_dnsrbl_lookup.h"
#include "lists/network_tests.h"
#include "message/email_msg.h"
#include "support/dns_test_servers.h"
#include "support/header_evaluation_runs.h"

namespace {

using namespace halvorn;

class NullSink : public IRuleResultSink {
 public:
  void HandleTestResult(bool outcome, std::uint16_t) override { Fired += outcome; }
  void AddRuleNote(std::uint16_t, const std::string&) override {}
  long Fired = 0;
};

enum class TRuleSetPass { Parse, EvalHeader, WholeTest };

double gSlowestRuleSetMs = 0;
std::string gSlowestRuleSetFile;

void RuleSetCorpusPass(benchmark::State& state, TRuleSetPass pass) {
  const auto& corpus = bench::CorpusMessages();
  if (corpus.Messages.empty()) {
    state.SkipWithError("no mail corpus");
    return;
  }
  TScopedNetworkTests offline(false);
  TSpamAssassinTest test;
  test.SetName("Rules");
  TRuleHeaderEvaluations evaluations;
  NullSink sink;
  for (auto _ : state) {
    TDurabilityBatch batch;
    for (std::size_t i = 0; i < corpus.Messages.size(); ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto msg = TEmailMsg::Create();
      msg->OpenInBatch(&batch);
      msg->LoadFromStream(corpus.Messages[i]);
      msg->FSetFlaggedDeleted(true);
      msg->SetSaveChanges(false);
      msg->GetParts();
      if (pass == TRuleSetPass::EvalHeader) evaluations.EvalHeaderAreas(*msg, sink, nullptr);
      if (pass == TRuleSetPass::WholeTest) {
        test.Evaluate(*msg, nullptr);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        if (ms > gSlowestRuleSetMs) {
          gSlowestRuleSetMs = ms;
          gSlowestRuleSetFile = corpus.Files[i];
        }
      }
      // Releasing the message (which stages its side record) and the commit
      // are the store's work: not timed.
      state.PauseTiming();
      msg.reset();
      state.ResumeTiming();
    }
    state.PauseTiming();
    if (!batch.Commit().empty()) state.SkipWithError("the side records were not committed");
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(sink.Fired);
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(corpus.Messages.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_ParseCorpusNoRuleSet(benchmark::State& state) {
  RuleSetCorpusPass(state, TRuleSetPass::Parse);
}
void BM_ParseAndEvalHeader(benchmark::State& state) {
  RuleSetCorpusPass(state, TRuleSetPass::EvalHeader);
}
void BM_ParseAndSpamAssassinTest(benchmark::State& state) {
  RuleSetCorpusPass(state, TRuleSetPass::WholeTest);
}
BENCHMARK(BM_ParseCorpusNoRuleSet)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseAndEvalHeader)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseAndSpamAssassinTest)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ManyReceived(benchmark::State& state) {
  std::string text = "From: a@b.test\r\nSubject: hello\r\nDate: Mon, 2 Sep 2002 12:00:00 +0200\r\n";
  for (int i = 0; i < state.range(0); ++i)
    text += "Received: from h" + std::to_string(i) + " (d.dyn.test [10.0.0.1]) by x.test with " +
            "ESMTP; Mon, 2 Sep 2002 12:00:00 -0500\r\n";
  TEmailHeader header;
  header.ParseText(text);
  for (auto _ : state) benchmark::DoNotOptimize(EveryHeaderEvaluation(header));
}
BENCHMARK(BM_ManyReceived)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

constexpr const char* kBlockListLabels[kFixedBlockListCount] = {
    "ordb", "rsl", "sbl", "dsbl", "multihop", "unconfirmed", "ipwhois", "spamcop"};
constexpr int kRelays = 40;

void BlockListRules(benchmark::State& state, bool answering) {
  // Every relay fourth is listed by every list; the zones are moved under a
  // name of this scenario, so a pass never finds the resolver's kept answers.
  const std::string zone = answering ? "answering.bl.test" : "silent.bl.test";
  std::vector<std::string> records;
  for (int relay = 0; relay < kRelays; relay += 4)
    for (const char* label : kBlockListLabels)
      records.push_back("host-record=" + std::to_string(relay + 1) + ".113.0.203." + label + "." +
                        zone + (std::string(label) == "ipwhois" ? ",127.0.0.6" : ",127.0.0.2"));
  std::unique_ptr<test::DnsmasqServer> dnsmasq;
  std::unique_ptr<test::ScriptedUdpServer> silent;
  std::uint16_t port = 0;
  if (answering) {
    dnsmasq = std::make_unique<test::DnsmasqServer>(records);
    if (!dnsmasq->Ok()) return state.SkipWithError(dnsmasq->Error().c_str());
    port = dnsmasq->Port();
  } else {
    silent = std::make_unique<test::ScriptedUdpServer>(test::kSilentUdpServerScript);
    if (!silent->Ok()) return state.SkipWithError(silent->Error().c_str());
    port = silent->Port();
  }
  GlobalDnsResolver().SetPort(port);
  GlobalDnsResolver().SetServers(TStringList{"127.0.0.1"});
  InstallDnsrblLookups();
  TScopedNetworkTests on(true);
  TScopedFixedBlockListZone zoneSeam(zone);
  long listed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int relay = 0; relay < kRelays; ++relay) {
      auto msg = TEmailMsg::Create();
      msg->LoadFromStream("Received: from mx.sender.test (mx.sender.test [203.0.113." +
                          std::to_string(relay + 1) +
                          "]) by in.example.test with SMTP; Mon, 2 Sep 2002 12:00:00 +0000\r\n"
                          "From: a@sender.test\r\nSubject: hello\r\n\r\nbody\r\n");
      msg->FSetFlaggedDeleted(true);
      msg->SetSaveChanges(false);
      TEmailHeader& header = *msg->GetHeader();
      PrefetchBlockListQueries(header);
      for (int i = 0; i < kFixedBlockListCount; ++i)
        listed += InFixedBlockList(header, static_cast<TFixedBlockList>(i), kBlockListRuleWaitMs);
      listed += IsMultihopFudge(header);
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  state.counters["ms/message"] = ms / (kRelays * static_cast<double>(state.iterations()));
  state.counters["listed answers"] = static_cast<double>(listed);
}
void BM_BlockListRulesAnswering(benchmark::State& state) { BlockListRules(state, true); }
void BM_BlockListRulesSilent(benchmark::State& state) { BlockListRules(state, false); }
BENCHMARK(BM_BlockListRulesAnswering)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockListRulesSilent)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::TScopedBenchHome home;
  benchmark::Initialize(&argc, argv);
  bench::TRatioReporter reporter("BM_ParseCorpusNoRuleSet/min_time:2.000",
                                 "Time of a corpus pass relative to parsing alone");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!gSlowestRuleSetFile.empty())
    std::printf("\nSlowest message of the whole test: %s (%.2f ms with parsing)\n",
                gSlowestRuleSetFile.c_str(), gSlowestRuleSetMs);
  benchmark::Shutdown();
  return 0;
}
