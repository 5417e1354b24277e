// The pass-through relay against a direct connection: Python's smtplib sends
// 1 000 messages on one connection to an aiosmtpd on 127.0.0.1:25 whose
// handler only counts them, once started under halvorn-intercept (its
// connection handed to the local ESMTP server, which relays every command
// and message on to aiosmtpd on a helper thread, learning from each message
// as sent mail) and once straight, in the same run. Then 200 connections
// one after another, each timed from connect() to the banner's line, both
// ways. The interception requests are answered here by a stand-in of the
// main window's handler that redirects every SMTP connection to the server.
//
// Reported: messages per second of each and their ratio (goal: intercepted
// at least 0.5x direct), the median and 90th percentile of connect() to
// banner and the ratio of the medians (goal: intercepted at most 4x direct).
// Runs in a network namespace of its own (port 25 is needed; as root).
// Needs python3-aiosmtpd.
#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/mail_modules.h"
#include "bench/own_network.h"
#include "bench/piped_child.h"
#include "bench/qt_application.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/files/install_folders.h"
#include "foundation/intercept/ip_mapping.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/intercept/lsp_requests.h"
#include "foundation/net/host_names.h"
#include "lists/lists_module.h"
#include "message/accounts.h"
#include "platform/lsp/lsp_protocol.h"
#include "platform/main_thread.h"
#include "platform/qt_main_thread.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "transport/esmtp_server.h"

#ifndef HALVORN_LSP_FOLDER
#define HALVORN_LSP_FOLDER ""
#endif

namespace halvorn {
namespace {

constexpr int kRelayBenchMessages = 1000;
constexpr int kBanners = 200;

// The counting server on 127.0.0.1:25; "PORT 25" once it listens.
const char* const kRelayBenchAiosmtpd = R"PY(
import asyncio, logging
from aiosmtpd.smtp import SMTP
logging.getLogger("mail.log").setLevel(logging.ERROR)
class Handler:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Handler.count += 1
        return "250 OK"
async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Handler(), hostname="bench"), "127.0.0.1", 25)
    print("PORT 25", flush=True)
    await server.serve_forever()
asyncio.run(main())
)PY";

// argv "send COUNT": one connection, COUNT messages of about 3 kB (one line
// begins with a dot), prints "elapsed COUNT SECONDS". argv "banner COUNT":
// COUNT connections one after another, each timed from connect() to the
// banner's line, then QUIT; prints "banner COUNT MEDIAN_MS P90_MS".
const char* const kClient = R"PY(
import smtplib, socket, sys, time
mode, count = sys.argv[1], int(sys.argv[2])
try:
    if mode == "send":
        body = "".join("line %02d of the report, with words enough to fill a line of mail.\r\n" % n
                       for n in range(40))
        messages = [("From: bob@mine.test\r\nTo: carol%d@far.example\r\nSubject: Report %d\r\n"
                     "Message-ID: <report-%d@mine.test>\r\n\r\n%s.a line with a dot\r\n"
                     % (i % 50, i, i, body)).encode() for i in range(count)]
        start = time.perf_counter()
        s = smtplib.SMTP("127.0.0.1", 25, local_hostname="bench.sender", timeout=60)
        for i, data in enumerate(messages):
            s.sendmail("bob@mine.test", ["carol%d@far.example" % (i % 50)], data)
        s.quit()
        print("elapsed %d %.6f" % (count, time.perf_counter() - start))
    else:
        times = []
        for i in range(count):
            start = time.perf_counter()
            c = socket.create_connection(("127.0.0.1", 25), timeout=60)
            f = c.makefile("rb")
            line = f.readline()
            times.append(time.perf_counter() - start)
            if not line.startswith(b"220"):
                raise RuntimeError("banner %r" % line)
            c.sendall(b"QUIT\r\n")
            f.readline()
            c.close()
        times.sort()
        print("banner %d %.3f %.3f" % (count, times[len(times) // 2] * 1000,
                                       times[int(len(times) * 0.9)] * 1000))
except Exception as e:
    print("failed %r" % (e,))
    sys.exit(1)
)PY";

struct RelayWorld {
  std::unique_ptr<bench::TBenchMailHome> Home;
  std::unique_ptr<test::TempFolder> Scripts;
  std::unique_ptr<TESMTPServer> Smtp;
  std::unique_ptr<test::ChildProcess> Aiosmtpd = std::make_unique<test::ChildProcess>();
  std::string Error;
};

RelayWorld& RelaySetup() {
  static RelayWorld world = [] {
    RelayWorld w;
    bench::BenchApplication("intercept_relay_bench");
    platform::MarkMainThread();
    platform::InstallQtMainThreadHooks();
    SetLspFolderForTests(HALVORN_LSP_FOLDER);
    w.Home = std::make_unique<bench::TBenchMailHome>();
    InitializeListsModule();
    w.Scripts = std::make_unique<test::TempFolder>();
    test::WriteFileBytes(w.Scripts->Sub("server.py"), kRelayBenchAiosmtpd);
    test::WriteFileBytes(w.Scripts->Sub("client.py"), kClient);
    std::string error;
    if (bench::StartPortServer(*w.Aiosmtpd, {"/usr/bin/python3", w.Scripts->Sub("server.py")},
                               error) != 25) {
      w.Error = "aiosmtpd did not start on port 25: " + error;
      return w;
    }
    w.Smtp = std::make_unique<TESMTPServer>();
    w.Smtp->SetPort(0);
    w.Smtp->SetLocalDomains({"local.test"});
    w.Smtp->OnLog = bench::QuietServerLog;
    error = w.Smtp->SetActive(true);
    if (!error.empty()) {
      w.Error = error;
      return w;
    }
    if (LspGetRedirectTable() == nullptr || !StartLspListener()) {
      w.Error = "the interception library or its listener is not there";
      return w;
    }
    // As the main window does for a program it intercepts: a 127.66 address
    // of its own and the server's port, the original destination mapped.
    const std::uint16_t port = static_cast<std::uint16_t>(w.Smtp->BoundPort());
    SetLspRequestHandler([port](std::uint32_t msg, std::uintptr_t wParam, std::uintptr_t) {
      if (msg != WM_LSP_SMTP_REQUEST) return;
      auto* record = static_cast<std::uint8_t*>(LspGetRedirectTable());
      if (record == nullptr) return;
      TIPMappingEntry entry;
      std::memcpy(&entry.Original, record, sizeof entry.Original);
      entry.Redirected = entry.Original;
      entry.Redirected.Address = (RandomLoopbackAddress() & 0xFFFF00FFu) | (66u << 8);
      entry.Redirected.Port = htons(port);
      entry.ProcessId = static_cast<std::uint32_t>(wParam);
      std::memcpy(record, &entry.Redirected, sizeof entry.Redirected);
      IPMapping().Add(entry);
    });
    return w;
  }();
  return world;
}

// Runs the client (under the wrapper when intercepted), serving this
// thread's events meanwhile; its output's last line, or "failed ...".
std::string RunRelayClient(bool intercepted, const std::string& mode, int count) {
  RelayWorld& w = RelaySetup();
  std::vector<std::string> argv = {"/usr/bin/python3", w.Scripts->Sub("client.py"), mode,
                                   std::to_string(count)};
  test::ChildOptions options;
  if (intercepted) {
    argv.insert(argv.begin(), std::string(HALVORN_LSP_FOLDER) + "/" + lsp::kWrapperFileName);
    options.Environment = {std::string(lsp::kKeyVariable) + "=" + GetInstallDirKey()};
  }
  const bench::TPipedRun run = bench::RunPipedChild(argv, options, std::chrono::minutes(10));
  const std::vector<std::string> lines = test::OutputLines(run.Output);
  if (run.ExitCode != 0 || lines.empty()) return "failed " + run.Output;
  return lines.back();
}

struct TRelayFigures {
  double Seconds = -1;
  double MedianMs = -1;
  double P90Ms = -1;
};
std::map<std::string, TRelayFigures>& RelayFigures() {
  static std::map<std::string, TRelayFigures> figures;
  return figures;
}
const char* WayName(bool intercepted) { return intercepted ? "intercepted" : "direct"; }

void BM_Send(benchmark::State& state) {
  const bool intercepted = state.range(0) != 0;
  RelayWorld& w = RelaySetup();
  if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
  for (auto _ : state) {
    const std::string line = RunRelayClient(intercepted, "send", kRelayBenchMessages);
    int count = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "elapsed %d %lf", &count, &seconds) != 2 ||
        count != kRelayBenchMessages)
      return state.SkipWithError(line.c_str());
    state.SetIterationTime(seconds);
    RelayFigures()[WayName(intercepted)].Seconds = seconds;
    state.counters["msgs_per_s"] = kRelayBenchMessages / seconds;
  }
}
BENCHMARK(BM_Send)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Banner(benchmark::State& state) {
  const bool intercepted = state.range(0) != 0;
  RelayWorld& w = RelaySetup();
  if (!w.Error.empty()) return state.SkipWithError(w.Error.c_str());
  for (auto _ : state) {
    const std::string line = RunRelayClient(intercepted, "banner", kBanners);
    int count = 0;
    TRelayFigures& figures = RelayFigures()[WayName(intercepted)];
    if (std::sscanf(line.c_str(), "banner %d %lf %lf", &count, &figures.MedianMs,
                    &figures.P90Ms) != 3 ||
        count != kBanners)
      return state.SkipWithError(line.c_str());
    state.SetIterationTime(figures.MedianMs / 1000.0);
    state.counters["median_ms"] = figures.MedianMs;
    state.counters["p90_ms"] = figures.P90Ms;
  }
}
BENCHMARK(BM_Banner)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void RelayPrintSummary() {
  const TRelayFigures& direct = RelayFigures()["direct"];
  const TRelayFigures& intercepted = RelayFigures()["intercepted"];
  std::printf("\n%d messages from smtplib on one connection to aiosmtpd (a counting handler)\n",
              kRelayBenchMessages);
  for (const char* way : {"direct", "intercepted"}) {
    const TRelayFigures& figures = RelayFigures()[way];
    if (figures.Seconds > 0)
      std::printf("  %-12s %8.0f msgs/s\n", way, kRelayBenchMessages / figures.Seconds);
  }
  if (direct.Seconds > 0 && intercepted.Seconds > 0)
    std::printf("  intercepted / direct: %.2fx (goal >= 0.5)\n",
                direct.Seconds / intercepted.Seconds);
  std::printf("%d connections, connect() to the banner's line\n", kBanners);
  for (const char* way : {"direct", "intercepted"}) {
    const TRelayFigures& figures = RelayFigures()[way];
    if (figures.MedianMs >= 0)
      std::printf("  %-12s median %.3f ms, 90th percentile %.3f ms\n", way, figures.MedianMs,
                  figures.P90Ms);
  }
  if (direct.MedianMs > 0 && intercepted.MedianMs > 0)
    std::printf("  intercepted / direct (medians): %.2fx (goal <= 4)\n",
                intercepted.MedianMs / direct.MedianMs);
}

void RelayTeardown() {
  RelayWorld& w = RelaySetup();
  StopLspListener();
  SetLspRequestHandler({});
  w.Smtp.reset();
  w.Aiosmtpd->Stop();
  FinalizeListsModule();
  w.Home.reset();
}

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  const halvorn::bench::TOwnNetwork network = halvorn::bench::EnterOwnNetworkNamespace(argv);
  if (network != halvorn::bench::TOwnNetwork::Inside) {
    std::printf("intercept_relay_bench: needs a network namespace of its own (port 25; as root)\n");
    return network == halvorn::bench::TOwnNetwork::NotAllowed ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  halvorn::RelayPrintSummary();
  benchmark::Shutdown();
  halvorn::RelayTeardown();
  return 0;
}
