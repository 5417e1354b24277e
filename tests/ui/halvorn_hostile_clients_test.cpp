// The whole program against hostile clients of another user, in a network
// namespace of the test's own: the window, the link server and both mail
// servers share one event loop, so a client that pipelines commands without
// pause, or sends without reading its replies, must not hold the others up
// nor grow the program. Measured as a ratio in one run: a poplib session, an
// smtplib message and a curl link request on the idle program, then with
// the hostile clients running, then once they have gone (leaving what they
// sent behind).
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "support/far_host.h"
#include "support/held_port.h"
#include "support/network_namespace.h"
#include "support/resident_memory.h"
#include "ui/halvorn_program_support.h"

namespace halvorn::test {
namespace {

// Times, in ms, of a POP3 session (login, STAT, QUIT), an SMTP message and
// a link request, the median of three each; the sessions are timed from the
// greeting on (the greeting itself waits for the connection's first tick).
const char* kMeasure = R"PY(
import poplib, smtplib, subprocess, sys, time
pop, smtp, link = (int(a) for a in sys.argv[1:4])
def median(xs):
    return sorted(xs)[len(xs) // 2]
pops, smtps, links = [], [], []
for i in range(3):
    p = poplib.POP3("127.0.0.1", pop, timeout=120)
    t = time.perf_counter()
    p.user("bob"); p.pass_("secret"); p.stat(); p.quit()
    pops.append(time.perf_counter() - t)
    s = smtplib.SMTP("127.0.0.1", smtp, timeout=120)
    t = time.perf_counter()
    s.sendmail("bob@local.test", ["bob@local.test"], "Subject: m%d\r\n\r\nbody\r\n" % i)
    s.quit()
    smtps.append(time.perf_counter() - t)
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}",
                        "http://127.0.0.1:%d/Nothing" % link], capture_output=True, text=True)
    links.append(float(r.stdout))
print("pop %.1f" % (median(pops) * 1000))
print("smtp %.1f" % (median(smtps) * 1000))
print("link %.1f" % (median(links) * 1000))
)PY";

// Per server: two clients that pipeline NOOP and read the replies, two
// that send NOOP with a small receive buffer and never read; until the stop
// file exists. Run as the program's own user: another user's would be
// refused before anything it sent was read.
const char* kHostile = R"PY(
import os, socket, sys, threading, time
pop, smtp, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def pipeliner(port):
    s = socket.create_connection(("127.0.0.1", port))
    def read():
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass
    threading.Thread(target=read, daemon=True).start()
    try:
        while not os.path.exists(stop):
            s.sendall(b"NOOP\r\n" * 1000)
    except OSError:
        pass
def nonreader(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.settimeout(1)
    while not os.path.exists(stop):
        try:
            s.sendall(b"NOOP\r\n" * 100)
        except socket.timeout:
            pass
        except OSError:
            return
threads = []
for port in (pop, smtp):
    for f in (pipeliner, pipeliner, nonreader, nonreader):
        threads.append(threading.Thread(target=f, args=(port,), daemon=True))
for t in threads:
    t.start()
while not os.path.exists(stop):
    time.sleep(0.1)
os._exit(0)
)PY";

std::map<std::string, double> ParseTimes(const std::string& output) {
  std::map<std::string, double> times;
  for (const std::string& line : OutputLines(output)) {
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos) times[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return times;
}

// Starts the program on a data folder of its own with one local account
// (bob, secret) whose mail for local.test stays here, and waits until its
// servers listen. The reader's login is answered at once (no download
// first): its session's time is the servers' own. Freed memory the sanitizer
// holds back (its quarantine) would count as the program's own: kept to a
// megabyte, what stays resident is what the program holds.
void StartServing(HalvornRun& program, const std::string& home) {
  std::filesystem::create_directories(home);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText()));
  ASSERT_TRUE(WriteFileBytes(home + "/QuorSettings.txt",
                             "[SMTPServer]\r\nLocalDomains=local.test\r\n\r\n"
                             "[POP3Server]\r\nAutoPopDownload=0\r\n\r\n"));
  ASSERT_TRUE(WriteFileBytes(home + "/QuorRules.txt", BuiltInRuleOffRules()));
  ASSERT_TRUE(program.Start({}, {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=1"}));
  ASSERT_TRUE(program.WaitForLog("The ESMTP server listens on port "))
      << program.LogText() << program.Output();
  ASSERT_TRUE(program.WaitForLog("The link server listens on port ")) << program.LogText();
}

TEST(HalvornHostileClients, NoClientHoldsTheOthersUpOrGrowsTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (RunCommand({"sh", "-c", "command -v curl"}).ExitCode != 0)
    GTEST_SKIP() << "curl is not installed";
  HeldPort held25(25);
  HeldPort held110(110);
  TempFolder root;
  const std::string home = root.Sub("data");
  HalvornRun program(home);
  ASSERT_NO_FATAL_FAILURE(StartServing(program, home));
  const std::string log = program.LogText();
  const std::vector<std::string> ports = {std::to_string(LoggedServerPort(log, "POP3")),
                                          std::to_string(LoggedServerPort(log, "ESMTP")),
                                          std::to_string(LoggedServerPort(log, "link"))};
  auto measure = [&] {
    const CommandResult result =
        RunCommand({PythonPath(), "-c", kMeasure, ports[0], ports[1], ports[2]}, {}, 600000);
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    return ParseTimes(result.Output);
  };
  const std::map<std::string, double> idle = measure();

  const TempFolder scripts = TempFolder::ForSockets();
  ASSERT_EQ(::chmod(scripts.Path().c_str(), 0777), 0);
  const std::string hostilePath = scripts.Sub("hostile.py");
  ASSERT_TRUE(WriteFileBytes(hostilePath, kHostile));
  ASSERT_EQ(::chmod(hostilePath.c_str(), 0644), 0);
  const std::string stop = scripts.Sub("stop");
  ChildProcess hostile;
  ASSERT_TRUE(hostile.Start({PythonPath(), hostilePath, ports[0], ports[1], stop}))
      << hostile.Error();
  const auto started = std::chrono::steady_clock::now();
  // Let the floods get going and the non-readers' replies pile up.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rssStart = ResidentKilobytes(program.Pid());
  const std::map<std::string, double> loaded = measure();
  // The clients go on for a minute in all: a program that kept what they
  // sent would grow by megabytes a second.
  std::this_thread::sleep_until(started + std::chrono::seconds(60));
  const long rssEnd = ResidentKilobytes(program.Pid());
  WriteFileBytes(stop, "stop");
  ASSERT_TRUE(hostile.Wait(30000));
  // Gone, with what they sent still to be handled.
  const std::map<std::string, double> after = measure();

  for (const char* kind : {"pop", "smtp", "link"}) {
    SCOPED_TRACE(kind);
    // A starved server answers in seconds (16 s were seen); on two cores
    // shared with other tests a fair one still meets the scheduler's delays,
    // a tenth of a second and more, which an idle time of a few milliseconds
    // would turn into a failure. The benchmark keeps the tight ratio.
    const double base = std::max(idle.at(kind), 200.0);
    EXPECT_LE(loaded.at(kind), 5 * base) << "idle " << idle.at(kind) << " ms";
    EXPECT_LE(after.at(kind), 5 * base) << "idle " << idle.at(kind) << " ms";
  }
  EXPECT_LT(rssEnd - rssStart, 20 * 1024) << rssStart << " KiB at the start";
  RecordProperty("RssGrewKiB", std::to_string(rssEnd - rssStart));
  for (const char* kind : {"pop", "smtp", "link"})
    RecordProperty(std::string(kind) + "Ms", std::to_string(idle.at(kind)) + " idle, " +
                                                 std::to_string(loaded.at(kind)) + " loaded, " +
                                                 std::to_string(after.at(kind)) + " after");
  EXPECT_TRUE(program.Running()) << program.Output();
}

// The owner's reader (100 messages retrieved, the median of three sessions,
// timed from the greeting on) and a link request over each loopback (the
// median of three each), in ms.
const char* kOwnerMeasure = R"PY(
import http.client, poplib, sys, time
pop, link = int(sys.argv[1]), int(sys.argv[2])
def median(xs):
    return sorted(xs)[len(xs) // 2]
reads = []
for i in range(3):
    p = poplib.POP3("127.0.0.1", pop, timeout=300)
    t = time.perf_counter()
    p.user("bob"); p.pass_("secret")
    count = p.stat()[0]
    for n in range(1, count + 1):
        p.retr(n)
    p.quit()
    reads.append(time.perf_counter() - t)
print("messages %d" % count)
print("reader %.1f" % (median(reads) * 1000))
for host, tag in (("127.0.0.1", "link4"), ("::1", "link6")):
    times = []
    for i in range(3):
        t = time.perf_counter()
        c = http.client.HTTPConnection(host, link, timeout=300)
        c.request("GET", "/Nothing", headers={"Connection": "close"})
        status = c.getresponse().status
        c.close()
        times.append(time.perf_counter() - t)
    print("%s %.1f" % (tag, median(times) * 1000))
    print("%sstatus %d" % (tag, status))
)PY";

// Another user: holds connections to each server (each refused at once),
// then one process a server connects, reads the refusal and connects again
// until the stop file exists;
// prints how many refusals each server gave and how many other answers came.
// (A link client that reads on past the refusal's page may meet a reset
// once the page and the end of the connection came: its request arrived
// after the connection was closed. The page was whole all the same.)
const char* kCapFlood = R"PY(
import multiprocessing, os, socket, sys, time
pop, smtp, link, ready, stop = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
def rest(s):
    data = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return data
            data += d
    except OSError:
        return data + b"<reset>"
def flood(port, request, mark, counts):
    refused = other = 0
    while not os.path.exists(stop):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            if request:
                s.sendall(request)
            answer = rest(s)
            s.close()
        except OSError:
            answer = b"<failed>"
        if mark in answer:
            refused += 1
        else:
            other += 1
    counts[0], counts[1] = refused, other
held = []
for port, share in ((pop, 32), (smtp, 32), (link, 64)):
    for i in range(share):
        held.append(socket.create_connection(("127.0.0.1", port)))
time.sleep(1)
rows = ((pop, b"", b"-ERR Connection refused"), (smtp, b"", b"554 Connection refused"),
        (link, b"GET /Nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b" 403 "))
counts = [multiprocessing.Array("l", 2) for r in rows]
workers = [multiprocessing.Process(target=flood, args=r + (c,)) for r, c in zip(rows, counts)]
for w in workers:
    w.start()
open(ready, "w").write("ready")
for w in workers:
    w.join()
for name, c in zip(("pop", "smtp", "link"), counts):
    print("%s %d %d" % (name, c[0], c[1]))
)PY";

// Another machine, against the POP3 server that takes local clients only.
const char* kFarFlood = R"PY(
import os, socket, sys
address, port, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3]
answers = {}
while not os.path.exists(stop):
    try:
        s = socket.create_connection((address, port), timeout=60)
        data = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            data += d
        s.close()
    except OSError as e:
        data = b"<" + type(e).__name__.encode() + b">"
    key = data[:40]
    answers[key] = answers.get(key, 0) + 1
for key, n in sorted(answers.items()):
    print("far %d %s" % (n, key.decode("latin-1").replace("\r", "\\r").replace("\n", "\\n")))
)PY";

// Descriptors the process holds.
int DescriptorsOf(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// The process's processor time so far, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every cap at once: another user holds its share of the POP3, ESMTP and
// link servers and floods each with connections that are refused, while
// another machine floods the POP3 port. The owner's reader and links go on
// being served during the floods, every refusal comes whole, and once the
// floods end the program's descriptors, memory and processor time are back.
TEST(HalvornHostileClients, EveryCapFloodedAtOnceLeavesTheOwnerServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  // Another machine.
  const FarHost farHost("capfar", "10.79.0", "capnear", "capfar1");
  ASSERT_EQ(farHost.Error(), "");
  HeldPort held25(25);
  HeldPort held110(110);
  TempFolder root;
  const std::string home = root.Sub("data");
  HalvornRun program(home);
  ASSERT_NO_FATAL_FAILURE(StartServing(program, home));
  const std::string log = program.LogText();
  const std::string pop = std::to_string(LoggedServerPort(log, "POP3"));
  const std::string smtp = std::to_string(LoggedServerPort(log, "ESMTP"));
  const std::string link = std::to_string(LoggedServerPort(log, "link"));
  // The owner's mailbox: 100 messages of 6 KB.
  const CommandResult filled = RunCommand(
      {PythonPath(), "-c",
       "import smtplib, sys\n"
       "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=120)\n"
       "for i in range(100):\n"
       "    s.sendmail('bob@local.test', ['bob@local.test'], 'Subject: m%d\\r\\n\\r\\n' % i + "
       "('b' * 2000 + '\\r\\n') * 3)\n"
       "s.quit()\n",
       smtp},
      {}, 300000);
  ASSERT_EQ(filled.ExitCode, 0) << filled.Output;
  auto measure = [&] {
    const CommandResult result =
        RunCommand({PythonPath(), "-c", kOwnerMeasure, pop, link}, {}, 600000);
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    std::map<std::string, double> times = ParseTimes(result.Output);
    EXPECT_EQ(times["messages"], 100) << result.Output;
    // "/Nothing" names no command: the link server's bad-URL page.
    EXPECT_EQ(times["link4status"], 400) << result.Output;
    EXPECT_EQ(times["link6status"], 400) << result.Output;
    return times;
  };
  // Mail the processing may still hold reaches the mailbox first.
  ASSERT_TRUE(Eventually(
      [&] {
        const CommandResult stat = RunCommand(
            {PythonPath(), "-c",
             "import poplib, sys\n"
             "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
             "p.user('bob'); p.pass_('secret'); print(p.stat()[0]); p.quit()\n",
             pop});
        return stat.ExitCode == 0 && stat.Output.find("100") == 0;
      },
      120000));
  const std::map<std::string, double> before = measure();
  const int descriptorsBefore = DescriptorsOf(program.Pid());
  const long rssBefore = ResidentKilobytes(program.Pid());

  const TempFolder scripts = TempFolder::ForSockets();
  ASSERT_EQ(::chmod(scripts.Path().c_str(), 0777), 0);
  const std::string floodPath = scripts.Sub("flood.py"), farPath = scripts.Sub("far.py");
  ASSERT_TRUE(WriteFileBytes(floodPath, kCapFlood));
  ASSERT_TRUE(WriteFileBytes(farPath, kFarFlood));
  ASSERT_EQ(::chmod(floodPath.c_str(), 0644), 0);
  const std::string ready = scripts.Sub("ready"), stop = scripts.Sub("stop");
  const std::string floodOut = root.Sub("flood.txt"), farOut = root.Sub("far.txt");
  ChildProcess flood, far;
  ChildOptions floodOptions, farOptions;
  const int floodFd = ::open(floodOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int farFd = ::open(farOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(floodFd, 0);
  ASSERT_GE(farFd, 0);
  floodOptions.StdoutFd = floodFd;
  farOptions.StdoutFd = farFd;
  ASSERT_TRUE(flood.Start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           PythonPath(), floodPath, pop, smtp, link, ready, stop},
                          floodOptions))
      << flood.Error();
  ASSERT_TRUE(far.Start(farHost.Command({PythonPath(), farPath, farHost.NearAddress(), pop, stop}),
                        farOptions))
      << far.Error();
  ::close(floodFd);
  ::close(farFd);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }, 120000));
  // The floods under way.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::map<std::string, double> during = measure();
  const long rssDuring = ResidentKilobytes(program.Pid());
  WriteFileBytes(stop, "stop");
  ASSERT_TRUE(flood.Wait(120000));
  ASSERT_TRUE(far.Wait(120000));
  const std::string floodText = ReadFileBytes(floodOut), farText = ReadFileBytes(farOut);

  // Every refusal came whole, on every server, however many there were.
  for (const char* kind : {"pop", "smtp", "link"}) {
    SCOPED_TRACE(kind);
    const std::size_t at = floodText.find(std::string(kind) + " ");
    ASSERT_NE(at, std::string::npos) << floodText;
    long refused = 0, other = -1;
    std::istringstream(floodText.substr(at + std::strlen(kind) + 1)) >> refused >> other;
    EXPECT_GE(refused, 1000) << floodText;
    EXPECT_EQ(other, 0) << floodText;
  }
  // The other machine was told only that it is refused, each time.
  EXPECT_NE(farText.find(std::string(" -ERR Connection refused")), std::string::npos)
      << farText;
  EXPECT_EQ(OutputLines(farText).size(), 1u) << farText;

  // Back where they were once the floods have gone.
  EXPECT_TRUE(Eventually([&] { return DescriptorsOf(program.Pid()) <= descriptorsBefore; }, 30000))
      << DescriptorsOf(program.Pid()) << " descriptors, " << descriptorsBefore << " before";
  const std::map<std::string, double> after = measure();
  const long rssAfter = ResidentKilobytes(program.Pid());
  const double cpuStart = ProcessCpuSeconds(program.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idleCpu = ProcessCpuSeconds(program.Pid()) - cpuStart;
  // Connections left behind would keep their timers running: most of a core.
  EXPECT_LT(idleCpu, 0.5);
  EXPECT_LT(rssAfter - rssBefore, 20 * 1024) << rssBefore << " KiB before";
  for (const char* kind : {"reader", "link4", "link6"}) {
    SCOPED_TRACE(kind);
    // A starved reader waited minutes; on two cores shared with the floods
    // and other tests, the scheduler alone costs tenths of a second. The
    // benchmark and the figures keep the tight ratio.
    const double base = std::max(before.at(kind), 300.0);
    EXPECT_LE(during.at(kind), 5 * base) << "before " << before.at(kind) << " ms";
    EXPECT_LE(after.at(kind), 5 * base) << "before " << before.at(kind) << " ms";
    RecordProperty(std::string(kind) + "Ms", std::to_string(before.at(kind)) + " before, " +
                                                 std::to_string(during.at(kind)) + " during, " +
                                                 std::to_string(after.at(kind)) + " after");
  }
  RecordProperty("RssKiB", std::to_string(rssBefore) + " " + std::to_string(rssDuring) + " " +
                               std::to_string(rssAfter));
  std::printf("%s%s", floodText.c_str(), farText.c_str());
  std::printf("reader %.1f/%.1f/%.1f ms, link4 %.1f/%.1f/%.1f ms, link6 %.1f/%.1f/%.1f ms; RSS "
              "%ld/%ld/%ld KiB; idle cpu %.3f s\n",
              before.at("reader"), during.at("reader"), after.at("reader"), before.at("link4"),
              during.at("link4"), after.at("link4"), before.at("link6"), during.at("link6"),
              after.at("link6"), rssBefore, rssDuring, rssAfter, idleCpu);
  EXPECT_TRUE(program.Running()) << program.Output();
}

}  // namespace
}  // namespace halvorn::test
