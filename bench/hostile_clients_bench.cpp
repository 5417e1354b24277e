// A mail reader's POP3 session (Python's poplib: USER, PASS, STAT, QUIT,
// timed from the greeting on, since the greeting itself waits for the
// connection's first tick) and a link request (a picture, as a notice's are
// fetched, timed from the connect to the whole reply) against the local POP3
// and ESMTP servers and the link server on this thread's event loop, as in
// the program: first on the idle servers, then with ten hostile clients of
// each kind running against the mail servers (five a server):
//   - pipeliners: NOOP without pause, the replies read;
//   - log flooders: unknown commands of 999 characters without pause;
//   - non-readers: NOOP without pause, with a small receive buffer, never
//     reading a reply;
//   - guessers: logins with wrong passwords one after another;
//   - holders: connections that never log in, each holding 990 characters
//     of an unfinished command line (connecting again when closed).
// And then with every cap flooded at once: another user holds its share of
// each server (32 POP3 and 32 ESMTP connections not logged in, 64 link
// connections) and one process a server connects, reads its refusal and
// connects again without pause. And then during and after another user's
// connection churn: two processes a server that open and close connections
// (kChurnPerSecond in all), each refused at once.
// The hostile clients run as another user (nobody) when the benchmark runs
// as root, as a hostile client on this machine would, and are then refused
// before anything they send is read; otherwise as this user, whose own
// reader then shares the guessers' login turns. The times are the median of
// 15 each; the ratio hostile / idle is the figure (goal: at most 3).
// Counters: the program's resident memory growth while the hostile clients
// ran, and the churn's connections a second.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "bench/bench_folder.h"
#include "bench/qt_application.h"
#include "bench/ratio_reporter.h"
#include "bench/resident_memory.h"
#include "foundation/app/log.h"
#include "foundation/files/install_folders.h"
#include "lists/lists_module.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "message/processing_options.h"
#include "message/store/message_repository.h"
#include "processing/link/categorize_commands.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "transport/esmtp_server.h"
#include "transport/pop3_server.h"

namespace halvorn {
namespace {

const char* kMeasure = R"PY(
import http.client, poplib, sys, time
pop, link, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def median(xs):
    return sorted(xs)[len(xs) // 2]
pops, links = [], []
for i in range(rounds):
    p = poplib.POP3("127.0.0.1", pop, timeout=300)
    t = time.perf_counter()
    p.user("bob"); p.pass_("secret"); p.stat(); p.quit()
    pops.append(time.perf_counter() - t)
    t = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", link, timeout=300)
    c.request("GET", "/Image?Name=Bench.gif", headers={"Connection": "close"})
    c.getresponse().read()
    c.close()
    links.append(time.perf_counter() - t)
print("pop %.6f" % median(pops))
print("link %.6f" % median(links))
)PY";

const char* kHostile = R"PY(
import base64, os, socket, sys, threading, time
pop, smtp, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def running():
    return not os.path.exists(stop)
def connect(port, rcvbuf=0):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s
def drain(s):
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
def flood(port, line):
    while running():
        try:
            s = connect(port)
            threading.Thread(target=drain, args=(s,), daemon=True).start()
            while running():
                s.sendall(line * (6000 // len(line) + 1))
        except OSError:
            time.sleep(0.05)
def nonreader(port):
    while running():
        try:
            s = connect(port, 4096)
            s.settimeout(1)
            while running():
                try:
                    s.sendall(b"NOOP\r\n" * 100)
                except socket.timeout:
                    pass
        except OSError:
            time.sleep(0.05)
def readline(f):
    return f.readline()
def guesser(port):
    n = 0
    while running():
        try:
            s = connect(port)
            f = s.makefile("rb")
            readline(f)
            if port == pop:
                while running():
                    s.sendall(b"USER bob\r\n"); readline(f)
                    s.sendall(b"PASS wrong%d\r\n" % n); readline(f); n += 1
            else:
                s.sendall(b"EHLO x\r\n")
                for i in range(4): readline(f)
                while running():
                    s.sendall(b"AUTH LOGIN " + base64.b64encode(b"bob") + b"\r\n"); readline(f)
                    s.sendall(base64.b64encode(b"wrong%d" % n) + b"\r\n"); readline(f); n += 1
        except OSError:
            time.sleep(0.05)
def holder(port):
    while running():
        try:
            s = connect(port)
            s.sendall(b"Z" * 990)
            while running() and s.recv(65536):
                pass
        except OSError:
            time.sleep(0.05)
kinds = [lambda p: flood(p, b"NOOP\r\n"), lambda p: flood(p, b"X" * 999 + b"\r\n"),
         nonreader, guesser, holder]
for kind in kinds:
    for port in (pop, smtp):
        for i in range(5):
            threading.Thread(target=kind, args=(port,), daemon=True).start()
while running():
    time.sleep(0.1)
os._exit(0)
)PY";

const char* kCapFloods = R"PY(
import multiprocessing, os, socket, sys, time
pop, smtp, link, stop = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def flood(port, request):
    while not os.path.exists(stop):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            if request:
                s.sendall(request)
            while s.recv(65536):
                pass
            s.close()
        except OSError:
            pass
held = []
for port, share in ((pop, 32), (smtp, 32), (link, 64)):
    for i in range(share):
        held.append(socket.create_connection(("127.0.0.1", port)))
workers = [multiprocessing.Process(target=flood, args=a) for a in
           ((pop, b""), (smtp, b""), (link, b"GET /Nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))]
for w in workers:
    w.start()
for w in workers:
    w.join()
)PY";

const char* kChurn = R"PY(
import multiprocessing, os, socket, sys, time
pop, smtp, link, stop = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rate = float(sys.argv[5]) / 6  # each worker's share of the connections a second; 0: no pause
def churn(port, counted):
    n, start = 0, time.monotonic()
    while not os.path.exists(stop):
        if rate > 0 and n > (time.monotonic() - start) * rate:
            time.sleep(0.001)
            continue
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.close()
            n += 1
        except OSError:
            pass
    with open(counted, "w") as f:
        f.write("%d %.3f" % (n, time.monotonic() - start))
workers = [multiprocessing.Process(target=churn, args=(port, "%s.%d" % (stop, i)))
           for i, port in enumerate((pop, smtp, link, pop, smtp, link))]
for w in workers:
    w.start()
for w in workers:
    w.join()
)PY";

// The churn's connections a second in all, the rate another user's churn
// was seen at (0: as fast as the clients go; the listen queues then stay
// full and every new connection, the owner's too, may wait for its SYN to
// be sent again).
constexpr int kChurnPerSecond = 4000;

struct TWorld {
  TWorld() {
    bench::BenchApplication("hostile_clients_bench");
    Folder = bench::NewBenchFolder();
    ::setenv("HALVORN_HOME", Folder->Path().c_str(), 1);
    ResetFolderCachesForTests();
    StartLogModule();
    InitializeListsModule();
    StartAccountsModule();
    StartMessageRepositoryModule();
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
    TLocalAccountRef account = GlobalLocalAccounts().Add();
    account->SetUserId("bob");
    account->SetPassword("secret");
    Pop3.SetPort(0);
    Smtp.SetPort(0);
    Link.SetPort(0);
    Link.SetTemplates(StandardLinkPageTemplates());
    Link.PromptForCategory = false;
    BindCategorizeCommands(Link);
    BindLinkCommands(Link);
    Link.AddImage(&Picture, "Bench.gif");
    Ok = Pop3.SetActive(true).empty() && Smtp.SetActive(true).empty() &&
         Link.SetActive(true).empty();
  }
  std::unique_ptr<test::TempFolder> Folder;
  THttpNamedObject Picture{"GIF89a" + std::string(2042, '\x5a'), "gif"};
  TPop3Server Pop3;
  TESMTPServer Smtp;
  TCategorizeHttpServer Link;
  bool Ok = false;
};

TWorld& World() {
  static TWorld* world = new TWorld();
  return *world;
}

void PumpFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs the measuring client while this thread serves; its medians in
// seconds ("pop", "link").
std::map<std::string, double> Measure(TWorld& world) {
  test::ChildProcess client;
  test::TempFolder out;
  const std::string outPath = out.Sub("times");
  const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  test::ChildOptions options;
  options.StdoutFd = fd;
  client.Start({test::PythonPath(), "-c", kMeasure, std::to_string(world.Pop3.BoundPort()),
                std::to_string(world.Link.BoundPort()), "15"},
               options);
  ::close(fd);
  while (client.Running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  std::map<std::string, double> times;
  for (const std::string& line : test::OutputLines(test::ReadFileBytes(outPath))) {
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos) times[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return times;
}

struct TFigures {
  std::map<std::string, double> Idle;
  std::map<std::string, double> Hostile;
  // Once the hostile clients stopped.
  std::map<std::string, double> After;
  double GrowthMb = 0;
  // The churn's connections a second (0 for the other scenarios).
  double ConnectionsPerSecond = 0;
};

// The servers measured while the script runs as another user (its
// arguments: the POP3, ESMTP and link ports and the stop file).
void MeasureUnder(TWorld& world, const char* script, TFigures& figures) {
  test::TempFolder scripts = test::TempFolder::ForSockets();
  ::chmod(scripts.Path().c_str(), 0777);
  const std::string path = scripts.Sub("hostile.py");
  test::WriteFileBytes(path, script);
  ::chmod(path.c_str(), 0644);
  const std::string stop = scripts.Sub("stop");
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  argv.insert(argv.end(), {test::PythonPath(), path, std::to_string(world.Pop3.BoundPort()),
                           std::to_string(world.Smtp.BoundPort())});
  if (script != kHostile) argv.push_back(std::to_string(world.Link.BoundPort()));
  argv.push_back(stop);
  if (script == kChurn) argv.push_back(std::to_string(kChurnPerSecond));
  test::ChildProcess hostile;
  hostile.Start(argv);
  PumpFor(3000);  // the floods going, the replies piling up
  const double before = bench::ResidentMegabytes();
  figures.Hostile = Measure(world);
  figures.GrowthMb = bench::ResidentMegabytes() - before;
  test::WriteFileBytes(stop, "stop");
  while (hostile.Running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  if (script == kChurn) {
    double connections = 0, seconds = 0;
    for (int i = 0; i < 6; ++i) {
      const std::string counted = test::ReadFileBytes(stop + "." + std::to_string(i));
      const std::size_t blank = counted.find(' ');
      if (blank == std::string::npos) continue;
      connections += std::stod(counted.substr(0, blank));
      seconds = std::max(seconds, std::stod(counted.substr(blank + 1)));
    }
    figures.ConnectionsPerSecond = seconds > 0 ? connections / seconds : 0;
  }
  PumpFor(2000);
  figures.After = Measure(world);
}

// Measured once, idle first, then under the hostile clients, then under the
// cap floods.
const std::map<std::string, TFigures>& HostileFigures() {
  static auto* figures = [] {
    auto* made = new std::map<std::string, TFigures>();
    TWorld& world = World();
    if (!world.Ok) return made;
    const std::map<std::string, double> idle = Measure(world);
    for (const auto& [name, script] :
         std::vector<std::pair<std::string, const char*>>{{"hostile", kHostile},
                                                          {"caps", kCapFloods},
                                                          {"churn", kChurn}}) {
      TFigures& f = (*made)[name];
      f.Idle = idle;
      MeasureUnder(world, script, f);
    }
    return made;
  }();
  return *figures;
}

// `under`: the scenario, empty for idle; `after`: once it stopped.
void ReportHostile(benchmark::State& state, const std::string& kind, const std::string& under,
                   bool after = false) {
  const std::map<std::string, TFigures>& all = HostileFigures();
  const auto scenario = all.find(under.empty() ? "hostile" : under);
  const std::map<std::string, double>* times = nullptr;
  if (scenario != all.end())
    times = under.empty() ? &scenario->second.Idle
            : after       ? &scenario->second.After
                          : &scenario->second.Hostile;
  for (auto _ : state) {
    if (times == nullptr || times->find(kind) == times->end()) {
      state.SkipWithError("not measured");
      break;
    }
    state.SetIterationTime(times->at(kind));
  }
  if (times != nullptr && !under.empty()) state.counters["rss_growth_mb"] = scenario->second.GrowthMb;
  if (times != nullptr && under == "churn" && !after)
    state.counters["churn_per_s"] = scenario->second.ConnectionsPerSecond;
}

void BM_PopSessionIdle(benchmark::State& state) { ReportHostile(state, "pop", ""); }
void BM_PopSessionHostile(benchmark::State& state) { ReportHostile(state, "pop", "hostile"); }
void BM_PopSessionCapFloods(benchmark::State& state) { ReportHostile(state, "pop", "caps"); }
void BM_LinkRequestIdle(benchmark::State& state) { ReportHostile(state, "link", ""); }
void BM_LinkRequestHostile(benchmark::State& state) { ReportHostile(state, "link", "hostile"); }
void BM_LinkRequestCapFloods(benchmark::State& state) { ReportHostile(state, "link", "caps"); }
void BM_PopSessionChurn(benchmark::State& state) { ReportHostile(state, "pop", "churn"); }
void BM_LinkRequestChurn(benchmark::State& state) { ReportHostile(state, "link", "churn"); }
void BM_PopSessionAfterChurn(benchmark::State& state) {
  ReportHostile(state, "pop", "churn", true);
}
void BM_LinkRequestAfterChurn(benchmark::State& state) {
  ReportHostile(state, "link", "churn", true);
}
BENCHMARK(BM_PopSessionIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopSessionHostile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopSessionCapFloods)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkRequestIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkRequestHostile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkRequestCapFloods)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopSessionChurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopSessionAfterChurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkRequestChurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkRequestAfterChurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  return halvorn::bench::RunBenchmarksWithPairRatios(
      argc, argv,
      "With ten hostile clients of each kind, with every cap flooded, and during and after another "
      "user's connection churn, against none (goal: at most 3):",
      {{"BM_PopSessionHostile/iterations:1/manual_time", "BM_PopSessionIdle/iterations:1/manual_time"},
       {"BM_LinkRequestHostile/iterations:1/manual_time",
        "BM_LinkRequestIdle/iterations:1/manual_time"},
       {"BM_PopSessionCapFloods/iterations:1/manual_time",
        "BM_PopSessionIdle/iterations:1/manual_time"},
       {"BM_LinkRequestCapFloods/iterations:1/manual_time",
        "BM_LinkRequestIdle/iterations:1/manual_time"},
       {"BM_PopSessionChurn/iterations:1/manual_time", "BM_PopSessionIdle/iterations:1/manual_time"},
       {"BM_PopSessionAfterChurn/iterations:1/manual_time",
        "BM_PopSessionIdle/iterations:1/manual_time"},
       {"BM_LinkRequestChurn/iterations:1/manual_time",
        "BM_LinkRequestIdle/iterations:1/manual_time"},
       {"BM_LinkRequestAfterChurn/iterations:1/manual_time",
        "BM_LinkRequestIdle/iterations:1/manual_time"}});
}
