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

std::string ExpiryUidl(int n) { return "expiry-" + std::to_string(n); }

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
      for (const TEmailMsgRef& msg : GetMessageRepository(kSingleUserName)->Pendhold()->Snapshot()) {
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
};

TEST_F(HeldMailExpiryPowerLoss, EachMessageStaysHeldOrGoesWithItsUidlState) {
  ASSERT_EQ(GetSyncMethod(), TSyncMethod::FileSystem);
  const TDateTime noon = EncodeDateTime(2026, 3, 1, 12);
  ScopedClockForTests clock(noon);
  TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("bob");
  TRemoteAccountRef remote = local->RemoteAccounts->Add();
  remote->SetHost("127.0.0.1", false);
  remote->SetUserId("alice");
  remote->NewThisRun = false;
  // The categories vary: the records of some wait for the worker.
  const int categories[] = {0, Mc_CommercialSpam, Mc_Personal, Mc_Joke};
  for (int n = 0; n < kExpiredMessages; ++n) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().Pendhold());
    msg->SetText(test::NumberedFixture(n, kExpiryBodyLines, "expiry", "\r\n"));
    msg->FSetUidl(ExpiryUidl(n));
    msg->FSetSourceRemoteAccount(remote);
    msg->FSetSendTime(noon - 1 - n / 100.0);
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

  const std::string root = GetInstallDir();
  const test::TFiles initial = test::SnapshotFiles(root);
  ASSERT_EQ(initial.count(test::RelativeTo(root, GetAccountsFilePath())), 1u)
      << GetAccountsFilePath() << " under " << root;
  std::vector<TDurabilityOp> ops;
  {
    test::DurabilityRecording recording;
    TCategorisationWorker worker;
    EXPECT_EQ(CullRepositoryHeldMail(Repository(), worker), kExpiredMessages);
    ASSERT_TRUE(test::Eventually([&] { return worker.Pending() == 0 && worker.AwaitingTraining() == 0; }));
    worker.Stop();
    ops = recording.Ops();
  }
  EXPECT_EQ(Repository().Pendhold()->Count(), 0);
  for (int n = 0; n < kExpiredMessages; ++n)
    EXPECT_EQ(remote->GetUidlStatus(ExpiryUidl(n)), us_Deleted) << n;
  // No side record is left behind.
  std::error_code error;
  EXPECT_TRUE(std::filesystem::is_empty(SideRecordFolder(), error)) << SideRecordFolder();

  std::mt19937 random(6021);
  std::vector<std::string> problems;
  int states = 0;
  for (std::size_t cut = 0; cut <= ops.size(); ++cut) {
    const unsigned mix = random();
    const std::function<bool(std::size_t)> variants[] = {
        [](std::size_t) { return false; },
        [](std::size_t) { return true; },
        [mix](std::size_t i) { return ((mix >> (i % 31)) & 1) != 0; },
    };
    for (const auto& persisted : variants) {
      ++states;
      for (std::string& problem :
           RecoverAndCheck(test::CrashState(initial, ops, cut, root, persisted), cut))
        problems.push_back(std::move(problem));
    }
    if (problems.size() > 20) break;
  }
  RecordProperty("crash_states", states);
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front();
}

}  // namespace
}  // namespace halvorn
