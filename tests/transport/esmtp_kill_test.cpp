// Kill safety of the local ESMTP server: a child process (this test program
// run again) serves on a fixed port while 20 smtplib senders
// (esmtp_kill_senders.py) send to one local and one outside recipient, and
// is killed with SIGKILL at random moments and started again. After each
// kill the store is recovered as the program's start does, and then every
// message whose "250" a sender saw is stored once and whole, as its local
// copy (with its side record: mailbox and raw backup) and its outside copy.
// One that got no "250" is stored in the same way or not at all: a commit is
// all or nothing (its sender sends it again as a new attempt: SMTP's own
// window). Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/text/numbers.h"
#include "platform/qt_main_thread.h"
#include "platform/qt_test_app.h"
#include "support/kill_tests.h"
#include "support/network_namespace.h"
#include "support/store_test_support.h"
#include "transport/esmtp_test_support.h"

namespace halvorn {
namespace {

constexpr const char* kEsmtpKillChildVariable = "HALVORN_ESMTP_KILL_CHILD";
constexpr int kEsmtpKillPort = 2525;
constexpr int kEsmtpKillSenders = 20;
const int kEsmtpKills = test::KillCount(12, 80);

// The child: the accounts and the store as the program's start has them,
// then the server until it is killed.
TEST(EsmtpKillChild, ServesUntilKilled) {
  test::KillChild child(kEsmtpKillChildVariable, true, [] {
    test::EnsureQtApplication();
    platform::MarkMainThread();
    platform::InstallQtMainThreadHooks();
    TProcessingOptions defaults;
    SetProcessingOptions(kSingleUserName, defaults);
    TLocalAccountRef bob = GlobalLocalAccounts().Add();
    bob->SetUserId("bob");
    bob->SetPassword("secret");
  });
  if (!child.Started()) GTEST_SKIP() << "runs only as the kill test's child";
  TESMTPServer server;
  server.SetPort(kEsmtpKillPort);
  server.SetTickInterval(20);
  server.SetMaxConnections(kEsmtpKillSenders + 5);
  server.SetLocalDomains({"local.test"});
  server.SetAnyLocalHost(true);
  ASSERT_EQ(server.SetActive(true), "");
  ASSERT_TRUE(test::WriteFileBytes(GetInstallDir() + "/ready", ""));
  test::RunEventsUntil([] { return false; }, 3600000);
}

// One attempt's identifier "S-M-A" and what its file must hold.
struct KillAttempt {
  int Sender = -1;
  int Message = -1;
  std::string Id;
};

std::optional<KillAttempt> KillAttemptOf(const std::string& text) {
  const std::string tag = "X-Attempt: ";
  const std::size_t at = text.find(tag);
  if (at == std::string::npos) return std::nullopt;
  KillAttempt attempt;
  attempt.Id = text.substr(at + tag.size(), text.find("\r\n", at) - at - tag.size());
  const std::size_t first = attempt.Id.find('-');
  const std::size_t second = attempt.Id.find('-', first + 1);
  std::int32_t sender = 0;
  std::int32_t message = 0;
  if (second == std::string::npos || !TryStrToInt(attempt.Id.substr(0, first), sender) ||
      !TryStrToInt(attempt.Id.substr(first + 1, second - first - 1), message))
    return std::nullopt;
  attempt.Sender = sender;
  attempt.Message = message;
  return attempt;
}

// Every body line the sender wrote is there, in order, its dots as sent.
bool KillAttemptWhole(const std::string& text, const KillAttempt& attempt) {
  const int lines = 5 + (attempt.Sender * 37 + attempt.Message * 11) % 150;
  std::size_t at = text.find("\r\n\r\n");
  if (at == std::string::npos) return false;
  for (int k = 0; k < lines; ++k) {
    const std::string line =
        std::string(k % 17 == 3 ? "." : "") + "line " + std::to_string(k) + " of " + attempt.Id;
    at = text.find("\r\n" + line + "\r\n", at);
    if (at == std::string::npos) return false;
    at += 2;
  }
  return text.find("\r\nEND of " + attempt.Id + "\r\n", at - 2) != std::string::npos;
}

class EsmtpKill : public test::EsmtpFixture {
 protected:
  struct Copies {
    int Local = 0;
    int Outside = 0;
    bool Whole = true;
    // The local copy's side record: its mailbox and its raw backup.
    bool Recorded = true;
  };

  // The store as the next start finds it: recovered and loaded; per
  // attempt, its copies in the two queues. Problems found on the way go to
  // `problems`.
  std::map<std::string, Copies> RecoveredAttempts(std::vector<std::string>& problems) {
    test::RestartStoreOverDataFolder();
    std::map<std::string, Copies> attempts;
    for (TEmailMsgList* queue : {&Unprocessed(), &Outgoing()}) {
      for (const TEmailMsgRef& msg : queue->Snapshot()) {
        const std::string text = test::ReadFileBytes(msg->GetFileName());
        const std::optional<KillAttempt> attempt = KillAttemptOf(text);
        if (!attempt) {
          problems.push_back("a file without its attempt: " + msg->GetFileName());
          continue;
        }
        Copies& copies = attempts[attempt->Id];
        if (!KillAttemptWhole(text, *attempt)) copies.Whole = false;
        if (queue == &Outgoing()) {
          ++copies.Outside;
          continue;
        }
        ++copies.Local;
        // The side record comes with the message's head: read it first.
        EXPECT_EQ(msg->GetProperty("MailFrom"), "<bob@local.test>");
        std::string backup;
        msg->GetBackupFileName(backup);
        if (msg->GetInfoValue(TEmailInfoKey::MailBox) != "<bob@local.test>" || backup.empty() ||
            !KillAttemptWhole(test::ReadFileBytes(backup), *attempt))
          copies.Recorded = false;
      }
    }
    EndMessageRepositoryModule();
    return attempts;
  }

  // The attempts the senders saw answered "250" so far.
  std::set<std::string> Acked() const {
    std::set<std::string> acked;
    for (const std::string& line :
         test::OutputLines(test::ReadFileBytes(FSenderFolder.Sub("acked"))))
      if (line.rfind("acked ", 0) == 0) acked.insert(line.substr(6));
    return acked;
  }

  // What is wrong with the recovered store: an attempt stored in part (not
  // once and whole with both copies, the local one with its mailbox and raw
  // backup), answered or not; an acknowledged attempt not stored.
  std::vector<std::string> Check(std::size_t& unanswered) {
    std::vector<std::string> problems;
    const std::set<std::string> acked = Acked();
    const std::map<std::string, Copies> attempts = RecoveredAttempts(problems);
    unanswered = 0;
    for (const auto& [id, copies] : attempts) {
      const std::string which = id + (acked.count(id) != 0 ? ", answered," : "");
      if (copies.Local != 1 || copies.Outside != 1)
        problems.push_back(which + " has " + std::to_string(copies.Local) + " local and " +
                           std::to_string(copies.Outside) + " outside copies");
      if (!copies.Whole) problems.push_back(which + " is not whole");
      if (!copies.Recorded) problems.push_back(which + " lost its mailbox or raw backup");
      if (acked.count(id) == 0) ++unanswered;
    }
    for (const std::string& id : acked)
      if (!attempts.count(id)) problems.push_back(id + " was answered 250 but is not stored");
    return problems;
  }

  void RunChild(test::ChildProcess& child, std::optional<std::chrono::microseconds> pause) {
    test::RunOrStartKillChild(child, "EsmtpKillChild.ServesUntilKilled", kEsmtpKillChildVariable, GetInstallDir(), pause);
  }

  test::TempFolder FSenderFolder;
};

TEST_F(EsmtpKill, EveryAnsweredMessageIsStoredOnceAndWhole) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  // The store belongs to the child while it runs.
  EndMessageRepositoryModule();
  test::ChildProcess senders;
  ASSERT_TRUE(senders.Start({test::PythonPath(), test::DataPath("esmtp_kill_senders.py"),
                             std::to_string(kEsmtpKillPort), FSenderFolder.Path(),
                             std::to_string(kEsmtpKillSenders)}))
      << senders.Error();

  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> life(100, 2500);
  std::size_t unansweredStored = 0;
  for (int kill = 0; kill < kEsmtpKills; ++kill) {
    SCOPED_TRACE("round " + std::to_string(kill));
    test::ChildProcess child;
    ASSERT_NO_FATAL_FAILURE(RunChild(child, std::chrono::milliseconds(life(random))));
    std::size_t unanswered = 0;
    const std::vector<std::string> problems = Check(unanswered);
    unansweredStored = std::max(unansweredStored, unanswered);
    ASSERT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems[0];
  }

  // A last run left alone: every sender's current message gets its "250".
  test::ChildProcess child;
  ASSERT_NO_FATAL_FAILURE(RunChild(child, std::nullopt));
  ASSERT_TRUE(test::WriteFileBytes(FSenderFolder.Sub("stop"), ""));
  EXPECT_TRUE(
      test::Eventually([&] { return std::filesystem::exists(FSenderFolder.Sub("done")); }, 120000));
  ::kill(child.Pid(), SIGKILL);
  child.Wait(10000);
  senders.Stop(1000);
  std::size_t unanswered = 0;
  const std::vector<std::string> problems = Check(unanswered);
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems[0];
  // Each sender's messages were all answered in the end, one attempt each.
  std::map<int, std::set<int>> answered;
  for (const std::string& id : Acked()) {
    const std::optional<KillAttempt> attempt = KillAttemptOf("X-Attempt: " + id + "\r\n");
    ASSERT_TRUE(attempt) << id;
    EXPECT_TRUE(answered[attempt->Sender].insert(attempt->Message).second) << id << " twice";
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kEsmtpKillSenders));
  for (const auto& [sender, messages] : answered)
    EXPECT_EQ(static_cast<int>(messages.size()), *messages.rbegin() + 1) << "sender " << sender;
  std::printf("%zu answered, at most %zu stored whole without their 250 after a kill\n",
              Acked().size(), std::max(unansweredStored, unanswered));
  RecordProperty("answered", static_cast<int>(Acked().size()));
  RecordProperty("stored_without_250", static_cast<int>(std::max(unansweredStored, unanswered)));
}

}  // namespace
}  // namespace halvorn
