// The mail store under 200 sessions of the local POP3 server (poplib
// readers on 127.0.0.1, two at once) while mail keeps arriving and the
// incoming thread moves it from unprocessed- to processed-incoming. Under
// ThreadSanitizer (tests/tsan.list) every access must be ordered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/file_helpers.h"
#include "processing/processing_test_support.h"
#include "support/store_verb_table.h"
#include "transport/pop3_test_support.h"

namespace halvorn {
namespace {

using test::IncomingThreadHarness;

class Pop3SessionsThreads : public test::Pop3Fixture {
 protected:
  void SetUp() override {
    Pop3Fixture::SetUp();
    FModules = std::make_unique<test::ProcessingModules>();
  }
  void TearDown() override {
    FModules.reset();
    Pop3Fixture::TearDown();
  }

  std::unique_ptr<test::ProcessingModules> FModules;
};

// Readers of bob's mailbox, two at a time, until 200 sessions have logged
// in (a reader told the mailbox is in use tries again). Each session lists
// the mailbox, retrieves its first message (whole: its own subject and body
// line, as many octets as LIST said), deletes it and QUITs; every
// twentieth drops the line instead of QUITting. One line per session:
// "empty", "deleted N" or "dropped N" (N: the message's number), or
// "broken ..." for a message not served whole, "failed ..." for an error.
const char* const kSessions = R"PY(
import poplib, re, socket, sys, threading, time
port = int(sys.argv[1])
sessions = int(sys.argv[2])
lock = threading.Lock()
next_session = [0]
results = []
def take():
    with lock:
        if next_session[0] >= sessions:
            return None
        next_session[0] += 1
        return next_session[0]
def session(number):
    while True:
        p = poplib.POP3("127.0.0.1", port, timeout=120)
        p.user("bob")
        try:
            p.pass_("secret")
            break
        except poplib.error_proto as e:
            p.close()
            if not e.args[0].startswith(b"-ERR [IN-USE] "):
                return "failed login " + e.args[0].decode("latin-1")
            time.sleep(0.02)
    listing = p.uidl()[1]
    sizes = dict((int(n), int(s)) for n, s in (l.decode().split() for l in p.list()[1]))
    if not listing:
        p.quit()
        return "empty"
    n = int(listing[0].split()[0])
    resp, lines, octets = p.retr(n)
    subject = [l for l in lines if l.startswith(b"Subject: m")]
    m = re.match(rb"Subject: m(\d+)$", subject[0]) if len(subject) == 1 else None
    if m is None or b"body " + m.group(1) not in lines or octets != sizes[n]:
        return "broken %r %d %d" % (subject, octets, sizes[n])
    p.dele(n)
    if number % 20 == 0:
        p.sock.shutdown(socket.SHUT_RDWR)
        p.close()
        return "dropped " + m.group(1).decode()
    p.quit()
    return "deleted " + m.group(1).decode()
def reader():
    while True:
        number = take()
        if number is None:
            return
        try:
            result = session(number)
        except Exception as e:
            result = "failed %r" % (e,)
        with lock:
            results.append(result)
threads = [threading.Thread(target=reader) for _ in range(2)]
for t in threads: t.start()
for t in threads: t.join()
for r in results: print(r)
)PY";

// Every message ends exactly once: deleted by a QUIT (its file gone), held
// as a dropped session's, or still in processed-incoming; every session's
// message came whole, and no claim is left.
TEST_F(Pop3SessionsThreads, SessionsReadWhileTheIncomingThreadMovesMail) {
  constexpr int kSessionCount = 200;
  MakeLocalAccount("bob", "secret");
  TPop3Server& server = StartServer();
  server.SetMaxConnections(20);
  server.SetTickInterval(5);  // banners sooner: 200 sessions, one after another

  test::TempFolder scripts;
  const std::string path = scripts.Sub("sessions.py");
  ASSERT_TRUE(test::WriteFileBytes(path, kSessions));

  IncomingThreadHarness harness;
  harness.Thread().Resume();
  int messages = 0;
  const auto arrive = [&] {
    const std::string n = std::to_string(messages);
    TEmailMsgRef msg = TEmailMsg::Create(&Unprocessed());
    msg->SetText("Subject: m" + n + "\r\nMessage-Id: <" + n + "@sessions>\r\n\r\nbody " + n +
                 "\r\n");
    EXPECT_TRUE(msg->SaveToFile());
    msg.reset();
    harness.Tick();
    ++messages;
  };
  // The first sessions find mail processed already, however slowly the
  // thread comes to its first message: on a loaded machine all 200 sessions
  // could otherwise end before it.
  for (int i = 0; i < 3; ++i) arrive();
  ASSERT_TRUE(harness.RunUntilIdle());
  // Mail keeps arriving for as long as the sessions go on, and the
  // thread is woken as the status tick would.
  std::atomic<bool> sessionsEnded{false};
  std::thread arrivals([&] {
    while (!sessionsEnded) {
      arrive();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const test::ProgramRun run =
      test::RunHandlingEvents({test::PythonPath(), path, std::to_string(FServer->BoundPort()),
                               std::to_string(kSessionCount)},
                              {}, 300000);
  sessionsEnded = true;
  arrivals.join();
  test::RunEventsUntil([&] { return FServer->ActiveConnections() == 0; }, 10000);
  ASSERT_TRUE(harness.RunUntilIdle());
  harness.Stop();
  ASSERT_EQ(run.ExitCode, 0) << run.Output;

  const std::vector<std::string> results = test::OutputLines(run.Output);
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kSessionCount));
  std::map<std::string, int> where;  // message number -> times found
  int sessionsWithMail = 0;
  for (const std::string& result : results) {
    if (result == "empty") continue;
    const std::size_t blank = result.find(' ');
    const std::string kind = result.substr(0, blank);
    ASSERT_TRUE(kind == "deleted" || kind == "dropped") << result;
    ++sessionsWithMail;
    if (kind == "deleted") ++where[result.substr(blank + 1)];
  }
  EXPECT_GT(sessionsWithMail, 0);
  std::map<std::string, std::string> queueOf;
  for (TEmailMsgList* queue : {&Processed(), &Held(), &Unprocessed()}) {
    for (const TEmailMsgRef& msg : queue->Snapshot()) {
      const std::string subject = msg->GetSubject();
      ASSERT_EQ(subject.rfind("m", 0), 0u) << subject;
      ++where[subject.substr(1)];
      queueOf[subject.substr(1)] = queue == &Held() ? "held" : "queued";
      EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner) << subject;
      EXPECT_TRUE(FileExists(msg->GetFileName())) << subject;
    }
  }
  EXPECT_EQ(Unprocessed().Count(), 0);
  for (int i = 0; i < messages; ++i) EXPECT_EQ(where[std::to_string(i)], 1) << "m" << i;
  EXPECT_EQ(where.size(), static_cast<std::size_t>(messages));
  // A dropped session's message is held, never deleted.
  for (const std::string& result : results) {
    if (result.rfind("dropped ", 0) == 0) {
      EXPECT_EQ(queueOf[result.substr(8)], "held") << result;
    }
  }
  test::ExpectQueuesMatchTheDisk(false);
}

}  // namespace
}  // namespace halvorn
