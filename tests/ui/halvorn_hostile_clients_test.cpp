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

#include <algorithm>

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
// file exists. Run as another user.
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

TEST(HalvornHostileClients, NoClientHoldsTheOthersUpOrGrowsTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (RunCommand({"sh", "-c", "command -v curl"}).ExitCode != 0)
    GTEST_SKIP() << "curl is not installed";
  HeldPort held25(25);
  HeldPort held110(110);
  TempFolder root;
  const std::string home = root.Sub("data");
  std::filesystem::create_directories(home);
  ASSERT_TRUE(WriteFileBytes(home + "/QuorAccounts.txt", AccountsFileText()));
  // The reader's login is answered at once (no download first): its
  // session's time is the servers' own.
  ASSERT_TRUE(WriteFileBytes(home + "/QuorSettings.txt",
                             "[SMTPServer]\r\nLocalDomains=local.test\r\n\r\n"
                             "[POP3Server]\r\nAutoPopDownload=0\r\n\r\n"));
  ASSERT_TRUE(WriteFileBytes(home + "/QuorRules.txt", BuiltInRuleOffRules()));
  HalvornRun program(home);
  // Freed memory the sanitizer holds back (its quarantine) would count as
  // the program's own: kept to a megabyte, what stays resident is what the
  // program holds.
  ASSERT_TRUE(program.Start({}, {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=1"}));
  ASSERT_TRUE(program.WaitForLog("The ESMTP server listens on port "))
      << program.LogText() << program.Output();
  ASSERT_TRUE(program.WaitForLog("The link server listens on port ")) << program.LogText();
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
  ASSERT_TRUE(hostile.Start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             PythonPath(), hostilePath, ports[0], ports[1], stop}))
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

}  // namespace
}  // namespace halvorn::test
