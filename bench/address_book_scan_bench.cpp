// The address-book scan over a large user's Thunderbird profile: a Mork
// address book of N cards and a Sent mbox of 5 N messages (100 000 messages
// at N = 20 000), written by this program's own writers in a fresh folder.
// Measured: the whole scan thread from its start to its end (finding the
// profile, reading both files, approving every address through the scan's
// window queue), against one plain read of the same two files in the same
// run (the reference). Printed after the table: the scan's time over the
// plain read's at each N (goal: within 3), and the scan's time per address
// found at N = 20 000 over that at N = 2 000 (goal: within 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "addressbooks/address_book_thread.h"
#include "bench/bench_folder.h"
#include "bench/ratio_reporter.h"
#include "foundation/threads/quor_thread.h"
#include "lists/lists_module.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "message/accounts.h"
#include "support/test_support.h"

namespace {

using namespace halvorn;

constexpr int kMessagesPerCard = 5;

// The address of card i, and of the i-th correspondent known only from the
// sent mail.
std::string CardAddress(int i) {
  return "first" + std::to_string(i) + ".last" + std::to_string(i * 7 % 1009) + "@host" +
         std::to_string(i % 997) + ".example.com";
}
std::string SentOnlyAddress(int i) { return "contact" + std::to_string(i) + "@mail" + std::to_string(i % 503) + ".example.net"; }

// Mork's escapes for a value: ")", "\" and "$" get a backslash, "@" and
// bytes outside printable ASCII are written $XX (as the program writes a
// few of them).
std::string MorkValue(const std::string& value, bool escapeAt) {
  std::string out;
  for (unsigned char c : value) {
    if (c == ')' || c == '\\' || c == '$') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E || (escapeAt && c == '@')) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "$%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A Mork book: a dictionary of columns, then one row a card with its
// values inline; every 10th address escaped, every 7th value continued on a
// second line.
std::string MorkBook(int cards) {
  std::string out =
      "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n"
      "< <(a=c)> // (f=iso-8859-1)\n"
      "  (B8=LastModifiedDate)(B9=RecordKey)(BA=AddrCharSet)(BB=LastRecordKey)\n"
      "  (80=ns:addrbk:db:row:scope:card:all)(81=ns:addrbk:db:row:scope:list:all)\n"
      "  (82=ns:addrbk:db:row:kind:card)(83=FirstName)(84=LastName)(85=DisplayName)\n"
      "  (86=NickName)(87=PrimaryEmail)(88=SecondEmail)(89=WorkPhone)(8A=Notes)>\n"
      "{1:^80 {(k^C0:c)(s=9)}\n";
  for (int i = 0; i < cards; ++i) {
    const std::string first = "First" + std::to_string(i);
    const std::string last = "L\xC3\xA9" + std::to_string(i * 7 % 1009);
    std::string email = MorkValue(CardAddress(i), i % 10 == 0);
    if (i % 7 == 0) email.insert(email.size() / 2, "\\\n");
    out += "  [" + std::to_string(i + 1) + "(^83=" + first + ")(^84=" + MorkValue(last, false) + ")(^85=" +
           MorkValue(first + " " + last, false) + ")(^87=" + email + ")(^89=+1 555 " + std::to_string(1000 + i) +
           ")(^B8=" + std::to_string(1600000000 + i) + ")";
    if (i % 4 == 0) out += "(^88=" + MorkValue(SentOnlyAddress(i + 1000000), false) + ")";
    if (i % 5 == 0) out += "(^8A=met at the conference \\(2019\\); see notes$0Aabout the project)";
    out += "]\n";
  }
  out += "}\n";
  return out;
}

// A line of body text, about 70 characters.
std::string BodyLine(int message, int line) {
  static const char* const kWords[] = {"the", "meeting", "on", "Tuesday", "went", "well", "and", "we",
                                       "agreed", "to", "send", "draft", "before", "Friday", "thanks",
                                       "for", "your", "notes", "regards", "project"};
  std::string text;
  unsigned state = static_cast<unsigned>(message * 31 + line * 7 + 1);
  while (text.size() < 66) {
    state = state * 1103515245u + 12345u;
    if (!text.empty()) text += ' ';
    text += kWords[(state >> 16) % 20];
  }
  return text;
}

// A Sent mbox: a message has one to three recipients in To, a CC every
// third and a BCC every tenth, from the cards' addresses and as many known
// only here; bodies of 10 to 25 lines, a quoted "To: " line now and then.
std::string SentMbox(int messages, int correspondents) {
  std::string out;
  out.reserve(static_cast<std::size_t>(messages) * 1700);
  unsigned state = 12345;
  auto next = [&]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  auto someone = [&]() {
    const int k = static_cast<int>(next() % static_cast<unsigned>(2 * correspondents));
    return k < correspondents ? CardAddress(k) : SentOnlyAddress(k - correspondents);
  };
  for (int m = 0; m < messages; ++m) {
    out += "From - Mon Dec 14 10:" + std::to_string(10 + m % 50) + ":00 2026\n";
    out += "X-Mozilla-Status: 0001\nX-Mozilla-Status2: 00800000\n";
    out += "Message-ID: <" + std::to_string(m) + ".sent@example.org>\n";
    out += "Date: Mon, 14 Dec 2026 10:" + std::to_string(10 + m % 50) + ":00 +0100\n";
    out += "MIME-Version: 1.0\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:102.0)\n";
    out += "From: Me <me@example.org>\n";
    const int to = 1 + static_cast<int>(next() % 3);
    out += "To: ";
    for (int r = 0; r < to; ++r) out += (r > 0 ? ", " : "") + someone();
    out += "\n";
    if (m % 3 == 0) out += "CC: Someone <" + someone() + ">\n";
    if (m % 10 == 0) out += "BCC: " + someone() + "\n";
    out += "Subject: Re: the plan for week " + std::to_string(m % 52) + "\n";
    out += "Content-Type: text/plain; charset=UTF-8; format=flowed\nContent-Transfer-Encoding: 7bit\n\n";
    const int lines = 10 + static_cast<int>(next() % 16);
    for (int l = 0; l < lines; ++l) out += BodyLine(m, l) + "\n";
    if (m % 20 == 0) out += "\n> To: an old thread, quoted\n";
    out += "\n";
  }
  return out;
}

// The process's CPU time so far, in milliseconds: on a machine shared with
// other work the wall clock measures the others too, the CPU time only us.
double ProcessCpuMs() {
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// One profile below its own HOME, per N, made once.
struct TScanFixture {
  std::unique_ptr<test::TempFolder> Folder;
  std::string Home;
  std::string Book;
  std::string Sent;
  std::uint64_t Bytes = 0;
};

const TScanFixture& FixtureFor(int cards) {
  static std::map<int, TScanFixture> fixtures;
  TScanFixture& fixture = fixtures[cards];
  if (fixture.Folder != nullptr) return fixture;
  fixture.Folder = bench::NewBenchFolder();
  fixture.Home = fixture.Folder->Sub("home");
  const std::string profile = fixture.Home + "/.thunderbird/abcd.default";
  std::filesystem::create_directories(profile + "/Mail/Local Folders");
  test::WriteFileBytes(fixture.Home + "/.thunderbird/profiles.ini",
                       "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
                       "Path=abcd.default\nDefault=1\n");
  fixture.Book = profile + "/abook.mab";
  fixture.Sent = profile + "/Mail/Local Folders/Sent";
  const std::string book = MorkBook(cards);
  const std::string sent = SentMbox(cards * kMessagesPerCard, cards);
  test::WriteFileBytes(fixture.Book, book);
  test::WriteFileBytes(fixture.Sent, sent);
  fixture.Bytes = book.size() + sent.size();
  return fixture;
}

// The scan's window, as the main thread would serve it, on the scan's own
// thread: the queue drained at once, saves answered, the end closing it.
class TBenchScanView : public TAddressScanView {
 public:
  explicit TBenchScanView(std::shared_ptr<TAddressScanState> state) : FState(std::move(state)) {}
  void PostOpen() override {}
  void PostDrain() override { Drained += FState->Drain().size(); }
  void PostFinished() override {
    PostDrain();
    FState->SetClosed();
  }
  void PostSaveRules(std::uint64_t ticket) override { FState->SaveDone(ticket, true); }
  std::size_t Drained = 0;

 private:
  std::shared_ptr<TAddressScanState> FState;
};

void BM_PlainRead(benchmark::State& state) {
  const TScanFixture& fixture = FixtureFor(static_cast<int>(state.range(0)));
  std::vector<char> buffer(64 * 1024);
  double cpu = 0;
  for (auto _ : state) {
    const double cpuStart = ProcessCpuMs();
    std::uint64_t total = 0;
    for (const std::string& path : {fixture.Book, fixture.Sent}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(got);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
    cpu += ProcessCpuMs() - cpuStart;
  }
  state.counters["MB"] = static_cast<double>(fixture.Bytes) / 1e6;
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_Scan(benchmark::State& state) {
  const TScanFixture& fixture = FixtureFor(static_cast<int>(state.range(0)));
  test::ScopedEnv home("HOME", fixture.Home);
  test::ScopedEnv prefix("WINEPREFIX", fixture.Folder->Sub("no-prefix"));
  int approved = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    InitializeListsModule();
    StartAccountsModule();
    GlobalLocalAccounts().Add()->RemoteAccounts->Add()->SetEmailAddress("me@example.org");
    const auto banned = GlobalPhrasesList()->GetBuiltInList(bplBannedSenders);
    for (int i = 0; i < 200; ++i) banned->Add(i % 4 == 0 ? "*@spam" + std::to_string(i) + ".example" : SentOnlyAddress(i * 37));
    auto scanState = std::make_shared<TAddressScanState>();
    auto view = std::make_shared<TBenchScanView>(scanState);
    state.ResumeTiming();

    const double cpuStart = ProcessCpuMs();
    const TThreadHandle handle = StartAddressBookScan(true, view, scanState);
    while (ThreadHandleAlive(handle)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cpu += ProcessCpuMs() - cpuStart;

    state.PauseTiming();
    approved = GlobalPhrasesList()->GetBuiltInList(bplApprovedSenders)->Count();
    EndAccountsModule();
    FinalizeListsModule();
    state.ResumeTiming();
  }
  state.counters["addresses"] = approved;
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["ns_per_address"] = benchmark::Counter(
      static_cast<double>(approved), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PlainRead)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scan)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratios of the goals, after the table.
class TScanRatioReporter : public bench::TTimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const auto found = run.counters.find("addresses");
      if (found != run.counters.end()) FAddresses[run.benchmark_name()] = found->second.value;
      const auto cpu = run.counters.find("cpu_ms");
      if (cpu != run.counters.end()) FCpu[run.benchmark_name()] = cpu->second.value;
    }
    TTimesReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nThe scan over one plain read of the same files (goal: within 3), wall clock and CPU:\n");
    for (const char* n : {"2000", "20000"}) {
      const std::string scan = std::string("BM_Scan/") + n + "/real_time";
      const std::string read = std::string("BM_PlainRead/") + n + "/real_time";
      if (FTimes.count(scan) == 0 || FTimes.count(read) == 0 || FTimes[read] <= 0 || FCpu[read] <= 0) continue;
      std::printf("  %-6s cards %8.2f %8.2f\n", n, FTimes[scan] / FTimes[read], FCpu[scan] / FCpu[read]);
    }
    const std::string small = "BM_Scan/2000/real_time";
    const std::string large = "BM_Scan/20000/real_time";
    if (FTimes.count(small) != 0 && FTimes.count(large) != 0 && FAddresses[small] > 0 && FAddresses[large] > 0 &&
        FCpu[small] > 0) {
      const double perAddress = FAddresses[small] / FAddresses[large];
      std::printf("\nThe scan per address, 20 000 cards over 2 000 (goal: within 2), wall clock and CPU: %.2f %.2f\n",
                  FTimes[large] / FTimes[small] * perAddress, FCpu[large] / FCpu[small] * perAddress);
    }
  }

 private:
  std::map<std::string, double> FAddresses;
  std::map<std::string, double> FCpu;
};

}  // namespace

int main(int argc, char** argv) {
  halvorn::bench::TScopedBenchHome benchHome;
  benchmark::Initialize(&argc, argv);
  TScanRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
