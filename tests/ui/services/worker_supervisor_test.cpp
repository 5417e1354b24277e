// The mail workers' supervision and the shut-down sequence, without the
// window: stand-in workers, plain option fields and the test's own hooks.
#include "ui/services/worker_supervisor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ui/main_form_test_support.h"
#include "ui/services/shut_down_sequence.h"

namespace halvorn::test {
namespace {

class WorkerSupervisorTest : public MainFormTest {
 protected:
  // A supervisor over stand-ins whose gates are the test's flags.
  std::unique_ptr<TWorkerSupervisor> MakeSupervisor() {
    TWorkerSupervisorHooks hooks;
    hooks.Creating = [this] { return FCreating; };
    hooks.Closing = [this] { return FClosing; };
    hooks.SendOptionsOpen = [this] { return FSendOptionsOpen; };
    return std::make_unique<TWorkerSupervisor>(StandInWorkers(Download, Incoming, Outgoing),
                                               FOptions, hooks);
  }

  TSettingsFields FOptions;
  bool FCreating = false;
  bool FClosing = false;
  bool FSendOptionsOpen = false;
};

TEST_F(WorkerSupervisorTest, StartersRefuseWhileStartingOrClosingAndResumeRatherThanRemake) {
  AddMessage(*Repository().UnprocessedOutGoing(), "to process");
  struct Row {
    const char* Name;
    bool Creating;
    bool Closing;
    bool SendOptionsOpen;
    bool IncomingStarts;
    bool OutgoingStarts;
  } rows[] = {
      {"running", false, false, false, true, true},
      {"start-up", true, false, false, false, false},
      {"closing", false, true, false, false, false},
      {"send options open", false, false, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    Incoming->Created = 0;
    Outgoing->Created = 0;
    FCreating = row.Creating;
    FClosing = row.Closing;
    FSendOptionsOpen = row.SendOptionsOpen;
    auto supervisor = MakeSupervisor();
    supervisor->StartIncoming();
    supervisor->StartOutgoing();
    EXPECT_EQ(Incoming->Created.load(), row.IncomingStarts ? 1 : 0);
    EXPECT_EQ(static_cast<bool>(supervisor->Handle(TMailWorker::Incoming)), row.IncomingStarts);
    EXPECT_EQ(Outgoing->Created.load(), row.OutgoingStarts ? 1 : 0);
    if (row.IncomingStarts) {
      // The resting worker is resumed by the next start, not made again.
      ASSERT_TRUE(
          Eventually([&] { return WorkerSuspended(supervisor->Handle(TMailWorker::Incoming)); }));
      Incoming->Busy = true;
      supervisor->StartIncoming();
      EXPECT_TRUE(AtWork(Incoming));
      EXPECT_TRUE(supervisor->Runs(TMailWorker::Incoming));
      EXPECT_EQ(Incoming->Created.load(), 1);
      Incoming->Busy = false;
    }
    StopThreadsOfClassWait(5000);
  }
}

TEST_F(WorkerSupervisorTest, TheMailClockChecksAtStartOnceAndThenEveryInterval) {
  struct Row {
    const char* Name;
    bool CheckAtStart;
    bool FirstRun;
    bool StartupCheck;
  } rows[] = {
      {"check at start", true, false, true},
      {"not asked for", false, false, false},
      {"first run", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FOptions.PopCheckAtStartCheckBox = row.CheckAtStart;
    FirstTimeRun.store(row.FirstRun);
    auto supervisor = MakeSupervisor();
    EXPECT_EQ(supervisor->TakeStartupCheck(), row.StartupCheck);
    EXPECT_FALSE(supervisor->TakeStartupCheck());
  }
  FirstTimeRun.store(false);
  FOptions.CheckMailTimeEdit = " 1 ";  // a minute: 20 turns of a 3000 ms clock
  auto supervisor = MakeSupervisor();
  for (int round = 0; round < 2; ++round) {
    for (int turn = 1; turn < 20; ++turn) EXPECT_FALSE(supervisor->ClockAdvance(3000)) << turn;
    EXPECT_TRUE(supervisor->ClockAdvance(3000));
    EXPECT_EQ(supervisor->ClockMs(), 0);
  }
  // A check asked for meanwhile starts the interval again.
  for (int turn = 1; turn < 19; ++turn) supervisor->ClockAdvance(3000);
  supervisor->ResetClock();
  EXPECT_FALSE(supervisor->ClockAdvance(3000));
  // A text that is no number counts as 30 minutes.
  FOptions.CheckMailTimeEdit = "soon";
  EXPECT_FALSE(supervisor->ClockAdvance(30 * 60000 - 3001));
  EXPECT_TRUE(supervisor->ClockAdvance(3000));
}

// A check asked for while the download is at work (the check at start-up
// while another check runs, a waiting reader's) is not lost: it runs once
// the download waits again, and not while the program closes. Two kept
// reasons that differ check every account.
TEST_F(WorkerSupervisorTest, ACheckAskedWhileTheDownloadWorksRunsWhenItWaits) {
  struct Row {
    const char* Name;
    std::vector<std::uint8_t> Asked;  // while the download works on reason 2
    bool ClosingMeanwhile;
    std::vector<int> Started;  // the reasons the download was started with
  } rows[] = {
      {"the check at start-up", {3}, false, {2, 3}},
      {"the same reason twice", {4, 4}, false, {2, 4}},
      {"two reasons", {3, 4}, false, {2, 0}},
      {"closing meanwhile", {3}, true, {2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FClosing = false;
    Download->TakeReasons();
    auto supervisor = MakeSupervisor();
    Download->Busy = true;
    supervisor->StartDownload(2);
    ASSERT_TRUE(AtWork(Download));
    for (const std::uint8_t reason : row.Asked) supervisor->StartDownload(reason);
    EXPECT_TRUE(supervisor->DownloadKept());
    // Still at work: the clock's turn leaves it kept.
    supervisor->StartKeptDownload();
    EXPECT_TRUE(supervisor->DownloadKept());
    FClosing = row.ClosingMeanwhile;
    Download->Busy = false;
    ASSERT_TRUE(
        Eventually([&] { return WorkerSuspended(supervisor->Handle(TMailWorker::Download)); }))
        << "the download did not come to wait";
    supervisor->StartKeptDownload();
    EXPECT_EQ(supervisor->DownloadKept(), row.ClosingMeanwhile);
    EXPECT_EQ(Download->TakeReasons(), row.Started);
    // Once run, nothing is kept for the next turn.
    supervisor->StartKeptDownload();
    EXPECT_TRUE(Download->TakeReasons().empty());
    FClosing = false;
    StopThreadsOfClassWait(5000);
  }
}

TEST_F(WorkerSupervisorTest, ThePeriodicSaveWaitsHalfAnHourAndForEveryWorkerToRest) {
  auto supervisor = MakeSupervisor();
  const TDateTime made = supervisor->LastSaveTime();
  EXPECT_FALSE(supervisor->TakeAutoSave());
  FClock.AdvanceMinutes(31);
  // A download at work holds the save back, however long ago the last was.
  Download->Busy = true;
  supervisor->StartDownload(2);
  ASSERT_TRUE(AtWork(Download));
  EXPECT_FALSE(supervisor->TakeAutoSave());
  EXPECT_EQ(supervisor->LastSaveTime(), made);
  Download->Busy = false;
  ASSERT_TRUE(
      Eventually([&] { return WorkerSuspended(supervisor->Handle(TMailWorker::Download)); }));
  EXPECT_TRUE(supervisor->TakeAutoSave());
  EXPECT_EQ(supervisor->LastSaveTime(), FClock.Now());
  EXPECT_FALSE(supervisor->TakeAutoSave());
  // A save made by other means counts too.
  FClock.AdvanceMinutes(29);
  supervisor->NoteSaved();
  FClock.AdvanceMinutes(29);
  EXPECT_FALSE(supervisor->TakeAutoSave());
  EXPECT_EQ(Download->TakeReasons(), std::vector<int>{2});
}

// ---------------------------------------------------------------------------
// The shut-down sequence

class ShutDownSequenceTest : public WorkerSupervisorTest {
 protected:
  // Hooks that write down the owner's steps in the order they come.
  TShutDownHooks RecordingHooks() {
    TShutDownHooks hooks;
    const auto note = [this](const char* step) { return [this, step] { Steps.push_back(step); }; };
    hooks.TerminateApplication = [this] {
      Steps.push_back("terminate");
      platform::SetApplicationTerminating(true);
    };
    hooks.StartupPending = [this] { return StartupPending; };
    hooks.StopOwnWork = note("own work");
    hooks.StopTimers = note("timers");
    hooks.StopSmtpServer = note("smtp");
    hooks.SaveAccounts = [this] {
      Steps.push_back("accounts");
      throw std::runtime_error("disk full");
    };
    hooks.SaveSettings = note("settings");
    hooks.FreeLinkServer = note("link server");
    hooks.FreeFileExtensions = note("file extensions");
    return hooks;
  }

  std::vector<std::string> Steps;
  bool StartupPending = false;
};

TEST_F(ShutDownSequenceTest, ShutDownRunsOnceInOrderAndSavesOnlyAfterAFinishedStartUp) {
  struct Row {
    const char* Name;
    bool Pending;
    std::vector<std::string> Steps;
  } rows[] = {
      // A failed accounts save does not keep the settings from being saved.
      {"started",
       false,
       {"terminate", "own work", "timers", "smtp", "accounts", "settings", "link server",
        "file extensions"}},
      {"start-up unfinished", true, {"terminate", "own work", "timers", "smtp"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    platform::SetApplicationTerminating(false);
    ShuttingDown.store(false);
    Steps.clear();
    StartupPending = row.Pending;
    auto supervisor = MakeSupervisor();
    TShutDownSequence sequence(*supervisor, RecordingHooks());
    sequence.ShutDown();
    EXPECT_TRUE(sequence.ShutDownDone());
    EXPECT_TRUE(ShuttingDown.load());
    EXPECT_EQ(Steps, row.Steps);
    Steps.clear();
    sequence.ShutDown();
    EXPECT_TRUE(Steps.empty());
  }
  platform::SetApplicationTerminating(false);
  ShuttingDown.store(false);
}

TEST_F(ShutDownSequenceTest, StopWorkersAsksThenTerminatesWithinItsWaits) {
  struct Row {
    const char* Name;
    bool Pending;
    bool IgnoreStop;
    int StopRequests;
  } rows[] = {
      {"a worker that stops when asked", false, false, 1},
      {"a worker that waits for its terminate flag", false, true, 1},
      {"start-up unfinished: nothing is asked", true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    Download->StopRequests = 0;
    Download->IgnoreStopRequest = row.IgnoreStop;
    StartupPending = row.Pending;
    auto supervisor = MakeSupervisor();
    TShutDownSequence sequence(*supervisor, RecordingHooks());
    sequence.SetWaits(300, 20000);
    Download->Busy = true;
    supervisor->StartDownload(1);
    ASSERT_TRUE(AtWork(Download));
    sequence.StopWorkers();
    EXPECT_TRUE(sequence.Closing());
    EXPECT_EQ(Download->StopRequests.load(), row.StopRequests);
    EXPECT_EQ(supervisor->AnyAlive(), row.Pending);
    // The closing branch runs once.
    sequence.StopWorkers();
    EXPECT_EQ(Download->StopRequests.load(), row.StopRequests);
    Download->Busy = false;
    Download->IgnoreStopRequest = false;
    StopThreadsOfClassWait(5000);
  }
}

}  // namespace
}  // namespace halvorn::test
