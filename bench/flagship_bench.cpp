// The flagship test over a fixed sample of the mail corpus (every fifth
// message) with network tests off, in messages per CPU-second: parsing alone
// (BM_ParseNoFlagship, the reference of the ratios printed after the
// table), parsing and each sub-test on its own (a fresh instance of the
// class the flagship owns, as the flagship sets it up), and parsing and the
// whole flagship (Evaluate and its result code). The Bayesian pair reads the
// shipped seed dictionaries of a fresh data folder.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/corpus_messages.h"
#include "bench/ratio_reporter.h"
#include "classify/bayes/bayesian_dictionary.h"
#include "classify/quorvantis_test.h"
#include "lists/network_tests.h"
#include "message/email_msg.h"

namespace {

using namespace halvorn;

const std::vector<const std::string*>& FlagshipSample() {
  static const std::vector<const std::string*> sample = bench::EveryNthMessage(5);
  return sample;
}

// -1: parsing alone; kSubTestCount: the whole flagship; else that sub-test.
void FlagshipCorpusPass(benchmark::State& state, int which) {
  if (FlagshipSample().empty()) {
    state.SkipWithError("no mail corpus");
    return;
  }
  TScopedNetworkTests offline(false);
  // The flagship owns one of each sub-test; the sub-test passes use its own.
  static TQuorvantisTest* flagship = new TQuorvantisTest;
  flagship->SetName("Quorvantis Test");
  for (auto _ : state) {
    for (const std::string* bytes : FlagshipSample()) {
      TEmailMsgRef msg = bench::ParsedThrowaway(*bytes);
      if (which < 0) continue;
      if (which == TQuorvantisTest::kSubTestCount) {
        flagship->Evaluate(*msg, nullptr);
        benchmark::DoNotOptimize(flagship->GetResultCode(msg->GetContentId()));
      } else {
        TTest& sub = flagship->SubTest(static_cast<TQuorvantisTest::TSubTest>(which));
        sub.Preprocess(*msg);
        benchmark::DoNotOptimize(sub.Evaluate(*msg, nullptr));
      }
    }
  }
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(FlagshipSample().size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_ParseNoFlagship(benchmark::State& state) {
  FlagshipCorpusPass(state, -1);
}
void BM_SubTest(benchmark::State& state) {
  FlagshipCorpusPass(state, static_cast<int>(state.range(0)));
}
void BM_Flagship(benchmark::State& state) {
  FlagshipCorpusPass(state, TQuorvantisTest::kSubTestCount);
}
BENCHMARK(BM_ParseNoFlagship)->Unit(benchmark::kMillisecond)->MinTime(2);
// 0 central-service category, 1 return address, 2 rule set, 3 DCC,
// 4 dictionary attack, 5 block list, 6 Bayesian, 7 Bayesian uniqueness,
// 8 HTML, 9 URI block list.
BENCHMARK(BM_SubTest)->DenseRange(0, TQuorvantisTest::kSubTestCount - 1)
    ->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_Flagship)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  bench::TScopedBenchHome home;
  StartBayesianModule();
  benchmark::Initialize(&argc, argv);
  bench::TRatioReporter reporter("BM_ParseNoFlagship/min_time:2.000",
                                 "Time of a corpus pass relative to parsing alone");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  EndBayesianModule();
  return 0;
}
