// The local ESMTP server's sessions on the main thread while its helper
// thread commits: many senders at once, some dropping the line right after
// their ".", and a commit held on a gate while other messages arrive. Under
// ThreadSanitizer (tests/tsan.list) every access must be ordered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "transport/esmtp_server.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

// A client of 127.0.0.1 whose reads and writes never wait, so the server on
// this thread's event loop runs between them.
class SmtpPumpedClient {
 public:
  explicit SmtpPumpedClient(int port) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected =
        FSocket >= 0 &&
        ::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (FSocket >= 0) ::fcntl(FSocket, F_SETFL, ::fcntl(FSocket, F_GETFL) | O_NONBLOCK);
  }
  ~SmtpPumpedClient() {
    if (FSocket >= 0) ::close(FSocket);
  }
  SmtpPumpedClient(const SmtpPumpedClient&) = delete;
  SmtpPumpedClient& operator=(const SmtpPumpedClient&) = delete;

  bool Connected() const { return FConnected; }
  void Send(const std::string& bytes) { FOut += bytes; }
  void Pump() {
    while (!FOut.empty()) {
      const ssize_t sent = ::send(FSocket, FOut.data(), FOut.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      FOut.erase(0, static_cast<std::size_t>(sent));
    }
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(FSocket, buffer, sizeof buffer, 0)) > 0)
      FIn.append(buffer, static_cast<std::size_t>(got));
  }
  // The whole lines received so far, without their CR LF.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = FIn.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(FIn.substr(at, end - at));
    return lines;
  }
  int CountLines(const std::string& line) const {
    int count = 0;
    for (const std::string& got : Lines()) count += got == line ? 1 : 0;
    return count;
  }

 private:
  int FSocket = -1;
  bool FConnected = false;
  std::string FOut;
  std::string FIn;
};

// Holds every commit's first placement on the committing thread while
// closed; records the threads that placed files.
class SmtpCommitGate {
 public:
  SmtpCommitGate() : FMain(std::this_thread::get_id()) {
    SetBeforeNoReplaceRenameForTests([this](const std::string&) {
      std::unique_lock<std::mutex> lock(FMutex);
      FPlacers.insert(std::this_thread::get_id());
      if (std::this_thread::get_id() == FMain) return;
      ++FEntered;
      FChanged.notify_all();
      // Bounded, so a broken server fails the test instead of hanging it.
      FChanged.wait_for(lock, std::chrono::seconds(60), [this] { return FOpen; });
    });
  }
  ~SmtpCommitGate() {
    Open();
    SetBeforeNoReplaceRenameForTests(nullptr);
  }
  SmtpCommitGate(const SmtpCommitGate&) = delete;
  SmtpCommitGate& operator=(const SmtpCommitGate&) = delete;

  void Close() {
    std::lock_guard<std::mutex> lock(FMutex);
    FOpen = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(FMutex);
    FOpen = true;
    FChanged.notify_all();
  }
  // Placements that reached the gate from a thread other than this one.
  int Entered() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FEntered;
  }
  bool MainThreadPlaced() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FPlacers.count(FMain) != 0;
  }

 private:
  std::thread::id FMain;
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FOpen = true;
  int FEntered = 0;
  std::set<std::thread::id> FPlacers;
};

class EsmtpServerThreads : public test::Pop3Fixture {
 protected:
  void TearDown() override {
    FSmtp.reset();
    Pop3Fixture::TearDown();
  }

  TESMTPServer& StartSmtp() {
    FSmtp = std::make_unique<TESMTPServer>();
    FSmtp->SetPort(0);
    FSmtp->SetTickInterval(5);
    FSmtp->SetMaxConnections(40);
    FSmtp->SetLocalDomains({"local.test"});
    FSmtp->SetAnyLocalHost(true);
    EXPECT_EQ(FSmtp->SetActive(true), "");
    return *FSmtp;
  }

  static TEmailMsgList& Outgoing() { return *Repository().UnprocessedOutGoing(); }

  // The subjects of a queue, each with how often it is there.
  static std::map<std::string, int> SubjectCounts(TEmailMsgList& queue) {
    std::map<std::string, int> counts;
    for (const TEmailMsgRef& msg : queue.Snapshot()) ++counts[msg->GetSubject()];
    return counts;
  }

  std::unique_ptr<TESMTPServer> FSmtp;
};

// Senders with and without a login, each sending eight messages in one
// session (every other one also to an outside recipient), beside senders
// that drop the line right after their ".". Every message is stored once,
// in every queue it belongs to, and its "250" came from the main thread
// after a commit on another.
const char* const kEsmtpManySenders = R"PY(
import smtplib, sys, threading
port = int(sys.argv[1])
lock = threading.Lock()
out = []
def text(tag):
    return ("Subject: %s\r\nFrom: bob@local.test\r\n\r\nbody %s\r\n.\r\n..x\r\nend\r\n" % (tag, tag)).encode()
def sender(i):
    s = smtplib.SMTP("127.0.0.1", port, timeout=300)
    s.ehlo("sender%d" % i)
    if i % 2 == 0:
        s.login("bob", "secret")
    for j in range(8):
        tag = "s%d-%d" % (i, j)
        to = ["bob@local.test"] if j % 2 == 0 else ["carol@far.example", "bob@local.test"]
        refused = s.sendmail("bob@local.test", to, text(tag))
        with lock:
            out.append("sent %s %d" % (tag, len(refused)))
    s.quit()
def dropper(i):
    for j in range(2):
        tag = "d%d-%d" % (i, j)
        s = smtplib.SMTP("127.0.0.1", port, timeout=300)
        s.ehlo("dropper")
        s.mail("bob@local.test")
        s.rcpt("bob@local.test")
        code, _ = s.docmd("DATA")
        assert code == 354, code
        s.send(smtplib._quote_periods(text(tag)) + b".\r\n")
        s.close()
        with lock:
            out.append("dropped " + tag)
def run(work, i):
    try:
        work(i)
    except Exception as e:
        with lock:
            out.append("failed %r" % (e,))
threads = [threading.Thread(target=run, args=(sender, i)) for i in range(12)]
threads += [threading.Thread(target=run, args=(dropper, i)) for i in range(4)]
for t in threads: t.start()
for t in threads: t.join()
for line in out: print(line)
)PY";

TEST_F(EsmtpServerThreads, SessionsStoreWhileTheHelperCommits) {
  MakeLocalAccount("bob", "secret");
  TESMTPServer& server = StartSmtp();
  SmtpCommitGate placements;  // stays open: it only notes who places files

  test::TempFolder scripts;
  const std::string path = scripts.Sub("senders.py");
  ASSERT_TRUE(test::WriteFileBytes(path, kEsmtpManySenders));
  const test::ProgramRun run = test::RunHandlingEvents(
      {test::PythonPath(), path, std::to_string(server.BoundPort())}, {}, 600000);
  ASSERT_EQ(run.ExitCode, 0) << run.Output;
  int sent = 0;
  int dropped = 0;
  for (const std::string& line : test::OutputLines(run.Output)) {
    if (line.rfind("sent ", 0) == 0) {
      ++sent;
      EXPECT_EQ(line.substr(line.size() - 2), " 0") << line;
    } else if (line.rfind("dropped ", 0) == 0) {
      ++dropped;
    } else {
      ADD_FAILURE() << line;
    }
  }
  ASSERT_EQ(sent, 96) << run.Output;
  ASSERT_EQ(dropped, 8) << run.Output;
  // The dropped messages' commits may still run.
  ASSERT_TRUE(test::RunEventsUntil(
      [&] { return Unprocessed().Count() >= 104 && server.ActiveConnections() == 0; }, 60000));

  std::map<std::string, int> expectLocal;
  std::map<std::string, int> expectOutside;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 8; ++j) {
      const std::string tag = "s" + std::to_string(i) + "-" + std::to_string(j);
      expectLocal[tag] = 1;
      if (j % 2 == 1) expectOutside[tag] = 1;
    }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) expectLocal["d" + std::to_string(i) + "-" + std::to_string(j)] = 1;
  EXPECT_EQ(SubjectCounts(Unprocessed()), expectLocal);
  EXPECT_EQ(SubjectCounts(Outgoing()), expectOutside);
  // Each stored whole, with the session's properties.
  for (const TEmailMsgRef& msg : Unprocessed().Snapshot()) {
    const std::string text = test::ReadFileBytes(msg->GetFileName());
    const std::string tag = msg->GetSubject();
    EXPECT_NE(text.find("\r\n\r\nbody " + tag + "\r\n.\r\n..x\r\nend\r\n"), std::string::npos)
        << text;
    const bool authenticated = tag[0] == 's' && std::stoi(tag.substr(1)) % 2 == 0;
    EXPECT_EQ(msg->GetProperty("UserAuthenticated"), authenticated ? "1" : "0") << tag;
  }
  EXPECT_FALSE(placements.MainThreadPlaced());
  EXPECT_GE(placements.Entered(), 104);
  EXPECT_GE(server.CommitCount(), 1);
}

// The message text of a dialogue up to its final "."; `tag` is its subject.
std::string EsmtpGatedMessage(const std::string& tag) {
  return "HELO gate\r\nMAIL FROM:<bob@local.test>\r\nRCPT TO:<bob@local.test>\r\n"
         "RCPT TO:<carol@far.example>\r\nDATA\r\nSubject: " +
         tag + "\r\n\r\nbody " + tag + "\r\n.\r\n";
}

// A commit held on its helper thread: the messages whose "." came meanwhile
// wait unanswered, and all of them share the next commit.
TEST_F(EsmtpServerThreads, MessagesWhoseDotCameDuringACommitShareTheNext) {
  constexpr int kWaiting = 6;
  MakeLocalAccount("bob", "secret");
  TESMTPServer& server = StartSmtp();
  SmtpCommitGate gate;
  gate.Close();
  const std::string received = "250 OK - message Received.";

  std::vector<std::unique_ptr<SmtpPumpedClient>> clients;
  for (int i = 0; i <= kWaiting; ++i) {
    clients.push_back(std::make_unique<SmtpPumpedClient>(server.BoundPort()));
    ASSERT_TRUE(clients.back()->Connected());
  }
  auto pumpAll = [&] {
    for (auto& client : clients) client->Pump();
  };
  auto bannersSeen = [&] {
    pumpAll();
    for (auto& client : clients)
      if (client->Lines().empty()) return false;
    return true;
  };
  ASSERT_TRUE(test::RunEventsUntil(bannersSeen, 30000));

  // The first message's commit starts and is held.
  clients[0]->Send(EsmtpGatedMessage("first"));
  ASSERT_TRUE(test::RunEventsUntil(
      [&] {
        pumpAll();
        return gate.Entered() > 0;
      },
      30000));
  EXPECT_EQ(server.CommitCount(), 1);

  // The others arrive meanwhile and wait for it.
  for (int i = 1; i <= kWaiting; ++i) clients[i]->Send(EsmtpGatedMessage("m" + std::to_string(i)));
  ASSERT_TRUE(test::RunEventsUntil(
      [&] {
        pumpAll();
        int waiting = 0;
        for (TESMTPServerSpawnedSocket* session : server.Sessions())
          waiting += session->WaitingForCommit() ? 1 : 0;
        return waiting == kWaiting + 1;
      },
      30000));
  // Give a wrong answer time to show.
  test::RunEventsUntil([] { return false; }, 200);
  pumpAll();
  for (auto& client : clients) EXPECT_EQ(client->CountLines(received), 0);
  EXPECT_EQ(server.CommitCount(), 1);
  EXPECT_EQ(Unprocessed().Count() + Outgoing().Count(), 0);

  // Released: the first is answered, then one commit for all the others.
  gate.Open();
  ASSERT_TRUE(test::RunEventsUntil(
      [&] {
        pumpAll();
        for (auto& client : clients)
          if (client->CountLines(received) != 1) return false;
        return true;
      },
      30000));
  EXPECT_EQ(server.CommitCount(), 2);
  // Answered once safe; in their queues once the commit has ended.
  ASSERT_TRUE(test::RunEventsUntil([&] { return !server.CommitPending(); }, 30000));
  EXPECT_EQ(Unprocessed().Count(), kWaiting + 1);
  EXPECT_EQ(Outgoing().Count(), kWaiting + 1);
  EXPECT_FALSE(gate.MainThreadPlaced());
}

}  // namespace
}  // namespace halvorn
