// The whole sending road against the mail program's own way: one Python
// client hands 1 000 small messages, one after the other on one connection,
// to a sink (aiosmtpd) that writes each message to a file of its own and
// flushes the file and its folder before its "250". Once straight to the
// sink (the reference), once through Halvorn: the local ESMTP server (the
// client logs in as the local account and waits only for Halvorn's own
// durable "250"), the outgoing processing thread and the send thread, which
// hands each message to the sink as the account's SMTP server. Both in the
// same run, each against a fresh sink.
//
// Reported: the seconds from the client's first command to the sink's
// 1 000th message for each, their ratio (goal: Halvorn at most 2x), the
// client's own seconds through Halvorn, and Halvorn's flushes per message
// (DurabilityFlushCount). The data folders lie where bench_folder.h says.
// Needs python3-aiosmtpd.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/mail_modules.h"
#include "bench/piped_child.h"
#include "bench/qt_application.h"
#include "foundation/files/durability_batch.h"
#include "foundation/threads/quor_thread.h"
#include "message/accounts.h"
#include "platform/main_thread.h"
#include "platform/qt_main_thread.h"
#include "processing/process_outgoing_thread.h"
#include "support/child_process.h"
#include "support/empty_queues.h"
#include "support/test_support.h"
#include "transport/esmtp_server.h"
#include "transport/send_mail_thread.h"

namespace halvorn {
namespace {

constexpr int kRoadMessages = 1000;

// The sink: aiosmtpd on 127.0.0.1 (a free port, printed first); each message
// goes to a file of its own in argv[1], flushed with its folder before the
// "250"; at the argv[3]-th it writes the time (time.time()) to argv[2].
const char* const kRoadSink = R"PY(
import asyncio, logging, os, sys, time
from aiosmtpd.smtp import SMTP
logging.getLogger("mail.log").setLevel(logging.ERROR)
folder, done_file, expected = sys.argv[1], sys.argv[2], int(sys.argv[3])
folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
class Handler:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Handler.count += 1
        fd = os.open(os.path.join(folder, "%d.eml" % Handler.count),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, envelope.original_content)
        os.fsync(fd)
        os.close(fd)
        os.fsync(folder_fd)
        if Handler.count == expected:
            with open(done_file, "w") as f:
                f.write("%r\n" % time.time())
        return "250 OK"
async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Handler(), hostname="sink"), "127.0.0.1", 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
)PY";

// The client: argv port, count, "login" or "none". Sends each message and
// waits for its "250" before the next; prints "start TIME" before the first
// command and "elapsed SECONDS" at the end, or "failed ...".
const char* const kRoadClient = R"PY(
import smtplib, sys, time
port, count, login = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "login"
body = "".join("Line %d of a short note about the garden, the seedlings and Saturday.\r\n" % i
               for i in range(12))
start = time.time()
print("start %r" % start, flush=True)
try:
    s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.example.org", timeout=120)
    if login:
        s.login("bob", "secret")
    for i in range(count):
        text = ("From: Bob <bob@example.org>\r\nTo: Carol <carol@far.example>\r\n"
                "Subject: Note %d\r\nMessage-ID: <note-%d@example.org>\r\n\r\n" % (i, i)) + body
        s.sendmail("bob@example.org", ["carol@far.example"], text.encode())
    s.quit()
except Exception as e:
    print("failed %r" % (e,), flush=True)
    sys.exit(1)
print("elapsed %.6f" % (time.time() - start), flush=True)
)PY";

struct TSink {
  std::unique_ptr<test::TempFolder> Folder = bench::NewBenchFolder();
  test::TempFolder Scripts;
  test::ChildProcess Child;
  int Port = 0;
  std::string Error;
  std::string DoneFile() const { return Scripts.Sub("done"); }
  bool Start() {
    const std::string script = Scripts.Sub("sink.py");
    const std::string mail = Folder->Sub("mail");
    std::filesystem::create_directories(mail);
    test::WriteFileBytes(script, kRoadSink);
    Port = bench::StartPortServer(
        Child, {"/usr/bin/python3", script, mail, DoneFile(), std::to_string(kRoadMessages)},
        Error);
    if (Port == 0) {
      Error = "aiosmtpd did not start: " + Error;
      return false;
    }
    bench::SettleRemovals(mail);
    return true;
  }
  // The time the last message arrived; 0 while it has not.
  double DoneAt() const {
    const std::string text = test::ReadFileBytes(DoneFile());
    return text.empty() ? 0 : std::atof(text.c_str());
  }
};

struct TRun {
  bool Ok = false;
  std::string Output;
  double Start = 0;
  double ClientSeconds = 0;
  double EndToEnd = 0;
};

// Runs the client against the port until the sink has every message,
// handling this thread's events meanwhile (the ESMTP server lives here) and
// resuming the workers every second, as the program's status tick does.
TRun RunRoadClient(int port, bool login, const TSink& sink, const std::vector<TQuorThread*>& workers) {
  TRun run;
  test::TempFolder scripts;
  const std::string script = scripts.Sub("client.py");
  test::WriteFileBytes(script, kRoadClient);
  auto nextTick = std::chrono::steady_clock::now();
  const bench::TPipedRun client = bench::RunPipedChild(
      {"/usr/bin/python3", script, std::to_string(port), std::to_string(kRoadMessages),
       login ? "login" : "none"},
      {}, std::chrono::minutes(20), [&] { return sink.DoneAt() != 0; },
      [&] {
        if (std::chrono::steady_clock::now() < nextTick) return;
        for (TQuorThread* worker : workers)
          if (worker->Suspended()) worker->Resume();
        nextTick += std::chrono::seconds(1);
      });
  run.Output = client.Output;
  if (!client.Started) return run;
  for (const std::string& line : test::OutputLines(run.Output)) {
    if (line.rfind("start ", 0) == 0) run.Start = std::atof(line.c_str() + 6);
    if (line.rfind("elapsed ", 0) == 0) run.ClientSeconds = std::atof(line.c_str() + 8);
  }
  const double done = sink.DoneAt();
  run.Ok = client.ExitCode == 0 && run.Start > 0 && done > 0;
  run.EndToEnd = done - run.Start;
  return run;
}

struct TRoadWorld {
  std::unique_ptr<bench::TBenchMailHome> Home;
  std::unique_ptr<TESMTPServer> Smtp;
  std::string Error;
};

TRoadWorld& RoadSetup() {
  static TRoadWorld world = [] {
    TRoadWorld w;
    bench::BenchApplication("sending_road_bench");
    platform::MarkMainThread();
    platform::InstallQtMainThreadHooks();
    if (test::RunCommand({"/usr/bin/python3", "-c", "import aiosmtpd"}).ExitCode != 0) {
      w.Error = "python3-aiosmtpd is not installed";
      return w;
    }
    w.Home = std::make_unique<bench::TBenchMailHome>();
    bench::AddBenchLocalAccount();
    w.Smtp = std::make_unique<TESMTPServer>();
    w.Smtp->SetPort(0);
    w.Smtp->OnLog = bench::QuietServerLog;
    const std::string error = w.Smtp->SetActive(true);
    if (!error.empty()) w.Error = error;
    return w;
  }();
  return world;
}

struct TFigures {
  double EndToEnd = 0;
  double ClientSeconds = 0;
  double FlushesPerMessage = -1;
};
std::map<std::string, TFigures>& Figures() {
  static std::map<std::string, TFigures> figures;
  return figures;
}

void BM_ClientToSink(benchmark::State& state) {
  TRoadWorld& w = RoadSetup();
  if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    TSink sink;
    if (!sink.Start()) return state.SkipWithError(sink.Error.c_str());
    state.ResumeTiming();
    const TRun run = RunRoadClient(sink.Port, false, sink, {});
    state.PauseTiming();
    if (!run.Ok) return state.SkipWithError(("the client failed: " + run.Output).c_str());
    Figures()["client to sink"] = {run.EndToEnd, run.ClientSeconds, -1};
    state.counters["seconds"] = run.EndToEnd;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClientToSink)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientThroughHalvorn(benchmark::State& state) {
  TRoadWorld& w = RoadSetup();
  if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    test::EmptyEveryQueue();
    TSink sink;
    if (!sink.Start()) return state.SkipWithError(sink.Error.c_str());
    TLocalAccountRef local = GlobalLocalAccounts().GetFirstAccount();
    local->SetSMTPServer("127.0.0.1");
    local->SMTPPort = sink.Port;
    bench::SettleRemovals(w.Home->Path());
    auto* outgoing = CreateQuorThread<TProcessOutgoingThread>(true);
    auto* sender = CreateQuorThread<TSendMailThread>(true);
    const TThreadHandle outgoingHandle = outgoing->Handle();
    const TThreadHandle senderHandle = sender->Handle();
    sender->SetTimeOut(60000);
    outgoing->Resume();
    sender->Resume();
    const std::uint64_t flushes = DurabilityFlushCount();
    state.ResumeTiming();
    const TRun run = RunRoadClient(w.Smtp->BoundPort(), true, sink, {outgoing, sender});
    state.PauseTiming();
    const double perMessage =
        static_cast<double>(DurabilityFlushCount() - flushes) / kRoadMessages;
    sender->SetStopRequested(true);
    sender->Resume();
    outgoing->SetStopRequested(true);
    outgoing->Resume();
    test::Eventually([&] { return !ThreadHandleAlive(senderHandle); }, 60000);
    test::Eventually([&] { return outgoing->HasFinished(); }, 60000);
    FreeThreadByHandle(outgoingHandle);
    if (!run.Ok) return state.SkipWithError(("the client failed: " + run.Output).c_str());
    Figures()["client through Halvorn"] = {run.EndToEnd, run.ClientSeconds, perMessage};
    state.counters["seconds"] = run.EndToEnd;
    state.counters["flushes_per_msg"] = perMessage;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClientThroughHalvorn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void RoadPrintSummary() {
  std::map<std::string, TFigures>& figures = Figures();
  std::printf("\n%d messages, one client, one connection; data in %s\n", kRoadMessages,
              std::getenv("HALVORN_BENCH_DIR") != nullptr ? std::getenv("HALVORN_BENCH_DIR")
                                                          : "the build tree (work disk)");
  for (const auto& [name, f] : figures)
    std::printf("  %-24s %8.2f s to the sink's last message (the client's own %.2f s)\n",
                name.c_str(), f.EndToEnd, f.ClientSeconds);
  const auto direct = figures.find("client to sink");
  const auto road = figures.find("client through Halvorn");
  if (direct != figures.end() && road != figures.end() && direct->second.EndToEnd > 0)
    std::printf("  through Halvorn / straight  %6.2fx (goal <= 2), %.2f flushes per message\n",
                road->second.EndToEnd / direct->second.EndToEnd, road->second.FlushesPerMessage);
}

}  // namespace

void RoadTeardown() {
  TRoadWorld& w = RoadSetup();
  w.Smtp.reset();
  w.Home.reset();
}

}  // namespace halvorn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  halvorn::RoadPrintSummary();
  benchmark::Shutdown();
  halvorn::RoadTeardown();
  return 0;
}
