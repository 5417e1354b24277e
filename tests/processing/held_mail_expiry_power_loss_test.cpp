// The held-mail expiry of 20 messages under the recording seam of the
// durability mechanism, cut at every point: after a fresh start and the
// store's Recover, each message is either still held, once and whole, or
// gone with its UIDL state recorded as deleted at its account (so the next
// download removes it from the server and never fetches it again).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "message/msg_category.h"
#include "message/store/mail_store.h"
#include "message/store/store_files.h"
#include "processing/categorisation_worker.h"
#include "processing/held_mail_expiry.h"
#include "processing_test_support.h"
#include "support/crash_states.h"
#include "support/durability_recording.h"
#include "support/numbered_fixtures.h"
#include "support/store_test_support.h"

namespace halvorn {
namespace {

constexpr int kExpiredMessages = 20;
constexpr int kExpiryBodyLines = 12;

std::string ExpiryUidl(int n) {
  return "expiry-" + std::to_string(n);
}

// 1 March 2026, noon.
const TDateTime kExpiryPowerNoon = EncodeDateTime(2026, 3, 1, 12);

class HeldMailExpiryPowerLoss : public test::ProcessingTest {
 protected:
  HeldMailExpiryPowerLoss() {
    SetAccountsSaver([] { return SaveAccountsFile(GetAccountsFilePath(), "bob", false); });
  }
  ~HeldMailExpiryPowerLoss() override { SetAccountsSaver({}); }

  // A fresh start over the crash state; answers what is wrong with it.
  std::vector<std::string> RecoverAndCheck(const test::TFiles& files, std::size_t cut) {
    test::TempFolder folder;
    test::WriteFiles(files, folder.Path());
    std::vector<std::string> problems;
    {
      test::ScopedEnv env("HALVORN_HOME", folder.Path());
      test::RestartStoreOverDataFolder();
      TRemoteAccountRef remote;
      for (int i = 0; i < GlobalLocalAccounts().Count(); ++i)
        for (int k = 0; k < GlobalLocalAccounts().Items(i)->RemoteAccounts->Count(); ++k)
          if (GlobalLocalAccounts().Items(i)->RemoteAccounts->Items(k)->UserId() == "alice")
            remote = GlobalLocalAccounts().Items(i)->RemoteAccounts->Items(k);
      if (!remote)
        problems.push_back("the accounts are not read back: " +
                           std::to_string(GlobalLocalAccounts().Count()) + " local accounts");
      std::map<int, int> copies;
      for (const TEmailMsgRef& msg :
           GetMessageRepository(kSingleUserName)->Pendhold()->Snapshot()) {
        const std::string path = msg->GetFileName();
        const std::string text = test::ReadFileBytes(path);
        const int n = test::NumberedFixtureOf(text);
        ++copies[n];
        if (n < 0 || !test::NumberedFixtureWhole(text, n, kExpiryBodyLines))
          problems.push_back("not whole: " + path);
        // Its side record names its server copy still, or nothing would
        // ever remove that copy.
        else if (msg->KnownIndexEntry().Uidl != ExpiryUidl(n))
          problems.push_back("held without its UIDL: " + path);
      }
      const std::map<int, int> onDisk =
          test::QueuedCopies([](const std::string& text) { return test::NumberedFixtureOf(text); });
      for (int n = 0; n < kExpiredMessages; ++n) {
        const std::string which = std::to_string(n);
        if (onDisk.count(n) != 0 && onDisk.at(n) != copies[n])
          problems.push_back("the queue and its folder differ: " + which);
        if (copies[n] > 1) problems.push_back("twice: " + which);
        if (copies[n] == 0 && remote && remote->GetUidlStatus(ExpiryUidl(n)) != us_Deleted)
          problems.push_back("gone, its server copy not marked for deletion: " + which);
      }
    }
    ResetFolderCachesForTests();
    EndMessageRepositoryModule();
    EndAccountsModule();
    StartAccountsModule();
    StartMessageRepositoryModule();
    for (std::string& problem : problems) problem += " (cut " + std::to_string(cut) + ")";
    return problems;
  }

  // 20 held messages, due since a day, each of a remote account with its
  // UIDL recorded, the accounts saved; the queues loaded afresh.
  void HoldTwenty() {
    ScopedClockForTests clock(kExpiryPowerNoon);
    FRemote = test::AddBobsAliceAccount();
    // The categories vary: the records of some wait for the worker.
    const int categories[] = {0, Mc_CommercialSpam, Mc_Personal, Mc_Joke};
    for (int n = 0; n < kExpiredMessages; ++n) {
      TEmailMsgRef msg = TEmailMsg::Create(Repository().Pendhold());
      msg->SetText(test::NumberedFixture(n, kExpiryBodyLines, "expiry", "\r\n"));
      msg->FSetUidl(ExpiryUidl(n));
      msg->FSetSourceRemoteAccount(FRemote);
      msg->FSetSendTime(kExpiryPowerNoon - 1 - n / 100.0);
      msg->WithInfo([&](TEmailInfo& info) {
        info.SetPendholdCategory(categories[n % 4]);
        if (n % 7 == 0) info.SetValue(TEmailInfoKey::POPDuplicate, "1");
      });
      ASSERT_TRUE(msg->SaveToFile());
    }
    ASSERT_EQ(SaveAccountsNow(), "");
    EndMessageRepositoryModule();
    StartMessageRepositoryModule();
    ASSERT_EQ(Repository().Pendhold()->Count(), kExpiredMessages);
  }

  // The expiry's pass and its worker, recorded.
  std::vector<TDurabilityOp> RecordExpiry() {
    ScopedClockForTests clock(kExpiryPowerNoon);
    test::DurabilityRecording recording;
    TCategorisationWorker worker;
    EXPECT_EQ(CullRepositoryHeldMail(Repository(), worker), kExpiredMessages);
    EXPECT_TRUE(
        test::Eventually([&] { return worker.Pending() == 0 && worker.AwaitingTraining() == 0; }));
    worker.Stop();
    return recording.Ops();
  }

  // The problems of the crash states at the cuts (three states each: none,
  // all and a random mix of what came since the last flush); stops after
  // 20.
  std::vector<std::string> CutAt(const test::TFiles& initial, const std::vector<TDurabilityOp>& ops,
                                 const std::vector<std::size_t>& cuts) {
    return test::RunPowerCuts(initial, ops, GetInstallDir(), {cuts.begin(), cuts.end()}, 6021, {},
                              [&](const test::TFiles& files, std::size_t cut) {
                                return RecoverAndCheck(files, cut);
                              })
        .Problems;
  }

  TRemoteAccountRef FRemote;
};

TEST_F(HeldMailExpiryPowerLoss, EachMessageStaysHeldOrGoesWithItsUidlState) {
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::Adaptive);
  HoldTwenty();
  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  ASSERT_EQ(initial.count(test::RelativeTo(root, GetAccountsFilePath())), 1u);
  const std::vector<TDurabilityOp> ops = RecordExpiry();
  EXPECT_EQ(Repository().Pendhold()->Count(), 0);
  for (int n = 0; n < kExpiredMessages; ++n)
    EXPECT_EQ(FRemote->GetUidlStatus(ExpiryUidl(n)), us_Deleted) << n;
  // No side record is left behind.
  std::error_code error;
  EXPECT_TRUE(std::filesystem::is_empty(SideRecordFolder(), error)) << SideRecordFolder();

  std::vector<std::size_t> cuts;
  for (std::size_t cut = 0; cut <= ops.size(); ++cut) cuts.push_back(cut);
  const std::vector<std::string> problems = CutAt(initial, ops, cuts);
  RecordProperty("cut_points", static_cast<int>(cuts.size()));
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front();
}

// The check is not trusting: the same recording with every side record's
// removal moved to its start (the record gone before its message, as an
// expiry that deleted the record first would leave it) is caught at a cut
// before the first message goes.
TEST_F(HeldMailExpiryPowerLoss, TheCheckCatchesARecordRemovedBeforeItsMessage) {
  HoldTwenty();
  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  const std::vector<TDurabilityOp> ops = RecordExpiry();
  const std::string records = test::RelativeTo(root, SideRecordFolder()) + "/";
  std::vector<TDurabilityOp> wrong;
  for (const TDurabilityOp& op : ops)
    if (op.Kind == TDurabilityOp::Remove && test::RelativeTo(root, op.Path).rfind(records, 0) == 0)
      wrong.push_back(op);
  ASSERT_FALSE(wrong.empty()) << "no side record was removed";
  TDurabilityOp flush;
  flush.Kind = TDurabilityOp::Sync;  // of the whole file system
  wrong.push_back(flush);
  const std::size_t moved = wrong.size();
  for (const TDurabilityOp& op : ops)
    if (!(op.Kind == TDurabilityOp::Remove &&
          test::RelativeTo(root, op.Path).rfind(records, 0) == 0))
      wrong.push_back(op);
  const std::vector<std::string> problems = CutAt(initial, wrong, {moved});
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.front().find("held without its UIDL"), std::string::npos) << problems.front();
}

}  // namespace
}  // namespace halvorn
