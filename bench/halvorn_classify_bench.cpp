// halvorn-classify's judging: what the black and white check costs (every
// message of a corpus sample judged with the check and without it, side by
// side, in the judging thread's CPU time, over a data folder whose lists
// hold some hundreds of entries; the ratio of the two is printed after the
// table, goal at most 1.05), and the memory a large
// message takes (the program run on generated messages of 1, 5 and 20 MB,
// plain text, HTML and a base64 attachment: its peak resident memory
// against the bound of 8 times the message's size plus 40 MB; "OVER" on
// the line of any beyond it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/corpus_messages.h"
#include "bench/cpu_time.h"
#include "classify/classify_module.h"
#include "foundation/app/module_startup.h"
#include "lists/lists_module.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/email_msg.h"
#include "processing/default_rule_set.h"
#include "processing/processing_module.h"
#include "processing/rules_file.h"
#include "programs/classify/classify_judge.h"
#include "support/test_support.h"

namespace {

using namespace halvorn;

// The lists a user of some years keeps: approved and banned senders
// (wildcards among them) and subjects.
void FillUserLists() {
  InitializeListsModule();
  InitializeClassifyModule();
  StartProcessingModule();
  bool found = false;
  LoadRulesFile(found);
  EnsureDefaultRule(false);
  const auto list = [](int index) { return GlobalPhrasesList()->GetBuiltInList(index); };
  for (int i = 0; i < 300; ++i) {
    list(bplApprovedSenders)->Add("friend" + std::to_string(i) + "@example" + std::to_string(i % 7) + ".org");
    list(bplBannedSenders)->Add("pest" + std::to_string(i) + "@spam" + std::to_string(i % 5) + ".example");
  }
  for (int i = 0; i < 20; ++i) {
    list(bplApprovedSenders)->Add("*@trusted" + std::to_string(i) + ".example");
    list(bplBannedSubjectLines)->Add("*forbidden topic " + std::to_string(i) + "*");
    list(bplApprovedSubjectLines)->Add("family news " + std::to_string(i));
  }
  SaveRulesFile();
  EndProcessingModule();
  FinalizeClassifyModule();
  FinalizeListsModule();
}

// Seconds of the thread's CPU time that judging `bytes` takes, with the
// check as the session has it.
double TimedJudge(TRuleSetSession& session, const std::string& bytes) {
  const double started = bench::ThreadCpuSeconds();
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetSaveChanges(false);
  msg->FSetFlaggedDeleted(true);
  msg->LoadFromStream(bytes);
  benchmark::DoNotOptimize(session.Judge(*msg));
  return bench::ThreadCpuSeconds() - started;
}

// Each message of the sample is judged twice in a row, once with the check
// and once without, the order changing from message to message; the two
// sums are what the pass took each way. Side by side, a burst of the
// machine's other work falls on both ways alike, where two benchmarks run
// one after the other would each meet a different machine.
double gWithCheckSeconds = 0;
double gWithoutCheckSeconds = 0;

void BM_JudgeWithAndWithoutCheck(benchmark::State& state) {
  const auto sample = bench::EveryNthMessage(8);
  if (sample.empty()) {
    state.SkipWithError("no mail corpus");
    return;
  }
  TRuleSetSession session(false, 0);
  session.StopRuleBudgets();
  auto pass = [&](double& with, double& without) {
    bool checkFirst = false;
    for (const std::string* bytes : sample) {
      for (const bool check : {checkFirst, !checkFirst}) {
        session.SetBlackWhiteCheck(check);
        (check ? with : without) += TimedJudge(session, *bytes);
      }
      checkFirst = !checkFirst;
    }
  };
  // Once before measuring: the first pass compiles patterns and fills
  // caches that every later one finds.
  double ignoredWith = 0, ignoredWithout = 0;
  pass(ignoredWith, ignoredWithout);
  double with = 0, without = 0;
  for (auto _ : state) {
    const double before = with + without;
    pass(with, without);
    state.SetIterationTime(with + without - before);
  }
  gWithCheckSeconds = with;
  gWithoutCheckSeconds = without;
  const double passes = static_cast<double>(state.iterations());
  state.counters["with_ms"] = with / passes * 1e3;
  state.counters["without_ms"] = without / passes * 1e3;
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<std::int64_t>(sample.size()));
}
BENCHMARK(BM_JudgeWithAndWithoutCheck)->Unit(benchmark::kMillisecond)->MinTime(6)->UseManualTime();

// A plain text message of about `bytes`: lines of words, as a long report
// or a pasted log would be.
std::string LargeTextMessage(std::size_t bytes) {
  std::string message =
      "From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: The quarterly figures\n"
      "Date: Tue, 20 Aug 2002 10:00:00 +0100\nMessage-Id: <large@example.org>\n"
      "Content-Type: text/plain; charset=us-ascii\n\n";
  static const char* const kWords[] = {"the",    "figures", "for",     "region",  "north",
                                       "rose",   "by",      "percent", "against", "last",
                                       "year's", "budget",  "while",   "costs",   "fell"};
  std::size_t n = 0;
  while (message.size() < bytes) {
    std::string line;
    while (line.size() < 70) {
      line += kWords[(n * 7 + n / 13) % std::size(kWords)];
      line += n % 11 == 0 ? std::to_string(n) + " " : " ";
      ++n;
    }
    message += line + "\n";
  }
  return message;
}

// An HTML message of about `bytes`: paragraphs of tagged text with links,
// as a long newsletter would be.
std::string LargeHtmlMessage(std::size_t bytes) {
  std::string message =
      "From: News <news@example.org>\nTo: bob@example.org\nSubject: The quarterly figures\n"
      "Date: Tue, 20 Aug 2002 10:00:00 +0100\nMessage-Id: <large-html@example.org>\n"
      "MIME-Version: 1.0\nContent-Type: text/html; charset=us-ascii\n\n<html><body>\n";
  for (std::size_t n = 0; message.size() < bytes; ++n) {
    message += "<p>The <b>figures</b> for region " + std::to_string(n) +
               " <a href=\"http://example.org/r/" + std::to_string(n % 500) + "\">rose</a> by " +
               std::to_string(n % 97) + " percent against <font size=3>last year</font>.</p>\n";
  }
  return message + "</body></html>\n";
}

// A short note with an attachment whose base64 text is about `bytes`.
std::string LargeAttachmentMessage(std::size_t bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string message =
      "From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: The report\n"
      "Date: Tue, 20 Aug 2002 10:00:00 +0100\nMessage-Id: <large-attachment@example.org>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"XYZ\"\n\n"
      "--XYZ\nContent-Type: text/plain\n\nPlease find the report attached.\n\n"
      "--XYZ\nContent-Type: application/octet-stream; name=\"report.bin\"\n"
      "Content-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment; filename=\"report.bin\"\n\n";
  std::uint32_t state = 12345;
  while (message.size() < bytes) {
    std::string line(76, 'A');
    for (char& c : line) {
      state = state * 1103515245u + 12345u;
      c = kDigits[(state >> 16) & 63];
    }
    message += line + "\n";
  }
  return message + "--XYZ--\n";
}

// The program's peak resident memory, in megabytes, judging the file in a
// process of its own; -1 when it cannot be run.
double ProgramPeakMegabytes(const std::string& data, const std::string& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(HALVORN_CLASSIFY_PROGRAM, HALVORN_CLASSIFY_PROGRAM, "--data", data.c_str(),
            file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) > 1)
    return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// True when every message stayed within its bound.
bool ReportLargeMessages() {
  test::TempFolder folder;
  std::printf("\nPeak memory of halvorn-classify judging one message (from an empty data "
              "folder):\n");
  struct TShape {
    const char* Name;
    std::string (*Make)(std::size_t);
  } const shapes[] = {{"plain text", LargeTextMessage},
                      {"HTML", LargeHtmlMessage},
                      {"base64 attachment", LargeAttachmentMessage}};
  int n = 0;
  bool within = true;
  for (const TShape& shape : shapes) {
    for (const std::size_t megabytes : {1u, 5u, 20u}) {
      const std::string path = folder.Sub(std::to_string(++n) + ".eml");
      test::WriteFileBytes(path, shape.Make(megabytes * 1024 * 1024));
      // Each from an empty data folder of its own, as a first run is.
      const double peak = ProgramPeakMegabytes(folder.Sub("data" + std::to_string(n)), path);
      const double bound = 8.0 * static_cast<double>(megabytes) + 40;
      const bool ok = peak >= 0 && peak <= bound;
      within = within && ok;
      std::printf("  %-17s %3zu MB message: peak %7.1f MB (bound %6.1f MB, %s)\n", shape.Name,
                  megabytes, peak, bound, ok ? "within" : "OVER");
    }
  }
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  // --memory: the large messages alone, failing when one is over its bound
  // (the Release build's test of the bound).
  if (argc == 2 && std::string(argv[1]) == "--memory") return ReportLargeMessages() ? 0 : 1;
  bench::TScopedBenchHome home;
  FillUserLists();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gWithoutCheckSeconds > 0)
    std::printf("\nJudging time with the black and white check relative to without: %.3f\n",
                gWithCheckSeconds / gWithoutCheckSeconds);
  ReportLargeMessages();
  return 0;
}
