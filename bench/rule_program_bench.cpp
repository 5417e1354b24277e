// The rule program over the mail corpus, without header evaluations:
// messages per CPU-second of parsing alone (BM_ParseCorpusNoProgram, the
// reference of the ratios printed after the table) against parsing and
// running the program, with the pattern caches on and off, and without
// skipping the patterns whose literals a text lacks. After the table: each
// area's share of the program's time, the slowest message, the budget hits,
// and the compiled patterns the cache keeps with their memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/corpus_messages.h"
#include "bench/ratio_reporter.h"
#include "classify/rules/rule_program.h"
#include "foundation/regex/regex_cache.h"
#include "message/email_msg.h"

namespace {

using namespace halvorn;

// Takes each corpus message through parsing and, by flags, through the rule program; the four
// benchmarks differ only in the flags they hand to one shared pass function. The sink drops the
// program's notes and keeps just a count of positive outcomes. The pass with caches and literals
// both on also fills file-wide statistics, which main prints once the benchmarks have run.
class CountingSink : public IRuleResultSink {
 public:
  void HandleTestResult(bool outcome, std::uint16_t) override { Fired += outcome; }
  void AddRuleNote(std::uint16_t, const std::string&) override {}
  long Fired = 0;
};

// Filled only by passes with caches and literals both on and not reset between them, so they also
// cover the passes the library makes to find its iteration count.
TRuleProgramStats gStats;
double gSlowestMs = 0;
std::string gSlowestFile;

void ProgramCorpusPass(benchmark::State& state, bool program, bool caches, bool literals = true) {
  const auto& corpus = bench::CorpusMessages();
  if (corpus.Messages.empty()) {
    state.SkipWithError("no mail corpus");
    return;
  }
  // The switch outlives this function, so it is set back to on after the loop; the return for an
  // empty corpus comes earlier and leaves it untouched.
  SetRegexCachesEnabled(caches);
  TPcreRegExpr matcher;
  CountingSink sink;
  for (auto _ : state) {
    for (std::size_t i = 0; i < corpus.Messages.size(); ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto msg = TEmailMsg::Create();
      msg->LoadFromStream(corpus.Messages[i]);
      msg->FSetFlaggedDeleted(true);
      // Asked for before the program check, so its cost falls on both sides of the ratio.
      msg->GetParts();
      if (!program) continue;
      TRuleProgramRun run;
      run.UseLiterals = literals;
      if (caches && literals) run.Stats = &gStats;
      RunRuleProgram(*msg, sink, matcher, run);
      const double ms = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - started)
                            .count();
      // A tie keeps the earlier message, since only a strictly longer time replaces it.
      if (caches && literals && ms > gSlowestMs) {
        gSlowestMs = ms;
        gSlowestFile = corpus.Files[i];
      }
    }
  }
  SetRegexCachesEnabled(true);
  benchmark::DoNotOptimize(sink.Fired);
  // A rate counter is divided by the run's CPU time: 500 messages over 4 iterations in 2
  // CPU-seconds give 1000 messages/s.
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(corpus.Messages.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_ParseCorpusNoProgram(benchmark::State& state) {
  ProgramCorpusPass(state, false, true);
}
void BM_ParseAndProgram(benchmark::State& state) {
  ProgramCorpusPass(state, true, true);
}
void BM_ParseAndProgramCachesOff(benchmark::State& state) {
  ProgramCorpusPass(state, true, false);
}
void BM_ParseAndProgramLiteralsOff(benchmark::State& state) {
  ProgramCorpusPass(state, true, true, false);
}
// MinTime(2) adds /min_time:2.000 to the benchmark's name, and main names the reference with that
// suffix; change both together.
BENCHMARK(BM_ParseCorpusNoProgram)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseAndProgram)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ParseAndProgramCachesOff)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ParseAndProgramLiteralsOff)->Unit(benchmark::kMillisecond)->Iterations(1);

void PrintFigures() {
  std::int64_t total = 0;
  for (std::int64_t ns : gStats.AreaNanoseconds) total += ns;
  // Zero when no pass filled the statistics, as with an empty corpus or a filter that leaves
  // BM_ParseAndProgram out; returning here also keeps the shares from dividing by zero.
  if (total == 0) return;
  std::printf("\nShare of the program's time by area:\n");
  for (int area = 0; area < kRuleAreaCount; ++area) {
    const std::int64_t ns = gStats.AreaNanoseconds[static_cast<std::size_t>(area)];
    if (ns > 0)
      std::printf("  %-16s %6.2f %%\n", RuleAreaName(static_cast<TRuleArea>(area)),
                  100.0 * static_cast<double>(ns) / static_cast<double>(total));
  }
  std::printf("Slowest message: %s (%.2f ms with parsing)\n", gSlowestFile.c_str(), gSlowestMs);
  std::printf("Budget hits: %d\n", gStats.BudgetHits);
  const TRegexCacheStats cache = RegexCacheStats();
  std::printf("Compiled patterns kept: %zu (%zu failures), %zu bytes, %llu compilations\n",
              cache.Entries, cache.Failures, cache.Bytes,
              static_cast<unsigned long long>(cache.Compiles));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TRatioReporter reporter("BM_ParseCorpusNoProgram/min_time:2.000",
                                 "Time of a corpus pass relative to parsing alone");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintFigures();
  benchmark::Shutdown();
  return 0;
}
