// The mail store with 10 000 queued messages (200 remote accounts with 50
// messages each, in processed-incoming, as the store writes them: property
// line, side record with UIDL and account):
//  - the load of the repository, the resident memory with them queued, and a
//    presence walk over all of them (the UIDLs of an account, as the
//    download asks once per connection), with the read calls the walk makes
//    (none: the index answers);
//  - 200 mail readers logging in to the local POP3 server at once, each as
//    an intercepted session of its own account, listing, retrieving and
//    deleting its 50 messages and QUITting: every message served whole,
//    none lost or served twice; the median and 99th-percentile session
//    time, the flushes per message of QUIT and the connections the kernel
//    dropped at a full listen queue; then the same readers against a private
//    Dovecot holding the same messages, in the same run, and the ratio of
//    the two median session times (goal: at most 3);
//  - a commit of 100 staged files of 5 KB flushed with one syncfs, against
//    one fsync per file and folder (the durability mechanism's choice).
// The data folder lies where bench_folder.h says: HALVORN_BENCH_DIR=/dev/shm
// gives the figures on tmpfs. Run as root, the program runs itself again in a
// network namespace of its own, so the listen-queue overflows it counts are
// its own servers' only (elsewhere they are the whole machine's); Dovecot
// (package dovecot-pop3d) needs root too and is left out without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/loopback_client.h"
#include "bench/own_network.h"
#include "bench/qt_application.h"
#include "bench/ratio_reporter.h"
#include "bench/resident_memory.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "foundation/intercept/ip_mapping.h"
#include "message/accounts.h"
#include "message/email_info.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "message/store/store_files.h"
#include "platform/main_thread.h"
#include "platform/qt_main_thread.h"
#include "support/dns_test_servers.h"
#include "support/dovecot_server.h"
#include "support/test_support.h"
#include "transport/pop3_server.h"

namespace halvorn {
namespace {

constexpr int kAccounts = 200;
constexpr int kPerAccount = 50;

std::string MessageText(int account, int n) {
  std::string text = "Subject: account " + std::to_string(account) + " message " +
                     std::to_string(n) + "\r\nMessage-Id: <" + std::to_string(account) + "." +
                     std::to_string(n) + "@bench>\r\n\r\n";
  for (int line = 0; line < 30; ++line)
    text += "Line " + std::to_string(line) + " of a queued message of the benchmark.\r\n";
  return text;
}

std::string Uidl(int account, int n) {
  return "r" + std::to_string(account) + "-" + std::to_string(n);
}

// The original destination of account k's intercepted sessions.
std::uint32_t ServerAddress(int k) {
  return (10u << 24) | (200u << 16) | (static_cast<std::uint32_t>(k / 250) << 8) |
         static_cast<std::uint32_t>(k % 250 + 1);
}

// The source address of reader k.
std::uint32_t ReaderAddress(int k) {
  return (127u << 24) | (9u << 16) | (static_cast<std::uint32_t>(k / 250) << 8) |
         static_cast<std::uint32_t>(k % 250 + 1);
}

// The read calls the process has made.
long ReadCalls() {
  std::ifstream io("/proc/self/io");
  std::string line;
  while (std::getline(io, line))
    if (line.rfind("syscr:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct TStoreWorld {
  std::unique_ptr<test::TempFolder> Root;
  std::unique_ptr<test::ScopedEnv> Home;
  std::vector<TRemoteAccountRef> Remotes;
  bool Ready = false;
};

// The accounts, and the queued messages written as the store writes them.
TStoreWorld& StoreWorld() {
  static TStoreWorld world;
  if (world.Ready) return world;
  world.Root = bench::NewBenchFolder();
  world.Home = std::make_unique<test::ScopedEnv>("HALVORN_HOME", world.Root->Sub("home"));
  ResetFolderCachesForTests();
  StartAccountsModule();
  TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("bob");
  local->SetPassword("secret");
  const std::string folder = GetProcessedIncomingDir(kSingleUserName);
  CreateFolderTree(folder);
  CreateFolderTree(SideRecordFolder());
  std::int32_t id = 1000;
  for (int k = 0; k < kAccounts; ++k) {
    TRemoteAccountRef remote = local->RemoteAccounts->Add();
    in_addr address{htonl(ServerAddress(k))};
    remote->SetHost(inet_ntoa(address), false);
    remote->SetUserId("reader" + std::to_string(k));
    remote->SetPassword("pw");
    remote->NewThisRun = false;
    world.Remotes.push_back(remote);
    for (int n = 0; n < kPerAccount; ++n) {
      ++id;
      test::WriteFileBytes(folder + "/m" + std::to_string(id) + ".eml",
                           std::string(kPropertyLinePrefix) + "ContentId=" + std::to_string(id) +
                               "\r\n" + MessageText(k, n));
      test::WriteFileBytes(
          SideRecordFolder() + "/" + std::to_string(id) + ".dat",
          "UIDL=" + Uidl(k, n) + "\r\nRemoteAccountId=" + remote->UniqueId() + "\r\n");
      remote->SetUidlStatus(Uidl(k, n), us_Downloaded);
    }
  }
  world.Ready = true;
  return world;
}

void BM_QueuedMessagesAndPresenceWalk(benchmark::State& state) {
  TStoreWorld& world = StoreWorld();
  bool wrong = false;
  for (auto _ : state) {
    state.PauseTiming();
    StartMessageRepositoryModule();
    const double before = bench::ResidentMegabytes();
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    TMessageRepository* repository = GetMessageRepository(kSingleUserName);
    state.PauseTiming();
    const double loadMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double queued = bench::ResidentMegabytes();
    const long readsBefore = ReadCalls();
    const auto walkStart = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (const TRemoteAccountRef& remote : world.Remotes) {
      found += GetMailStore().UidlsOfAccount(remote->UniqueId()).size();
      if (found >= static_cast<std::size_t>(kPerAccount)) break;  // one full walk is enough
    }
    const bool missing = GetMailStore().HoldsUidl(world.Remotes[0]->UniqueId(), "no such UIDL");
    const double walkMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - walkStart)
            .count();
    const long reads = ReadCalls() - readsBefore - 1;  // the look at /proc itself
    if (repository->ProcessedIncoming()->Count() != kAccounts * kPerAccount || missing ||
        found != static_cast<std::size_t>(kPerAccount))
      wrong = true;
    state.counters["messages"] = repository->ProcessedIncoming()->Count();
    state.counters["load ms"] = loadMs;
    state.counters["walk ms"] = walkMs;
    state.counters["reads in walk"] = static_cast<double>(std::max(0L, reads));
    state.counters["RSS MB"] = queued;
    state.counters["RSS growth MB"] = queued - before;
    state.counters["peak RSS MB"] = bench::PeakResidentMegabytes();
    EndMessageRepositoryModule();
    state.ResumeTiming();
  }
  if (wrong) state.SkipWithError("the store does not hold what was written");
}
BENCHMARK(BM_QueuedMessagesAndPresenceWalk)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One reader: logs in as account k's user, lists, retrieves and deletes
// every message, QUITs. Answers the UIDLs (as the local server names them) of
// the messages it got whole (those served otherwise make `error` true). The
// local server names each message by its UIDL; Dovecot, with UIDLs of its
// own, serves an account's messages in the order of their file names
// (`byNumber`).
std::vector<std::string> ReadAccount(int k, std::uint16_t port, bool byNumber, bool& error) {
  std::vector<std::string> got;
  error = true;
  const int fd = bench::ConnectLoopback(port, 300, ReaderAddress(k));
  if (fd < 0) return got;
  bench::TLoopbackLines pop3(fd);
  std::string reply;
  std::map<int, std::string> uidls;
  bool ok = pop3.Line(reply) && pop3.Command("USER reader" + std::to_string(k), reply) &&
            pop3.Command("PASS pw", reply) && pop3.Command("UIDL", reply);
  while (ok && (ok = pop3.Line(reply)) && reply != ".") {
    const std::size_t blank = reply.find(' ');
    uidls[std::atoi(reply.c_str())] = reply.substr(blank + 1);
  }
  bool whole = true;
  for (const auto& [n, uidl] : uidls) {
    if (!ok) break;
    ok = pop3.Command("RETR " + std::to_string(n), reply);
    std::string text;
    while (ok && (ok = pop3.Line(reply)) && reply != ".")
      text += (reply.rfind("..", 0) == 0 ? reply.substr(1) : reply) + "\r\n";
    int account = k;
    int index = n - 1;
    if (!byNumber) {
      const std::size_t dash = uidl.find('-');
      const bool named = uidl.size() > 1 && dash != std::string::npos;
      account = named ? std::atoi(uidl.c_str() + 1) : -1;
      index = named ? std::atoi(uidl.c_str() + dash + 1) : -1;
    }
    if (ok && account >= 0 && index >= 0 && text == MessageText(account, index))
      got.push_back(Uidl(account, index));
    else
      whole = false;
    ok = ok && pop3.Command("DELE " + std::to_string(n), reply);
  }
  ok = ok && pop3.Command("QUIT", reply);
  ::close(fd);
  error = !ok || !whole;
  return got;
}

// What the 200 readers at once made of a server.
struct TReadersRun {
  std::vector<double> Sessions;  // milliseconds, sorted
  int Errors = 0;
  int Served = 0;
  std::size_t Distinct = 0;
  bool Own = true;  // every reader got only its own account's messages
  long long Overflows = 0;

  double Median() const { return Sessions[Sessions.size() / 2]; }
  double P99() const { return Sessions[Sessions.size() * 99 / 100]; }
  bool Whole() const {
    const int total = kAccounts * kPerAccount;
    return Errors == 0 && Served == total && static_cast<int>(Distinct) == total && Own;
  }
  std::string Failure() const {
    return std::to_string(Errors) + " sessions failed, " + std::to_string(Served) +
           " messages served, " + std::to_string(Distinct) + " distinct";
  }
};

// Every reader at once against the port; `wait` runs on the calling thread
// until they are all done (the local server's event loop, say).
template <typename Wait>
TReadersRun RunReaders(std::uint16_t port, bool byNumber, Wait wait) {
  TReadersRun run;
  run.Sessions.assign(kAccounts, 0);
  std::vector<std::vector<std::string>> got(kAccounts);
  std::atomic<int> done{0};
  std::atomic<int> errors{0};
  const long long overflowsBefore = bench::ListenOverflows();
  std::vector<std::thread> readers;
  for (int k = 0; k < kAccounts; ++k) {
    readers.emplace_back([&, k] {
      const auto start = std::chrono::steady_clock::now();
      bool error = false;
      got[k] = ReadAccount(k, port, byNumber, error);
      run.Sessions[k] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (error) ++errors;
      ++done;
    });
  }
  wait(done);
  for (std::thread& reader : readers) reader.join();
  run.Overflows = bench::ListenOverflows() - overflowsBefore;
  run.Errors = errors.load();
  std::set<std::string> served;
  for (int k = 0; k < kAccounts; ++k) {
    for (const std::string& uidl : got[k]) {
      ++run.Served;
      served.insert(uidl);
      run.Own = run.Own && uidl.rfind("r" + std::to_string(k) + "-", 0) == 0;
    }
  }
  run.Distinct = served.size();
  std::sort(run.Sessions.begin(), run.Sessions.end());
  return run;
}

// A private Dovecot with a user per account ("reader" + k, password "pw")
// holding that account's messages; the same readers run against it. Its
// process limits (100 by default) are raised so that every reader is served
// at once, as the local server serves them.
std::unique_ptr<test::DovecotServer> DovecotWithTheMessages(std::string& error) {
  if (test::DovecotBinary().empty()) {
    error = "dovecot-pop3d is not installed";
    return nullptr;
  }
  if (::geteuid() != 0) {
    error = "Dovecot needs root (its processes drop to nobody)";
    return nullptr;
  }
  std::vector<test::DovecotServer::User> users;
  for (int k = 0; k < kAccounts; ++k) users.push_back({"reader" + std::to_string(k), "pw"});
  auto dovecot = std::make_unique<test::DovecotServer>(
      test::FreeLocalPort(), users, "default_process_limit = 1000\ndefault_client_limit = 4000\n");
  if (!dovecot->Ok()) {
    error = dovecot->Error();
    return nullptr;
  }
  for (int k = 0; k < kAccounts; ++k) {
    for (int n = 0; n < kPerAccount; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "m%03d", n);
      if (!dovecot->AddMessage("reader" + std::to_string(k), name, MessageText(k, n))) {
        error = "a message could not be put in Dovecot's mailbox";
        return nullptr;
      }
    }
  }
  return dovecot;
}

// What the POP3 benchmark found, printed after the table.
std::string gPop3Summary;

void BM_Pop3Readers(benchmark::State& state) {
  std::string failure;
  StoreWorld();  // the accounts and the queued messages
  bench::BenchApplication("mail_store_bench");
  platform::MarkMainThread();
  platform::InstallQtMainThreadHooks();
  for (auto _ : state) {
    state.PauseTiming();
    StartMessageRepositoryModule();
    GetMessageRepository(kSingleUserName);
    TPop3Server server;
    server.SetPort(0);
    server.SetMaxConnections(kAccounts + 10);
    server.OnLog = [](TQuorServer*, TQuorServerSpawnedSocket*, const std::string&, std::uint8_t,
                      bool) { return false; };
    if (!server.SetActive(true).empty()) {
      failure = "the POP3 server did not start";
      EndMessageRepositoryModule();
      state.ResumeTiming();
      break;
    }
    for (int k = 0; k < kAccounts; ++k) {
      TIPMappingEntry entry;
      entry.Redirected = MakeSockAddrIn(ReaderAddress(k), 0);
      entry.Original = MakeSockAddrIn(ServerAddress(k), 110);
      IPMapping().Add(entry);
    }
    const std::uint64_t flushesBefore = DurabilityFlushCount();
    state.ResumeTiming();
    const TReadersRun local = RunReaders(
        static_cast<std::uint16_t>(server.BoundPort()), false, [](std::atomic<int>& done) {
          while (done.load() < kAccounts) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        });
    state.PauseTiming();
    // Let the server see every connection end.
    for (int i = 0; i < 200 && server.ActiveConnections() > 0; ++i)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const int total = kAccounts * kPerAccount;
    if (!local.Whole()) failure = "a message was lost, broken or served twice: " + local.Failure();
    state.counters["messages served"] = local.Served;
    state.counters["distinct"] = static_cast<double>(local.Distinct);
    state.counters["errors"] = local.Errors;
    // Connections the kernel dropped at a full listen queue (in this
    // network namespace): the goal is 0.
    state.counters["listen overflows"] = static_cast<double>(local.Overflows);
    state.counters["median session ms"] = local.Median();
    state.counters["p99 session ms"] = local.P99();
    state.counters["QUIT flushes/msg"] =
        static_cast<double>(DurabilityFlushCount() - flushesBefore) / total;
    state.counters["left queued"] =
        GetMessageRepository(kSingleUserName)->ProcessedIncoming()->Count();
    EndMessageRepositoryModule();
    char line[512];
    std::snprintf(line, sizeof line,
                  "Local POP3 server: %d of %d messages served, %d sessions failed, %lld listen "
                  "overflows, median session %.0f ms, p99 %.0f ms\n",
                  local.Served, total, local.Errors, local.Overflows, local.Median(), local.P99());
    gPop3Summary = line;

    // The same readers against Dovecot, after the local server's run (not
    // beside it, so that neither slows the other).
    std::string dovecotError;
    const std::unique_ptr<test::DovecotServer> dovecot = DovecotWithTheMessages(dovecotError);
    if (dovecot == nullptr) {
      gPop3Summary += "Dovecot: not run: " + dovecotError + "\n";
    } else {
      const TReadersRun other = RunReaders(dovecot->Port(), true, [](std::atomic<int>&) {});
      state.counters["Dovecot errors"] = other.Errors;
      state.counters["Dovecot listen overflows"] = static_cast<double>(other.Overflows);
      state.counters["Dovecot median session ms"] = other.Median();
      state.counters["Dovecot p99 session ms"] = other.P99();
      state.counters["median / Dovecot"] = local.Median() / other.Median();
      std::snprintf(line, sizeof line,
                    "Dovecot: %d of %d messages served, %d sessions failed, %lld listen "
                    "overflows, median session %.0f ms, p99 %.0f ms\n"
                    "Median session, local server / Dovecot: %.2f (goal: at most 3)\n",
                    other.Served, total, other.Errors, other.Overflows, other.Median(), other.P99(),
                    local.Median() / other.Median());
      gPop3Summary += line;
      if (!other.Whole())
        gPop3Summary += "Dovecot did not serve every message whole: " + other.Failure() + "\n";
    }
    state.ResumeTiming();
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}
BENCHMARK(BM_Pop3Readers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A commit of 100 staged files of 5 KB.
void Commit100(benchmark::State& state, TSyncMethod method) {
  const TSyncMethod old = GetSyncMethod();
  SetSyncMethod(method);
  const auto folder = bench::NewBenchFolder();
  const std::string bytes(5000, 'x');
  std::uint64_t flushes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TDurabilityBatch batch;
    std::string error;
    for (int i = 0; i < 100; ++i)
      batch.StageWrite(folder->Sub("f" + std::to_string(round) + "-" + std::to_string(i)), bytes,
                       0600, false, nullptr, error);
    ++round;
    const std::uint64_t before = DurabilityFlushCount();
    state.ResumeTiming();
    if (!batch.Commit().empty()) state.SkipWithError("the commit failed");
    state.PauseTiming();
    flushes += DurabilityFlushCount() - before;
    state.ResumeTiming();
  }
  state.counters["flushes"] =
      static_cast<double>(flushes) / static_cast<double>(state.iterations());
  SetSyncMethod(old);
}

void BM_Commit100SyncFileSystem(benchmark::State& state) {
  Commit100(state, TSyncMethod::FileSystem);
}
BENCHMARK(BM_Commit100SyncFileSystem)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Commit100FsyncEach(benchmark::State& state) {
  Commit100(state, TSyncMethod::EachFile);
}
BENCHMARK(BM_Commit100FsyncEach)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  const halvorn::bench::TOwnNetwork network = halvorn::bench::EnterOwnNetworkNamespace(argv);
  if (network == halvorn::bench::TOwnNetwork::LoopbackDown) {
    std::printf(
        "mail_store_bench: the loopback of its network namespace could not be brought up\n");
    return 1;
  }
  std::printf("mail_store_bench: %s\n", network == halvorn::bench::TOwnNetwork::Inside
                                            ? "in a network namespace of its own"
                                            : "in the machine's network namespace");
  benchmark::Initialize(&argc, argv);
  halvorn::bench::TPairRatioReporter reporter(
      "One fsync per file and folder, relative to one syncfs:",
      {{"BM_Commit100FsyncEach/iterations:10/real_time",
        "BM_Commit100SyncFileSystem/iterations:10/real_time"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!halvorn::gPop3Summary.empty())
    std::printf("\nPOP3 readers:\n%s", halvorn::gPop3Summary.c_str());
  benchmark::Shutdown();
  return 0;
}
