// The main window's clocks and workers, with the program clock set and
// stand-in workers: the download's reason codes and the check interval, the
// starters, the login held for a download, the watchdog, the periodic save,
// the Status tab's labels per mode, the posted messages and the stop.
#include <QGroupBox>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "classify/bayes/bayesian_dictionary.h"
#include "classify/classify_module.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/disk_full.h"
#include "foundation/files/install_folders.h"
#include "lists/automatic_approvals.h"
#include "lists/file_extensions.h"
#include "lists/lists_module.h"
#include "lists/phrases_list.h"
#include "processing/processing_module.h"
#include "processing/rules_file.h"
#include "transport/pop3_texts.h"
#include "ui/app/cool_tray_icon.h"
#include "ui/main_form_test_support.h"

namespace halvorn::test {
namespace {

// ---------------------------------------------------------------------------
// Reason codes and the check interval

TEST_F(MainFormTest, EachAskerStartsTheDownloadWithItsReasonCode) {
  // Several askers share a code: the button and the window both give 1, the mail clock and the
  // Status tab both give 2. A reason therefore tells the kind of start and not always who asked.
  struct Row {
    TCheckMailSender Sender;
    int Reason;
  } rows[] = {
      {TCheckMailSender::Other, 0},
      {TCheckMailSender::CheckForMailNowButton, 1},
      {TCheckMailSender::Window, 1},
      {TCheckMailSender::MailClock, 2},
      {TCheckMailSender::StatusTab, 2},
      {TCheckMailSender::Startup, 3},
      {TCheckMailSender::WaitingSession, 4},
      {TCheckMailSender::AccountMenuItem, 6},
      {TCheckMailSender::ViewPendholdButton, 7},
  };
  TMainQuorForm& form = Form();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Reason);
    form.CheckForMailNowButtonClick(row.Sender);
    // The worker must be at rest before the next row asks, since an ask that meets a running
    // download starts nothing and its reason would be missing from the list.
    ASSERT_TRUE(DownloadIdle());
    EXPECT_EQ(Download->TakeReasons(), std::vector<int>{row.Reason});
  }
  // One worker served every start: it suspends itself between them.
  EXPECT_EQ(Download->Created.load(), 1);
}

TEST_F(MainFormTest, TheMailClockChecksAtStartUpAndEveryInterval) {
  // One minute is 20 turns of the clock, so 40 turns hold two interval checks (2, 2) after the one
  // at start-up (3). The first-run row goes to 601 turns, one past the interval, and still finds a
  // single 2 and no 3.
  struct Row {
    const char* Name;
    bool FirstRun;
    bool CheckAtStartup;
    bool ClientActive;
    std::string Minutes;
    int Ticks;
    std::vector<int> Reasons;
  } rows[] = {
      // 30 minutes are 600 turns of the 3000 ms clock; the check at start-up
      // comes with the first turn.
      {"thirty minutes", false, true, true, "30", 1200, {3, 2, 2}},
      {"no check at start-up", false, false, true, "30", 1200, {2, 2}},
      {"the first run has no check at start-up", true, true, true, "30", 601, {2}},
      {"one minute", false, true, true, "1", 40, {3, 2, 2}},
      {"not a number counts as thirty", false, false, true, "x", 600, {2}},
      {"client off", false, true, false, "1", 40, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // The flag is a global and outlives the form, so each row sets it before its own form is made.
    FirstTimeRun.store(row.FirstRun);
    // A new form gives the row a clock that has not turned yet; turns counted by the row before
    // would shift the interval. The old workers are waited for as well, and what they recorded is
    // thrown away.
    FForm.reset();
    StopThreadsOfClassWait(5000);
    Download->TakeReasons();
    TMainQuorForm& form = Form();
    form.PopCheckAtStartCheckBox = row.CheckAtStartup;
    form.Pop3ClientActiveCheckBox = row.ClientActive;
    form.CheckMailTimeEdit = row.Minutes;
    std::vector<int> reasons;
    for (int tick = 0; tick < row.Ticks; ++tick) {
      form.CheckForMailTimerTimer();
      // The reasons are taken after each turn, so an empty list means that this turn started
      // nothing. When one did start, the loop waits for the worker to rest, because turns of a
      // real clock are 3 s apart while these follow each other at once and could find it still
      // running.
      std::vector<int> started = Download->TakeReasons();
      if (started.empty()) continue;
      ASSERT_TRUE(DownloadIdle());
      reasons.insert(reasons.end(), started.begin(), started.end());
    }
    EXPECT_EQ(reasons, row.Reasons);
  }
}

// A turn of the mail clock while start-up still runs leaves the check at
// start-up to the first turn after it: taken then, it was refused and lost.
TEST_F(MainFormTest, AClockTurnDuringStartUpLeavesTheStartUpCheckForLater) {
  FirstTimeRun.store(false);
  TMainQuorForm& form = Form();
  form.PopCheckAtStartCheckBox = true;
  form.Pop3ClientActiveCheckBox = true;
  // Reasons recorded earlier are dropped, so that the emptiness check below speaks for the turn
  // inside start-up alone.
  Download->TakeReasons();
  form.RunAsStartUp([&] { form.CheckForMailTimerTimer(); });
  EXPECT_TRUE(Download->TakeReasons().empty()) << "nothing starts while start-up runs";
  // The same call, now outside start-up. A 3 shows that the refused turn did not use up the check
  // at start-up; an empty list would mean it was lost.
  form.CheckForMailTimerTimer();
  ASSERT_TRUE(DownloadIdle());
  EXPECT_EQ(Download->TakeReasons(), std::vector<int>{3}) << "the check at start-up";
}

TEST_F(MainFormTest, ACheckWhileTheDownloadRunsStartsNothingMore) {
  TMainQuorForm& form = Form();
  Download->Busy = true;
  form.CheckForMailNowButtonClick(TCheckMailSender::CheckForMailNowButton);
  ASSERT_TRUE(AtWork(Download));
  form.CheckForMailNowButtonClick(TCheckMailSender::MailClock);
  Download->Busy = false;
  ASSERT_TRUE(DownloadIdle());
  // The clock's ask would have added a 2. It is neither run beside the first nor kept for later:
  // after the download has come to rest there is still the single 1.
  EXPECT_EQ(Download->TakeReasons(), std::vector<int>{1});
  EXPECT_EQ(Download->Created.load(), 1);
}

// ---------------------------------------------------------------------------
// Starters

TEST_F(MainFormTest, StartersRefuseWhileStartUpRunsAndWhileClosing) {
  struct Row {
    const char* Name;
    bool InFormCreate;
    bool Closing;
    bool Starts;
  } rows[] = {
      {"running", false, false, true},
      {"start-up", true, false, false},
      {"closing", false, true, false},
  };
  // Both queues get a message once, ahead of the loop, and belong to the repository rather than to
  // the form. The refusing rows thus have mail waiting too, and a worker that is missing there is
  // missing because of the refusal.
  AddMessage(*Repository().UnProcessedIncoming(), "waiting");
  AddMessage(*Repository().UnprocessedOutGoing(), "to send");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    StopThreadsOfClassWait(5000);
    Download->Created = 0;
    Incoming->Created = 0;
    Outgoing->Created = 0;
    TMainQuorForm& form = Form();
    form.ShutDownSequence().SetClosing(row.Closing);
    // The same three calls serve all rows; just the state around them differs. RunAsStartUp runs
    // them as if the form were still being created, the closing flag as if it were going away.
    const auto starters = [&] {
      form.CheckForMailNowButtonClick(TCheckMailSender::CheckForMailNowButton);
      form.StartProcessIncomingThread();
      // The tick starts the incoming processing while mail waits.
      form.StatusTabSheetShow();
    };
    if (row.InFormCreate)
      form.RunAsStartUp(starters);
    else
      starters();
    EXPECT_EQ(Download->Created.load(), row.Starts ? 1 : 0);
    // Both the direct start and the tick ask for incoming processing, yet one worker is made: the
    // second ask finds the first one's worker.
    EXPECT_EQ(Incoming->Created.load(), row.Starts ? 1 : 0);
    // A refused start leaves no handle behind either, so nothing later can take it for a worker
    // that exists.
    EXPECT_EQ(form.Supervisor().Handle(TMailWorker::Incoming) != nullptr, row.Starts);
    // And the outgoing processing while due outgoing mail waits.
    EXPECT_EQ(Outgoing->Created.load(), row.Starts ? 1 : 0);
    EXPECT_EQ(form.Supervisor().Handle(TMailWorker::Outgoing) != nullptr, row.Starts);
    form.ShutDownSequence().SetClosing(false);
  }
}

TEST_F(MainFormTest, TheTickStartsProcessingWhileIncomingMailWaits) {
  TMainQuorForm& form = Form();
  TEmailMsgRef waiting = AddMessage(*Repository().UnProcessedIncoming(), "waiting");
  form.StatusTabSheetShow();
  EXPECT_EQ(Incoming->Created.load(), 1);
  // The worker has to be suspended before the second tick. If it were still running, that tick
  // would have nothing to resume and the check of the counter would prove little.
  ASSERT_TRUE(
      Eventually([&] { return WorkerSuspended(form.Supervisor().Handle(TMailWorker::Incoming)); }));
  EXPECT_EQ(FindControl<QLabel>(form, "PopMessagesWaitingToBeAnalyzedLabel")->text().toStdString(),
            "Messages Being Processed: 1");
  // The suspended worker is resumed, not made again.
  Incoming->Busy = true;
  form.StatusTabSheetShow();
  EXPECT_TRUE(Eventually([&] {
    return TWorkerSupervisor::WorkerRuns(form.Supervisor().Handle(TMailWorker::Incoming));
  }));
  EXPECT_EQ(Incoming->Created.load(), 1);
  Incoming->Busy = false;
}

// Start-up makes the file-extension table (the user's file, else the
// built-in one), and every incoming thread the window makes is given it.
TEST_F(MainFormTest, TheIncomingThreadGetsTheWindowsFileExtensionTable) {
  AddMessage(*Repository().UnProcessedIncoming(), "waiting");
  {
    // The inner block ends the reference to this form before the form is destroyed below; the
    // second half binds the name anew.
    TMainQuorForm& form = Form();
    form.LoadFileExtensions();
    form.StartProcessIncomingThread();
    EXPECT_EQ(Incoming->Created.load(), 1);
    const std::shared_ptr<TFileExtensionList> given = Incoming->GivenFileExtensions();
    ASSERT_NE(given, nullptr);
    // With no saved file in the data folder the built-in table is used, and it has 162 entries.
    EXPECT_EQ(given->Count(), 162);
  }
  // The next start reads the user's saved table.
  FForm.reset();
  StopThreadsOfClassWait(5000);
  // The saved table takes the place of the built-in one and is not added to it: one entry in the
  // file gives a count of 1 below, not 163.
  ASSERT_TRUE(WriteFileBytes(GetFileExtensionsFilePath("Global"), "1=EXE,3=0\r\n"));
  TMainQuorForm& form = Form();
  form.LoadFileExtensions();
  form.StartProcessIncomingThread();
  // The second form makes a worker of its own, since the first one's has ended. A table loaded
  // later thus reaches the incoming thread through the new worker.
  EXPECT_EQ(Incoming->Created.load(), 2);
  const std::shared_ptr<TFileExtensionList> given = Incoming->GivenFileExtensions();
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->Count(), 1);
  // The entry is written as EXE and asked for as exe, so the lookup does not depend on upper or
  // lower case.
  EXPECT_EQ(given->GetCopy("exe")->Risk, 0);
}

// ---------------------------------------------------------------------------
// The login held for a download

class HeldLoginTest : public MainFormTest {
 protected:
  // Port 0 lets the system pick a free port, which is why the number is read back only after the
  // server is active. The check is an EXPECT because a fatal assertion returns from its function
  // and cannot be used in a constructor.
  HeldLoginTest() {
    MakeLocalAccount("bob", "secret");
    TMainQuorForm& form = Form();
    form.Pop3Server1()->SetPort(0);
    form.Pop3Server1()->SetTickInterval(20);
    EXPECT_EQ(form.Pop3Server1()->SetActive(true), "");
    FPort = form.Pop3Server1()->BoundPort();
  }

  // Runs the tick and lets the server's replies go out.
  void Tick() {
    // For a held login one tick counts as 5000 ms of waiting, however little real time passes, so
    // the tests below measure delays in ticks.
    Form().StatusTabSheetShow();
    // The condition is never true, so this runs the event loop for the full 30 ms. The server
    // lives on this thread's events, and without them a released login's reply would not reach the
    // reader.
    RunEventsUntil([] { return false; }, 30);
  }

  int FPort = 0;
};

// Three things hold the login one after the other: the download, mail in the incoming queue, and
// an incoming worker that has not finished. The test takes them away one at a time, and the reply
// may come only after the last.
TEST_F(HeldLoginTest, TheLoginIsReleasedOnceDownloadAndProcessingAreIdle) {
  TMainQuorForm& form = Form();
  Pop3Reader reader(FPort);
  // Login hands back the banner and leaves the answer to the password unread. That answer is what
  // the test waits for, so silence afterwards means that the login is held.
  EXPECT_EQ(reader.Login("bob", "secret"), "+OK Halvorn POP3 server ready");
  // Held: no reply, and the download is asked for with reason 4.
  EXPECT_TRUE(reader.Silent(300));
  EXPECT_TRUE(form.Supervisor().LoginHeld());
  ASSERT_TRUE(DownloadIdle());
  EXPECT_EQ(Download->TakeReasons(), std::vector<int>{4});
  // Mail waiting for processing keeps it held.
  TEmailMsgRef waiting = AddMessage(*Repository().UnProcessedIncoming(), "waiting");
  // Set before the tick, because the tick starts the incoming worker for the waiting mail and the
  // worker must then stay at work.
  Incoming->Busy = true;
  Tick();
  EXPECT_TRUE(reader.Silent(100));
  // One tick since the login was held makes 5000 ms; the release sets the count back to 0.
  EXPECT_EQ(form.Supervisor().LoginWaitMs(), 5000);
  // Out of the queue but the incoming thread still at work (its batch not
  // committed, the message still claimed): still held.
  Repository().MoveMailMessage(waiting, Repository().UnProcessedIncoming(),
                               Repository().ProcessedIncoming());
  Tick();
  EXPECT_TRUE(reader.Silent(100));
  EXPECT_TRUE(form.Supervisor().LoginHeld());
  // Processing done, the thread resting: the next tick releases it.
  Incoming->Busy = false;
  // Clearing the flag does not stop the worker at once. Without this wait the tick could still see
  // it at work and keep the login held, and the read below would fail now and then.
  ASSERT_TRUE(
      Eventually([&] { return WorkerSuspended(form.Supervisor().Handle(TMailWorker::Incoming)); }));
  Tick();
  EXPECT_EQ(reader.ReadLine(), "+OK bob successfully logged in.");
  EXPECT_FALSE(form.Supervisor().LoginHeld());
  EXPECT_EQ(form.Supervisor().LoginWaitMs(), 0);
  reader.Send("STAT");
  // The reader sees one message, the one processed while its login was held, which is the point of
  // holding it. Only the start of the line is compared, so the size that follows does not matter.
  EXPECT_EQ(reader.ReadLine().rfind("+OK 1 ", 0), 0u);
}

TEST_F(HeldLoginTest, TheLoginIsReleasedAfterTheDelayWhileTheDownloadRuns) {
  // The wait must be longer than the delay, not equal to it. With 10 s, two ticks make 10000 ms,
  // which still holds, and the third makes 15000 ms and releases. With 14 s the third tick is
  // enough; with 15 s it only equals the delay, so a fourth is needed. With 0 the first tick
  // releases.
  struct Row {
    std::string Delay;  // seconds
    int TicksHeld;      // ticks after which it is still held
  } rows[] = {{"10", 2}, {"0", 0}, {"14", 2}, {"15", 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Delay);
    TMainQuorForm& form = Form();
    form.AutoPopDownloadIntEdit = row.Delay;
    // The download stays at work for the whole row, so the delay is the one thing that can release
    // the login.
    Download->Busy = true;
    Pop3Reader reader(FPort);
    reader.Login("bob", "secret");
    ASSERT_TRUE(reader.Silent(200));
    for (int tick = 0; tick < row.TicksHeld; ++tick) {
      Tick();
      EXPECT_TRUE(reader.Silent(50)) << "tick " << tick + 1;
    }
    // Waited longer than the delay, counted in steps of 5000 ms.
    Tick();
    EXPECT_EQ(reader.ReadLine(), "+OK bob successfully logged in.");
    // The session has to end before the next row, whose reader logs in to the same mailbox and
    // would otherwise be told that it is in use.
    reader.Send("QUIT");
    reader.ReadLine();
    // The form is kept from row to row, so the download must rest and its recorded reason be
    // dropped before the next login asks for one.
    Download->Busy = false;
    ASSERT_TRUE(DownloadIdle());
    Download->TakeReasons();
  }
}

// The held login holds the mailbox: a second reader of it is not held but
// told at once that the mailbox is in use.
TEST_F(HeldLoginTest, ASecondReaderIsNotHeld) {
  TMainQuorForm& form = Form();
  Download->Busy = true;
  Pop3Reader first(FPort);
  first.Login("bob", "secret");
  // The first login must be held before the second reader connects; otherwise it is not settled
  // which of the two has the mailbox.
  ASSERT_TRUE(first.Silent(200));
  Pop3Reader second(FPort);
  second.Login("bob", "secret");
  EXPECT_EQ(second.ReadLine(), kPop3InUse);
  EXPECT_TRUE(first.Silent(50));
  EXPECT_TRUE(form.Supervisor().LoginHeld());
  Download->Busy = false;
}

TEST_F(HeldLoginTest, AHeldReaderThatLeavesIsForgottenAtTheNextTick) {
  struct Row {
    // The second row keeps another connection open, so the server still has a reader when the held
    // one is gone. Forgetting the login must therefore follow the held session itself and not the
    // number of connections.
    const char* Name;
    bool OtherReaderConnected;
  } rows[] = {{"alone", false}, {"while another reader is connected", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TMainQuorForm& form = Form();
    Download->Busy = true;
    auto held = std::make_unique<Pop3Reader>(FPort);
    held->Login("bob", "secret");
    ASSERT_TRUE(held->Silent(200));
    std::unique_ptr<Pop3Reader> other;
    if (row.OtherReaderConnected) {
      // Connected, but refused the held reader's mailbox.
      other = std::make_unique<Pop3Reader>(FPort);
      other->Login("bob", "secret");
      ASSERT_EQ(other->ReadLine(), kPop3InUse);
    }
    held->Drop();
    held.reset();
    // The server needs events to notice that the connection is gone, and only then is the held
    // session empty. The tick after that has to clear the held login and its wait; run too early,
    // it would still find the session.
    ASSERT_TRUE(RunEventsUntil([&] { return !form.Supervisor().HeldSession(); }, 5000));
    // A check asked for meanwhile waits: that tick does nothing else.
    form.Supervisor().SetCheckWhenIdle(true);
    Tick();
    EXPECT_FALSE(form.Supervisor().LoginHeld());
    EXPECT_EQ(form.Supervisor().LoginWaitMs(), 0);
    // The request is still there, so the tick stopped after forgetting the reader. In the first
    // row no reader is connected, and an ordinary tick would have used the request up by starting
    // a check.
    EXPECT_TRUE(form.Supervisor().CheckWhenIdle());
    if (other) {
      other->Send("QUIT");
      other->ReadLine();
    }
    // The next reader is held again.
    Pop3Reader next(FPort);
    next.Login("bob", "secret");
    EXPECT_TRUE(next.Silent(200));
    EXPECT_TRUE(form.Supervisor().LoginHeld());
    next.Drop();
    // The dropped connection must be gone on the server's side before the tick, so that the tick
    // clears this second held login too and the next row begins with none.
    RunEventsUntil([&] { return form.Pop3Server1()->ActiveConnections() == 0; }, 5000);
    Tick();
    Download->Busy = false;
    ASSERT_TRUE(DownloadIdle());
    Download->TakeReasons();
    // The form and its supervisor live on into the next row, where a request left standing would
    // start a check of its own.
    form.Supervisor().SetCheckWhenIdle(false);
  }
}

TEST_F(HeldLoginTest, NoLoginIsHeldWhenDownloadsAreNotAskedFor) {
  // Either switch alone is enough to let the login through at once, and in both rows no download
  // worker is made at all.
  struct Row {
    const char* Name;
    bool AutoDownload;
    bool ClientActive;
  } rows[] = {{"check on request off", false, true}, {"client off", true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TMainQuorForm& form = Form();
    form.AutoPopDownloadCheckBox = row.AutoDownload;
    form.Pop3ClientActiveCheckBox = row.ClientActive;
    Pop3Reader reader(FPort);
    reader.Login("bob", "secret");
    EXPECT_EQ(reader.ReadLine(), "+OK bob successfully logged in.");
    EXPECT_FALSE(form.Supervisor().LoginHeld());
    EXPECT_EQ(Download->Created.load(), 0);
    reader.Send("QUIT");
    reader.ReadLine();
    form.AutoPopDownloadCheckBox = true;
    form.Pop3ClientActiveCheckBox = true;
  }
}

// ---------------------------------------------------------------------------
// The watchdog and the periodic save

TEST_F(MainFormTest, TheWatchdogAbandonsAWorkerSilentForTwoMinutes) {
  // The two rows at 119 and 121 seconds stand on either side of the limit of 120. The first row
  // runs far past it, 300 seconds, to show that silence counts and not the length of the work.
  struct Row {
    const char* Name;
    bool Hung;
    double Seconds;
    bool Abandoned;
  } rows[] = {
      {"working and showing life", false, 300, false},
      {"silent for 119 seconds", true, 119, false},
      {"silent for 121 seconds", true, 121, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TMainQuorForm& form = Form();
    Incoming->Busy = true;
    // Busy keeps the worker at work; Hung also keeps it from stamping its last-alive time, so to
    // the watchdog it looks dead although its thread still exists.
    Incoming->Hung = row.Hung;
    AddMessage(*Repository().UnProcessedIncoming(), "work");
    form.StartProcessIncomingThread();
    const TThreadHandle worker = form.Supervisor().Handle(TMailWorker::Incoming);
    // The worker must be at work before the clock is moved, so that its last stamp carries the old
    // time and the jump becomes its age.
    ASSERT_TRUE(AtWork(Incoming));
    FClock.AdvanceSeconds(row.Seconds);
    // A worker at work stamps its last-alive time with the new time.
    if (!row.Hung) {
      ASSERT_TRUE(ShowsLife(worker));
    }
    form.WatchThreads();
    EXPECT_EQ(form.AbandonedWorkersRun(), row.Abandoned);
    // An abandoned worker no longer counts as running, even though its thread has not ended yet.
    // That is why the end of the thread is waited for separately below.
    EXPECT_EQ(TWorkerSupervisor::WorkerRuns(worker), !row.Abandoned);
    // Let it go; an abandoned one unwinds at its next look at its flags.
    Incoming->Hung = false;
    Incoming->Busy = false;
    ASSERT_TRUE(Eventually([&] { return !TWorkerSupervisor::WorkerRuns(worker); }));
    // A worker that was not abandoned merely rests once its work is over, and its thread lives on.
    // After the form is gone the thread must end too, so that no row leaves one for the next.
    FForm.reset();
    ASSERT_TRUE(Eventually([&] { return !ThreadHandleAlive(worker); }));
    StopThreadsOfClassWait(5000);
  }
}

TEST_F(MainFormTest, TheSettingsAreSavedEveryHalfHourWhileNoWorkerRuns) {
  // A save falls due between 29 and 31 minutes. The last row shows that being long overdue does
  // not force it: after a whole day a running worker still keeps the save back.
  struct Row {
    const char* Name;
    double Minutes;
    bool WorkerBusy;
    bool Saved;
  } rows[] = {
      {"29 minutes", 29, false, false},
      {"31 minutes", 31, false, true},
      {"31 minutes while the download runs", 31, true, false},
      {"a day while the download runs", 24 * 60, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    StopThreadsOfClassWait(5000);
    // The files are removed after the old form and its workers are gone, so a file found at the
    // end of the row was written by this row's tick.
    std::filesystem::remove(GetAccountsFilePath());
    std::filesystem::remove(GetSettingsFilePath());
    TMainQuorForm& form = Form();
    form.LoadAccounts();
    MakeLocalAccount("bob", "secret");
    // Something learned: the personal dictionary is saved with the settings.
    TBayesianDictionaryRef personal = PersonalBayesianDictionary();
    std::filesystem::remove(personal->Path());
    std::int32_t old = 0;
    personal->AddFeature(4711, old);
    // Read before the clock moves, as the mark the last check compares with.
    const TDateTime start = form.Supervisor().LastSaveTime();
    Download->Busy = row.WorkerBusy;
    if (row.WorkerBusy) {
      form.CheckForMailNowButtonClick(TCheckMailSender::CheckForMailNowButton);
      ASSERT_TRUE(AtWork(Download));
    }
    FClock.AdvanceMinutes(row.Minutes);
    // The watchdog of the tick must not take the working download for hung.
    if (row.WorkerBusy) {
      ASSERT_TRUE(ShowsLife(form.Supervisor().Handle(TMailWorker::Download)));
    }
    form.StatusTabSheetShow();
    EXPECT_EQ(std::filesystem::exists(GetAccountsFilePath()), row.Saved);
    EXPECT_EQ(std::filesystem::exists(GetSettingsFilePath()), row.Saved);
    EXPECT_EQ(std::filesystem::exists(personal->Path()), row.Saved);
    // When the save is held back the time of the last save stays as it was, so the save remains
    // due for a later tick.
    EXPECT_EQ(form.Supervisor().LastSaveTime() != start, row.Saved);
    Download->Busy = false;
    ASSERT_TRUE(Eventually([&] {
      return !TWorkerSupervisor::WorkerRuns(form.Supervisor().Handle(TMailWorker::Download));
    }));
  }
}

// ---------------------------------------------------------------------------
// The Status tab's labels per mode

TEST_F(MainFormTest, TheIncomingCountsShowAsTheModeWants) {
  // Mode 0 speaks of unread mail alone and shows the label only when there is some. Modes 1 and 2
  // give the total once read mail exists: 3 read and 2 unread make 5 - (2 Unread). Mode 2 shows
  // the label even at zero.
  struct Row {
    int Mode;
    std::int32_t Read, Unread;
    const char* Text;
    bool Shown;
  } rows[] = {
      {0, 0, 0, "Unread Messages Available: 0", false},
      {0, 3, 0, "Unread Messages Available: 0", false},
      {0, 3, 2, "Unread Messages Available: 2", true},
      {1, 0, 0, "Messages Available To Be Read: 0", false},
      {1, 0, 4, "Messages Available To Be Read: 4", true},
      {1, 3, 2, "Messages Available: 5 - (2 Unread)", true},
      {2, 0, 0, "Messages Available To Be Read: 0", true},
      {2, 1, 0, "Messages Available: 1 - (0 Unread)", true},
  };
  TMainQuorForm& form = Form();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.Mode) + ": " + row.Text);
    UiMode.store(row.Mode);
    form.ShowProcessedIncomingCounts(row.Read, row.Unread);
    EXPECT_EQ(FindControl<QLabel>(form, "PopCountLabel")->text().toStdString(), row.Text);
    // The form is never shown in this test, so isVisible would be false for its labels whatever
    // the code did. isHidden tells whether the label itself was hidden. The same holds for the
    // other checks of this kind on a form that is not shown.
    EXPECT_EQ(!FindControl<QLabel>(form, "PopCountLabel")->isHidden(), row.Shown);
    // The two labels take turns: whenever the count is hidden, the label saying there is none
    // stands in its place, and never both.
    EXPECT_EQ(!FindControl<QLabel>(form, "NoPopLabel")->isHidden(), !row.Shown);
  }
}

TEST_F(MainFormTest, TheOutgoingCountsShowAsTheModeWants) {
  // In the third row a scheduled count of 1 and a retry count of 1 are enough to show their
  // labels, whereas due, held and ready counts of 1 stayed hidden in the row before. The last row
  // shows that the second retry count alone brings up the failed label and its button.
  struct Row {
    int Mode;
    std::int32_t Due, Held, Scheduled, Ready, RetryA, RetryB;
    // Shown: scheduled, held, due, ready, failed label; retry button.
    std::vector<bool> Shown;
  } rows[] = {
      {0, 0, 0, 0, 0, 0, 0, {false, false, false, false, false, false}},
      // A count of exactly 1 stays hidden outside Power User mode.
      {1, 1, 1, 0, 1, 0, 0, {false, false, false, false, false, false}},
      {1, 2, 2, 1, 2, 1, 0, {true, true, true, true, true, true}},
      {2, 1, 1, 0, 1, 0, 0, {true, true, true, true, true, true}},
      {2, 0, 0, 0, 0, 0, 0, {true, true, true, true, true, true}},
      {0, 0, 0, 0, 0, 0, 2, {false, false, false, false, true, true}},
  };
  TMainQuorForm& form = Form();
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.Mode << " due " << row.Due << " held "
                                    << row.Held << " ready " << row.Ready);
    UiMode.store(row.Mode);
    form.ShowUnprocessedOutgoingCounts(row.Due, row.Held, row.Scheduled);
    form.ShowProcessedOutgoingCounts(row.Ready, row.RetryA, row.RetryB);
    // The order must be that of the Shown column, since the two lists are compared position by
    // position and a swapped pair would blame the wrong label.
    const std::vector<bool> shown = {
        !FindControl<QLabel>(form, "SMTPScheduledCountLabel")->isHidden(),
        !FindControl<QLabel>(form, "SMTPDelayedCountLabel")->isHidden(),
        !FindControl<QLabel>(form, "SMTPMessagesWaitingToBeAnalyzedLabel")->isHidden(),
        !FindControl<QLabel>(form, "SMTPReadyCountLabel")->isHidden(),
        !FindControl<QLabel>(form, "SMTPFailedCountLabel")->isHidden(),
        !FindControl<QPushButton>(form, "RetryFailedMessagesButton")->isHidden()};
    EXPECT_EQ(shown, row.Shown);
    EXPECT_EQ(FindControl<QLabel>(form, "SMTPFailedCountLabel")->text().toStdString(),
              "Failed Messages in Retry Queue: " + std::to_string(row.RetryA + row.RetryB));
    // The send buttons belong to Power User mode.
    EXPECT_EQ(!FindControl<QPushButton>(form, "SendMailNowButton")->isHidden(), row.Mode == 2);
    // Being enabled follows the held count in every mode, apart from being shown: in the second
    // row the button is hidden and yet enabled, with 1 held message.
    EXPECT_EQ(FindControl<QPushButton>(form, "SendMailNowButton")->isEnabled(), row.Held > 0);
  }
}

// The tray icon with held mail carries a red dot in its lower right corner,
// outside the shield; without, that corner is clear.
bool ShowsHeldMailMark(const TCoolTrayIcon& tray) {
  // The clear corner of an icon without the dot fails at the test for full opacity. The colour
  // limits leave some room for the exact shade of red.
  const QColor corner = tray.Icon().pixmap(32, 32).toImage().pixelColor(23, 23);
  return corner.alpha() == 255 && corner.red() > 200 && corner.blue() < 100;
}

TEST_F(MainFormTest, TheTickShowsTheQueuesAndTheHeldMail) {
  struct Row {
    int Mode;
    bool CheckButtonShown;
    bool NoSmtpShown;
  } rows[] = {{0, false, true}, {1, true, true}, {2, true, false}};
  TMainQuorForm& form = Form();
  AddMessage(*Repository().ProcessedIncoming(), "to read");
  AddMessage(*Repository().Pendhold(), "held one");
  AddMessage(*Repository().Pendhold(), "held two");
  // Two messages are already held here, but no tick has run. The mark is put on by the tick and
  // not by the queue, so the icon is still plain.
  EXPECT_FALSE(ShowsHeldMailMark(*FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Mode);
    UiMode.store(row.Mode);
    // The processed-incoming count is taken while the window shows (or now
    // and then): shown offscreen here.
    form.show();
    form.StatusTabSheetShow();
    EXPECT_EQ(!FindControl<QPushButton>(form, "CheckForMailNowButton")->isHidden(),
              row.CheckButtonShown);
    EXPECT_EQ(!FindControl<QLabel>(form, "NoSmtpLabel")->isHidden(), row.NoSmtpShown);
    EXPECT_EQ(FindControl<QLabel>(form, "PendholdLabel")->text().toStdString(),
              "Number of Messages in the Pendhold: 2");
    EXPECT_EQ(FindControl<QPushButton>(form, "PendholdBitBtn")->toolTip().toStdString(),
              "2 Items In the Pendhold|View the held messages");
    EXPECT_EQ(FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->Hint(),
              "2 email in Halvorn Pendhold");
    EXPECT_TRUE(ShowsHeldMailMark(*FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")));
    // The one message added to the processed mail is unread, so the count shows in all three
    // modes, even in mode 0, which hides it without unread mail.
    EXPECT_TRUE(FindControl<QLabel>(form, "NoPopLabel")->isHidden());
    EXPECT_FALSE(FindControl<QLabel>(form, "PopCountLabel")->isHidden());
  }
  form.hide();
}

// What a file descriptor receives while the object lives (standard error).
class CapturedDescriptor {
 public:
  // The old target is duplicated in the initialiser, before the body points the descriptor
  // elsewhere; afterwards there would be nothing left to restore. The descriptor keeps the file
  // open by itself, so the one from open can be closed at once.
  explicit CapturedDescriptor(int fd) : FFd(fd), FSaved(::dup(fd)) {
    const int file = ::open(FFolder.Sub("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd);
    ::close(file);
  }
  // The destructor's body runs before the members are destroyed, so the descriptor is back on its
  // old target before the temporary folder goes.
  ~CapturedDescriptor() {
    ::dup2(FSaved, FFd);
    ::close(FSaved);
  }
  // The file is read by its name, so the text can be taken while the capture is still running.
  std::string Text() const { return ReadFileBytes(FFolder.Sub("out")); }

 private:
  // Declared first, so the folder exists before the constructor's body creates the file in it.
  TempFolder FFolder;
  int FFd;
  int FSaved;
};

// A full disk: the tick says so, and what waits, on the Status tab and in
// the tray's hint; offscreen (as here) standard error hears it once as it
// starts and once as it ends.
TEST_F(MainFormTest, TheTickSaysTheDiskIsFullAndWhatWaits) {
  TMainQuorForm& form = Form();
  // Whether the disk counts as full is kept outside the form, so a state left by an earlier test
  // in the same process has to be cleared.
  ResetDiskFullForTests();
  AddMessage(*Repository().UnProcessedIncoming(), "waits one");
  AddMessage(*Repository().UnProcessedIncoming(), "waits two");
  const CapturedDescriptor errors(2);
  TempFolder folder;
  // The injected error hits the next atomic write only. This failed write of an unrelated file is
  // enough to put the program in its disk-full state; no mail has to be refused first.
  FailNextAtomicWriteForTests(AtomicWriteStep::Write, ENOSPC);
  ASSERT_NE(WriteFileAtomically(folder.Sub("big"), std::string(50000, 'x')), "");
  QLabel* label = FindControl<QLabel>(form, "DiskFullLabel");
  // Two ticks with the disk still full: label and hint must stand after both, while standard
  // error, compared at the end, may have heard of it just once.
  for (int tick = 0; tick < 2; ++tick) {
    // The tick's test write in the data folder is refused too, as on a
    // full disk.
    FailNextAtomicWriteForTests(AtomicWriteStep::Write, ENOSPC);
    form.StatusTabSheetShow();
    EXPECT_FALSE(label->isHidden());
    EXPECT_EQ(label->text().toStdString(),
              "The disk is full (No space left on device): Halvorn cannot store mail in " +
                  GetInstallDir() +
                  ". Waiting for room: 2 incoming message(s) to be processed. Halvorn tries "
                  "again by itself.");
    EXPECT_EQ(FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->Hint(),
              "Halvorn: the disk is full, 2 message(s) wait");
  }
  // Room made: the tick's test write goes through, no mail needs to.
  form.StatusTabSheetShow();
  EXPECT_TRUE(label->isHidden());
  // The test write leaves no file behind in the data folder.
  EXPECT_FALSE(std::filesystem::exists(GetInstallDir() + "/.room-probe"));
  EXPECT_EQ(FindControl<TCoolTrayIcon>(form, "CoolTrayIcon1")->Hint(),
            "Halvorn-Omnivale E-Mail Protection");
  // The whole captured text is compared, so a second report of the same state, or any other line
  // on standard error, fails the test.
  EXPECT_EQ(errors.Text(),
            "halvorn: The disk is full (No space left on device): Halvorn cannot store mail in " +
                GetInstallDir() +
                ". Waiting for room: 2 incoming message(s) to be processed. Halvorn tries again "
                "by itself.\nhalvorn: The disk has room again: Halvorn stores mail again\n");
}

// ---------------------------------------------------------------------------
// Posted messages

TEST_F(MainFormTest, DownloadProgressShowsInTheStatusPanel) {
  TMainQuorForm& form = Form();
  // Mode 1 is used because mode 0 hides the check button anyway, and the check below that button
  // and panel take turns would then fail.
  UiMode.store(1);
  // The posts go to the window registered here, so the form must exist before it is looked up by
  // its class name.
  SetMainWindowHandle(platform::FindWindowByClass(kMainFormClassName));
  // The rows build on each other and must stay in this order: a null keeps what an earlier row
  // left. The mailbox named in the second row is in the caption until the last row's status 0
  // hides the panel and restores the plain caption. In the rows with numbers, 10, 3, 12 becomes
  // message 3 of 12.
  struct Row {
    std::function<void()> Post;
    bool PanelShown;
    const char* Label;  // null: unchanged
    const char* Caption;
  } rows[] = {
      {[] { PostStatus(2); }, true, "Connecting", "&Incoming Messages (POP)"},
      {[] { PostStatusText("bob@example.org"); }, true, nullptr,
       "&Incoming Messages (POP) (MailBox = bob@example.org)"},
      {[] { PostStatus(3); }, true, "Logging In", nullptr},
      {[] { PostStatus(8); }, true, "Retrieving Message List", nullptr},
      {[] { PostStatusNumbers(10, 3, 12); }, true, "Downloading Message 3 of 12 Total Messages.",
       nullptr},
      {[] { PostStatusNumbers(11, 1, 2); }, true, "Deleteing Message 1 of 2 Total Messages.",
       nullptr},
      {[] { PostStatus(12); }, true, "Disconnecting", nullptr},
      {[] { PostStatus(0); }, false, nullptr, "&Incoming Messages (POP)"},
  };
  for (const Row& row : rows) {
    // Taken before the post, so that a row without a label text can show that the post left the
    // label alone.
    const std::string before =
        FindControl<QLabel>(form, "DownloadingMessagesLabel")->text().toStdString();
    row.Post();
    // A post is only queued; nothing shows until the event loop has delivered it.
    RunEventsUntil([] { return false; }, 20);
    EXPECT_EQ(!FindControl<QWidget>(form, "DownLoadPanel")->isHidden(), row.PanelShown);
    EXPECT_EQ(FindControl<QLabel>(form, "DownloadingMessagesLabel")->text().toStdString(),
              row.Label != nullptr ? std::string(row.Label) : before);
    if (row.Caption != nullptr) {
      EXPECT_EQ(FindControl<QGroupBox>(form, "PopStatusGroupBox")->title().toStdString(),
                row.Caption);
    }
    EXPECT_EQ(!FindControl<QPushButton>(form, "CheckForMailNowButton")->isHidden(),
              !row.PanelShown);
  }
  // While closing, nothing is shown.
  form.ShutDownSequence().SetClosing(true);
  PostStatus(2);
  RunEventsUntil([] { return false; }, 20);
  EXPECT_TRUE(FindControl<QWidget>(form, "DownLoadPanel")->isHidden());
  form.ShutDownSequence().SetClosing(false);
  // The handle is a global, so it is cleared before the form goes, or later posts would still be
  // sent to it.
  SetMainWindowHandle(0);
}

TEST_F(MainFormTest, AQueueChangeRunsTheTickSoonAndAnIdleCheckWaitsForNoReader) {
  TMainQuorForm& form = Form();
  SetMainWindowHandle(platform::FindWindowByClass(kMainFormClassName));
  EXPECT_FALSE(FindControl<QTimer>(form, "StatusShowShortTimer")->isActive());
  // The queue change is posted ahead of the idle request, so waiting until the request is noted
  // covers both messages, and the timer can be checked straight after.
  PostMsgListChanged(Repository().ProcessedIncoming(), 7);
  PostMainMessage(WM_CHECK_MAIL_WHEN_IDLE);
  RunEventsUntil([&] { return form.Supervisor().CheckWhenIdle(); }, 2000);
  EXPECT_TRUE(FindControl<QTimer>(form, "StatusShowShortTimer")->isActive());
  EXPECT_TRUE(form.Supervisor().CheckWhenIdle());
  // The tick turns the short timer off and, with no reader connected,
  // checks mail for the idle request.
  form.StatusTabSheetShow();
  EXPECT_FALSE(FindControl<QTimer>(form, "StatusShowShortTimer")->isActive());
  // The request is used up by the tick that serves it, so it leads to one check and not to one at
  // each tick.
  EXPECT_FALSE(form.Supervisor().CheckWhenIdle());
  ASSERT_TRUE(DownloadIdle());
  EXPECT_EQ(Download->TakeReasons(), std::vector<int>{2});
  SetMainWindowHandle(0);
}

TEST_F(MainFormTest, AFailedWorkerIsWaitedForThenKilledWithItsClass) {
  struct Row {
    const char* Name;
    bool Hung;
    bool Killed;
  } rows[] = {{"ends within the second", false, false}, {"never ends", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TMainQuorForm& form = Form();
    SetMainWindowHandle(platform::FindWindowByClass(kMainFormClassName));
    Incoming->Busy = true;
    Incoming->Hung = row.Hung;
    AddMessage(*Repository().UnProcessedIncoming(), "work");
    form.StartProcessIncomingThread();
    const TThreadHandle worker = form.Supervisor().Handle(TMailWorker::Incoming);
    ASSERT_TRUE(AtWork(Incoming));
    // Busy is still set at this point, so the worker of the first row ends because it is told to
    // and not because its work ran out. The hung one ignores that and has to be abandoned.
    PostMainMessage(WM_INCOMING_THREAD_FAILED);
    ASSERT_TRUE(RunEventsUntil([&] { return !TWorkerSupervisor::WorkerRuns(worker); }, 5000));
    EXPECT_EQ(form.AbandonedWorkersRun(), row.Killed);
    // The next start makes a new worker.
    Incoming->Hung = false;
    Incoming->Busy = false;
    // The old thread must be gone before the counter is read and the next start is made. The count
    // then rises by exactly one, which shows a new worker and not the old one resumed.
    ASSERT_TRUE(Eventually([&] { return !ThreadHandleAlive(worker); }));
    const int created = Incoming->Created.load();
    form.StartProcessIncomingThread();
    EXPECT_EQ(Incoming->Created.load(), created + 1);
    SetMainWindowHandle(0);
    FForm.reset();
    StopThreadsOfClassWait(5000);
  }
}

// ---------------------------------------------------------------------------
// The stop

TEST_F(MainFormTest, ClosingStopsTheWorkersThenSaves) {
  // The rows go up a ladder: the stop request is enough, then the terminate flag is needed, then
  // neither helps. In all three the close must still finish and save the accounts.
  struct Row {
    const char* Name;
    bool IgnoreStopRequest;
    bool Hung;
    bool Abandoned;
  } rows[] = {
      {"idle workers end at their stop request", false, false, false},
      {"a worker that only heeds its terminate flag", true, false, false},
      {"a worker that heeds nothing is left behind", true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    std::filesystem::remove(GetAccountsFilePath());
    FForm.reset();
    StopThreadsOfClassWait(5000);
    // The close in the row before has set these process-wide flags. Left on, they would make this
    // row's form start its life as one that is already shutting down.
    ShuttingDown.store(false);
    platform::SetApplicationTerminating(false);
    Download->StopRequests = 0;
    Incoming->StopRequests = 0;
    Outgoing->StopRequests = 0;
    TMainQuorForm& form = Form();
    form.LoadAccounts();
    MakeLocalAccount("bob", "secret");
    form.CheckForMailNowButtonClick(TCheckMailSender::CheckForMailNowButton);
    // The download worker is brought to rest on purpose, while the incoming one is kept at work,
    // so the close meets a suspended worker as well as a running one.
    ASSERT_TRUE(DownloadIdle());
    // The three switches are set before the start, so the worker is already in the row's state
    // when its thread begins.
    Incoming->IgnoreStopRequest = row.IgnoreStopRequest;
    Incoming->Busy = true;
    Incoming->Hung = row.Hung;
    AddMessage(*Repository().UnProcessedIncoming(), "work");
    form.StartProcessIncomingThread();
    AddMessage(*Repository().UnprocessedOutGoing(), "to send");
    form.StartProcessOutgoingThread();
    // The handles are copied before the close, so the threads can still be asked about afterwards,
    // whatever the supervisor does with its own handles.
    const TThreadHandle incoming = form.Supervisor().Handle(TMailWorker::Incoming);
    const TThreadHandle download = form.Supervisor().Handle(TMailWorker::Download);
    const TThreadHandle outgoing = form.Supervisor().Handle(TMailWorker::Outgoing);
    ASSERT_TRUE(outgoing);
    ASSERT_TRUE(AtWork(Incoming));

    // It starts as false, so the true checked below must have been put there by the close query.
    bool canClose = false;
    form.FormCloseQuery(canClose);
    EXPECT_TRUE(canClose);
    EXPECT_TRUE(form.ShutDownSequence().Closing());
    // Checked without any waiting: the close query returns only when the whole stop is over,
    // saving included.
    EXPECT_TRUE(form.ShutDownSequence().ShutDownDone());
    EXPECT_TRUE(ShuttingDown.load());
    // One request for each worker, no more, also for the one that ignores it; a stop that repeated
    // itself would show here.
    EXPECT_EQ(Download->StopRequests.load(), 1);
    EXPECT_EQ(Incoming->StopRequests.load(), 1);
    EXPECT_EQ(Outgoing->StopRequests.load(), 1);
    EXPECT_FALSE(ThreadHandleAlive(download));
    EXPECT_FALSE(ThreadHandleAlive(outgoing));
    EXPECT_EQ(form.AbandonedWorkersRun(), row.Abandoned);
    EXPECT_TRUE(std::filesystem::exists(GetAccountsFilePath()));
    EXPECT_NE(ReadFileBytes(GetAccountsFilePath()).find("UserId=bob"), std::string::npos);
    // Nothing starts any more.
    form.CheckForMailNowButtonClick(TCheckMailSender::CheckForMailNowButton);
    // Both outcomes are accepted, no handle at all or the handle of a thread that has ended; what
    // may not exist is a live download.
    EXPECT_FALSE(form.Supervisor().Handle(TMailWorker::Download) &&
                 ThreadHandleAlive(form.Supervisor().Handle(TMailWorker::Download)));
    // The worker left behind is let go only now, after the checks, and its thread is waited for so
    // that it cannot run on into the next row or past the end of the test.
    Incoming->Hung = false;
    Incoming->Busy = false;
    Incoming->IgnoreStopRequest = false;
    ASSERT_TRUE(Eventually([&] { return !ThreadHandleAlive(incoming); }));
  }
}

TEST_F(MainFormTest, AStartUpThatNeverFinishedSavesNothing) {
  TMainQuorForm& form = Form();
  form.LoadAccounts();
  MakeLocalAccount("bob", "secret");
  // The account made above exists only in memory, so a save during this close would create the
  // accounts file. The shut-down still runs to its end; it just leaves the saving out.
  form.MarkStartUpUnfinished();
  bool canClose = false;
  form.FormCloseQuery(canClose);
  EXPECT_TRUE(form.ShutDownSequence().ShutDownDone());
  EXPECT_FALSE(std::filesystem::exists(GetAccountsFilePath()));
  EXPECT_FALSE(std::filesystem::exists(GetSettingsFilePath()));
}

TEST_F(MainFormTest, OnlyTheFirstUnhandledErrorIsLogged) {
  // A socket error is not logged, but it still counts as the first one. In the second row it uses
  // up the single chance, and the plain error that follows stays out of the log too, which gives 0
  // and not 1.
  struct Row {
    const char* Name;
    bool FirstIsSocketError;
    int Logged;
  } rows[] = {{"two errors", false, 1}, {"a socket error first", true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    TMainQuorForm& form = Form();
    LogRecorder log;
    const std::runtime_error plain("something broke");
    // connection_reset inside a system_error is how a broken connection looks to the handler; the
    // type and code set it apart from the plain runtime_error above.
    const std::system_error socket(std::make_error_code(std::errc::connection_reset));
    form.AppException(row.FirstIsSocketError ? static_cast<const std::exception*>(&socket)
                                             : &plain);
    form.AppException(&plain);
    // A null error must be accepted quietly and add no record.
    form.AppException(nullptr);
    int logged = 0;
    for (const LogRecorder::TRecord& record : LogRecorder::Records())
      if (record.Service == "Error") {
        ++logged;
        EXPECT_EQ(record.Text, "something broke");
        EXPECT_EQ(record.Detail, 10);
        EXPECT_TRUE(record.Error);
      }
    EXPECT_EQ(logged, row.Logged);
  }
}

// The start-up review of the approved senders runs once: the banned entry
// leaves and is on disk before the review counts as done, the reader gets
// one message, and a later start changes nothing.
TEST_F(MainFormTest, TheApprovedSendersAreReviewedOnceAtStart) {
  // The modules are started in this order and ended in the reverse one at the bottom, after the
  // form has been destroyed.
  InitializeListsModule();
  InitializeClassifyModule();
  StartProcessingModule();
  {
    TMainQuorForm& form = Form();
    form.LoadRules();
    const auto set = GlobalPhrasesList();
    set->GetBuiltInList(bplApprovedSenders)->Add("friend@example.com");
    // This address is put on both lists. Being banned as well is what makes the review take it off
    // the approved ones, whereas the friend, who is on one list only, stays.
    set->GetBuiltInList(bplApprovedSenders)->Add("foe@example.com");
    set->GetBuiltInList(bplBannedSenders)->Add("foe@example.com");
    ASSERT_TRUE(ApprovalReviewDue());
    form.ReviewApprovalsOnce();
    EXPECT_FALSE(ApprovalReviewDue());
    EXPECT_FALSE(set->GetBuiltInList(bplApprovedSenders)->Contains("foe@example.com"));
    // Read from the disk right after the review, with no other save in between, so what is found
    // here was written by the review itself.
    const std::string saved = ReadFileBytes(GetRulesFilePath(kRulesFileOwner));
    EXPECT_EQ(RulesFileProblem(saved), "");
    EXPECT_NE(saved.find("friend@example.com"), std::string::npos);
    EXPECT_EQ(Repository().ProcessedIncoming()->Count(), 1);
    // A later start: approved again by the user, it stays.
    set->GetBuiltInList(bplApprovedSenders)->Add("foe@example.com");
    // The address is once more on both lists, the very case the first review removed. It stays
    // this time, and no second message arrives, because the review is no longer due.
    form.ReviewApprovalsOnce();
    EXPECT_TRUE(set->GetBuiltInList(bplApprovedSenders)->Contains("foe@example.com"));
    EXPECT_EQ(Repository().ProcessedIncoming()->Count(), 1);
  }
  FForm.reset();
  EndProcessingModule();
  FinalizeClassifyModule();
  FinalizeListsModule();
}

}  // namespace
}  // namespace halvorn::test
