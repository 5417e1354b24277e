// What a traced section costs: a pair of timing hooks (StatEnter and
// StatLeave of a nested section) against a call of an empty function that
// the compiler cannot drop, with "Keep Stats" off (one relaxed load per
// hook: the figure every user pays) and on (developer mode; the points
// switch off, then on). After the table each run's time is printed as a
// ratio to the empty call.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ratio_reporter.h"
#include "foundation/app/statistics_hooks.h"

namespace {

const std::string kOuterSection = "Outer";
const std::string kInnerSection = "Inner";

// An out-of-line call that does nothing.
[[gnu::noinline]] void EmptyTracedCall(const std::string& section, int code) {
  benchmark::DoNotOptimize(section);
  benchmark::DoNotOptimize(code);
}

void BM_EmptyCall(benchmark::State& state) {
  for (auto _ : state) {
    EmptyTracedCall(kInnerSection, 0);
    EmptyTracedCall(kInnerSection, 0);
  }
}
BENCHMARK(BM_EmptyCall)->MinTime(1.0);

// The hooks around an inner section while an outer one is open, as the
// traced operations nest.
void RunHookPairs(benchmark::State& state, bool keep, bool points) {
  halvorn::SetKeepStatistics(keep);
  halvorn::SetKeepDataPoints(points);
  halvorn::StatReset();
  halvorn::StatEnter(kOuterSection);
  for (auto _ : state) {
    halvorn::StatEnter(kInnerSection);
    halvorn::StatLeave(kInnerSection, 0);
  }
  halvorn::StatLeave(kOuterSection, 0);
  halvorn::SetKeepStatistics(false);
  halvorn::SetKeepDataPoints(false);
  halvorn::StatReset();
}

void BM_HookPairStatsOff(benchmark::State& state) { RunHookPairs(state, false, false); }
BENCHMARK(BM_HookPairStatsOff)->MinTime(1.0);

void BM_HookPairStatsOn(benchmark::State& state) { RunHookPairs(state, true, false); }
BENCHMARK(BM_HookPairStatsOn)->MinTime(1.0);

void BM_HookPairStatsAndPointsOn(benchmark::State& state) { RunHookPairs(state, true, true); }
BENCHMARK(BM_HookPairStatsAndPointsOn)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return halvorn::bench::RunBenchmarksWithRatios(argc, argv, "BM_EmptyCall/min_time:1.000",
                                                 "Time relative to an empty call");
}
