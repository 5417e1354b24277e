// The messages posted to the main window, each against its effect on the
// window, with the program clock set and stand-in workers: the sending
// panel, the mail check and its interval, the retry of failed mail, the
// refresh of the expiry days, the test message, the web-mail payment
// request, the thread failures, the stop and the end of the session.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSessionManager>
#include <QTabWidget>

#include <algorithm>
#include <set>
#include <utility>

#include "foundation/app/main_window_notifications.h"
#include "foundation/files/install_folders.h"
#include "foundation/time/date_time.h"
#include "message/email_header.h"
#include "platform/dialogs.h"
#include "transport/download_remote_mail_thread.h"
#include "ui/main_form_test_support.h"
#include "ui/widgets/controls.h"

namespace halvorn::test {
namespace {

// The message boxes the window shows, answered at once.
class ShownMessages {
 public:
  ShownMessages() {
    platform::SetMessageDlgAnswerHook([this](const std::string& text, int, std::uint16_t) {
      Texts.push_back(text);
      return platform::mrOk;
    });
  }
  ~ShownMessages() { platform::SetMessageDlgAnswerHook({}); }
  ShownMessages(const ShownMessages&) = delete;
  ShownMessages& operator=(const ShownMessages&) = delete;
  std::vector<std::string> Texts;
};

class MainFormMessagesTest : public MainFormTest {
 protected:
  // Makes the window, stores its handle so posts reach it.
  TMainQuorForm& PostingForm() {
    TMainQuorForm& form = Form();
    SetMainWindowHandle(platform::FindWindowByClass(kMainFormClassName));
    return form;
  }
  ~MainFormMessagesTest() override { SetMainWindowHandle(0); }

  // Hands the posted messages to the window now.
  static void Deliver() { QCoreApplication::sendPostedEvents(); }

  static std::string TestMessagePath() { return GetUserDir(kSingleUserName) + "/Test.eml"; }

  // The Subject and Date of the messages in processed-outgoing, as their
  // files hold them.
  static std::vector<std::pair<std::string, std::string>> OutgoingSubjectsAndDates() {
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& name : EmlFiles(GetProcessedOutgoingDir(kSingleUserName))) {
      TEmailHeader header;
      EXPECT_TRUE(header.ParseText(
          MessagePartOf(ReadFileBytes(GetProcessedOutgoingDir(kSingleUserName) + "/" + name))));
      std::string subject, date;
      header.GetValue("Subject", subject);
      header.GetValue("Date", date);
      found.emplace_back(subject, date);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

// ---------------------------------------------------------------------------
// The sending panel

TEST_F(MainFormMessagesTest, SendingProgressShowsOnlyOnTheStatusTab) {
  TMainQuorForm& form = PostingForm();
  auto* other = new QWidget(FindControl<QTabWidget>(form, "MainPageControl"));
  FindControl<QTabWidget>(form, "MainPageControl")->addTab(other, QStringLiteral("Other"));
  ShowTabPages(form, {"StatusTabSheet"});
  struct Row {
    const char* Name;
    std::uint32_t WParam;
    std::uint32_t LParam;
    bool OtherTab;
    bool Shown;       // label, bar and Cancel button
    const char* Label;  // null: unchanged
    int Bar;
  } rows[] = {
      {"connecting", 1, 0, false, true, "Connecting", 0},
      {"banner", 2, 0, false, true, "Awaiting Banner", 0},
      {"EHLO", 3, 0, false, true, "Saying Hello", 0},
      {"HELO", 4, 0, false, true, "Saying Hello", 0},
      {"first log-in state", 5, 0, false, true, "Logging in", 0},
      {"last log-in state", 10, 0, false, true, "Logging in", 0},
      {"sender", 11, 0, false, true, "Sender Name", 0},
      {"recipients", 12, 0, false, true, "Sending Recipient List", 0},
      {"DATA has no text", 13, 0, false, true, nullptr, 0},
      {"body", 14 | (42u << 16), 3 | (3u << 16), false, true, "Sending Message Body 42%", 42},
      {"another tab changes nothing, not even the bar", 15, 0, true, true, nullptr, 42},
      {"an eighth bit of the state is not read", 15 | 0x80, 0, false, true, "Disconnecting", 0},
      {"done", 0, 0, false, false, nullptr, 0},
      {"done on another tab", 1, 0, true, false, nullptr, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FindControl<QTabWidget>(form, "MainPageControl")
        ->setCurrentWidget(row.OtherTab ? other : FindControl<QWidget>(form, "StatusTabSheet"));
    const std::string before =
        FindControl<QLabel>(form, "SendingMessagesLabel")->text().toStdString();
    PostToMainWindow(WM_SMTP_STATUS, row.WParam, row.LParam);
    Deliver();
    EXPECT_EQ(!FindControl<QLabel>(form, "SendingMessagesLabel")->isHidden(), row.Shown);
    EXPECT_EQ(!FindControl<QProgressBar>(form, "SendingMessagesProgressBar")->isHidden(),
              row.Shown);
    EXPECT_EQ(!FindControl<QPushButton>(form, "CancelSendMsgButton")->isHidden(), row.Shown);
    EXPECT_EQ(!FindControl<QLabel>(form, "NoSmtpLabel")->isHidden(), !row.Shown);
    EXPECT_EQ(FindControl<QLabel>(form, "SendingMessagesLabel")->text().toStdString(),
              row.Label != nullptr ? std::string(row.Label) : before);
    EXPECT_EQ(FindControl<QProgressBar>(form, "SendingMessagesProgressBar")->value(), row.Bar);
  }
  // The send thread's own posters arrive the same way.
  ShowTabPages(form, {"StatusTabSheet"});
  PostProgressPercent(2500, 10000);
  Deliver();
  EXPECT_EQ(FindControl<QLabel>(form, "SendingMessagesLabel")->text().toStdString(),
            "Sending Message Body 25%");
  EXPECT_EQ(FindControl<QProgressBar>(form, "SendingMessagesProgressBar")->value(), 25);
}

// ---------------------------------------------------------------------------
// Mail checks, retries, cancels and the refreshed option fields

TEST_F(MainFormMessagesTest, EachSimplePostHasItsEffect) {
  struct Row {
    const char* Name;
    std::function<void(TMainQuorForm&)> Before;
    std::uint32_t Msg;
    std::uint32_t WParam;
    std::uint32_t LParam;
    std::function<void(TMainQuorForm&)> Check;
  } rows[] = {
      {"a check now starts the download with reason 1 and restarts the clock",
       [](TMainQuorForm& form) { EXPECT_FALSE(form.Supervisor().ClockAdvance(1791000)); },
       WM_CHECK_MAIL_NOW, 7, 9,
       [this](TMainQuorForm& form) {
         ASSERT_TRUE(DownloadIdle());
         EXPECT_EQ(Download->TakeReasons(), std::vector<int>{1});
         EXPECT_EQ(form.Supervisor().ClockMs(), 0);
       }},
      {"a retry makes every message of processed-outgoing due now",
       [this](TMainQuorForm&) {
         TEmailMsgRef failed = AddMessage(*Repository().ProcessedOutGoing(), "failed");
         failed->FSetSendTime(FClock.Now() + 1);
         FClock.AdvanceMinutes(5);
       },
       WM_RETRY_FAILED, 0, 0,
       [this](TMainQuorForm&) {
         for (const TEmailMsgRef& msg : Repository().ProcessedOutGoing()->Snapshot())
           EXPECT_EQ(msg->GetSendTime(), FClock.Now());
       }},
      {"a cancel reaches the running download",
       [this](TMainQuorForm& form) {
         Download->Busy = true;
         form.CheckForMailNowButtonClick(TCheckMailSender::CheckForMailNowButton);
         ASSERT_TRUE(AtWork(Download));
       },
       WM_CANCEL_DOWNLOAD, 0, 0,
       [this](TMainQuorForm&) {
         EXPECT_EQ(Download->Cancels.load(), 1);
         Download->Busy = false;
         ASSERT_TRUE(DownloadIdle());
       }},
      {"a cancel without a download changes nothing", nullptr, WM_CANCEL_DOWNLOAD, 0, 0,
       [this](TMainQuorForm&) { EXPECT_EQ(Download->Cancels.load(), 0); }},
      {"the report days follow the options",
       [](TMainQuorForm& form) {
         TProcessingOptions options = GetProcessingOptions(kSingleUserName);
         options.DeleteReportAfter = 31;
         options.DeleteMsgBackupsAfter = 0;
         SetProcessingOptions(kSingleUserName, options);
         FindControl<QLineEdit>(form, "BackupTimeMaskEdit")->setText(QStringLiteral("77"));
       },
       WM_REFRESH_REPORT_DAYS, 0, 0,
       [](TMainQuorForm& form) {
         EXPECT_EQ(FindControl<TIntEdit>(form, "DeleteReportsIntEdit")->text().toStdString(), "31");
         EXPECT_EQ(FindControl<QLineEdit>(form, "BackupTimeMaskEdit")->text().trimmed().toStdString(), "77");
       }},
      {"the backup days follow the options",
       [](TMainQuorForm& form) {
         TProcessingOptions options = GetProcessingOptions(kSingleUserName);
         options.DeleteReportAfter = 5;
         options.DeleteMsgBackupsAfter = 0;
         SetProcessingOptions(kSingleUserName, options);
         FindControl<TIntEdit>(form, "DeleteReportsIntEdit")->SetValue(66);
       },
       WM_REFRESH_BACKUP_DAYS, 0, 0,
       [](TMainQuorForm& form) {
         EXPECT_EQ(FindControl<QLineEdit>(form, "BackupTimeMaskEdit")->text().trimmed().toStdString(), "0");
         EXPECT_EQ(FindControl<TIntEdit>(form, "DeleteReportsIntEdit")->text().toStdString(), "66");
       }},
      {"an idle request waits for the tick", nullptr, WM_CHECK_MAIL_WHEN_IDLE, 0, 0,
       [](TMainQuorForm& form) { EXPECT_TRUE(form.Supervisor().CheckWhenIdle()); }},
      {"the self-test's late acknowledgement and an unknown number change nothing", nullptr,
       WM_INTERCEPT_TEST_ACK, 1, 2,
       [this](TMainQuorForm& form) {
         PostToMainWindow(WM_USER + 0x3FF, 1, 2);
         Deliver();
         EXPECT_FALSE(form.Supervisor().CheckWhenIdle());
         EXPECT_EQ(Download->Created.load(), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    StopThreadsOfClassWait(5000);
    Download->Cancels = 0;
    Download->Created = 0;
    TMainQuorForm& form = PostingForm();
    form.LoadAccounts();
    if (row.Before) row.Before(form);
    PostToMainWindow(row.Msg, row.WParam, row.LParam);
    Deliver();
    row.Check(form);
  }
}

TEST_F(MainFormMessagesTest, ACheckNowRestartsTheCheckInterval) {
  TMainQuorForm& form = PostingForm();
  form.LoadAccounts();
  form.CheckMailTimeEdit = "1";  // a check every minute: 20 turns of the clock
  form.Supervisor().TakeStartupCheck();  // the check at start-up is behind us
  for (int turn = 0; turn < 19; ++turn) form.CheckForMailTimerTimer();
  EXPECT_TRUE(Download->TakeReasons().empty());
  PostMainMessage(WM_CHECK_MAIL_NOW);
  Deliver();
  ASSERT_TRUE(DownloadIdle());
  EXPECT_EQ(Download->TakeReasons(), std::vector<int>{1});
  // The turn that was due now comes a full interval after the post.
  for (int turn = 0; turn < 19; ++turn) form.CheckForMailTimerTimer();
  EXPECT_TRUE(Download->TakeReasons().empty());
  form.CheckForMailTimerTimer();
  ASSERT_TRUE(DownloadIdle());
  EXPECT_EQ(Download->TakeReasons(), std::vector<int>{2});
}

// ---------------------------------------------------------------------------
// The test message

TEST_F(MainFormMessagesTest, EachTestMessageIsACopyOfTestEmlWithItsNumberAndTheTime) {
  TMainQuorForm& form = PostingForm();
  // Without the file nothing is queued and nothing counted.
  PostMainMessage(WM_MAKE_TEST_MESSAGE);
  Deliver();
  EXPECT_TRUE(OutgoingSubjectsAndDates().empty());

  const std::string original =
      "X-SMTP: RcptTo=confirm@example.org,ContentId=77\r\n"
      "From: Halvorn <setup@example.org>\r\n"
      "To: confirm@example.org\r\n"
      "Subject: Configuration test\r\n"
      "Date: Mon, 1 Jan 2001 00:00:00 -0000\r\n"
      "\r\n"
      "Testing the route.\r\n";
  ASSERT_TRUE(WriteFileBytes(TestMessagePath(), original));
  PostMainMessage(WM_MAKE_TEST_MESSAGE);
  Deliver();
  const std::string firstDate = DateTimeToRfc822(LocalTimeZoneBias(), FClock.Now());
  FClock.AdvanceMinutes(3);
  PostMainMessage(WM_MAKE_TEST_MESSAGE);
  Deliver();
  const std::string secondDate = DateTimeToRfc822(LocalTimeZoneBias(), FClock.Now());

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Test Message1", firstDate}, {"Test Message2", secondDate}};
  EXPECT_EQ(OutgoingSubjectsAndDates(), expected);
  EXPECT_NE(firstDate, secondDate);
  EXPECT_EQ(ReadFileBytes(TestMessagePath()), original);
  // Both wait in the queue for the send thread, each with the file's
  // recipients and a side record of its own.
  const std::vector<TEmailMsgRef> queued = Repository().ProcessedOutGoing()->Snapshot();
  ASSERT_EQ(queued.size(), 2u);
  std::set<std::string> ids;
  for (const TEmailMsgRef& msg : queued) {
    EXPECT_EQ(msg->GetProperty("RcptTo"), "confirm@example.org");
    EXPECT_NE(msg->GetProperty(kPropContentId), "77");
    ids.insert(msg->GetProperty(kPropContentId));
    TStringList lines;
    ASSERT_TRUE(msg->GetRawText(lines, true));
    EXPECT_NE(lines.Text().find("Testing the route."), std::string::npos);
  }
  EXPECT_EQ(ids.size(), 2u);

  // While closing nothing more is made.
  form.ShutDownSequence().SetClosing(true);
  PostMainMessage(WM_MAKE_TEST_MESSAGE);
  Deliver();
  EXPECT_EQ(Repository().ProcessedOutGoing()->Snapshot().size(), 2u);
  form.ShutDownSequence().SetClosing(false);
  // Nor counted: the next copy is number 3.
  PostMainMessage(WM_MAKE_TEST_MESSAGE);
  Deliver();
  const std::vector<std::pair<std::string, std::string>> after = OutgoingSubjectsAndDates();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.back().first, "Test Message3");
}

// ---------------------------------------------------------------------------
// The web-mail payment request

TEST_F(MainFormMessagesTest, APaymentRequestTurnsOffOnlyAWebmailAccountThatStillExists) {
  TMainQuorForm& form = PostingForm();
  form.LoadAccounts();
  TLocalAccountRef local = MakeLocalAccount("bob", "secret");
  TRemoteAccountRef webmail = local->RemoteAccounts->Add();
  webmail->SetUserId("bob.web");
  webmail->SetHost("Hotmail", false);
  TRemoteAccountRef pop3 = local->RemoteAccounts->Add();
  pop3->SetUserId("bob");
  pop3->SetHost("pop.example.org", false);
  TRemoteAccountRef removed = local->RemoteAccounts->Add();
  removed->SetUserId("gone.web");
  removed->SetHost("Hotmail", false);
  const std::string removedId = removed->UniqueId();
  ASSERT_TRUE(local->RemoteAccounts->Remove(removed.get()));
  ASSERT_TRUE(webmail->IsWebmail());
  ASSERT_FALSE(pop3->IsWebmail());

  struct Row {
    const char* Name;
    std::function<void()> Post;
    bool WebmailOn;
    bool Shown;
  } rows[] = {
      {"a POP3 account", [&] { PostTextToMainWindow(WM_WEBMAIL_PAYMENT_REQUIRED, 0, pop3->UniqueId()); },
       true, false},
      {"an account that has gone",
       [&] { PostTextToMainWindow(WM_WEBMAIL_PAYMENT_REQUIRED, 0, removedId); }, true, false},
      {"a text that names no account",
       [&] { PostTextToMainWindow(WM_WEBMAIL_PAYMENT_REQUIRED, 0, "\x01no such id\xFF"); }, true,
       false},
      {"no text at all",
       [&] {
         PostToMainWindow(WM_WEBMAIL_PAYMENT_REQUIRED,
                          reinterpret_cast<TMessageParam>(webmail.get()), 0);
       },
       true, false},
      {"the web-mail account",
       [&] { PostTextToMainWindow(WM_WEBMAIL_PAYMENT_REQUIRED, 0, webmail->UniqueId()); }, false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    ShownMessages shown;
    row.Post();
    Deliver();
    EXPECT_EQ(webmail->ProcessUsingQuor.load(), row.WebmailOn);
    EXPECT_TRUE(pop3->ProcessUsingQuor.load());
    if (row.Shown) {
      ASSERT_EQ(shown.Texts.size(), 1u);
      EXPECT_EQ(shown.Texts[0], "Payment was requested for access to account: " +
                                    webmail->GetEmailAddress() + "\r\nError given was:\r\n\r\n" +
                                    LastWebmailError());
    } else {
      EXPECT_TRUE(shown.Texts.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// The interception confirmed

TEST_F(MainFormMessagesTest, AConfirmedRouteIsShownAndBringsTheWindowUp) {
  TMainQuorForm& form = PostingForm();
  form.hide();
  ShownMessages shown;
  PostMainMessage(WM_INTERCEPT_CONFIRMED);
  Deliver();
  EXPECT_EQ(shown.Texts, std::vector<std::string>{"Your email program is correctly configured to "
                                                  "send and receive mail through Halvorn."});
  EXPECT_TRUE(form.isVisible());
}

// ---------------------------------------------------------------------------
// Thread failures

TEST_F(MainFormMessagesTest, EachThreadFailureKillsItsHungWorkerAndItsClassWhenKnown) {
  // The worker of the handle and another of its class both hang. Where the
  // factory names the class, both go; until a worker's class is known only
  // the handle's worker goes.
  struct Row {
    const char* Name;
    std::uint32_t Msg;
    TMailWorker Worker;
    bool ClassKnown;
  } rows[] = {
      {"incoming processing", WM_INCOMING_THREAD_FAILED, TMailWorker::Incoming, true},
      {"download", WM_DOWNLOAD_THREAD_FAILED, TMailWorker::Download, true},
      {"outgoing processing", WM_OUTGOING_THREAD_FAILED, TMailWorker::Outgoing, false},
      {"send", WM_SEND_THREAD_FAILED, TMailWorker::Send, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FForm.reset();
    StopThreadsOfClassWait(5000);
    TMainQuorForm& form = PostingForm();
    auto hung = std::make_shared<StandInState>();
    hung->Busy = true;
    hung->Hung = true;
    TQuorThread* failed = CreateQuorThread<StandInWorker>(true, hung);
    TQuorThread* sibling = CreateQuorThread<StandInWorker>(true, hung);
    const TThreadHandle failedHandle = failed->Handle();
    const TThreadHandle siblingHandle = sibling->Handle();
    failed->Resume();
    sibling->Resume();
    ASSERT_TRUE(Eventually([&] { return hung->AtWork.load() == 2; }));
    form.Supervisor().Adopt(row.Worker, failedHandle);

    PostMainMessage(row.Msg);
    Deliver();
    TQuorThread* found = nullptr;
    EXPECT_FALSE(FindThreadByHandle(failedHandle, found));
    EXPECT_EQ(FindThreadByHandle(siblingHandle, found), !row.ClassKnown);
    EXPECT_TRUE(form.AbandonedWorkersRun());

    hung->Hung = false;
    hung->Busy = false;
    StopThreadsOfClassWait(5000);
    ASSERT_TRUE(Eventually([&] {
      return !ThreadHandleAlive(failedHandle) && !ThreadHandleAlive(siblingHandle);
    }));
  }
}

TEST_F(MainFormMessagesTest, AFailedWorkerThatEndsInTimeKillsNothingElse) {
  TMainQuorForm& form = PostingForm();
  auto state = std::make_shared<StandInState>();
  state->Busy = true;
  TQuorThread* failed = CreateQuorThread<StandInWorker>(true, state);
  TQuorThread* sibling = CreateQuorThread<StandInWorker>(true, state);
  const TThreadHandle siblingHandle = sibling->Handle();
  form.Supervisor().Adopt(TMailWorker::Send, failed->Handle());
  const TThreadHandle failedHandle = form.Supervisor().Handle(TMailWorker::Send);
  failed->Resume();
  sibling->Resume();
  ASSERT_TRUE(Eventually([&] { return state->AtWork.load() == 2; }));
  static_cast<StandInWorker*>(failed)->StopRequested = true;
  PostMainMessage(WM_SEND_THREAD_FAILED);
  Deliver();
  EXPECT_FALSE(ThreadHandleAlive(failedHandle));
  EXPECT_FALSE(form.AbandonedWorkersRun());
  TQuorThread* found = nullptr;
  EXPECT_TRUE(FindThreadByHandle(siblingHandle, found));
  state->Busy = false;
  StopThreadsOfClassWait(5000);
}

// ---------------------------------------------------------------------------
// Stopping

TEST_F(MainFormMessagesTest, StopAndExitStopsTheWorkersThenTheApplication) {
  TMainQuorForm& form = PostingForm();
  form.LoadAccounts();
  Download->Busy = true;
  form.CheckForMailNowButtonClick(TCheckMailSender::CheckForMailNowButton);
  const TThreadHandle download = form.Supervisor().Handle(TMailWorker::Download);
  ASSERT_TRUE(AtWork(Download));
  PostMainMessage(WM_STOP_AND_EXIT);
  Deliver();
  EXPECT_TRUE(Eventually([&] { return !ThreadHandleAlive(download); }));
  EXPECT_TRUE(platform::ApplicationTerminating());
  EXPECT_TRUE(ShuttingDown.load());
  // The stop is the close query's: nothing is saved here.
  EXPECT_FALSE(form.ShutDownSequence().ShutDownDone());
}

TEST_F(MainFormMessagesTest, TheEndOfTheDesktopSessionClosesTheWindowInOrder) {
  TMainQuorForm& form = PostingForm();
  form.LoadAccounts();
  MakeLocalAccount("bob", "secret");
  form.show();
  // Qt hands the session manager to the signal; the window never reads it,
  // and a real one cannot be made outside a desktop session.
  alignas(QSessionManager) unsigned char storage[sizeof(QSessionManager)] = {};
  emit qApp->commitDataRequest(*reinterpret_cast<QSessionManager*>(storage));
  EXPECT_TRUE(form.ShutDownSequence().SessionEnding());
  EXPECT_TRUE(form.ShutDownSequence().Closing());
  EXPECT_TRUE(form.ShutDownSequence().ShutDownDone());
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(ShuttingDown.load());
  EXPECT_NE(ReadFileBytes(GetAccountsFilePath()).find("UserId=bob"), std::string::npos);
}

}  // namespace
}  // namespace halvorn::test
