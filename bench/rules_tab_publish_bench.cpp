// The incoming processing thread taking corpus mail through a few rules
// while the Rules tab (offscreen, on the main thread) publishes a change
// every 10 ms: a test renamed (the rules naming it follow), a test's
// expression edited, a rule dropped at the end of the list, a rule's
// comments rewritten; each publish holds the rules' edit lock the incoming
// thread takes to find its rules and tests, and the save the tab makes
// 2 s after its last publish writes the rules file. The same run without
// the publishes is the reference: the main thread polls the thread and the
// tab's events alike in both, and the two kinds of run alternate. "rate
// ratio" is the thread's rate with the publishes over its rate without
// (goal: at least 0.95).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/corpus_messages.h"
#include "bench/cpu_time.h"
#include "bench/processing_modules.h"
#include "classify/test_factory.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "processing/processing_test_support.h"
#include "processing/rules_file.h"
#include "ui/rules/rules_tab.h"
#include "ui/rules/rules_test_page.h"

namespace {

using namespace halvorn;

constexpr int kPublishMessages = 1000;  // messages per run
constexpr auto kPublishEvery = std::chrono::milliseconds(10);

// A throw-away install folder with the thread's modules, two tests of
// classes the tab edits (an expression on the header, a subject value), the
// tests' tag action and four rules over them.
class TPublishWorld {
 public:
  TPublishWorld() : FModules(bench::NewBenchFolder()) {
    AddTest("TRegularExpressionTest", "Words",
            {{"Expression", "invoice|meeting|offer"}, {"Area", "1"}});
    AddTest("TTagValueTest", "Free Subject", {{"Tag", "Subject"}, {"Value", "*free*"}});
    GlobalActionList()->Add(test::MakeAction<test::TTagAction>("Tag", "[T] "));
    for (TRuleRef rule :
         {test::MakeRule("Words", "Words", "Tag"),
          test::MakeRule("No words", "Words", "Tag", Rt_ReceiveAfterProcessing, po_TestNotTrue),
          test::MakeRule("Free", "Free Subject", "Tag"),
          test::MakeRule("Always", "Free Subject", "Tag", Rt_ReceiveAfterProcessing,
                         po_Regardless)})
      GlobalRuleList()->Add(rule);
  }
  TPublishWorld(const TPublishWorld&) = delete;
  TPublishWorld& operator=(const TPublishWorld&) = delete;

  // Writes the run's corpus messages into unprocessed-incoming; false
  // without a corpus.
  static bool WriteMessages() {
    const std::vector<std::string>& messages = bench::CorpusMessages().Messages;
    if (messages.empty()) return false;
    const std::string folder = GetUnprocessedIncomingDir(kSingleUserName);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kPublishMessages; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "/new-%05d.eml", i);
      test::WriteFileBytes(folder + name, messages[i % messages.size()]);
    }
    return true;
  }

 private:
  static void AddTest(const std::string& className, const std::string& name,
                      const std::map<std::string, std::string>& keys) {
    std::shared_ptr<TTest> test = CreateTestFromClassName(className);
    test->SetName(name);
    TQuorIniFile ini("", true);
    for (const auto& [key, value] : keys) ini.WriteString(test->SectionName(), key, value);
    test->LoadFromIni(ini);
    GlobalTestList()->AddTest(test);
  }

  test::TTestActionBindings FActions;
  // Last: the modules end before the members above go.
  bench::TProcessingModules FModules;
};

// Renames the running test took (a check that the publishes happen).
long gRenamesSeen = 0;

// The user leaving a field the tab watches.
void LeaveWidget(QWidget* widget) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(widget, &out);
}

// The tab's publish of step `step`, as the user makes it.
void PublishStep(TRulesTab& tab, int step) {
  TRulesTestPage& page = *tab.TestPage;
  switch (step % 4) {
    case 0: {  // the test renamed back and forth
      tab.RulesPageControl->setCurrentWidget(tab.TestTabSheet);
      page.TestListBox->setCurrentRow(0);
      QApplication::processEvents();
      const bool renamed = page.CurrentTest() && page.CurrentTest()->Name() != "Words";
      page.TestNameEdit->setText(QString::fromLatin1(renamed ? "Words" : "Words 2"));
      page.TestNameEdit->setModified(true);
      LeaveWidget(page.TestNameEdit);
      // Counted only when the running test took the name.
      if (page.CurrentTest() && (page.CurrentTest()->Name() == "Words") == renamed) ++gRenamesSeen;
      break;
    }
    case 1: {  // its expression edited
      tab.RulesPageControl->setCurrentWidget(tab.TestTabSheet);
      page.TestListBox->setCurrentRow(0);
      QApplication::processEvents();
      auto* memo = tab.findChild<QPlainTextEdit*>(QStringLiteral("RegExMemo"));
      if (memo == nullptr) break;
      memo->setPlainText(
          QString::fromLatin1(step % 8 == 1 ? "meeting|invoice|offer" : "invoice|meeting|offer"));
      memo->document()->setModified(true);
      LeaveWidget(memo);
      break;
    }
    case 2: {  // the first rule dropped below the last
      tab.RulesPageControl->setCurrentWidget(tab.RuleTabSheet);
      tab.RulesCheckListBox->setCurrentRow(0);
      QApplication::processEvents();
      tab.DropCurrentRule(tab.RulesCheckListBox->count());
      break;
    }
    default: {  // the current rule's comments rewritten
      tab.RulesPageControl->setCurrentWidget(tab.RuleTabSheet);
      QApplication::processEvents();
      tab.RuleCommentsMemo->setPlainText(QString::fromLatin1("note " + std::to_string(step)));
      LeaveWidget(tab.RuleCommentsMemo);
      break;
    }
  }
  QApplication::processEvents();
}

// One run: a fresh folder with the run's messages waiting, the tab shown on
// it, then the thread until nothing waits, the main thread polling it every
// millisecond and, when `publishing`, publishing every 10 ms. Answers the
// thread's time in seconds (negative when it did not take every message);
// adds the steps published to `publishes` and the CPU time of the
// program's other threads (the incoming thread's, mostly) to `otherCpu`.
double TimedRun(bool publishing, long& publishes, double& otherCpu) {
  auto world = std::make_unique<TPublishWorld>();
  if (!TPublishWorld::WriteMessages()) return -1;
  auto file = std::make_shared<TRulesFile>();
  TRulesTabHooks hooks;
  hooks.SaveRules = [file] { return file->Save(); };
  auto tab = std::make_unique<TRulesTab>(hooks);
  tab->resize(900, 560);
  tab->show();
  tab->RulesTabSheetShow();
  QApplication::processEvents();

  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = bench::ProcessCpuSeconds() - bench::ThreadCpuSeconds();
  test::IncomingThreadHarness harness;
  harness.Thread().Resume();
  auto next = start + kPublishEvery;
  const auto limit = start + std::chrono::hours(1);
  int step = 0;
  bool idle = false;
  while (std::chrono::steady_clock::now() < limit) {
    if (publishing && std::chrono::steady_clock::now() >= next) {
      PublishStep(*tab, step++);
      next += kPublishEvery;
    }
    QApplication::processEvents();
    if (!harness.Alive()) break;
    if (harness.Thread().Suspended()) {
      if (CountUnprocessedIncoming() == 0) {
        idle = true;
        break;
      }
      harness.Tick();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  harness.Stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  otherCpu += bench::ProcessCpuSeconds() - bench::ThreadCpuSeconds() - cpuStart;
  publishes += step;
  tab->Flush();
  return idle ? seconds : -1;
}

// Runs with and without the publishes, alternated so that a change of the
// machine's load meets both alike; the time reported is the publishing
// runs'. "rate ratio": the thread's rate with the publishes over its rate
// without, over all pairs; "median pair ratio": the middle of the pairs'
// ratios (goal: at least 0.95).
void BM_ThreadWhileRulesTabPublishes(benchmark::State& state) {
  test::EnsureQtApplication();
  constexpr int kPairs = 8;
  std::vector<double> ratios;
  long publishes = 0;
  long idlePublishes = 0;
  double with = 0;
  double without = 0;
  double cpuWith = 0;
  double cpuWithout = 0;
  gRenamesSeen = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      const double plain = TimedRun(false, idlePublishes, cpuWithout);
      const double busy = TimedRun(true, publishes, cpuWith);
      if (plain < 0 || busy < 0) {
        state.SkipWithError(plain < 0 && busy < 0 && bench::CorpusMessages().Messages.empty()
                                ? "no mail corpus"
                                : "the thread did not take every message");
        return;
      }
      without += plain;
      with += busy;
      ratios.push_back(plain / busy);
    }
    state.SetIterationTime(with / kPairs);
  }
  state.counters["messages/s without"] = kPublishMessages * kPairs / without;
  state.counters["messages/s with"] = kPublishMessages * kPairs / with;
  state.counters["rate ratio"] = without / with;
  // Each pair's own ratio, the middle one: a burst of the machine's load
  // that meets one run of a pair moves it little.
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty())
    state.counters["median pair ratio"] =
        (ratios[(ratios.size() - 1) / 2] + ratios[ratios.size() / 2]) / 2;
  // Work the publishes add to the other threads, apart from the machine's
  // load: their CPU time with over without.
  state.counters["other threads CPU ratio"] = cpuWith / cpuWithout;
  state.counters["publishes/run"] = static_cast<double>(publishes) / kPairs;
  state.counters["renames/run"] = static_cast<double>(gRenamesSeen) / kPairs;
}
BENCHMARK(BM_ThreadWhileRulesTabPublishes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
