// The rules file at a large user's size: the program's objects grown to
// 100 000 phrase entries, 200 rules and 1 000 mailing lists (with the
// built-in block-list rows). Measured: a load into fresh objects and a save
// (the automatic save's pause of the main thread), against the settings
// file class alone reading and writing the same bytes (the reference); the
// wholeness check; building the file in memory. The file's size and the
// peak resident memory are printed as counters.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_folder.h"
#include "bench/ratio_reporter.h"
#include "bench/resident_memory.h"
#include "classify/classify_module.h"
#include "classify/framework/test_list.h"
#include "classify/test_factory.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "lists/dnsbl/dnsbl_servers.h"
#include "lists/lists_module.h"
#include "lists/mailing_lists.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "processing/action_list.h"
#include "processing/default_rule_set.h"
#include "processing/processing_module.h"
#include "processing/rule_list.h"
#include "processing/rules_file.h"

namespace {

using namespace halvorn;

// Grows one large rules file in memory and times reading, checking, building and saving it.
// GrownFile starts the modules, fills their global lists, keeps the resulting bytes and ends the
// modules again. The load, save and build benchmarks call it before they start the modules
// themselves; in the other order its first call would end the modules a benchmark is using.
void StartModules() {
  InitializeListsModule();
  InitializeClassifyModule();
  StartProcessingModule();
}

// Ends the modules in the reverse order of their start, then empties the global block-list
// servers, so one load's rows do not stay for the next start.
void EndModules() {
  EndProcessingModule();
  FinalizeClassifyModule();
  FinalizeListsModule();
  SetGlobalDnsrblServers({});
}

// The grown objects' file, made once.
const std::string& GrownFile() {
  // The lambda runs on the first call only; the benchmarks make that call before their timed
  // loops, which keeps the growing out of the figures.
  static const std::string bytes = [] {
    StartModules();
    EnsureDefaultRule(false);
    for (int i = 0; i < 200; ++i) {
      // Cycles through the class names, starting over when they run out; rule 7 then names Test 7.
      std::shared_ptr<TTest> test = CreateTestFromClassName(TestClassNames()[i % TestClassNames().size()]);
      test->SetName("Test " + std::to_string(i));
      GlobalTestList()->AddTest(test);
      auto rule = std::make_shared<TRule>();
      rule->SetName("Rule " + std::to_string(i));
      rule->SetTestName(test->Name());
      rule->SetActionName(kDefaultActionName);
      GlobalRuleList()->Add(rule);
    }
    for (int list = 0; list < 10; ++list) {
      auto phrases = std::make_shared<TPhrases>();
      phrases->SetName("List " + std::to_string(list));
      phrases->SetListType(pltEmailAddress);
      TStringList texts;
      // The user number keeps a list's entries distinct while its 997 domains repeat: entry 1000
      // of list 3 gets user1000 and domain3003, as 1000 % 997 is 3.
      for (int i = 0; i < 10000; ++i)
        texts.Add("user" + std::to_string(i) + "@domain" + std::to_string(list * 1000 + i % 997) + ".example");
      phrases->AddStrings(texts);
      GlobalPhrasesList()->Add(phrases);
    }
    for (int i = 0; i < 1000; ++i) {
      auto mailingList = std::make_shared<TMailingList>();
      mailingList->List_ID = "<list" + std::to_string(i) + ".example.org>";
      GlobalMailingListList()->Add(mailingList);
    }
    ChangeGlobalDnsrblServers([](TDNSRBLServerRecArray& table) { LoadBuiltInDnsrblServers(table); });
    // Build takes its content from the global objects, so it has to run before the modules end.
    std::string built = TRulesFile::Build();
    EndModules();
    return built;
  }();
  return bytes;
}

void BM_IniFileAlone(benchmark::State& state) {
  const std::string& bytes = GrownFile();
  const std::string source = GetInstallDir() + "/ini-source.txt";
  const std::string target = GetInstallDir() + "/ini-target.txt";
  WriteFileAtomically(source, bytes);
  for (auto _ : state) {
    std::string read;
    ReadFileBytes(source, kMaxIniFileSize, read);
    TQuorIniFile ini("");
    ini.LoadFromStream(read);
    ini.SaveToFile(target);
  }
  // Millions of bytes, while peak_MB counts units of 1048576 bytes: 12 500 000 bytes show as 12.5
  // here.
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

void BM_LoadRules(benchmark::State& state) {
  WriteFileAtomically(GetRulesFilePath(kRulesFileOwner), GrownFile());
  for (auto _ : state) {
    // The modules start and end off the clock; the timer runs again before the iteration closes,
    // so destroying `file` is timed with the load.
    state.PauseTiming();
    StartModules();
    state.ResumeTiming();
    TRulesFile file;
    benchmark::DoNotOptimize(file.Load(true, kRulesFileOwner));
    state.PauseTiming();
    EndModules();
    state.ResumeTiming();
  }
  // The peak belongs to the whole process and never falls, so it includes growing the file and any
  // benchmark run earlier.
  state.counters["peak_MB"] = bench::PeakResidentMegabytes();
}

// The pause of the main thread at the automatic save.
void BM_SaveRules(benchmark::State& state) {
  WriteFileAtomically(GetRulesFilePath(kRulesFileOwner), GrownFile());
  StartModules();
  TRulesFile file;
  file.Load(true, kRulesFileOwner);
  for (auto _ : state) benchmark::DoNotOptimize(file.Save());
  EndModules();
  state.counters["peak_MB"] = bench::PeakResidentMegabytes();
}

void BM_Wholeness(benchmark::State& state) {
  const std::string& bytes = GrownFile();
  for (auto _ : state) benchmark::DoNotOptimize(RulesFileProblem(bytes));
}

void BM_BuildInMemory(benchmark::State& state) {
  WriteFileAtomically(GetRulesFilePath(kRulesFileOwner), GrownFile());
  StartModules();
  // Serves only to fill the global objects; Build is static and does not use it.
  TRulesFile file;
  file.Load(true, kRulesFileOwner);
  for (auto _ : state) benchmark::DoNotOptimize(TRulesFile::Build());
  EndModules();
}

BENCHMARK(BM_IniFileAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wholeness)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Declared first and kept to the end of main, so it outlasts the benchmarks.
  halvorn::bench::TScopedBenchHome home;
  halvorn::CreateFolderTree(halvorn::GetInstallDir());
  halvorn::CreateFolderTree(halvorn::GetDataDir());
  return halvorn::bench::RunBenchmarksWithRatios(argc, argv, "BM_IniFileAlone",
                                                 "Time relative to the settings file class alone");
}
