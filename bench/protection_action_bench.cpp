// The protection action with the flagship over a fixed sample of the mail
// corpus (every fifth message, network tests off), in messages per
// CPU-second: parsing alone (BM_ActionParseAlone, the reference of the
// ratios printed after the table), parsing and the flagship
// (BM_ActionFlagshipAlone), and parsing, the flagship and the action, with
// its defaults in Lite mode and with all 24 security tests on in Power User
// mode. Holds and moves to the trash go to a repository that only counts
// them, so the store's disk work is not measured.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/corpus_messages.h"
#include "bench/ratio_reporter.h"
#include "classify/bayes/bayesian_dictionary.h"
#include "classify/quorvantis_test.h"
#include "foundation/threads/heartbeat.h"
#include "lists/network_tests.h"
#include "message/email_msg.h"
#include "message/email_msg_links.h"
#include "processing/protection_action.h"

namespace {

using namespace halvorn;

class TCountingRepository : public TMessageRepositoryBase {
 public:
  bool SendToPendhold(const TEmailMsgRef&, const std::string&) override { return true; }
  bool SendToTrash(const TEmailMsgRef&, std::uint8_t, const std::string&) override { return true; }
  TEmailMsgListBase* Pendhold() override { return nullptr; }
  TEmailMsgListBase* Trash() override { return nullptr; }
};

const std::vector<const std::string*>& ActionSample() {
  static const std::vector<const std::string*> sample = bench::EveryNthMessage(5);
  return sample;
}

enum TActionPass { kParse, kFlagship, kDefaults, kAllTestsPowerUser };

void ActionCorpusPass(benchmark::State& state, TActionPass pass) {
  if (ActionSample().empty()) {
    state.SkipWithError("no mail corpus");
    return;
  }
  TScopedNetworkTests offline(false);
  static TQuorvantisTest* flagship = new TQuorvantisTest;
  flagship->SetName("Quorvantis Test");
  TQuorvantisAction action;
  action.SetName("Quorvantis Action");
  if (pass == kAllTestsPowerUser) action.SetSecurityLevel(24);
  UiMode.store(pass == kAllTestsPowerUser ? kUiModePowerUser : kUiModeLite);
  for (auto _ : state) {
    for (const std::string* bytes : ActionSample()) {
      TEmailMsgRef msg = bench::ParsedThrowaway(*bytes);
      if (pass == kParse) continue;
      flagship->Evaluate(*msg, nullptr);
      if (pass == kFlagship) {
        benchmark::DoNotOptimize(flagship->GetResultCode(msg->GetContentId()));
        continue;
      }
      msg->SetInfoValue(TEmailInfoKey::BackupFile, "backup.eml");
      benchmark::DoNotOptimize(action.Perform(*msg, *flagship, "", "Quorvantis Rule"));
    }
  }
  UiMode.store(kUiModeLite);
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(ActionSample().size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_ActionParseAlone(benchmark::State& state) {
  ActionCorpusPass(state, kParse);
}
void BM_ActionFlagshipAlone(benchmark::State& state) {
  ActionCorpusPass(state, kFlagship);
}
void BM_ActionDefaults(benchmark::State& state) {
  ActionCorpusPass(state, kDefaults);
}
void BM_ActionAllTestsPowerUser(benchmark::State& state) {
  ActionCorpusPass(state, kAllTestsPowerUser);
}
BENCHMARK(BM_ActionParseAlone)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ActionFlagshipAlone)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ActionDefaults)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ActionAllTestsPowerUser)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  bench::TScopedBenchHome home;
  static TCountingRepository repository;
  SetMessageRepositoryLookup([](const std::string&) { return &repository; });
  StartBayesianModule();
  benchmark::Initialize(&argc, argv);
  bench::TRatioReporter reporter("BM_ActionParseAlone/min_time:2.000",
                                 "Time of a corpus pass relative to parsing alone");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  EndBayesianModule();
  SetMessageRepositoryLookup(nullptr);
  return 0;
}
