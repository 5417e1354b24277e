// The local ESMTP server under 200 senders at once: one standard-library
// asyncio program (/usr/bin/python3) opens 200 connections, logs each in with
// AUTH LOGIN and sends 25 corpus messages on each (5 000 in all), noting for
// every message the time from its "." to the "250". The same sender, in the
// same run, against two aiosmtpd servers: one whose handler writes each
// message to a file of its own and flushes the file and the folder before its
// "250" (the reference of the goal), and one that writes without a flush.
//
// Reported: messages per second of each and the ratios of the server's to
// the references' (goal: at least 1x the flushing aiosmtpd), the median and
// 99th percentile from "." to "250", the flushes per message (goal: at most
// 0.1), and how long a POP3 NOOP on the same main thread took at worst while
// the senders ran (goal: under 100 ms; one every 20 ms). Needs the corpus and
// python3-aiosmtpd. The data folders lie where bench_folder.h says:
// HALVORN_BENCH_DIR=/dev/shm gives the figures on tmpfs.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/loopback_client.h"
#include "bench/mail_modules.h"
#include "bench/piped_child.h"
#include "bench/qt_application.h"
#include "foundation/files/durability_batch.h"
#include "message/accounts.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "platform/main_thread.h"
#include "platform/qt_main_thread.h"
#include "support/child_process.h"
#include "support/empty_queues.h"
#include "support/test_support.h"
#include "transport/esmtp_server.h"
#include "transport/pop3_server.h"

namespace halvorn {
namespace {

constexpr int kSenders = 200;
constexpr int kPerSender = 25;
constexpr int kEsmtpBenchMessages = kSenders * kPerSender;

// The sender: argv port, the file listing the message files (the first
// that keep within SMTP's line limit are sent), senders, per sender. Prints one line "elapsed COUNT SECONDS P50_MS P99_MS" or
// "failed ...".
const char* const kSender = R"PY(
import asyncio, base64, sys, time
port, listing, senders, per = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
paths = [p for p in open(listing).read().split("\n") if p]
def prepare(path):
    data = open(path, "rb").read()
    if data.startswith(b"From "):
        data = data.split(b"\n", 1)[1]
    lines = data.replace(b"\r\n", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if any(len(l) > 998 for l in lines):
        return None  # past SMTP's line limit, which aiosmtpd enforces
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"
messages = []
for path in paths:
    if len(messages) == senders * per:
        break
    text = prepare(path)
    if text is not None:
        messages.append(text)
latencies = []
async def reply(reader):
    while True:
        line = await reader.readline()
        if not line:
            raise EOFError("the server closed the connection")
        if line[3:4] != b"-":
            return line
async def command(reader, writer, text, expect):
    writer.write(text + b"\r\n")
    line = await reply(reader)
    if not line.startswith(expect):
        raise RuntimeError("%r answered %r" % (text, line))
async def sender(i):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    banner = await reply(reader)
    if not banner.startswith(b"220"):
        raise RuntimeError("banner %r" % banner)
    await command(reader, writer, b"EHLO bench.sender", b"250")
    await command(reader, writer, b"AUTH LOGIN " + base64.b64encode(b"bob"), b"334")
    await command(reader, writer, base64.b64encode(b"secret"), b"235")
    for j in range(per):
        await command(reader, writer, b"MAIL FROM:<bob@local.test>", b"250")
        await command(reader, writer, b"RCPT TO:<carol%d@far.example>" % i, b"250")
        await command(reader, writer, b"DATA", b"354")
        writer.write(messages[i * per + j])
        sent = time.perf_counter()
        line = await reply(reader)
        if not line.startswith(b"250"):
            raise RuntimeError("the message was answered %r" % line)
        latencies.append(time.perf_counter() - sent)
    await command(reader, writer, b"QUIT", b"221")
    writer.close()
async def main():
    start = time.perf_counter()
    await asyncio.gather(*(sender(i) for i in range(senders)))
    return time.perf_counter() - start
try:
    elapsed = asyncio.run(main())
except Exception as e:
    print("failed %r" % (e,))
    sys.exit(1)
latencies.sort()
def at(q):
    return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
print("elapsed %d %.3f %.2f %.2f" % (len(latencies), elapsed, at(0.5), at(0.99)))
)PY";

// The references: aiosmtpd on 127.0.0.1 (a free port, printed first) with
// AUTH LOGIN of bob/secret in clear text; its handler writes each message to
// a file of its own in argv[1], and with argv[2] "flush" fsyncs the file and
// the folder before its "250".
const char* const kEsmtpBenchAiosmtpd = R"PY(
import asyncio, logging, os, sys
from aiosmtpd.smtp import SMTP, AuthResult
logging.getLogger("mail.log").setLevel(logging.ERROR)  # a notice per login otherwise
folder, flush = sys.argv[1], sys.argv[2] == "flush"
folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
class Handler:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Handler.count += 1
        fd = os.open(os.path.join(folder, "%d.eml" % Handler.count),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, envelope.original_content)
        if flush:
            os.fsync(fd)
        os.close(fd)
        if flush:
            os.fsync(folder_fd)
        return "250 OK"
def check(server, session, envelope, mechanism, data):
    return AuthResult(success=data.login == b"bob" and data.password == b"secret")
handler = Handler()
async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="bench", authenticator=check, auth_require_tls=False),
        "127.0.0.1", 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
)PY";

struct TSendResult {
  bool Ok = false;
  std::string Output;
  int Count = 0;
  double Seconds = 0;
  double P50Ms = 0;
  double P99Ms = 0;
};

// Runs the sender against the port, handling this thread's events meanwhile
// (the server under test lives here).
TSendResult RunSender(int port, const std::string& listing) {
  TSendResult result;
  test::TempFolder scripts;
  const std::string script = scripts.Sub("sender.py");
  test::WriteFileBytes(script, kSender);
  const bench::TPipedRun run =
      bench::RunPipedChild({"/usr/bin/python3", script, std::to_string(port), listing,
                            std::to_string(kSenders), std::to_string(kPerSender)},
                           {}, std::chrono::minutes(10));
  result.Output = run.Output;
  if (!run.Started) return result;
  for (const std::string& line : test::OutputLines(result.Output)) {
    char word[16] = {};
    if (std::sscanf(line.c_str(), "%15s %d %lf %lf %lf", word, &result.Count, &result.Seconds,
                    &result.P50Ms, &result.P99Ms) == 5 &&
        std::string(word) == "elapsed")
      result.Ok = run.ExitCode == 0 && result.Count == kEsmtpBenchMessages;
  }
  return result;
}

struct EsmtpWorld {
  std::unique_ptr<bench::TBenchMailHome> Home;
  std::unique_ptr<test::TempFolder> Lists;
  std::string Listing;
  std::unique_ptr<TESMTPServer> Smtp;
  std::unique_ptr<TPop3Server> Pop3;
  std::string Error;
};

EsmtpWorld& EsmtpSetup() {
  static EsmtpWorld world = [] {
    EsmtpWorld w;
    bench::BenchApplication("esmtp_server_bench");
    platform::MarkMainThread();
    platform::InstallQtMainThreadHooks();
    const std::vector<std::string> corpus = test::CorpusFiles();
    if (corpus.size() < static_cast<std::size_t>(kEsmtpBenchMessages)) {
      w.Error = "no mail corpus";
      return w;
    }
    w.Lists = std::make_unique<test::TempFolder>();
    w.Listing = w.Lists->Sub("messages.txt");
    std::string listing;
    for (const std::string& file : corpus) listing += file + "\n";
    test::WriteFileBytes(w.Listing, listing);
    w.Home = std::make_unique<bench::TBenchMailHome>();
    TLocalAccountRef local = bench::AddBenchLocalAccount();
    local->SetSMTPUserId("bob");
    local->SetSMTPPassword("secret");
    w.Smtp = std::make_unique<TESMTPServer>();
    w.Smtp->SetPort(0);
    w.Smtp->SetMaxConnections(kSenders + 10);
    w.Smtp->SetLocalDomains({"local.test"});
    w.Smtp->OnLog = bench::QuietServerLog;
    std::string error = w.Smtp->SetActive(true);
    w.Pop3 = std::make_unique<TPop3Server>();
    w.Pop3->SetPort(0);
    w.Pop3->SetAcceptAnyLocal(true);
    w.Pop3->OnLog = bench::QuietServerLog;
    if (error.empty()) error = w.Pop3->SetActive(true);
    if (!error.empty()) w.Error = error;
    return w;
  }();
  return world;
}

}  // namespace

// Frees the servers and the modules while Qt is still whole.
void EsmtpTeardown() {
  EsmtpWorld& w = EsmtpSetup();
  w.Smtp.reset();
  w.Pop3.reset();
  w.Home.reset();
}

namespace {

// The figures of each run, by its name, for the summary.
std::map<std::string, TSendResult>& Results() {
  static std::map<std::string, TSendResult> results;
  return results;
}
double gFlushesPerMessage = -1;
double gNoopWorstMs = -1;
int gNoopCount = 0;
int gNoopSlow = 0;
int gCommits = 0;

void EsmtpReport(benchmark::State& state, const std::string& name, const TSendResult& result) {
  if (!result.Ok) {
    state.SkipWithError(("the senders failed: " + result.Output).c_str());
    return;
  }
  Results()[name] = result;
  state.counters["msgs_per_s"] = result.Count / result.Seconds;
  state.counters["p50_ms"] = result.P50Ms;
  state.counters["p99_ms"] = result.P99Ms;
}

void RunAiosmtpd(benchmark::State& state, bool flush) {
  EsmtpWorld& w = EsmtpSetup();
  if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = bench::NewBenchFolder();
    test::TempFolder scripts;
    const std::string script = scripts.Sub("reference_server.py");
    test::WriteFileBytes(script, kEsmtpBenchAiosmtpd);
    test::ChildProcess server;
    std::string error;
    const int port = bench::StartPortServer(
        server, {"/usr/bin/python3", script, folder->Path(), flush ? "flush" : "none"}, error);
    if (port == 0) return state.SkipWithError(("aiosmtpd did not start: " + error).c_str());
    bench::SettleRemovals(folder->Path());
    state.ResumeTiming();
    const TSendResult result = RunSender(port, w.Listing);
    state.PauseTiming();
    server.Stop();
    EsmtpReport(state, flush ? "aiosmtpd_fsync" : "aiosmtpd_no_flush", result);
    folder.reset();
    state.ResumeTiming();
  }
}

void BM_AiosmtpdFsync(benchmark::State& state) { RunAiosmtpd(state, true); }
BENCHMARK(BM_AiosmtpdFsync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AiosmtpdNoFlush(benchmark::State& state) { RunAiosmtpd(state, false); }
BENCHMARK(BM_AiosmtpdNoFlush)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A POP3 session of bob on the main thread's POP3 server, sending a NOOP
// every 20 ms until told to stop; notes the slowest answer.
class TNoopProbe {
 public:
  explicit TNoopProbe(int port) {
    FThread = std::thread([this, port] {
      Run(port);
      FEnded = true;
    });
  }
  ~TNoopProbe() { Stop(); }
  // Its last NOOP and QUIT are answered on this thread.
  void Stop() {
    FStop = true;
    while (!FEnded) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (FThread.joinable()) FThread.join();
  }
  double WorstMs() const { return FWorstUs / 1000.0; }
  int Count() const { return FCount; }
  int Slow() const { return FSlow; }
  bool Failed() const { return FFailed; }

 private:
  void Run(int port) {
    const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(port), 30);
    if (fd < 0) {
      FFailed = true;
      return;
    }
    bench::TLoopbackLines pop3(fd);
    std::string reply;
    if (!pop3.Line(reply) || !pop3.Command("USER bob", reply) ||
        !pop3.Command("PASS secret", reply)) {
      FFailed = true;
      close(fd);
      return;
    }
    while (!FStop) {
      const auto start = std::chrono::steady_clock::now();
      if (!pop3.Command("NOOP", reply)) {
        std::fprintf(stderr, "esmtp_server_bench: the POP3 NOOP was answered \"%s\"\n",
                     reply.c_str());
        FFailed = true;
        break;
      }
      const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
      FWorstUs = std::max<std::int64_t>(FWorstUs, us);
      ++FCount;
      if (us >= 100000) ++FSlow;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pop3.Command("QUIT", reply);
    close(fd);
  }

  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<std::int64_t> FWorstUs{0};
  std::atomic<int> FCount{0};
  std::atomic<int> FSlow{0};
  std::atomic<bool> FFailed{false};
  std::atomic<bool> FEnded{false};
};

void BM_HalvornEsmtpServer(benchmark::State& state) {
  EsmtpWorld& w = EsmtpSetup();
  if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    test::EmptyEveryQueue();
    bench::SettleRemovals(w.Home->Path());
    const std::uint64_t flushes = DurabilityFlushCount();
    const int commits = w.Smtp->CommitCount();
    auto probe = std::make_unique<TNoopProbe>(w.Pop3->BoundPort());
    state.ResumeTiming();
    const TSendResult result = RunSender(w.Smtp->BoundPort(), w.Listing);
    state.PauseTiming();
    probe->Stop();
    gNoopWorstMs = probe->WorstMs();
    if (probe->Failed()) state.SkipWithError("the POP3 session failed");
    gNoopCount = probe->Count();
    gNoopSlow = probe->Slow();
    probe.reset();
    EsmtpReport(state, "halvorn", result);
    const int stored = GetMessageRepository(kSingleUserName)->UnprocessedOutGoing()->Count();
    if (result.Ok && stored != kEsmtpBenchMessages)
      state.SkipWithError("not every message was stored");
    gFlushesPerMessage =
        static_cast<double>(DurabilityFlushCount() - flushes) / kEsmtpBenchMessages;
    gCommits = w.Smtp->CommitCount() - commits;
    state.ResumeTiming();
  }
  state.counters["flushes_per_msg"] = gFlushesPerMessage;
  state.counters["commits"] = gCommits;
  state.counters["noop_worst_ms"] = gNoopWorstMs;
}
BENCHMARK(BM_HalvornEsmtpServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void EsmtpPrintSummary() {
  std::map<std::string, TSendResult>& results = Results();
  auto rate = [&](const std::string& name) {
    const auto it = results.find(name);
    return it == results.end() || it->second.Seconds <= 0 ? 0.0
                                                          : it->second.Count / it->second.Seconds;
  };
  std::printf("\n%d senders x %d messages, data in %s\n", kSenders, kPerSender,
              std::getenv("HALVORN_BENCH_DIR") != nullptr ? std::getenv("HALVORN_BENCH_DIR")
                                                          : "the build tree (work disk)");
  for (const auto& [name, result] : results)
    std::printf("  %-20s %9.0f msgs/s   \".\" to \"250\": median %8.2f ms, 99th %8.2f ms\n",
                name.c_str(), rate(name), result.P50Ms, result.P99Ms);
  const double halvorn = rate("halvorn");
  if (halvorn > 0 && rate("aiosmtpd_fsync") > 0)
    std::printf("  halvorn / aiosmtpd_fsync     %6.2fx (goal >= 1)\n",
                halvorn / rate("aiosmtpd_fsync"));
  if (halvorn > 0 && rate("aiosmtpd_no_flush") > 0)
    std::printf("  halvorn / aiosmtpd_no_flush  %6.2fx\n", halvorn / rate("aiosmtpd_no_flush"));
  if (gFlushesPerMessage >= 0)
    std::printf("  flushes per message %.3f in %d commits (goal <= 0.1)\n", gFlushesPerMessage,
                gCommits);
  if (gNoopCount > 0)
    std::printf("  POP3 NOOP meanwhile: %d answered, slowest %.1f ms, %d at 100 ms or more\n",
                gNoopCount, gNoopWorstMs, gNoopSlow);
  else if (results.count("halvorn") != 0)
    std::printf("  POP3 NOOP meanwhile: the probe failed\n");
}

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  halvorn::EsmtpPrintSummary();
  benchmark::Shutdown();
  halvorn::EsmtpTeardown();
  return 0;
}
