// The line-server base driven by real sockets: Python clients on 127.0.0.1
// (and, for the restriction to local peers, on a second address inside a
// network namespace of the test's own) talk to an echo server while the test
// runs the event loop.
#include "foundation/net/quor_server.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <atomic>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app/log.h"
#include "foundation/files/install_folders.h"
#include "foundation/log/log_sink.h"
#include "foundation/time/clock.h"
#include "foundation/net/host_names.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"
#include "foundation/app/log_capture.h"
#include "support/network_namespace.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

QCoreApplication* App() {
  static int argc = 1;
  static char name[] = "quor_server_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(argc, argv);
  return app;
}

class EchoConnection : public TQuorServerSpawnedSocket {
 public:
  EchoConnection(TQuorServer* server, std::unique_ptr<platform::TcpConnection> socket,
                 std::vector<std::string>* lines)
      : TQuorServerSpawnedSocket(server, std::move(socket)), FLines(lines) {}

  void ProcessLine(const std::string& line) override {
    FLines->push_back(line);
    if (line == "QUIT") {
      SignOff("Bye");
    } else if (line == "COUNT") {
      SendLine(std::to_string(Server()->CountConnectionsFrom(PeerAddress())) + " " +
               std::to_string(Server()->ActiveConnections()));
    } else if (line == "ENDS") {
      SendLine("pre\r\n");  // already ended: sent unchanged
      SendLine("");         // an empty line is a bare CR LF
    } else if (line == "PAUSE") {
      // Lines that come meanwhile wait and are handled on resume, in order.
      SetPaused(true);
      SendLine("paused");
      FResume = std::make_unique<platform::Timer>([this] {
        FResume->Stop();
        SetPaused(false);
      });
      FResume->Start(150);
    } else if (line == "FLOOD") {
      SendLines(std::vector<std::string>(20000, std::string(1000, 'F')));
    } else if (line == "BREAKTICK") {
      FBreakTick = true;
      SendLine("breaking");
    } else if (line == "DELAY") {
      SendLineDelayed("first", 200);
      SendLineDelayed("second", 0);
      SignOff("Bye");
    } else {
      SendLine("echo:" + line);
    }
  }

  // Raises once when asked to, in place of a normal tick.
  void TickTimer() override {
    if (FBreakTick) {
      FBreakTick = false;
      throw std::runtime_error("the tick broke");
    }
    TQuorServerSpawnedSocket::TickTimer();
  }

  // Refuses peers that are not this machine when the server is restricted.
  bool AcceptPeer() override {
    if (RestrictToLocalHost() && !IsLocalHost(PeerAddress())) {
      SignOff("Access denied.");
      return false;
    }
    return true;
  }

 private:
  std::vector<std::string>* FLines;
  std::unique_ptr<platform::Timer> FResume;
  bool FBreakTick = false;
};

class EchoServer : public TQuorServer {
 public:
  EchoServer() {
    SetTranscriptFileName("TEchoServer");
    SetPort(0);
    OnLog = [this](TQuorServer*, TQuorServerSpawnedSocket* c, const std::string& text,
                   std::uint8_t detail, bool error) {
      Records.push_back("(" + std::to_string(c->ConnectionNumber()) + ") " + text + "|" +
                        std::to_string(detail) + (error ? "|E" : ""));
      return true;
    };
  }
  std::vector<std::string> Lines;
  std::vector<std::string> Records;

  bool HasRecord(const std::string& r) const {
    return std::find(Records.begin(), Records.end(), r) != Records.end();
  }

 protected:
  std::unique_ptr<TQuorServerSpawnedSocket> CreateConnection(
      std::unique_ptr<platform::TcpConnection> socket) override {
    return std::make_unique<EchoConnection>(this, std::move(socket), &Lines);
  }
};

// The timers of the server need the application object before any server
// exists.
class QuorServer : public testing::Test {
 protected:
  static void SetUpTestSuite() { App(); }
};

// Common part of the client scripts: connect, send pieces, read to the end.
const char* kClientHelpers = R"PY(
import socket, sys, time
PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 0
def conn(host="127.0.0.1", source=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    if source:
        s.bind((source, 0))
    s.connect((host, PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s
def pieces(s, *parts):
    for p in parts:
        s.sendall(p)
        time.sleep(0.05)
def readall(s):
    data = b""
    while True:
        try:
            d = s.recv(65536)
        except socket.timeout:
            return data + b"<TIMEOUT>"
        except ConnectionResetError:
            return data + b"<RESET>"
        if not d:
            return data + b"<EOF>"
        data += d
def readline(s):
    data = b""
    while not data.endswith(b"\n"):
        d = s.recv(1)
        if not d:
            return data + b"<EOF>"
        data += d
    return data
def out(tag, data):
    sys.stdout.buffer.write(tag.encode() + b"=" + data.replace(b"\r", b"\\r").replace(b"\n", b"\\n") + b"\n")
)PY";

// Runs the Python client on a thread while this thread runs the event loop;
// answers its standard output. Gives up (and fails) after 60 s.
std::string RunClient(EchoServer& server, const std::string& script) {
  App();
  std::string port = std::to_string(server.BoundPort());
  std::atomic<bool> done{false};
  test::CommandResult result;
  std::thread client([&] {
    result =
        test::RunCommand({test::PythonPath(), "-c", std::string(kClientHelpers) + script, port});
    done = true;
  });
  const std::int64_t start = SteadyMilliseconds();
  while (!done && SteadyMilliseconds() - start < 60000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  client.join();
  // Let the ended connections be freed.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  return result.Output;
}

void StartServer(EchoServer& server) {
  App();
  ASSERT_EQ(server.SetActive(true), "");
  ASSERT_NE(server.BoundPort(), 0);
}

TEST_F(QuorServer, SplitsLinesWhateverThePackets) {
  EchoServer server;
  StartServer(server);
  std::string out = RunClient(server, R"PY(
s = conn()
pieces(s, b"HEL", b"LO\r", b"\nTWO\r\n", b"a\nb\n", b"x\x00y\r\n\r\n", b"QUIT\r\n")
out("one", readall(s))
s = conn()
s.sendall(b"last\r\nQUIT\r\n")
out("two", readall(s))
)PY");
  EXPECT_NE(out.find("one=echo:HELLO\\r\\necho:TWO\\r\\necho:a\\r\\necho:b\\r\\necho:xy\\r\\necho:"
                     "\\r\\nBye Halvorn server signing off\\r\\n<EOF>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("two=echo:last\\r\\nBye Halvorn server signing off\\r\\n<EOF>"),
            std::string::npos)
      << out;
  EXPECT_EQ(server.Lines,
            (std::vector<std::string>{"HELLO", "TWO", "a", "b", "xy", "", "QUIT", "last", "QUIT"}));
  // Log records: numbered per server from 1, under the server's name.
  EXPECT_TRUE(server.HasRecord("(1) User connected. IP = 127.0.0.1|8")) << server.Records[0];
  EXPECT_TRUE(server.HasRecord("(1) Sent: \"echo:HELLO\"|2"));
  EXPECT_TRUE(server.HasRecord("(1) Disconnected. IP = 127.0.0.1|4"));
  EXPECT_TRUE(server.HasRecord("(2) User connected. IP = 127.0.0.1|8"));
  EXPECT_EQ(server.ActiveConnections(), 0);
  EXPECT_EQ(server.CountConnectionsFrom(StrToIP("127.0.0.1")), 0);
}

TEST_F(QuorServer, InterceptCheckAnsweredBeforeTheBanner) {
  EchoServer server;
  server.SetBanner("+OK ready");
  StartServer(server);
  std::string out = RunClient(server, R"PY(
s = conn()
s.sendall(b"~~Intercept check~~\r\n")
out("first", readline(s))
out("second", readline(s))
s.sendall(b" ~~Intercept check~~\r\n~~Intercept check~~ \r\nQUIT\r\n")
out("rest", readall(s))
)PY");
  EXPECT_NE(out.find("first=~~Intercept confirmed~~\\r\\n"), std::string::npos) << out;
  EXPECT_NE(out.find("second=+OK ready\\r\\n"), std::string::npos) << out;
  EXPECT_NE(out.find("rest=echo: ~~Intercept check~~\\r\\necho:~~Intercept check~~ \\r\\n"),
            std::string::npos)
      << out;
  // Only the near-misses reach the protocol.
  EXPECT_EQ(server.Lines,
            (std::vector<std::string>{" ~~Intercept check~~", "~~Intercept check~~ ", "QUIT"}));
}

TEST_F(QuorServer, TimesOutIdleAndHalfLineClients) {
  EchoServer server;
  server.SetTimeOut(300);
  server.SetTickInterval(50);
  StartServer(server);
  std::string out = RunClient(server, R"PY(
s = conn()
out("idle", readall(s))
s = conn()
s.sendall(b"PING\r\nHALF")
out("half", readall(s))
)PY");
  EXPECT_NE(out.find("idle=Sorry user timed out. Halvorn server signing off\\r\\n<EOF>"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("half=echo:PING\\r\\nSorry user timed out. Halvorn server signing off\\r\\n<EOF>"),
      std::string::npos)
      << out;
  EXPECT_EQ(server.Lines, (std::vector<std::string>{"PING"}));
  EXPECT_TRUE(server.HasRecord("(1) User connection timed out.|9|E"));
}

// A tick that raises: its error is logged, and the next tick ends the
// connection.
TEST_F(QuorServer, AFailedTickIsLoggedAndEndsTheConnection) {
  EchoServer server;
  server.SetTickInterval(50);
  StartServer(server);
  std::string out = RunClient(server, R"PY(
s = conn()
s.sendall(b"BREAKTICK\r\n")
out("broken", readall(s))
)PY");
  EXPECT_NE(out.find("broken=breaking\\r\\n<EOF>"), std::string::npos) << out;
  EXPECT_TRUE(server.HasRecord("(1) Tick failed: the tick broke|8|E"));
}

TEST_F(QuorServer, ClosesALineBeyondTheCap) {
  EchoServer server;
  server.SetMaxLineLength(4000);
  StartServer(server);
  std::string out = RunClient(server, R"PY(
s = conn()
s.sendall(b"ok\r\n" + b"L" * 1500 + b"\r\n")
out("long", readline(s) + readline(s)[-6:])
s.sendall(b"x" * 20000)
out("over", readall(s))
)PY");
  // A long complete line is handled (and logged); a line beyond the cap ends
  // the connection without reaching the protocol.
  EXPECT_NE(out.find("long=echo:ok\\r\\nLLLL\\r\\n"), std::string::npos) << out;
  EXPECT_TRUE(out.find("over=<EOF>") != std::string::npos ||
              out.find("over=<RESET>") != std::string::npos)
      << out;
  ASSERT_EQ(server.Lines.size(), 2u);
  EXPECT_EQ(server.Lines[1], std::string(1500, 'L'));
  EXPECT_TRUE(server.HasRecord(
      "(1) Line read exceding 1000 characters.  Possible buffer overflow attempt.|10|E"));
  EXPECT_TRUE(server.HasRecord("(1) Line longer than 4000 characters.  Connection closed.|10|E"));
}

TEST_F(QuorServer, DelayedLinesKeepTheirOrderBeforeTheSignOff) {
  EchoServer server;
  StartServer(server);
  std::string out = RunClient(server, R"PY(
s = conn()
s.sendall(b"DELAY\r\nNEVER\r\n")
out("delayed", readall(s))
)PY");
  EXPECT_NE(out.find("delayed=first\\r\\nsecond\\r\\nBye Halvorn server signing off\\r\\n<EOF>"),
            std::string::npos)
      << out;
  // Once the connection is ending, later lines are not handled.
  EXPECT_EQ(server.Lines, (std::vector<std::string>{"DELAY"}));
}

TEST_F(QuorServer, PausesCountsAndLineEnds) {
  EchoServer server;
  StartServer(server);
  std::string out = RunClient(server, R"PY(
a = conn()
a.sendall(b"COUNT\r\n")
out("one", readline(a))
b = conn()
b.sendall(b"COUNT\r\nENDS\r\nPAUSE\r\nA\r\nB\r\n")
out("two", readline(b) + readline(b) + readline(b) + readline(b) + readline(b) + readline(b))
a.close()
time.sleep(0.3)
b.sendall(b"COUNT\r\nQUIT\r\n")
out("after", readall(b))
)PY");
  EXPECT_NE(out.find("one=1 1\\r\\n"), std::string::npos) << out;
  EXPECT_NE(out.find("two=2 2\\r\\npre\\r\\n\\r\\npaused\\r\\necho:A\\r\\necho:B\\r\\n"),
            std::string::npos)
      << out;
  // The first connection is gone once its object was freed.
  EXPECT_NE(out.find("after=1 1\\r\\n"), std::string::npos) << out;
  EXPECT_EQ(server.Lines, (std::vector<std::string>{"COUNT", "COUNT", "ENDS", "PAUSE", "A", "B",
                                                    "COUNT", "QUIT"}));
  EXPECT_EQ(server.ActiveConnections(), 0);
}

// A client that stops reading while the server sends is closed once its
// replies have waited for the time-out, without waiting for them to go out:
// the connection does not hang on with its unsent data.
TEST_F(QuorServer, PeerThatStopsReadingIsCutOff) {
  EchoServer server;
  server.SetTimeOut(300);
  server.SetTickInterval(50);
  StartServer(server);
  std::string out = RunClient(server, R"PY(
s = conn()
s.settimeout(50)  # only ends a hung test: the server cuts the line off long before
s.sendall(b"FLOOD\r\n")
time.sleep(2)
data = readall(s)
out("end", data[-7:])
out("size", str(len(data)).encode())
)PY");
  EXPECT_TRUE(out.find("<RESET>") != std::string::npos || out.find("<EOF>") != std::string::npos)
      << out;
  EXPECT_EQ(out.find("size=20000"), std::string::npos) << out;  // not everything went out
  // Whichever comes first on a loaded machine: the replies' wait or the
  // idle count (the connection is idle while nothing of it is read).
  EXPECT_TRUE(std::any_of(server.Records.begin(), server.Records.end(), [](const std::string& r) {
    return r.find("(1) Replies not taken for ") == 0 ||
           r.find("(1) User connection timed out.") == 0;
  }));
  EXPECT_EQ(server.ActiveConnections(), 0);
}

// Runs the event loop until the condition holds (at most `ms` of the
// machine's time: test::PatientDeadline).
bool PumpUntil(const std::function<bool()>& done, int ms = 20000) {
  test::PatientDeadline deadline(ms);
  while (!done()) {
    if (deadline.Passed()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

std::string NumberedLines(const std::string& tag, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += tag + std::to_string(i) + "\r\n";
  return text;
}

// A client that sends a long run of lines at once is served a share at a
// time: another client's line, sent after the whole run, is handled long
// before the run's end, and the run's lines keep their order. A client that
// leaves with lines unhandled gets them handled all the same, in the same
// shares (its QUIT too), before its connection goes.
TEST_F(QuorServer, EachConnectionIsServedAShareAtATime) {
  App();
  EchoServer server;
  std::shared_ptr<platform::TcpMemoryPeer> flood = server.AcceptInMemory();
  std::shared_ptr<platform::TcpMemoryPeer> other = server.AcceptInMemory();
  flood->Send(NumberedLines("run", 5000));
  other->Send("hello\r\n");
  ASSERT_TRUE(PumpUntil([&] { return server.Lines.size() == 5001; }));
  const auto hello = std::find(server.Lines.begin(), server.Lines.end(), "hello");
  ASSERT_NE(hello, server.Lines.end());
  EXPECT_LE(hello - server.Lines.begin(), 2 * kLinesPerShare);
  std::vector<std::string> run;
  for (const std::string& line : server.Lines)
    if (line != "hello") run.push_back(line);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(run[static_cast<std::size_t>(i)], "run" + std::to_string(i));
  // Every line answered, in order.
  EXPECT_EQ(flood->TakeReceived(), [] {
    std::string echoes;
    for (int i = 0; i < 5000; ++i) echoes += "echo:run" + std::to_string(i) + "\r\n";
    return echoes;
  }());

  // Gone with its lines unhandled.
  server.Lines.clear();
  flood->Send(NumberedLines("left", 3000) + "QUIT\r\n");
  flood->Close();
  other->Send("again\r\n");
  ASSERT_TRUE(PumpUntil([&] { return server.ActiveConnections() == 1; }));
  const auto again = std::find(server.Lines.begin(), server.Lines.end(), "again");
  ASSERT_NE(again, server.Lines.end());
  EXPECT_LE(again - server.Lines.begin(), 2 * kLinesPerShare);
  std::vector<std::string> left(server.Lines.begin(), again);
  left.insert(left.end(), again + 1, server.Lines.end());
  ASSERT_EQ(left.size(), 3001u);
  EXPECT_EQ(left[2999], "left2999");
  EXPECT_EQ(left[3000], "QUIT");
  EXPECT_TRUE(flood->Ended());
}

// A peer that leaves while its input waits unread (paused here; held back
// behind unsent replies on a real socket) and whose connection the server
// then ends (a time-out, a sign-off): the connection goes, and what the peer
// sent after the pause is not handled. Its end once never came, so the
// connection, and a POP3 session's mailbox with it, stayed until the
// program stopped.
TEST_F(QuorServer, AConnectionEndedAfterItsPeerLeftWithInputUnreadGoes) {
  App();
  EchoServer server;
  std::shared_ptr<platform::TcpMemoryPeer> peer = server.AcceptInMemory();
  // More than one share of reading: the rest stays unread while paused.
  peer->Send("PAUSE\r\n" + NumberedLines("behind", 3000));
  peer->Close();
  ASSERT_TRUE(PumpUntil([&] { return server.Lines.size() == 1; }));
  ASSERT_EQ(server.Connections().size(), 1u);
  server.Connections()[0]->SignOff("Bye");
  EXPECT_TRUE(PumpUntil([&] { return server.ActiveConnections() == 0; }, 5000));
  EXPECT_EQ(server.Lines, std::vector<std::string>{"PAUSE"});
  EXPECT_TRUE(peer->Ended());
}

std::vector<std::string>& CapturedRecords() {
  static std::vector<std::string> records;
  return records;
}

void CaptureRecord(const std::string&, const std::string& text, std::uint8_t, bool) {
  CapturedRecords().push_back(text);
}

// The count in a "N records of ... left out" record of the captured ones
// with the phrase; 0 without one.
std::int64_t LeftOutCount(const std::string& phrase) {
  std::int64_t count = 0;
  for (const std::string& text : CapturedRecords()) {
    const std::size_t at = text.find(phrase);
    if (at == std::string::npos) continue;
    const std::size_t number = text.find(") ") + 2;
    count += std::stoll(text.substr(number, at - number));
  }
  return count;
}

// A client whose lines each make a record gets its records rationed: a
// burst, then a few a second; what is left out is counted in a later
// record. The connections of a server share a ration of their own.
TEST_F(QuorServer, LogRecordsAreRationed) {
  App();
  CapturedRecords().clear();
  SetLogReceiver(&CaptureRecord);
  SetLogKeepFilter(nullptr);
  EchoServer server;
  const std::int64_t start = SteadyMilliseconds();
  std::shared_ptr<platform::TcpMemoryPeer> first = server.AcceptInMemory();
  first->Send(NumberedLines("a", 5000));
  ASSERT_TRUE(PumpUntil([&] { return server.Lines.size() == 5000; }));
  first->Close();
  ASSERT_TRUE(PumpUntil([&] { return server.ActiveConnections() == 0; }));
  const std::int64_t seconds = (SteadyMilliseconds() - start) / 1000 + 1;
  // The hook saw every record: connected, one sent line each, disconnected.
  const std::size_t offered = server.Records.size();
  EXPECT_GE(offered, 5003u);
  const std::int64_t leftOut = LeftOutCount(" records of this connection left out");
  const std::int64_t written = std::count_if(
      CapturedRecords().begin(), CapturedRecords().end(),
      [](const std::string& text) { return text.find(" left out (") == std::string::npos; });
  EXPECT_LE(written, kConnectionRecordBurst + kConnectionRecordsPerSecond * seconds + 2);
  EXPECT_EQ(written + leftOut, static_cast<std::int64_t>(offered));

  // Two more connections at once: each within its own ration, the server's
  // (spent half by the first) leaves some out.
  CapturedRecords().clear();
  server.Records.clear();
  server.Lines.clear();
  std::vector<std::shared_ptr<platform::TcpMemoryPeer>> peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(server.AcceptInMemory());
    peers.back()->Send(NumberedLines("b", 900));
  }
  ASSERT_TRUE(PumpUntil([&] { return server.Lines.size() == 1800; }));
  for (auto& peer : peers) peer->Close();
  ASSERT_TRUE(PumpUntil([&] { return server.ActiveConnections() == 0; }));
  // The server's count is written with the next record its ration lets
  // through: one more client once the ration has refilled a little.
  const std::int64_t spent = SteadyMilliseconds();
  PumpUntil([&] { return SteadyMilliseconds() - spent >= 50; });
  std::shared_ptr<platform::TcpMemoryPeer> later = server.AcceptInMemory();
  later->Send(NumberedLines("c", 1));
  ASSERT_TRUE(PumpUntil([&] { return server.Lines.size() == 1801; }));
  later->Close();
  ASSERT_TRUE(PumpUntil([&] { return server.ActiveConnections() == 0; }));
  EXPECT_GT(LeftOutCount(" records of this server's connections left out"), 0);
  SetLogReceiver(nullptr);
}

// The notes of what the rations left out, among the captured records: of
// the server's ration, and of each connection's (by connection number).
struct LeftOutNotes {
  int Server = 0;
  std::map<std::string, int> Connections;
};
LeftOutNotes CountLeftOutNotes() {
  LeftOutNotes notes;
  for (const std::string& text : CapturedRecords()) {
    if (text.find(" records of this server's connections left out") != std::string::npos)
      ++notes.Server;
    if (text.find(" records of this connection left out") != std::string::npos)
      ++notes.Connections[text.substr(0, text.find(')'))];
  }
  return notes;
}

// Another user's flood: 20 connections pipelining long commands. The counts
// of what the rations leave out are written at most once a minute for each
// ration (and a connection's last one at its end), not before every record
// let through; and against a day's limit set small, the log file stops
// under it with one line that says so.
TEST_F(QuorServer, AFloodOfLongCommandsKeepsTheLogBounded) {
  constexpr int kConnections = 20;
  const std::string line(900, 'L');
  // The user's own clients: the day's cap is theirs (other users' records
  // stop earlier, at their share).
  const auto flood = [&](EchoServer& server, int lines) {
    std::vector<std::shared_ptr<platform::TcpMemoryPeer>> peers;
    std::string run;
    for (int i = 0; i < lines; ++i) run += line + "\r\n";
    for (int c = 0; c < kConnections; ++c) {
      peers.push_back(server.AcceptInMemory(platform::CurrentUserId()));
      peers.back()->Send(run);
    }
    EXPECT_TRUE(PumpUntil([&] {
      for (auto& peer : peers) peer->TakeReceived();
      return server.Lines.size() == static_cast<std::size_t>(kConnections * lines);
    }));
    for (auto& peer : peers) peer->Close();
    EXPECT_TRUE(PumpUntil([&] { return server.ActiveConnections() == 0; }));
  };

  CapturedRecords().clear();
  SetLogReceiver(&CaptureRecord);
  SetLogKeepFilter(nullptr);
  {
    EchoServer server;
    const std::int64_t start = SteadyMilliseconds();
    flood(server, 1500);
    const int minutes = static_cast<int>((SteadyMilliseconds() - start) / kLeftOutNoteIntervalMs);
    const LeftOutNotes notes = CountLeftOutNotes();
    EXPECT_GT(notes.Server, 0);
    EXPECT_LE(notes.Server, 1 + minutes);
    EXPECT_LE(notes.Connections.size(), static_cast<std::size_t>(kConnections));
    for (const auto& [connection, count] : notes.Connections)
      EXPECT_LE(count, 2 + minutes) << connection;
  }
  SetLogReceiver(nullptr);

  const test::LogCapture log;
  constexpr std::int64_t kLimit = 128 * 1024;
  SetLogMaxDayBytes(kLimit);
  EchoServer server;
  flood(server, 300);
  FlushLog();
  const std::string path = GetLogDir() + "/" + GetLogFileName();
  const std::string text = test::ReadFileBytes(path);
  EXPECT_LE(static_cast<std::int64_t>(text.size()), kLimit);
  std::size_t notes = 0;
  for (std::size_t at = text.find("has reached its size limit"); at != std::string::npos;
       at = text.find("has reached its size limit", at + 1))
    ++notes;
  EXPECT_EQ(notes, 1u);
  const std::string last = text.substr(text.rfind("\r\n", text.size() - 3) + 2);
  EXPECT_NE(last.find("limit of 131072 bytes"), std::string::npos) << last;
}

// A client that sends and never reads its replies: once more than
// kMaxUnsentBytes wait for it, nothing more it sends is read or handled, and
// when its replies stay so for the time-out it is closed without waiting for
// them; another client is served meanwhile.
TEST_F(QuorServer, AClientThatReadsNoRepliesIsHeldBackAndClosed) {
  EchoServer server;
  server.SetTimeOut(1500);
  server.SetTickInterval(50);
  StartServer(server);
  std::string port = std::to_string(server.BoundPort());
  std::atomic<bool> done{false};
  test::CommandResult result;
  std::thread client([&] {
    result = test::RunCommand({test::PythonPath(), "-c", std::string(kClientHelpers) + R"PY(
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", PORT))
s.settimeout(30)
sent = 0
try:
    while True:
        s.sendall(b"x" * 60 + b"\r\n")
        sent += 1
except (ConnectionResetError, BrokenPipeError) as e:
    out("ended", b"reset")
except socket.timeout:
    out("ended", b"timeout")
out("sent", str(sent).encode())
)PY",
                               port});
    done = true;
  });
  // While the flood is held back, another client is served.
  std::size_t handledWhileHeld = 0;
  bool sawBlocked = false;
  const std::int64_t start = SteadyMilliseconds();
  while (!done && SteadyMilliseconds() - start < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (TQuorServerSpawnedSocket* c : server.Connections())
      if (c->OutputBlocked() && !sawBlocked) {
        sawBlocked = true;
        handledWhileHeld = server.Lines.size();
        const std::string other = RunClient(server, R"PY(
s = conn()
s.sendall(b"fine\r\nQUIT\r\n")
out("other", readall(s))
)PY");
        EXPECT_NE(other.find("other=echo:fine\\r\\nBye"), std::string::npos) << other;
      }
  }
  client.join();
  EXPECT_TRUE(sawBlocked);
  EXPECT_NE(result.Output.find("ended=reset"), std::string::npos) << result.Output;
  // Held back: it handled about what fills the unsent replies and the
  // peer's small buffer, not what the peer went on sending.
  const std::size_t flooded =
      static_cast<std::size_t>(std::count(server.Lines.begin(), server.Lines.end(),
                                          std::string(60, 'x')));
  EXPECT_LT(flooded, handledWhileHeld + 2000u);
  EXPECT_TRUE(std::any_of(server.Records.begin(), server.Records.end(), [](const std::string& r) {
    return r.find("Replies not taken for") != std::string::npos;
  }));
  // Freed in a later turn of the event loop than the one that closed it.
  EXPECT_TRUE(PumpUntil([&] { return server.ActiveConnections() == 0; }));
}

// Freeing the server while a client is connected ends the connection without
// calling into the freed subclass (its log hook included).
TEST_F(QuorServer, FreeingTheServerEndsLiveConnections) {
  auto server = std::make_unique<EchoServer>();
  StartServer(*server);
  std::string script = std::string(kClientHelpers) + R"PY(
s = conn()
s.sendall(b"HELLO\r\n")
out("first", readline(s))
s.sendall(b"READY\r\n")
out("rest", readall(s))
)PY";
  std::atomic<bool> done{false};
  test::CommandResult result;
  std::thread client([&] {
    result =
        test::RunCommand({test::PythonPath(), "-c", script, std::to_string(server->BoundPort())});
    done = true;
  });
  const std::int64_t start = SteadyMilliseconds();
  while (!done && SteadyMilliseconds() - start < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (server && server->Lines.size() == 2) server.reset();
  }
  client.join();
  EXPECT_EQ(server, nullptr);
  EXPECT_NE(result.Output.find("first=echo:HELLO\\r\\n"), std::string::npos) << result.Output;
  // The connection ends (the echo of READY may or may not get out first).
  EXPECT_TRUE(result.Output.find("<EOF>") != std::string::npos ||
              result.Output.find("<RESET>") != std::string::npos)
      << result.Output;
}

// Runs inside a network namespace of its own (the test reruns itself there):
// the loopback device gets a second address, 10.200.0.1, which is not this
// machine's for the server.
TEST_F(QuorServer, RestrictedServerRefusesNonLocalPeer) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  ASSERT_EQ(test::RunCommand({"ip", "addr", "add", "10.200.0.1/32", "dev", "lo"}).ExitCode, 0);
  EchoServer server;
  server.SetRestrictToLocalHost(true);
  server.SetBanner("+OK ready");
  StartServer(server);
  std::string out = RunClient(server, R"PY(
s = conn("10.200.0.1", "10.200.0.1")
s.sendall(b"~~Intercept check~~\r\nHELLO\r\n")
out("far", readall(s))
s = conn()
s.sendall(b"HELLO\r\nQUIT\r\n")
out("near", readall(s))
)PY");
  // The far peer gets neither the interception answer nor the banner, and
  // nothing it sent reaches the protocol.
  // What the far peer sent stays unread, so its close may come as a reset.
  EXPECT_NE(out.find("far=Access denied. Halvorn server signing off\\r\\n<"), std::string::npos)
      << out;
  EXPECT_NE(out.find("near=echo:HELLO\\r\\n"), std::string::npos) << out;
  EXPECT_EQ(server.Lines, (std::vector<std::string>{"HELLO", "QUIT"}));
  EXPECT_TRUE(server.HasRecord("(1) User connected. IP = 10.200.0.1|8"));
}

}  // namespace
}  // namespace halvorn
