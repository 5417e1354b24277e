// The web-mail download under the recording seam of the durability
// mechanism: numbered messages come from the scripted service with "mark
// read", and the download notes in the recording each message it is about
// to mark read on the service, by its file's name.
//
// The ordering checker replays the recording: at each such note the message
// is durable and whole in unprocessed-incoming (the commit came first).
//
// The power-loss simulation cuts the recording at sampled points (every
// point with HALVORN_FULL_POWER_LOSS=1) and builds, for each, the states a
// power cut could leave (only what was flushed, all of it, a random mix of
// what came since the last flush). After the store's Recover and a fresh
// load every message marked read before the cut is there, whole; no message
// is there twice. One that is lost unmarked stays unread on the service and
// comes at the next check.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "message/mail_providers.h"
#include "message/store/mail_store.h"
#include "support/crash_states.h"
#include "support/durability_recording.h"
#include "support/numbered_fixtures.h"
#include "support/store_test_support.h"
#include "support/webmail_fake_service.h"
#include "transport/httpmail_session.h"
#include "transport/pop3_test_support.h"
#include "transport/webmail_download.h"

namespace halvorn {
namespace {

constexpr int kWebmailPowerMessages = 12;
constexpr int kWebmailPowerLines = 20;

bool IsMarkReadNote(const TDurabilityOp& op) {
  return op.Kind == TDurabilityOp::Event && op.Bytes.rfind("markread ", 0) == 0;
}

// The ordering checker: at each note its message is durable and whole in
// the queue's folder. The fixtures the notes named, in order, go to
// `marked`.
std::vector<std::string> CheckMarkReadOrdering(const test::TFiles& initial,
                                               const std::vector<TDurabilityOp>& ops,
                                               const std::string& root,
                                               const std::string& queueFolder,
                                               std::vector<int>* marked) {
  std::vector<std::string> violations;
  test::TDurableFiles files(initial, root);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const TDurabilityOp& op = ops[i];
    files.Apply(op);
    if (!IsMarkReadNote(op)) continue;
    const test::TFiles& current = files.Current();
    const test::TFiles& durable = files.Durable();
    const std::string name = op.Bytes.substr(9);
    const std::string path = queueFolder + "/" + name;
    const std::string at = " (operation " + std::to_string(i) + ")";
    const auto found = durable.find(path);
    if (found == durable.end()) {
      violations.push_back("marked read before it was durable: " + name + at);
      if (marked != nullptr) marked->push_back(-1);
      continue;
    }
    const int n = test::NumberedFixtureOf(found->second);
    if (!test::NumberedFixtureWhole(found->second, n, kWebmailPowerLines) ||
        current.count(path) == 0 || current.at(path) != found->second)
      violations.push_back("marked read while not durable whole: " + name + at);
    if (marked != nullptr) marked->push_back(n);
  }
  return violations;
}

class WebmailPowerLoss : public test::DownloadFixture {
 protected:
  // A fresh start over the crash state: the store recovered, the queue
  // loaded. Answers what is wrong: a message marked read before the cut
  // missing or not whole, or one stored twice.
  std::vector<std::string> RecoverAndCheck(const test::TFiles& files, std::size_t cut,
                                           const std::set<int>& markedBefore) {
    return test::CheckRecoveredState(
        files, "cut " + std::to_string(cut),
        [&](const std::string&, std::vector<std::string>& problems) {
          std::map<int, int> copies;
          for (const TEmailMsgRef& msg : Unprocessed().Snapshot()) {
            const std::string text = test::ReadFileBytes(msg->GetFileName());
            const int n = test::NumberedFixtureOf(text);
            if (n < 0 || !test::NumberedFixtureWhole(text, n, kWebmailPowerLines))
              problems.push_back("not whole: " + msg->GetFileName());
            ++copies[n];
          }
          for (const auto& [n, count] : copies)
            if (count != 1)
              problems.push_back("message " + std::to_string(n) + " stored " +
                                 std::to_string(count) + " times");
          for (int n : markedBefore)
            if (!copies.count(n)) problems.push_back("marked read, lost: " + std::to_string(n));
        });
  }
};

TEST_F(WebmailPowerLoss, EveryMessageMarkedReadSurvivesACut) {
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::Adaptive);
  std::string inbox;
  for (int n = 0; n < kWebmailPowerMessages; ++n)
    inbox += std::string(n ? "," : "") + R"({"id": "WM)" + std::to_string(n) + R"(", "text": )" +
             test::JsonText(test::NumberedFixture(n, kWebmailPowerLines, "wmpower", "\r\n")) + "}";
  test::WebmailFakeService service(R"({"user": "bob", "password": "pw", "folders": {"inbox": [)" +
                                   inbox + R"(], "deleteditems": []}})");
  ASSERT_TRUE(service.Ok()) << service.Error();
  ScopedWebmailEndpointsForTests ends(service.BaseUrl() + "/svcs/hotmail/httpmail.asp",
                                      service.BaseUrl() + "/cgi-bin/hmdata", "127.0.0.1");
  TLocalAccountRef local = MakeLocalAccount("reader", "secret");
  TRemoteAccountRef account = MakeRemoteAccount(local, "bob", "pw", "Hotmail", kWebmailMarkRead);

  const std::string root = GetInstallDir();
  const std::string queueFolder = test::RelativeTo(root, Unprocessed().Folder());
  const test::TFiles initial = test::SnapshotFiles(root);
  std::vector<TDurabilityOp> ops;
  {
    test::DurabilityRecording recording;
    ASSERT_EQ(DownloadWebmail(account, {}, {}, 100, &Unprocessed()), "");
    ops = recording.Ops();
  }
  ASSERT_EQ(Unprocessed().Count(), kWebmailPowerMessages);
  EXPECT_EQ(service.Breaches(), std::vector<std::string>{});

  std::vector<int> marked;
  const std::vector<std::string> violations =
      CheckMarkReadOrdering(initial, ops, root, queueFolder, &marked);
  EXPECT_TRUE(violations.empty()) << violations.size() << ", the first: " << violations.front();
  EXPECT_EQ(std::set<int>(marked.begin(), marked.end()).size(),
            static_cast<std::size_t>(kWebmailPowerMessages));

  test::TNotesBeforeCut markedBefore(ops, IsMarkReadNote, marked);
  test::RunPowerCuts(
      initial, ops, root, test::PowerCutPoints(ops, 7), 6813,
      [&](std::size_t cut) { markedBefore.AdvanceTo(cut); },
      [&](const test::TFiles& files, std::size_t cut) {
        return RecoverAndCheck(files, cut, markedBefore.Values());
      })
      .Expect();

  // The checker is not trusting: the first note moved before the flush that
  // made its message durable is caught.
  const std::vector<TDurabilityOp> early = test::FirstNoteBeforeItsFlush(ops, IsMarkReadNote);
  ASSERT_FALSE(early.empty());
  EXPECT_FALSE(CheckMarkReadOrdering(initial, early, root, queueFolder, nullptr).empty());
}

}  // namespace
}  // namespace halvorn
