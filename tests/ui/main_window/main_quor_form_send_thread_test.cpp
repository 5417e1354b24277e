// The window's side of the send thread with a stand-in worker: it is made
// while mail is ready to send, with the time-out and retry limit of the
// edits; the option handlers reach the running worker; Cancel asks it to
// stop.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "message/email_msg.h"
#include "platform/dialogs.h"

#include "transport/send_mail_thread.h"
#include "ui/main_form_test_support.h"

namespace halvorn {
namespace {

using test::FindControl;

class SendStarterTest : public test::MainFormTest {
 protected:
  void TearDown() override {
    SetSmtpRetryDelayMs(120000);
    test::MainFormTest::TearDown();
  }

  TMainQuorForm& SendForm() {
    if (!FForm) {
      platform::SetApplicationTerminating(false);
      ShuttingDown.store(false);
      TMailWorkerFactory workers = test::StandInWorkers(Download, Incoming);
      workers.NewSend = [send = Send]() -> TQuorThread* {
        return CreateQuorThread<test::StandInWorker>(true, send);
      };
      workers.SetSendTimeOut = [this](TQuorThread&, int ms) { TimeOut = ms; };
      workers.SetSendMaxRetrys = [this](TQuorThread&, int count) { Retrys = count; };
      workers.RequestSendStop = [send = Send](TQuorThread& thread) {
        send->StopRequests.fetch_add(1);
        static_cast<test::StandInWorker&>(thread).StopRequested = true;
      };
      FForm = std::make_unique<TMainQuorForm>(workers);
      FindControl<QTimer>(*FForm, "CheckForMailTimer")->stop();
      FForm->Intercept().MarkVerified();
      FForm->ShutDownSequence().SetWaits(400, 400);
      FForm->Servers().SetPortRetryWaitMs(0);
    }
    return *FForm;
  }

  std::shared_ptr<test::StandInState> Send = std::make_shared<test::StandInState>();
  std::atomic<int> TimeOut{0};
  std::atomic<int> Retrys{0};
};

TEST_F(SendStarterTest, MadeWhileMailIsReadyWithTheEditsValues) {
  TMainQuorForm& form = SendForm();
  form.SmtpClientTimeoutEdit = "45";
  form.SmtpMaxRetrysMaskEdit = "many";
  form.StartSendMailThread();
  EXPECT_EQ(Send->Created.load(), 0);  // nothing to send

  AddMessage(*Repository().ProcessedOutGoing(), "ready");
  form.SmtpClientActiveCheckBox = false;
  form.StartSendMailThread();
  EXPECT_EQ(Send->Created.load(), 0);
  form.SmtpClientActiveCheckBox = true;
  form.ShutDownSequence().SetClosing(true);
  form.StartSendMailThread();
  EXPECT_EQ(Send->Created.load(), 0);
  form.ShutDownSequence().SetClosing(false);

  form.StartSendMailThread();
  EXPECT_EQ(Send->Created.load(), 1);
  EXPECT_EQ(TimeOut.load(), 45000);
  EXPECT_EQ(Retrys.load(), 60);  // a new thread's value for a text that is no number
  ASSERT_TRUE(test::Eventually(
      [&] { return test::WorkerSuspended(form.Supervisor().Handle(TMailWorker::Send)); }));
  // Resumed, not made again.
  form.StartSendMailThread();
  EXPECT_EQ(Send->Created.load(), 1);
}

TEST_F(SendStarterTest, OptionsReachTheRunningThread) {
  TMainQuorForm& form = SendForm();
  form.RetrySmtpSendEdit = "5";
  form.RetrySmtpSendEditExit();
  EXPECT_EQ(SmtpRetryDelayMs(), 300000);
  form.RetrySmtpSendEdit = "0";
  form.RetrySmtpSendEditExit();
  EXPECT_EQ(SmtpRetryDelayMs(), 300000);
  EXPECT_EQ(form.RetrySmtpSendEdit, "5");

  // No thread: nothing to reach.
  form.SmtpClientTimeoutEdit = "30";
  form.SmtpClientTimeoutEditChange();
  EXPECT_EQ(TimeOut.load(), 0);

  AddMessage(*Repository().ProcessedOutGoing(), "ready");
  form.StartSendMailThread();
  ASSERT_EQ(Send->Created.load(), 1);
  form.SmtpClientTimeoutEdit = "20";
  form.SmtpClientTimeoutEditChange();
  EXPECT_EQ(TimeOut.load(), 20000);
  form.SmtpClientTimeoutEdit = "twenty";
  form.SmtpClientTimeoutEditChange();
  EXPECT_EQ(TimeOut.load(), 20000);
  form.SmtpMaxRetrysMaskEdit = " 7 ";
  form.SmtpMaxRetrysMaskEditExit();
  EXPECT_EQ(Retrys.load(), 7);
  form.SmtpMaxRetrysMaskEdit = "x";
  form.SmtpMaxRetrysMaskEditExit();
  EXPECT_EQ(Retrys.load(), 30);
}

TEST_F(SendStarterTest, CancelAsksItToStop) {
  TMainQuorForm& form = SendForm();
  AddMessage(*Repository().ProcessedOutGoing(), "ready");
  form.StartSendMailThread();
  ASSERT_EQ(Send->Created.load(), 1);
  const TThreadHandle first = form.Supervisor().Handle(TMailWorker::Send);
  form.CancelSendMsgButtonClick();
  EXPECT_EQ(Send->StopRequests.load(), 1);
  ASSERT_TRUE(test::Eventually([&] { return !ThreadHandleAlive(first); }));
  // The next start makes a new one.
  form.StartSendMailThread();
  EXPECT_EQ(Send->Created.load(), 2);
}

// The failed-messages label's menu: a release over the label opens it; its
// one item deletes the failed mail waiting for a later try, unsent, after a
// question naming how many; mail due now and mail the send thread holds
// stay queued.
TEST_F(SendStarterTest, DeleteMessagesFromQueueRemovesTheFailedMailOnly) {
  std::vector<std::string> told;
  std::vector<int> answers;
  platform::SetMessageDlgAnswerHook([&](const std::string& text, int, platform::TMsgDlgButtons) {
    told.push_back(text);
    if (answers.empty()) return platform::mrOk;
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  });
  struct TUnhook {
    ~TUnhook() { platform::SetMessageDlgAnswerHook({}); }
  } unhook;
  TMainQuorForm& form = SendForm();

  // The release of any button opens the menu with its one item.
  const QPointF at(3, 3);
  QMouseEvent release(QEvent::MouseButtonRelease, at,
                      FindControl<QLabel>(form, "SMTPFailedCountLabel")->mapToGlobal(at),
                      Qt::RightButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(FindControl<QLabel>(form, "SMTPFailedCountLabel"), &release);
  EXPECT_TRUE(FindControl<QMenu>(form, "DelFailedMsgsPopupMenu")->isVisible());
  ASSERT_EQ(FindControl<QMenu>(form, "DelFailedMsgsPopupMenu")->actions().size(), 1);
  EXPECT_EQ(FindControl<QMenu>(form, "DelFailedMsgsPopupMenu")->actions()[0]->text().toStdString(),
            "Delete Messages From Queue");
  FindControl<QMenu>(form, "DelFailedMsgsPopupMenu")->hide();

  // Nothing waits for a retry.
  TEmailMsgList& queue = *Repository().ProcessedOutGoing();
  const TEmailMsgRef ready = AddMessage(queue, "ready");
  ready->FSetSendTime(FClock.Now() - 1.0 / 1440);
  FindControl<QAction>(form, "DeleteMessagesFromQueue1")->trigger();
  EXPECT_EQ(told, (std::vector<std::string>{"No messages to be deleted"}));

  const double hour = 1.0 / 24;
  const TEmailMsgRef failed1 = AddMessage(queue, "failed one");
  const TEmailMsgRef failed2 = AddMessage(queue, "failed two");
  const TEmailMsgRef inHand = AddMessage(queue, "in hand");
  for (const TEmailMsgRef& msg : {failed1, failed2, inHand}) msg->FSetSendTime(FClock.Now() + hour);
  const TClaimOwner sender = RegisterClaimOwner();
  ASSERT_TRUE(inHand->Lock(sender, "sending"));
  const std::string failedFile = failed1->GetFileName();
  ASSERT_TRUE(std::filesystem::exists(failedFile));

  // No: nothing changes.
  told.clear();
  answers = {platform::mrNo};
  form.DeleteMessagesFromQueue1Click();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Delete the 3 messages waiting in the retry queue?\r\nThey will not be sent.");
  EXPECT_EQ(queue.CountNotDeleted(), 4);

  // Yes: the two failed ones go, files and all; the one in hand is named.
  told.clear();
  answers = {platform::mrYes};
  form.DeleteMessagesFromQueue1Click();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "1 message is being sent and stayed in the queue.");
  EXPECT_EQ(queue.CountNotDeleted(), 2);
  EXPECT_FALSE(std::filesystem::exists(failedFile));
  EXPECT_FALSE(ready->IsFlaggedDeleted());
  EXPECT_FALSE(inHand->IsFlaggedDeleted());
  inHand->Unlock(sender, "sending");
  UnregisterClaimOwner(sender);
}

}  // namespace
}  // namespace halvorn
