// The local POP3 and ESMTP servers against hostile clients of this machine:
// long lines, floods that would fill the log, passwords guessed one after
// another and in parallel, and crowds of connections that never log in.
// Each test runs in a network namespace of its own; the hostile client runs
// as another user (nobody) where that matters, since the user's own
// programs get exemptions no other user gets.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/app/log.h"
#include "foundation/net/quor_server.h"
#include "foundation/time/clock.h"
#include "support/far_host.h"
#include "support/network_namespace.h"
#include "support/resident_memory.h"
#include "transport/esmtp_test_support.h"
#include "transport/local_peer.h"
#include "transport/login_turns.h"
#include "transport/pop3_texts.h"

namespace halvorn {
namespace {

using test::Pop3Step;

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups"};

class HostileClients : public test::EsmtpFixture {
 protected:
  void SetUp() override {
    test::EsmtpFixture::SetUp();
    TLoginTurns::Instance().Clear();
    // The daily log in the test's home folder: what the floods leave in it.
    StartLogModule();
  }
  void TearDown() override {
    EndLogModule();
    TLoginTurns::Instance().Clear();
    test::EsmtpFixture::TearDown();
  }

  // Bytes of every log file written so far.
  std::int64_t LogBytes() const {
    FlushLog();
    std::int64_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(FHomeFolder.Sub("Log"), ec))
      bytes += static_cast<std::int64_t>(entry.file_size(ec));
    return bytes;
  }

  // Runs the script (the POP3 port, then the ESMTP port, as its first two
  // arguments) while the servers serve; as nobody when asked, from a copy
  // any user may read. Its output.
  std::string Hostile(const std::string& script, bool asNobody,
                      const std::vector<std::string>& args = {}, int timeoutMs = 300000) {
    const test::TempFolder readable = test::TempFolder::ForSockets();
    EXPECT_EQ(::chmod(readable.Path().c_str(), 0755), 0);
    const std::string path = readable.Sub("hostile.py");
    EXPECT_TRUE(test::WriteFileBytes(path, script));
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    std::vector<std::string> argv = asNobody ? kAsNobody : std::vector<std::string>{};
    argv.insert(argv.end(), {test::PythonPath(), path, std::to_string(FServer->BoundPort()),
                             std::to_string(FSmtp->BoundPort())});
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProgramRun run = test::RunHandlingEvents(argv, {}, timeoutMs);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    return run.Output;
  }

  // On ports 110 and 25, which only root can take (each test has a network
  // namespace of its own): the one set-up where other users of the machine
  // are served at all, and meet the limits these tests hold.
  void StartBoth() {
    MakeLocalAccount("bob", "secret");
    StartServer(110);
    StartSmtp(25);
  }
};

// Helpers every hostile script starts with.
const char* kScriptHead = R"PY(
import socket, sys, threading, time
POP, SMTP = int(sys.argv[1]), int(sys.argv[2])
def conn(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s
def line(s):
    data = b""
    while not data.endswith(b"\n"):
        d = s.recv(1)
        if not d:
            return data + b"<EOF>"
        data += d
    return data
def rest(s):
    data = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return data + b"<EOF>"
            data += d
    except ConnectionResetError:
        return data + b"<EOF>"
def send(s, data):
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
def out(tag, data):
    sys.stdout.write(tag + "=" + data.decode("latin-1").replace("\r", "\\r").replace("\n", "\\n") + "\n")
    sys.stdout.flush()
)PY";

// A line too long for a command is answered and the connection closed, on
// either server, however long it would have grown; a reply, and a record,
// quotes a bounded part of what it answers (a long USER name, HELO, MAIL
// FROM, a message number); a flood of commands leaves a bounded log.
TEST_F(HostileClients, LongLinesAndFloodsLeaveSmallLogs) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  StartBoth();
  const std::int64_t before = LogBytes();
  const std::string output = Hostile(std::string(kScriptHead) + R"PY(
for port, tag in ((POP, "pop"), (SMTP, "smtp")):
    for ending in (b"", b"\r\n"):
        s = conn(port)
        line(s)
        def flood():
            send(s, b"A" * 10000000 + ending)
        t = threading.Thread(target=flood)
        t.start()
        out(tag + ("-end" if ending else "-open"), rest(s))
        t.join()
s = conn(SMTP)
line(s)
for i in range(14):
    s.sendall(b"X" * 999 + b"\r\n")
    out("long%d" % i, line(s))
    # A known command between: eleven unknown ones in a row end a session.
    s.sendall(b"NOOP\r\n")
    line(s)
s.sendall(b"QUIT\r\n")
rest(s)
# Long arguments to the commands whose replies quote theirs, on both servers.
def ask(s, tag, command):
    s.sendall(command + b"\r\n")
    out(tag, line(s))
s = conn(POP)
line(s)
ask(s, "echo-user", b"USER " + b"U" * 990)
ask(s, "echo-refused", b"PASS wrong")
ask(s, "echo-user2", b"USER " + b"U" * 990)
ask(s, "echo-login", b"PASS secret")
for command in (b"RETR", b"DELE", b"TOP", b"LIST", b"UIDL"):
    ask(s, "echo-" + command.decode(), command + b" " + b"7" * 990)
s.sendall(b"QUIT\r\n")
rest(s)
import base64
s = conn(SMTP)
line(s)
ask(s, "echo-helo", b"HELO " + b"H" * 990)
ask(s, "echo-auth", b"AUTH LOGIN " + base64.b64encode(b"N" * 700))
ask(s, "echo-pass", base64.b64encode(b"wrong"))
ask(s, "echo-mail", b"MAIL FROM:<" + b"M" * 980 + b">")
ask(s, "echo-rcpt", b"RCPT TO:<" + b"R" * 980 + b">")
s.sendall(b"QUIT\r\n")
rest(s)
# Ten seconds of NOOP, the replies read as they come.
s = conn(SMTP)
line(s)
stop = time.time() + 10
def reader():
    while rest_of.get("go"):
        if not s.recv(65536):
            return
rest_of = {"go": True}
t = threading.Thread(target=reader)
t.start()
sent = 0
while time.time() < stop:
    s.sendall(b"NOOP\r\n" * 1000)
    sent += 6000
rest_of["go"] = False
s.sendall(b"QUIT\r\n")
t.join()
out("noopbytes", str(sent).encode())
)PY",
                                     false);
  const char* pop = "-ERR Sorry, command line too long\\r\\nHalvorn POP3 server signing off\\r\\n<EOF>";
  const char* smtp = "500 Sorry, command line too long Halvorn ESMTP server signing off\\r\\n<EOF>";
  for (const char* tag : {"pop-open=", "pop-end="})
    EXPECT_NE(output.find(std::string(tag) + pop), std::string::npos) << tag << output;
  for (const char* tag : {"smtp-open=", "smtp-end="})
    EXPECT_NE(output.find(std::string(tag) + smtp), std::string::npos) << tag << output;
  // 999 characters is a command line: answered, quoting its first 100.
  EXPECT_NE(output.find("long13=500 Command \"" + std::string(kEchoedLength, 'X') +
                        "...\" not recognized.\\r\\n"),
            std::string::npos)
      << output;
  // Replies quote at most kEchoedLength characters of a long argument, and
  // records at most kLoggedLineLength; each still quotes its start.
  EXPECT_NE(output.find("echo-user=+OK Always happy to see " + std::string(kEchoedLength, 'U') +
                        "...\\r\\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("echo-refused=-ERR Sorry " + std::string(kEchoedLength, 'U') + "..."),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("echo-login=+OK"), std::string::npos) << output;
  EXPECT_NE(output.find("echo-helo=250 Halvorn SMTP at your service \"" +
                        std::string(kEchoedLength, 'H') + "...\""),
            std::string::npos)
      << output;
  std::size_t replies = 0;
  for (std::size_t at = output.find("echo-"); at != std::string::npos;
       at = output.find("echo-", at + 1)) {
    const std::string reply = output.substr(at, output.find('\n', at) - at);
    ++replies;
    for (const char filler : {'U', '7', 'H', 'M', 'R'})
      EXPECT_EQ(reply.find(std::string(kEchoedLength + 1, filler)), std::string::npos) << reply;
  }
  EXPECT_EQ(replies, 14u) << output;
  FlushLog();
  std::string logged;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(FHomeFolder.Sub("Log"), ec))
    logged += test::ReadFileBytes(entry.path().string());
  EXPECT_NE(logged.find(std::string(kLoggedLineLength, 'U') + "...\"\" (990 bytes) given"),
            std::string::npos)
      << "the USER record";
  for (const char filler : {'U', '7', 'H', 'N', 'M', 'R'}) {
    const std::size_t run = logged.find(std::string(kLoggedLineLength + 1, filler));
    if (run == std::string::npos) continue;
    const std::size_t start = logged.rfind('\n', run);
    ADD_FAILURE() << "a record quotes more than " << kLoggedLineLength << " characters: "
                  << logged.substr(start + 1, logged.find('\n', run) - start - 1);
  }
  const std::size_t noop = output.find("noopbytes=");
  ASSERT_NE(noop, std::string::npos) << output;
  const std::int64_t flooded = std::stoll(output.substr(noop + 10));
  EXPECT_GT(flooded, 1000000) << "the flood did not get going";
  // Each connection's records are rationed: the burst, then a few a second,
  // each a few hundred bytes at most. The flood wrote megabytes of commands.
  const std::int64_t grown = LogBytes() - before;
  RecordProperty("LogGrewBytes", std::to_string(grown));
  EXPECT_LT(grown, 1000000) << "after " << flooded << " bytes of NOOP";
}

// Failed logins slow the next ones down, on one connection and on many, on
// both servers alike: 300 wrong passwords of another user take over a
// minute, and the right one works then. Each reply keeps its text; the log
// says once that the attempts wait.
TEST_F(HostileClients, PasswordGuessesWaitTheirTurn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  StartBoth();
  const std::int64_t start = SteadyMilliseconds();
  const std::string output = Hostile(std::string(kScriptHead) + R"PY(
import base64
t0 = time.time()
s = conn(POP)
line(s)
bad = 0
for i in range(150):
    s.sendall(b"USER bob\r\n")
    line(s)
    s.sendall(b"PASS wrong%d\r\n" % i)
    if line(s) == b"-ERR Sorry bob bad user id or password\r\n":
        bad += 1
s.sendall(b"QUIT\r\n")
rest(s)
out("popbad", str(bad).encode())
t1 = time.time()
results = []
def guesser(n):
    s = conn(SMTP)
    line(s)
    s.sendall(b"EHLO x\r\n")
    for i in range(4):
        line(s)
    for i in range(15):
        s.sendall(b"AUTH LOGIN " + base64.b64encode(b"bob") + b"\r\n")
        line(s)
        s.sendall(base64.b64encode(b"wrong%d-%d" % (n, i)) + b"\r\n")
        results.append(line(s))
    s.sendall(b"QUIT\r\n")
    rest(s)
threads = [threading.Thread(target=guesser, args=(n,)) for n in range(10)]
for t in threads: t.start()
for t in threads: t.join()
out("smtpbad", str(sum(r == b"535 LOGIN authentication failed\r\n" for r in results)).encode())
out("smtpseconds", str(time.time() - t1).encode())
s = conn(POP)
line(s)
s.sendall(b"USER bob\r\n")
line(s)
s.sendall(b"PASS secret\r\n")
out("right", line(s))
s.sendall(b"QUIT\r\n")
rest(s)
)PY",
                                     true);
  const std::int64_t elapsedMs = SteadyMilliseconds() - start;
  EXPECT_NE(output.find("popbad=150"), std::string::npos) << output;
  EXPECT_NE(output.find("smtpbad=150"), std::string::npos) << output;
  EXPECT_NE(output.find("right=+OK bob successfully logged in.\\r\\n"), std::string::npos)
      << output;
  EXPECT_GE(elapsedMs, 60000);
  // The ten connections gained nothing: their 150 attempts waited at least
  // the waits of 150 attempts one after another.
  std::int64_t waits = 0;
  for (int failures = 150; failures < 300; ++failures) waits += TLoginTurns::WaitAfter(failures);
  const std::size_t at = output.find("smtpseconds=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::stod(output.substr(at + 12)) * 1000, waits * 0.95);
  // One record of the burst, not one per attempt.
  FlushLog();
  std::string log;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(FHomeFolder.Sub("Log"), ec))
    log += test::ReadFileBytes(entry.path().string());
  std::size_t bursts = 0;
  for (std::size_t p = log.find("wait their turn"); p != std::string::npos;
       p = log.find("wait their turn", p + 1))
    ++bursts;
  EXPECT_GE(bursts, 1u);
  EXPECT_LE(bursts, 4u);  // each server may note the start of its own burst
}

// Five hundred connections of another user that never log in, each holding
// most of a command line, leave the memory alone: only
// kOtherUsersBeforeLogin are taken a server, the others are refused at
// once, and the user's own reader and mail program are served meanwhile.
TEST_F(HostileClients, ConnectionsThatNeverLogInLeaveRoomForTheReader) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  StartBoth();
  FServer->SetTimeOut(120000);
  FSmtp->SetTimeOut(120000);
  AddProcessed("Subject: for the reader\r\n\r\nhello\r\n");
  const test::TempFolder markers = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(markers.Path().c_str(), 0777), 0);
  const std::string ready = markers.Sub("ready");
  const std::string done = markers.Sub("done");
  const std::string script = std::string(kScriptHead) + R"PY(
import os, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
socks = []
for i in range(500):
    port = POP if i % 2 == 0 else SMTP
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(b"Z" * 990)
        socks.append(s)
    except OSError:
        pass
# Each connection is answered on its first tick: the banner, or the refusal.
refused = 0
for s in socks:
    s.settimeout(60)
    try:
        if s.recv(65536).find(b"Maximum Connections") >= 0:
            refused += 1
    except (socket.timeout, ConnectionResetError):
        pass
out("refused", str(refused).encode())
open(sys.argv[3], "w").write("ready")
while not os.path.exists(sys.argv[4]):
    time.sleep(0.1)
)PY";
  const test::TempFolder readable = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(readable.Path().c_str(), 0755), 0);
  const std::string path = readable.Sub("crowd.py");
  ASSERT_TRUE(test::WriteFileBytes(path, script));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const long rssBefore = test::ResidentKilobytes();
  test::ChildProcess hostile;
  std::vector<std::string> argv = kAsNobody;
  argv.insert(argv.end(), {test::PythonPath(), path, std::to_string(FServer->BoundPort()),
                           std::to_string(FSmtp->BoundPort()), ready, done});
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  test::ChildOptions options;
  options.StdoutFd = pipeFds[1];
  ASSERT_TRUE(hostile.Start(argv, options)) << hostile.Error();
  ::close(pipeFds[1]);
  ASSERT_TRUE(test::RunEventsUntil([&] { return std::filesystem::exists(ready); }, 120000));
  const long rssCrowded = test::ResidentKilobytes();
  // The crowd stands: the user's reader and mail program are served.
  const std::vector<test::ReaderMessage> read =
      test::ParseReaderOutput(RunClient(test::kPoplibReader, {""}));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].Text.find("for the reader"), std::string::npos) << read[0].Text;
  const std::string sent = RunSmtpScript(R"PY(
import smtplib, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=30)
s.sendmail("bob@local.test", ["bob@local.test"], "Subject: through\r\n\r\nbody\r\n")
s.quit()
print("sent")
)PY");
  EXPECT_NE(sent.find("sent"), std::string::npos) << sent;
  test::WriteFileBytes(done, "done");
  ASSERT_TRUE(test::RunEventsUntil([&] { return !hostile.Running(); }, 60000));
  char buffer[4096];
  std::string crowdOutput;
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    crowdOutput.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  const std::size_t at = crowdOutput.find("refused=");
  ASSERT_NE(at, std::string::npos) << crowdOutput;
  EXPECT_GE(std::stoi(crowdOutput.substr(at + 8)), 500 - 2 * kOtherUsersBeforeLogin - 2)
      << crowdOutput;
  // What the crowd holds is a few kilobytes a connection, not megabytes.
  EXPECT_LT(rssCrowded - rssBefore, 100 * 1024) << rssBefore << " KiB before";
  RecordProperty("CrowdGrewKiB", std::to_string(rssCrowded - rssBefore));
}

// Another user's sessions flooding the log with long USER names and junk
// commands take a quarter of a small day's cap, each record quoting at most
// 200 characters; the user's own reader, afterwards, is still logged that
// day.
TEST_F(HostileClients, AnotherUsersFloodLeavesTheUserRoomInTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  constexpr std::int64_t kCap = 512 * 1024;
  SetLogMaxDayBytes(kCap);
  StartBoth();
  AddProcessed("Subject: for the reader\r\n\r\nhello\r\n");
  Hostile(std::string(kScriptHead) + R"PY(
for i in range(300):
    s = conn(POP)
    line(s)
    send(s, b"USER " + b"Z" * 900 + b"\r\n" + (b"Z" * 900 + b"\r\n") * 20 + b"QUIT\r\n")
    rest(s)
)PY",
          true);
  const std::vector<test::ReaderMessage> read =
      test::ParseReaderOutput(RunClient(test::kPoplibReader, {""}));
  ASSERT_EQ(read.size(), 1u);
  FlushLog();
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(FHomeFolder.Sub("Log"), ec))
    text += test::ReadFileBytes(entry.path().string());
  const std::size_t note = text.find("have reached their share of today's log");
  ASSERT_NE(note, std::string::npos);
  EXPECT_EQ(text.find("have reached their share", note + 1), std::string::npos);
  EXPECT_NE(text.find("bob successfully logged in", note), std::string::npos)
      << "the user's session after the flood is not in the log";
  EXPECT_EQ(text.find(std::string(201, 'Z')), std::string::npos);
  EXPECT_EQ(text.find("Today's log has reached its size limit"), std::string::npos);
  EXPECT_LE(static_cast<std::int64_t>(text.size()), kCap);
}

// The main thread's processor time in seconds (this test's thread).
double ThreadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Thousands of refused connections leave nothing behind: another user
// (nobody) holds each server's kOtherUsersBeforeLogin and opens thousands
// more, each refused; then a host in a second network namespace opens
// thousands to servers restricted to this machine. Meanwhile and afterwards
// only the held connections live, the main thread idles as before, and the
// user's reader takes its 145 messages. The reader's times and the memory
// are recorded as figures (not judged: the machine may be loaded).
TEST_F(HostileClients, RefusedConnectionsAreFreedAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  // Another machine.
  const test::FarHost far("refusedfar", "10.78.0", "near1", "far1");
  ASSERT_EQ(far.Error(), "");
  StartBoth();
  FServer->SetTimeOut(120000);
  FSmtp->SetTimeOut(120000);
  for (int i = 0; i < 145; ++i)
    AddProcessed("Subject: m" + std::to_string(i) + "\r\n\r\n" + std::string(2000, 'b') + "\r\n");
  const test::TempFolder markers = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(markers.Path().c_str(), 0777), 0);
  const test::TempFolder scripts = test::TempFolder::ForSockets();
  ASSERT_EQ(::chmod(scripts.Path().c_str(), 0755), 0);
  const std::string readerPath = scripts.Sub("reader.py");
  ASSERT_TRUE(test::WriteFileBytes(readerPath, test::kPoplibReader));
  // The user's reader: seconds for its 145 messages.
  const auto readerSeconds = [&] {
    const std::int64_t start = SteadyMilliseconds();
    const test::ProgramRun run = test::RunHandlingEvents(
        {test::PythonPath(), readerPath, std::to_string(FServer->BoundPort()), ""}, {}, 300000);
    const double seconds = (SteadyMilliseconds() - start) / 1000.0;
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(test::ParseReaderOutput(run.Output).size(), 145u);
    return seconds;
  };
  // The main thread's processor time over two seconds of serving nothing.
  const auto idleCpu = [] {
    const double start = ThreadCpuSeconds();
    test::RunEventsUntil([] { return false; }, 2000);
    return ThreadCpuSeconds() - start;
  };
  const double before = readerSeconds();
  const double idleBefore = idleCpu();
  const long rssBefore = test::ResidentKilobytes();

  // Another user: holds its share on each server, then is refused until
  // told to stop (and at least 3000 times a server).
  const std::string crowd = std::string(kScriptHead) + R"PY(
import os
held = []
for port in (POP, SMTP):
    for i in range(int(sys.argv[5])):
        held.append(conn(port))
for s in held:
    line(s)
refused = {POP: 0, SMTP: 0}
other = 0
def refuse(port):
    global other
    s = conn(port)
    r = rest(s)
    if r.find(b"Maximum Connections") >= 0:
        refused[port] += 1
    else:
        other += 1
    s.close()
for i in range(200):
    refuse(POP); refuse(SMTP)
open(sys.argv[3], "w").write("ready")
while not os.path.exists(sys.argv[4]) or min(refused.values()) < 3000:
    refuse(POP); refuse(SMTP)
out("refused", ("%d %d %d" % (refused[POP], refused[SMTP], other)).encode())
)PY";
  const std::string crowdPath = scripts.Sub("crowd.py");
  ASSERT_TRUE(test::WriteFileBytes(crowdPath, crowd));
  ASSERT_EQ(::chmod(crowdPath.c_str(), 0644), 0);
  const std::string ready = markers.Sub("ready"), done = markers.Sub("done");
  test::ChildProcess hostile;
  std::vector<std::string> argv = kAsNobody;
  argv.insert(argv.end(), {test::PythonPath(), crowdPath, std::to_string(FServer->BoundPort()),
                           std::to_string(FSmtp->BoundPort()), ready, done,
                           std::to_string(kOtherUsersBeforeLogin)});
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  test::ChildOptions options;
  options.StdoutFd = pipeFds[1];
  ASSERT_TRUE(hostile.Start(argv, options)) << hostile.Error();
  ::close(pipeFds[1]);
  ASSERT_TRUE(test::RunEventsUntil([&] { return std::filesystem::exists(ready); }, 120000));
  const double during = readerSeconds();
  const long rssDuring = test::ResidentKilobytes();
  // Refused connections go as they come: the held ones and a few on their
  // way out are all that live.
  EXPECT_LE(FServer->Connections().size(), static_cast<std::size_t>(kOtherUsersBeforeLogin + 20));
  EXPECT_LE(FSmtp->Connections().size(), static_cast<std::size_t>(kOtherUsersBeforeLogin + 20));
  test::WriteFileBytes(done, "done");
  ASSERT_TRUE(test::RunEventsUntil([&] { return !hostile.Running(); }, 300000));
  char buffer[4096];
  std::string crowdOutput;
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    crowdOutput.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  const std::size_t at = crowdOutput.find("refused=");
  ASSERT_NE(at, std::string::npos) << crowdOutput;
  int popRefused = 0, smtpRefused = 0, otherAnswers = -1;
  std::sscanf(crowdOutput.c_str() + at + 8, "%d %d %d", &popRefused, &smtpRefused, &otherAnswers);
  EXPECT_GE(popRefused, 3000) << crowdOutput;
  EXPECT_GE(smtpRefused, 3000) << crowdOutput;
  EXPECT_EQ(otherAnswers, 0) << crowdOutput;
  EXPECT_TRUE(test::RunEventsUntil(
      [&] { return FServer->Connections().empty() && FSmtp->Connections().empty(); }, 30000))
      << FServer->Connections().size() << " POP3, " << FSmtp->Connections().size() << " ESMTP";

  // Another machine, to servers restricted to this one.
  FServer->SetRestrictToLocalHost(true);
  FSmtp->SetRestrictToLocalHost(true);
  const std::string farPath = scripts.Sub("far.py");
  ASSERT_TRUE(test::WriteFileBytes(farPath, std::string(kScriptHead) + R"PY(
answers = {}
for i in range(3000):
    for port in (POP, SMTP):
        s = socket.create_connection(("10.78.0.1", port), timeout=30)
        r = rest(s)[:40]
        answers[r] = answers.get(r, 0) + 1
        s.close()
for r, n in sorted(answers.items()):
    out("answer%d" % n, r)
)PY"));
  const test::ProgramRun farRun = test::RunHandlingEvents(
      far.Command({test::PythonPath(), farPath, std::to_string(FServer->BoundPort()),
                   std::to_string(FSmtp->BoundPort())}),
      {}, 600000);
  EXPECT_EQ(farRun.ExitCode, 0) << farRun.Output;
  EXPECT_NE(farRun.Output.find("answer3000=" + std::string(kPop3Refused).substr(0, 40)),
            std::string::npos)
      << farRun.Output;
  EXPECT_NE(farRun.Output.find("answer3000=554 Connection refused"), std::string::npos) << farRun.Output;
  EXPECT_TRUE(test::RunEventsUntil(
      [&] { return FServer->Connections().empty() && FSmtp->Connections().empty(); }, 30000))
      << FServer->Connections().size() << " POP3, " << FSmtp->Connections().size() << " ESMTP";
  FServer->SetRestrictToLocalHost(false);
  const double after = readerSeconds();
  const double idleAfter = idleCpu();
  const long rssAfter = test::ResidentKilobytes();
  // Nothing keeps the main thread busy once the attacks are over (leaked
  // connections' timers did: most of a core).
  EXPECT_LT(idleAfter, idleBefore + 0.5) << idleBefore << " s before";
  RecordProperty("ReaderSecondsBefore", std::to_string(before));
  RecordProperty("ReaderSecondsDuring", std::to_string(during));
  RecordProperty("ReaderSecondsAfter", std::to_string(after));
  RecordProperty("IdleCpuBefore", std::to_string(idleBefore));
  RecordProperty("IdleCpuAfter", std::to_string(idleAfter));
  RecordProperty("RssKiB", std::to_string(rssBefore) + " " + std::to_string(rssDuring) + " " +
                               std::to_string(rssAfter));
  std::printf("reader %.2f s before, %.2f s during, %.2f s after; idle cpu %.3f/%.3f s; RSS "
              "%ld/%ld/%ld KiB\n",
              before, during, after, idleBefore, idleAfter, rssBefore, rssDuring, rssAfter);
}

}  // namespace
}  // namespace halvorn
