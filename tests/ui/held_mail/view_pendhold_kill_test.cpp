// Kill safety of the held-mail viewer's release: a child (this test program
// run again) opens the viewer over 200 held messages and releases them a
// few at a time, each group one command (one batch), and is killed with
// SIGKILL at a random moment, again and again (25 times; 200 with
// HALVORN_FULL_KILLS=1, holding the 200 afresh whenever the child has
// released them all), then left to finish. After each kill and a fresh
// start (the store's Recover) every message is there exactly once and
// whole, held or released, with its side record's UIDL; a held one keeps
// its row; no message is claimed; each queue holds exactly the files of its
// folder. At the end all 200 are released.
#include "ui/held_mail/view_pendhold_form.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "foundation/files/quor_ini_file.h"
#include "message/accounts_file.h"
#include "message/accounts_saver.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/repository_test_support.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "support/child_process.h"
#include "support/kill_tests.h"
#include "support/numbered_fixtures.h"
#include "support/store_test_support.h"
#include "ui/held_list_support.h"

namespace halvorn {
namespace {

constexpr const char* kReleaseKillChild = "HALVORN_VIEWER_RELEASE_KILL_CHILD";
constexpr int kReleaseKillMessages = 200;
constexpr int kReleaseKillBodyLines = 20;
const int kReleaseKills = test::KillCount(25, 200);

std::string ReleaseKillUidl(int n) { return "release-" + std::to_string(n); }

void LoadReleaseKillAccounts() {
  TQuorIniFile ini(GetAccountsFilePath());
  GlobalLocalAccounts().Load(ini);
}

// The child: the viewer over what is still held, released in groups of one
// to eight items, until nothing is left.
TEST(ViewPendholdReleaseKillChild, ReleasesUntilKilled) {
  test::KillChild child(kReleaseKillChild, false, LoadReleaseKillAccounts);
  if (!child.Started()) GTEST_SKIP() << "runs only as the child of the kill test";
  test::EnsureQtApplication();
  SetPendholdCategoriser([](const TPendholdCategorisation&) {});
  // Released as they are, whatever the guess.
  platform::SetMessageDlgAnswerHook(
      [](const std::string&, int, platform::TMsgDlgButtons) { return platform::mrNoToAll; });
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  {
    TViewPendholdForm form;
    form.show();
    ASSERT_TRUE(test::WriteFileBytes(child.Root() + "/ready", ""));
    while (test::HeldRowCount(form) > 0) {
      form.ListView1->clearSelection();
      const int count = test::HeldRowCount(form);
      const int take = 1 + static_cast<int>(random() % 8);
      const int from = static_cast<int>(random() % static_cast<unsigned>(count));
      for (int i = 0; i < take && from + i < count; ++i)
        test::SetHeldRowSelected(form, test::HeldRowAt(form, from + i), true);
      form.ReleaseSelected();
      ASSERT_EQ(test::HeldRowCount(form), std::max(0, count - std::min(take, count - from)));
    }
  }
  EXPECT_EQ(GetMailStore().Repository().Pendhold()->Count(), 0);
  platform::SetMessageDlgAnswerHook({});
  SetPendholdCategoriser({});
  EndMessageRepositoryModule();
  EndAccountsModule();
}

class ViewPendholdReleaseKill : public test::RepositoryTest {
 protected:
  ~ViewPendholdReleaseKill() override { SetAccountsSaver({}); }

  // 200 messages of a remote account, held by the store's road, their
  // UIDLs recorded, the accounts saved.
  void HoldAll() {
    SetAccountsSaver([] { return SaveAccountsFile(GetAccountsFilePath(), "bob", false); });
    const TRemoteAccountRef remote = test::AddBobsAliceAccount();
    for (int n = 0; n < kReleaseKillMessages; ++n)
      ASSERT_NO_FATAL_FAILURE(test::HoldNumberedFixture(remote, n, kReleaseKillBodyLines, "release",
                                                        ReleaseKillUidl(n), us_Read,
                                                        "Held by the kill test"));
    ASSERT_EQ(SaveAccountsNow(), "");
    EndMessageRepositoryModule();
    EndAccountsModule();
  }

  // A fresh start over the child's data folder, as the next start makes
  // it; answers how many are released, and checks the rest.
  int CheckAfterStart() {
    test::RestartStoreOverDataFolder();
    TMessageRepository& repo = GetMailStore().Repository();
    std::map<int, int> copies;
    int released = 0;
    for (TEmailMsgList* queue : repo.Queues()) {
      for (const TEmailMsgRef& msg : queue->Snapshot()) {
        const std::string path = msg->GetFileName();
        const std::string text = test::ReadFileBytes(path);
        const int n = test::NumberedFixtureOf(text);
        ++copies[n];
        EXPECT_TRUE(queue == repo.Pendhold() || queue == repo.ProcessedIncoming())
            << path << " in " << queue->Name();
        EXPECT_TRUE(n >= 0 && test::NumberedFixtureWhole(text, n, kReleaseKillBodyLines)) << path;
        const TEmailMsg::TIndexEntry entry = msg->KnownIndexEntry();
        EXPECT_EQ(entry.Uidl, ReleaseKillUidl(n)) << path;
        // Held, it is listed from its row; released, it has none.
        EXPECT_EQ(entry.HeldRow.empty(), queue != repo.Pendhold()) << path;
        EXPECT_EQ(msg->ClaimOwner(), kNoClaimOwner) << path;
        if (queue == repo.ProcessedIncoming()) ++released;
      }
    }
    for (int n = 0; n < kReleaseKillMessages; ++n) EXPECT_EQ(copies[n], 1) << n;
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(kReleaseKillMessages));
    // Each queue is its folder: no file it does not know, none it lacks.
    const std::map<int, int> onDisk =
        test::QueuedCopies([](const std::string& text) { return test::NumberedFixtureOf(text); });
    EXPECT_EQ(onDisk, copies);
    for (TEmailMsgList* queue : repo.Queues()) {
      std::set<std::string> listed, files;
      for (const TEmailMsgRef& msg : queue->Snapshot())
        listed.insert(std::filesystem::path(msg->GetFileName()).filename().string());
      for (const std::string& name : test::EmlFiles(queue->Folder()))
        if (name[0] != '.') files.insert(name);
      EXPECT_EQ(listed, files) << queue->Name();
    }
    // Nothing a state says deleted.
    int states = 0;
    for (int i = 0; i < GlobalLocalAccounts().Count(); ++i)
      for (int k = 0; k < GlobalLocalAccounts().Items(i)->RemoteAccounts->Count(); ++k)
        for (const auto& [uidl, state] :
             GlobalLocalAccounts().Items(i)->RemoteAccounts->Items(k)->Uidls()) {
          EXPECT_EQ(state, us_Read) << uidl;
          ++states;
        }
    EXPECT_EQ(states, kReleaseKillMessages);
    EndMessageRepositoryModule();
    EndAccountsModule();
    return released;
  }
};

TEST_F(ViewPendholdReleaseKill, EveryMessageOnceHeldOrReleased) {
  const std::string readyPath = FRoot.Sub("ready");
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  test::ChildOptions options;
  options.StdoutFd = options.StderrFd = quiet;
  options.Environment = {std::string(kReleaseKillChild) + "=" + FRoot.Path()};
  std::mt19937 random(60200);
  int killedWorking = 0;
  int killsThatReleased = 0;
  // Rounds: each holds the 200 afresh and kills the child until it has
  // released them all (the run after the last kill is left to finish). A
  // round ends after a few dozen kills at most, so HALVORN_FULL_KILLS=1
  // goes on with new rounds until its count.
  for (int round = 0; killedWorking < kReleaseKills && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      std::filesystem::remove_all(FRoot.Sub("home"));
      ResetFolderCachesForTests();
      StartAccountsModule();
      StartMessageRepositoryModule();
    }
    HoldAll();
    if (HasFatalFailure()) break;
    int releasedBefore = 0;
    bool finished = false;
    // The kill falls in a window after the viewer is open: it starts at
    // 300 ms, grows while the kills come too early to release anything and
    // shrinks once they release, so kills reach the commits of later
    // groups.
    int windowUs = 300000;
    for (int run = 0; !finished && !HasFailure(); ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      test::ChildProcess child;
      std::optional<std::chrono::microseconds> pause;
      if (killedWorking < kReleaseKills) pause = std::chrono::microseconds(random() % windowUs);
      bool killed = false;
      ASSERT_NO_FATAL_FAILURE(test::RunKillChild(child, "ViewPendholdReleaseKillChild.*", options,
                                                 readyPath, pause, 120000, 300000, killed));
      if (child.ExitCode() == 128 + SIGKILL) {
        ++killedWorking;
      } else {
        ASSERT_EQ(child.ExitCode(), 0);
        finished = true;
      }
      const int released = CheckAfterStart();
      EXPECT_GE(released, releasedBefore);
      if (released > releasedBefore && !finished) ++killsThatReleased;
      windowUs = released > releasedBefore ? std::max(windowUs / 2, 100000)
                                           : std::min(2 * windowUs, 5000000);
      releasedBefore = released;
    }
    EXPECT_EQ(releasedBefore, kReleaseKillMessages);
  }
  ::close(quiet);
  RecordProperty("kills", killedWorking);
  std::printf("%d kills, %d of them after a group was released\n", killedWorking,
              killsThatReleased);
  // Most kills fell while the child was releasing.
  EXPECT_GT(killsThatReleased, killedWorking / 3);
}

}  // namespace
}  // namespace halvorn
