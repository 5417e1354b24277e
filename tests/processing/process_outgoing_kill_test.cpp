// Kill safety of the outgoing processing thread: this test program, run
// again as a child, prepares a few dozen outgoing messages that carry the
// program's notice, and is killed with SIGKILL at random moments and
// started again (10 times; with HALVORN_FULL_KILLS=1 up to 200), then left
// to finish. After every kill each message lies exactly once, whole: in
// unprocessed-outgoing as the mail program sent it, or in processed-outgoing
// cleaned of the notice; never in both, never lost. At the end every one is
// in processed-outgoing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "foundation/files/install_folders.h"
#include "lists/lists_module.h"
#include "message/store/mail_store.h"
#include "message/store/store_files.h"
#include "processing/process_outgoing_thread.h"
#include "processing_test_support.h"
#include "support/child_process.h"
#include "support/kill_tests.h"
#include "support/store_test_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

constexpr const char* kOutgoingKillVariable = "HALVORN_OUTGOING_KILL_CHILD";
constexpr int kOutgoingKillMessages = 80;
const int kOutgoingKills = test::KillCount(10, 200);
constexpr const char* kOutgoingKillMark = "Begin_Quorvantis_Information";

int OutgoingKillWaiting() {
  return GetMessageRepository(kSingleUserName)->UnprocessedOutGoing()->Count();
}

// The child: the thread, resumed until nothing waits.
TEST(OutgoingKillChild, PreparesUntilKilled) {
  test::KillChild child(kOutgoingKillVariable);
  if (!child.Started()) GTEST_SKIP() << "runs only as the child of the kill test";
  InitializeListsModule();
  InitializeClassifyModule();
  TProcessOutgoingThread* thread = CreateQuorThread<TProcessOutgoingThread>(true);
  const TThreadHandle handle = thread->Handle();
  ASSERT_TRUE(test::WriteFileBytes(child.Root() + "/ready", ""));
  thread->Resume();
  EXPECT_TRUE(test::Eventually(
      [&] {
        if (thread->Suspended() && OutgoingKillWaiting() > 0) thread->Resume();
        return thread->Suspended() && OutgoingKillWaiting() == 0;
      },
      600000));
  thread->SetStopRequested(true);
  thread->Resume();
  FreeThreadByHandle(handle);
  FinalizeClassifyModule();
  FinalizeListsModule();
  EndMessageRepositoryModule();
  EndAccountsModule();
}

class OutgoingThreadKill : public test::MessageFolderTest {};

TEST_F(OutgoingThreadKill, EveryMessageLiesOnceAsSentOrCleaned) {
  const std::string user = kSingleUserName;
  const std::string unprocessed = GetUnprocessedOutgoingDir(user);
  const std::string processed = GetProcessedOutgoingDir(user);
  std::map<std::string, std::string> sent;  // the message text by subject
  for (int i = 0; i < kOutgoingKillMessages; ++i) {
    const std::string subject = "Reply " + std::to_string(i);
    const std::string text =
        "From: bob@example.com\r\nTo: friend" + std::to_string(i) +
        "@example.net\r\nSubject: " + subject + "\r\nMessage-ID: <reply-" + std::to_string(i) +
        "@example.com>\r\n\r\nThanks for message " + std::to_string(i) +
        ".\r\n| ---------------------Begin_Quorvantis_Information--------------------\r\n"
        "| notice of the message answered\r\n"
        "| ---------------------End_Quorvantis_Information--------------------\r\n";
    sent[subject] = text;
    test::WriteMessageFile(unprocessed, "reply" + std::to_string(i) + ".eml",
                           "X-SMTP: MailFrom=<bob@example.com>,RcptTo=<friend" +
                               std::to_string(i) + "@example.net>\r\n" + text);
  }

  std::mt19937 random(20261214);
  test::KillRuns runs;
  const auto pause = [&](int) { return std::chrono::microseconds(random() % 400000); };
  const auto check = [&](int) {
    // The next start replays what a commit left half done.
    ReplayDurabilityJournals(StoreJournalFolder(user), GetInstallDir());
    std::map<std::string, int> places;
    for (const std::string& folder : {unprocessed, processed}) {
      for (const std::string& name : test::MessageFilesAfterKill(folder)) {
        const std::string text = test::MessagePartOf(test::ReadFileBytes(folder + "/" + name));
        const std::size_t at = text.find("Subject: ");
        ASSERT_NE(at, std::string::npos) << name;
        const std::string subject = text.substr(at + 9, text.find("\r\n", at) - at - 9);
        SCOPED_TRACE(subject);
        ASSERT_TRUE(sent.count(subject)) << name;
        ++places[subject];
        if (folder == unprocessed) {
          EXPECT_EQ(text, sent[subject]) << name;
        } else {
          EXPECT_EQ(text.find(kOutgoingKillMark), std::string::npos) << name;
          EXPECT_NE(text.find("Thanks for message "), std::string::npos) << name;
        }
      }
    }
    for (const auto& [subject, text] : sent) EXPECT_EQ(places[subject], 1) << subject;
  };
  ASSERT_NO_FATAL_FAILURE(test::RunKilledUntilFinished(
      "OutgoingKillChild.PreparesUntilKilled",
      test::QuietKillChildOptions(kOutgoingKillVariable, FRoot.Path()), FRoot.Sub("ready"),
      kOutgoingKills, pause, check, runs));
  ASSERT_TRUE(runs.Finished) << "the child never finished after " << kOutgoingKills << " kills";
  RecordProperty("kills", runs.Kills);
  EXPECT_TRUE(test::EmlFiles(unprocessed).empty());
  EXPECT_EQ(static_cast<int>(test::EmlFiles(processed).size()), kOutgoingKillMessages);
}

}  // namespace
}  // namespace halvorn
