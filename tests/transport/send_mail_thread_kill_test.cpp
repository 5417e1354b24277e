// Kill safety of the send thread, each test in a network namespace of its
// own.
//
// The kill test: this test program, run again as a child, sends the
// messages waiting in processed-outgoing to aiosmtpd and is killed with
// SIGKILL at random moments and started again (10 times; with
// HALVORN_FULL_KILLS=1 up to 120, over more messages), then left to finish.
// aiosmtpd takes every recipient but three kinds: one that it refuses for
// now the first time it is named (a partial acceptance: the message is
// requeued to it alone), one it refuses for now and then for good (the
// partial acceptance, then the permanent failure), and one it refuses for
// good at once. It records each message it took with the login of the
// child that sent it, which is that child's process id. After every run
// each message is in processed-outgoing once, or gone with every recipient
// it can have reached, or replaced by one permanent failure notice (a kill
// may leave the "-gone" recipient refused for good before the other took
// it: a refusal for good gives the whole message up); a recipient left out
// of its "RcptTo" has it. A recipient gets a message twice only across a
// kill, at most one message per kill.
//
// The lost "250": a scripted peer takes the text of one message and drops
// the line (or says nothing) instead of answering; that message goes again,
// once, and the others once each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/net/connection_checks.h"
#include "message/processing_options.h"
#include "message/store/mail_store.h"
#include "support/dns_test_servers.h"
#include "support/kill_tests.h"
#include "support/network_namespace.h"
#include "support/store_test_support.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

constexpr const char* kSendKillVariable = "HALVORN_SEND_KILL_CHILD";
constexpr const char* kSendKillPortFile = "send-kill-port";
const int kSendKills = test::KillCount(10, 120);
const int kSendKillPerKind = test::KillCount(12, 40);
// The kinds of message, by the recipients they have ("-to" taken, "-later"
// refused for now the first time, "-gone" refused for now and then for
// good, "-refused" refused for good).
constexpr const char* kSendKillKinds[] = {"plain", "partial", "mixed", "refused"};

std::vector<std::string> SendKillRecipients(const std::string& kind, int n) {
  const std::string stem = kind + "-" + std::to_string(n);
  if (kind == "plain") return {stem + "-to@example.com"};
  if (kind == "partial") return {stem + "-to@example.com", stem + "-later@example.com"};
  if (kind == "mixed") return {stem + "-to@example.com", stem + "-gone@example.com"};
  return {stem + "-refused@example.com"};
}

bool SendKillTakes(const std::string& to) {
  return to.find("-refused@") == std::string::npos && to.find("-gone@") == std::string::npos;
}

// The recipients that can take the message.
std::set<std::string> SendKillReachable(const std::string& kind, int n) {
  std::set<std::string> reachable;
  for (const std::string& to : SendKillRecipients(kind, n))
    if (SendKillTakes(to)) reachable.insert(to);
  return reachable;
}

std::string SendKillText(const std::string& key) {
  std::string text = "From: bob@example.com\r\nTo: friends@example.com\r\nSubject: " + key +
                     "\r\nMessage-ID: <" + key + "@sendkill>\r\n\r\n";
  for (int line = 0; line < 30; ++line)
    text += (line % 7 == 3 ? "." : "") + std::string("line ") + std::to_string(line) + " of " + key +
            "\r\n";
  return text;
}

// The message a text is or carries ("plain-3"), from its Message-ID; empty
// when it has none of ours.
std::string SendKillKeyIn(const std::string& text) {
  const std::size_t end = text.find("@sendkill>");
  if (end == std::string::npos) return {};
  const std::size_t start = text.rfind('<', end);
  return start == std::string::npos ? std::string() : text.substr(start + 1, end - start - 1);
}

// aiosmtpd with AUTH LOGIN in clear: any login "pid..." with the password.
// Writes "PORT" once it listens; records "DELIVERED login key rcpt,rcpt"
// for each message it takes.
constexpr const char* kSendKillServer = R"PY(
import logging, re, sys, time, warnings
warnings.simplefilter('ignore')
logging.disable(logging.WARNING)
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
log = open(sys.argv[2], 'a')
named = {}
class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        named[address] = named.get(address, 0) + 1
        if '-refused@' in address or ('-gone@' in address and named[address] > 1):
            return '550 5.1.1 no such user here'
        if ('-later@' in address and named[address] == 1) or '-gone@' in address:
            return '450 4.2.1 mailbox busy, try later'
        envelope.rcpt_tos.append(address)
        return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        m = re.search(rb'<([^<>@]*)@sendkill>', envelope.original_content)
        key = m.group(1).decode() if m else '?'
        log.write('DELIVERED %s %s %s\n' % (session.auth_data.login.decode(), key,
                                             ','.join(envelope.rcpt_tos)))
        log.flush()
        return '250 OK queued'
def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.startswith(b'pid') and auth_data.password == b's3cret-pw'
    return AuthResult(success=ok, auth_data=auth_data)
c = Controller(Handler(), hostname='127.0.0.1', port=int(sys.argv[1]), authenticator=authenticator,
               auth_require_tls=False, auth_required=True)
c.start()
print('READY', flush=True)
while True:
    time.sleep(60)
)PY";

// The child: the account sends through aiosmtpd with a login of its own
// process id; the thread runs until nothing is due.
TEST(SendKillChild, SendsUntilKilled) {
  test::KillChild child(kSendKillVariable, true, [] {
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
    const std::string root = std::getenv(kSendKillVariable);
    TLocalAccountRef local = GlobalLocalAccounts().Add();
    local->SetUserId("bob");
    local->SetPassword("secret");
    local->SetSMTPServer("127.0.0.1");
    local->SMTPPort = std::atoi(test::ReadFileBytes(root + "/" + kSendKillPortFile).c_str());
    local->SetSMTPUserId("pid" + std::to_string(::getpid()));
    local->SetSMTPPassword(test::kSmtpPassword);
  });
  if (!child.Started()) GTEST_SKIP() << "runs only as the child of the kill test";
  test::RunSendThreadUntilKilled(child.Root());
}

class SendThreadKill : public test::SendThreadFixture {
 protected:
  // One message taken by aiosmtpd.
  struct TDelivery {
    pid_t Pid = -1;
    std::string Key;
    std::vector<std::string> Recipients;
  };
  std::vector<TDelivery> Deliveries() const {
    std::vector<TDelivery> found;
    for (const std::string& line : test::OutputLines(test::ReadFileBytes(FServerLog))) {
      char login[64] = {}, key[64] = {}, rcpts[512] = {};
      if (std::sscanf(line.c_str(), "DELIVERED pid%63s %63s %511s", login, key, rcpts) != 3)
        continue;
      TDelivery delivery;
      delivery.Pid = static_cast<pid_t>(std::atol(login));
      delivery.Key = key;
      TStringList list;
      list.SetCommaText(rcpts);
      for (int i = 0; i < list.Count(); ++i) delivery.Recipients.push_back(list[i]);
      found.push_back(delivery);
    }
    return found;
  }

  // What the next start finds: per message, its copies in processed-outgoing
  // (with their "RcptTo") and its permanent failure notices.
  struct TPlace {
    int Queued = 0;
    int Notices = 0;
    std::set<std::string> RcptTo;
    bool Whole = true;
  };
  std::map<std::string, TPlace> Places(std::vector<std::string>& problems) {
    test::RestartStoreOverDataFolder();
    std::map<std::string, TPlace> places;
    for (const TEmailMsgRef& msg : Outgoing().Snapshot()) {
      const std::string text = test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()));
      const std::string key = SendKillKeyIn(text);
      if (key.empty()) {
        problems.push_back("a message not sent by the test: " + msg->GetFileName());
        continue;
      }
      TPlace& place = places[key];
      ++place.Queued;
      if (text != SendKillText(key)) place.Whole = false;
      TStringList rcptTo;
      rcptTo.SetCommaText(msg->GetProperty("RcptTo"));
      for (int i = 0; i < rcptTo.Count(); ++i) place.RcptTo.insert(rcptTo[i]);
    }
    for (const TEmailMsgRef& msg : Processed().Snapshot()) {
      if (msg->GetProperty(kPropFailureNotice) != TMailStore::kSmtpFailureNotice) continue;
      const std::string text = test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()));
      if (text.find("Subject: Message Failure Notice.") == std::string::npos) continue;
      ++places[SendKillKeyIn(text)].Notices;
    }
    EndMessageRepositoryModule();
    return places;
  }

  // What is wrong after a run. `runs` says which process ids were killed;
  // `done` gets how many messages have left the queue.
  std::vector<std::string> Check(const test::KillRuns& runs, bool finished, int& repeated,
                                 std::size_t& done) {
    std::vector<std::string> problems;
    const std::map<std::string, TPlace> places = Places(problems);
    done = 0;
    std::map<pid_t, std::size_t> runOf;
    for (std::size_t run = 0; run < runs.Pids.size(); ++run) runOf[runs.Pids[run]] = run;
    // Per message and recipient, the runs that delivered it.
    std::map<std::string, std::map<std::string, std::vector<std::size_t>>> delivered;
    for (const TDelivery& delivery : Deliveries()) {
      if (!runOf.count(delivery.Pid)) {
        problems.push_back("delivered by no run of the test: " + delivery.Key);
        continue;
      }
      for (const std::string& to : delivery.Recipients)
        delivered[delivery.Key][to].push_back(runOf[delivery.Pid]);
    }
    // A second delivery is laid to the kill of the run that delivered
    // before: a killed run, one message at most per run.
    std::map<std::size_t, std::set<std::string>> repeatsOfRun;
    repeated = 0;
    for (auto& [key, byRecipient] : delivered) {
      for (auto& [to, inRuns] : byRecipient) {
        std::sort(inRuns.begin(), inRuns.end());
        if (!SendKillTakes(to))
          problems.push_back(key + " reached " + to + ", which takes nothing");
        for (std::size_t i = 1; i < inRuns.size(); ++i) {
          ++repeated;
          const std::size_t before = inRuns[i - 1];
          if (before == inRuns[i] || !runs.Killed[before])
            problems.push_back(key + " reached " + to + " twice without a kill in between (run " +
                               std::to_string(before) + ")");
          repeatsOfRun[before].insert(key);
        }
      }
    }
    for (const auto& [run, keys] : repeatsOfRun)
      if (keys.size() > 1)
        problems.push_back(std::to_string(keys.size()) + " messages repeated after the kill of run " +
                           std::to_string(run) + ", the first " + *keys.begin());

    for (const char* kind : kSendKillKinds) {
      for (int n = 0; n < kSendKillPerKind; ++n) {
        const std::string key = std::string(kind) + "-" + std::to_string(n);
        const auto found = places.find(key);
        const TPlace place = found == places.end() ? TPlace() : found->second;
        std::set<std::string> got;
        if (delivered.count(key))
          for (const auto& [to, inRuns] : delivered.at(key)) got.insert(to);
        const std::set<std::string> reachable = SendKillReachable(kind, n);
        const std::vector<std::string> all = SendKillRecipients(kind, n);
        const bool refuses = reachable.size() < all.size();
        if (place.Queued == 0) ++done;
        if (place.Queued > 1 || place.Notices > 1 || place.Queued + place.Notices > 1)
          problems.push_back(key + " is queued " + std::to_string(place.Queued) + " times with " +
                             std::to_string(place.Notices) + " notices");
        if (!place.Whole) problems.push_back(key + " is queued changed");
        if (place.Notices > 0 && !refuses)
          problems.push_back(key + " got a failure notice, though every recipient takes it");
        const bool reachedAll =
            std::includes(got.begin(), got.end(), reachable.begin(), reachable.end());
        if (place.Queued == 1) {
          // "RcptTo" keeps its recipients; one left out has the message.
          for (const std::string& to : place.RcptTo)
            if (std::find(all.begin(), all.end(), to) == all.end())
              problems.push_back(key + " is queued to a stranger: " + to);
          for (const std::string& to : all)
            if (!place.RcptTo.count(to) && !got.count(to))
              problems.push_back(key + " left " + to + " out before it reached it");
          if (finished) problems.push_back(key + " is still queued at the end");
        } else if (place.Notices == 0 && (refuses || !reachedAll)) {
          problems.push_back(key + " is lost");
        }
      }
    }
    return problems;
  }

  test::TempFolder FServerFolder;
  std::string FServerLog = FServerFolder.Sub("aiosmtpd.log");
};

TEST_F(SendThreadKill, EveryMessageEndsOnceQueuedSentOrNoticed) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  const std::uint16_t port = test::FreeLocalPort();
  test::ChildProcess server;
  std::string error;
  ASSERT_EQ(test::StartAndReadFirstLine(server,
                                        {test::PythonPath(), "-c", kSendKillServer,
                                         std::to_string(port), FServerLog},
                                        {}, error),
            "READY")
      << error;
  ASSERT_TRUE(test::WriteFileBytes(GetInstallDir() + "/" + kSendKillPortFile, std::to_string(port)));
  for (int n = 0; n < kSendKillPerKind; ++n) {
    for (const char* kind : kSendKillKinds) {
      const std::string key = std::string(kind) + "-" + std::to_string(n);
      TStringList rcptTo;
      for (const std::string& to : SendKillRecipients(kind, n)) rcptTo.Add(to);
      QueueMessage(SendKillText(key), {{"RcptTo", rcptTo.CommaText()}, {"MailFrom", "bob@example.com"}});
    }
  }
  // The store belongs to the child while it runs.
  EndMessageRepositoryModule();

  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // The kill falls at a random moment of a window after the child is ready:
  // the window doubles after a run in which no message was finished, so the
  // work goes on however slow the machine, and halves after one in which
  // some were, so kills keep falling among the sends.
  int windowUs = 100000;
  std::size_t finishedBefore = 0;
  int repeated = 0;
  test::KillRuns runs;
  const auto pause = [&](int) { return std::chrono::microseconds(random() % windowUs); };
  const auto check = [&](int) {
    std::size_t finished = 0;
    const std::vector<std::string> problems = Check(runs, runs.Finished, repeated, finished);
    ASSERT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems[0];
    windowUs = finished > finishedBefore ? std::max(windowUs / 2, 20000)
                                         : std::min(2 * windowUs, 20480000);
    finishedBefore = std::max(finished, finishedBefore);
  };
  ASSERT_NO_FATAL_FAILURE(test::RunKilledUntilFinished(
      "SendKillChild.SendsUntilKilled", test::QuietKillChildOptions(kSendKillVariable, GetInstallDir()),
      GetInstallDir() + "/ready", kSendKills, pause, check, runs));
  // The last run's check found every message sent or given up.
  ASSERT_TRUE(runs.Finished) << "the child never finished after " << kSendKills << " kills";
  std::printf("%d kills, %d repeated deliveries\n", runs.Kills, repeated);
  RecordProperty("kills", runs.Kills);
  RecordProperty("repeated", repeated);
}

// A "250" lost after the message text, in a table: the line dropped, and
// no reply until the thread stops waiting. The message is sent again once;
// the messages before and after it, once.
using SendThreadLostReply = test::SendThreadFixture;

TEST_F(SendThreadLostReply, TheMessageGoesOnceMore) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(false);
  struct Row {
    const char* Name;
    const char* Plan;
  };
  const Row rows[] = {
      {"line dropped", R"({"DOT": ["250 queued", "CLOSE", "250 queued"]})"},
      {"no reply", R"({"DOT": ["250 queued", "SILENT", "250 queued"]})"},
  };
  // The reply to the text is awaited a few seconds here, not 10 minutes.
  SetSendWaitsForTests(3000, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    ClearQueues();
    GlobalLocalAccounts().Clear();
    test::SmtpPeer peer(row.Plan);
    ASSERT_TRUE(peer.Ok());
    MakeSender(peer.Port());
    for (int n = 0; n < 3; ++n) {
      const std::string key = "lost-" + std::to_string(n);
      QueueMessage("From: bob@example.com\r\nTo: alice@example.com\r\nSubject: " + key +
                   "\r\nMessage-ID: <" + key + "@sendkill>\r\n\r\nbody of " + key + "\r\n");
    }
    const auto timesSent = [&] {
      std::map<std::string, int> sent;
      for (const std::string& body : peer.Log().Bodies) ++sent[SendKillKeyIn(body)];
      return sent;
    };
    // The second message's reply is lost: it waits for its retry.
    ASSERT_TRUE(RunSend(15, 1000));
    std::map<std::string, int> sent = timesSent();
    ASSERT_EQ(Outgoing().Count(), 1);
    const std::string lost = SendKillKeyIn(test::ReadFileBytes(Outgoing().Snapshot()[0]->GetFileName()));
    EXPECT_EQ(GetMailStore().SendFailures(*Outgoing().Snapshot()[0]), 1);
    EXPECT_EQ(sent, (std::map<std::string, int>{{"lost-0", 1}, {"lost-1", 1}, {"lost-2", 1}}));
    // Its retry sends it once more; after that nothing is sent again.
    for (int turn = 0; turn < 2; ++turn) {
      MakeDue();
      ASSERT_TRUE(RunSend(15, 1000));
    }
    sent = timesSent();
    EXPECT_EQ(Outgoing().Count(), 0);
    for (const auto& [key, times] : sent) EXPECT_EQ(times, key == lost ? 2 : 1) << key;
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(Notices().empty());
  }
  SetSendWaitsForTests(0, 0);
}

}  // namespace
}  // namespace halvorn
