// The rule-set test over the mail corpus with network tests off: messages per
// CPU-second of parsing alone (BM_ParseCorpus, the reference of the ratios
// printed after the table), of parsing and the header evaluations alone
// (SA_EvalHeader, whose share of the whole this gives), and of parsing and
// the whole test's Evaluate (the rule program and its sink). After the table:
// the slowest message of the whole test. BM_ManyReceived/N runs every header
// evaluation over a header of N Received lines: the walks read the lines
// once, so the time grows with N, not N squared.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/corpus_messages.h"
#include "bench/ratio_reporter.h"
#include "classify/header_evaluations.h"
#include "classify/spam_assassin_test.h"
#include "lists/network_tests.h"
#include "message/email_msg.h"
#include "support/header_evaluation_runs.h"

namespace {

using namespace halvorn;

class NullSink : public IRuleResultSink {
 public:
  void HandleTestResult(bool outcome, std::uint16_t) override { Fired += outcome; }
  void AddRuleNote(std::uint16_t, const std::string&) override {}
  long Fired = 0;
};

enum class TPass { Parse, EvalHeader, WholeTest };

double gSlowestMs = 0;
std::string gSlowestFile;

void CorpusPass(benchmark::State& state, TPass pass) {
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
    for (std::size_t i = 0; i < corpus.Messages.size(); ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto msg = TEmailMsg::Create();
      msg->LoadFromStream(corpus.Messages[i]);
      msg->FSetFlaggedDeleted(true);
      msg->SetSaveChanges(false);
      msg->GetParts();
      if (pass == TPass::EvalHeader) evaluations.EvalHeaderAreas(*msg, sink, nullptr);
      if (pass != TPass::WholeTest) continue;
      test.Evaluate(*msg, nullptr);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      if (ms > gSlowestMs) {
        gSlowestMs = ms;
        gSlowestFile = corpus.Files[i];
      }
    }
  }
  benchmark::DoNotOptimize(sink.Fired);
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(corpus.Messages.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_ParseCorpus(benchmark::State& state) { CorpusPass(state, TPass::Parse); }
void BM_ParseAndEvalHeader(benchmark::State& state) { CorpusPass(state, TPass::EvalHeader); }
void BM_ParseAndSpamAssassinTest(benchmark::State& state) { CorpusPass(state, TPass::WholeTest); }
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond)->MinTime(2);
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TRatioReporter reporter("BM_ParseCorpus/min_time:2.000",
                                 "Time of a corpus pass relative to parsing alone");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!gSlowestFile.empty())
    std::printf("\nSlowest message of the whole test: %s (%.2f ms with parsing)\n",
                gSlowestFile.c_str(), gSlowestMs);
  benchmark::Shutdown();
  return 0;
}
