// Kill safety of sending through a web-mail account: this test program, run
// again as a child, sends the messages waiting in processed-outgoing for a
// local account without an SMTP server through its web-mail account on the
// scripted service, and is killed with SIGKILL at random moments and
// started again (10 times; with HALVORN_FULL_KILLS=1 up to 120, over more
// messages), then left to finish. Each child logs in as "pid" + its process
// id, so the service's log says which run posted what. After every run each
// message is queued once, unchanged, or was posted; none is lost and none
// gets a failure notice. A message is posted twice only across a kill: the
// run that posted it first was killed, and each kill repeats one message at
// most. In the end nothing is queued and every message was posted.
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

#include "message/processing_options.h"
#include "message/store/mail_store.h"
#include "support/kill_tests.h"
#include "support/store_test_support.h"
#include "support/webmail_fake_service.h"
#include "transport/httpmail_session.h"
#include "transport/send_test_support.h"

namespace halvorn {
namespace {

constexpr const char* kWebmailSendKillChild = "HALVORN_WEBMAIL_SEND_KILL_CHILD";
constexpr const char* kWebmailSendKillUrl = "HALVORN_WEBMAIL_SEND_KILL_URL";
const int kWebmailSendKills = test::KillCount(10, 120);
const int kWebmailSendKillMessages = test::KillCount(40, 150);

std::string WebmailSendKillText(int n) {
  const std::string key = "wmsend-" + std::to_string(n);
  std::string text = "From: bob@example.com\r\nTo: amy@example.com\r\nSubject: " + key +
                     "\r\nMessage-ID: <" + key + "@webmailsendkill>\r\n\r\n";
  for (int line = 0; line < 10 + n % 4 * 30; ++line)
    text += (line % 9 == 4 ? "." : "") + std::string("line ") + std::to_string(line) + " of " +
            key + "\r\n";
  return text;
}

// The message number a text is or carries; -1 when it has none of ours.
int WebmailSendKillNumberIn(const std::string& text) {
  const std::size_t end = text.find("@webmailsendkill>");
  const std::size_t start = text.rfind("<wmsend-", end);
  if (end == std::string::npos || start == std::string::npos) return -1;
  return std::atoi(text.c_str() + start + 8);
}

// The child: a local account without an SMTP server and its web-mail
// account, logged in under this process's id; the send thread runs until
// nothing is due.
TEST(WebmailSendKillChild, SendsUntilKilled) {
  test::KillChild child(kWebmailSendKillChild, true, [] {
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
    // This run's account only, whatever an earlier run left.
    GlobalLocalAccounts().Clear();
    TLocalAccountRef local = GlobalLocalAccounts().Add();
    local->SetUserId("reader");
    local->SetPassword("secret");
    TRemoteAccountRef remote = local->RemoteAccounts->Add();
    remote->SetHost("Hotmail", false);
    remote->SetUserId("pid" + std::to_string(::getpid()));
    remote->SetPassword("pw");
  });
  if (!child.Started()) GTEST_SKIP() << "runs only as the kill test's child";
  const std::string base = std::getenv(kWebmailSendKillUrl);
  ScopedWebmailEndpointsForTests ends(base + "/svcs/hotmail/httpmail.asp",
                                      base + "/cgi-bin/hmdata", "127.0.0.1");
  test::RunSendThreadUntilKilled(child.Root());
}

class WebmailSendKill : public test::SendThreadFixture {
 protected:
  // Per message, the runs whose posts the service took.
  std::map<int, std::vector<std::size_t>> Posts(const test::WebmailFakeService& service,
                                               const test::KillRuns& runs,
                                               std::vector<std::string>& problems) {
    std::map<pid_t, std::size_t> runOf;
    for (std::size_t run = 0; run < runs.Pids.size(); ++run) runOf[runs.Pids[run]] = run;
    std::map<int, std::vector<std::size_t>> posts;
    for (const std::string& line : service.Requests()) {
      if (line.find(" method=POST ") == std::string::npos) continue;
      const int n = std::atoi(line.c_str() + line.find(" n=") + 3);
      // Only a post the service took leaves its text.
      const std::string sent = service.SentBytes(n);
      if (sent.empty()) continue;
      const std::size_t user = line.find(" user=pid");
      const pid_t pid = user == std::string::npos ? -1 : std::atoi(line.c_str() + user + 9);
      const int number = WebmailSendKillNumberIn(sent);
      if (!runOf.count(pid) || number < 0) {
        problems.push_back("a post of no run of the test: " + line);
        continue;
      }
      const std::size_t blank = sent.find("\r\n\r\n");
      if (blank == std::string::npos || sent.substr(blank + 4) != WebmailSendKillText(number))
        problems.push_back("message " + std::to_string(number) + " posted changed");
      posts[number].push_back(runOf[pid]);
    }
    return posts;
  }

  // What is wrong after a run; `done` gets how many messages have left the
  // queue.
  std::vector<std::string> Check(const test::WebmailFakeService& service,
                                 const test::KillRuns& runs, int& repeated, std::size_t& done) {
    std::vector<std::string> problems;
    test::RestartStoreOverDataFolder();
    std::map<int, int> queued;
    for (const TEmailMsgRef& msg : Outgoing().Snapshot()) {
      const std::string text = test::MessagePartOf(test::ReadFileBytes(msg->GetFileName()));
      const int number = WebmailSendKillNumberIn(text);
      ++queued[number];
      if (number < 0 || text != WebmailSendKillText(number))
        problems.push_back("queued changed or strange: " + msg->GetFileName());
    }
    for (const TEmailMsgRef& msg : Processed().Snapshot())
      problems.push_back("a notice or message in processed-incoming: " + msg->GetFileName());
    EndMessageRepositoryModule();

    const std::map<int, std::vector<std::size_t>> posts = Posts(service, runs, problems);
    std::map<std::size_t, std::set<int>> repeatsOfRun;
    repeated = 0;
    done = 0;
    for (int n = 0; n < kWebmailSendKillMessages; ++n) {
      const std::string name = "message " + std::to_string(n);
      const auto found = posts.find(n);
      std::vector<std::size_t> inRuns =
          found == posts.end() ? std::vector<std::size_t>() : found->second;
      std::sort(inRuns.begin(), inRuns.end());
      const int copies = queued.count(n) ? queued.at(n) : 0;
      if (copies > 1) problems.push_back(name + " is queued " + std::to_string(copies) + " times");
      if (copies == 0) {
        ++done;
        if (inRuns.empty()) problems.push_back(name + " is lost: neither queued nor posted");
      } else if (runs.Finished) {
        problems.push_back(name + " is still queued at the end");
      }
      for (std::size_t i = 1; i < inRuns.size(); ++i) {
        ++repeated;
        const std::size_t before = inRuns[i - 1];
        if (before == inRuns[i] || !runs.Killed[before])
          problems.push_back(name + " posted twice without a kill in between (run " +
                             std::to_string(before) + ")");
        repeatsOfRun[before].insert(n);
      }
    }
    for (const auto& [run, numbers] : repeatsOfRun)
      if (numbers.size() > 1)
        problems.push_back(std::to_string(numbers.size()) +
                           " messages posted again after the kill of run " + std::to_string(run));
    // A post repeated across a kill is the one breach a kill may cause.
    for (const std::string& breach : service.Breaches())
      if (breach.find("what=post_sent_twice") == std::string::npos) problems.push_back(breach);
    return problems;
  }
};

TEST_F(WebmailSendKill, EveryMessageQueuedOrPostedAndRepeatedOnlyAcrossAKill) {
  test::WebmailFakeService service(
      R"({"user": "bob", "user_prefix": "pid", "password": "pw", "folders": {"inbox": [],
          "deleteditems": [], "sentitems": []}})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  for (int n = 0; n < kWebmailSendKillMessages; ++n)
    QueueMessage(WebmailSendKillText(n), {{"RcptTo", "amy@example.com,carl@example.org"}});
  // The store belongs to the child while it runs.
  EndMessageRepositoryModule();
  test::ChildOptions options = test::QuietKillChildOptions(kWebmailSendKillChild, GetInstallDir());
  options.Environment.push_back(std::string(kWebmailSendKillUrl) + "=" + service.BaseUrl());

  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // The kill falls at a random moment of a window after the child is ready:
  // the window doubles after a run that finished no message, so the work
  // goes on however slow the machine, and halves after one that did, so
  // kills keep falling among the posts.
  int windowUs = 100000;
  std::size_t doneBefore = 0;
  int repeated = 0;
  test::KillRuns runs;
  const auto pause = [&](int) { return std::chrono::microseconds(random() % windowUs); };
  const auto check = [&](int) {
    std::size_t done = 0;
    const std::vector<std::string> problems = Check(service, runs, repeated, done);
    ASSERT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems[0];
    windowUs = done > doneBefore ? std::max(windowUs / 2, 20000) : std::min(2 * windowUs, 20480000);
    doneBefore = std::max(done, doneBefore);
  };
  ASSERT_NO_FATAL_FAILURE(test::RunKilledUntilFinished("WebmailSendKillChild.SendsUntilKilled",
                                                       options, GetInstallDir() + "/ready",
                                                       kWebmailSendKills, pause, check, runs));
  ASSERT_TRUE(runs.Finished) << "the child never finished after " << kWebmailSendKills << " kills";
  std::printf("%d kills, %d repeated posts\n", runs.Kills, repeated);
  RecordProperty("kills", runs.Kills);
  RecordProperty("repeated", repeated);
}

}  // namespace
}  // namespace halvorn
