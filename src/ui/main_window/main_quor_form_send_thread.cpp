// The window's side of the send thread: the worker factory's send members,
// the delegations of the edits and the failed-mail menu of the Status tab.
#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>

#include <functional>
#include <vector>

#include "platform/dialogs.h"
#include "transport/direct_to_mx.h"
#include "transport/send_mail_thread.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn {

namespace {

// Calls its handler with the global position of each mouse button released
// over the watched widget.
class TMouseUpWatcher : public QObject {
 public:
  // The watcher is a child of its parent, so Qt deletes it with that widget; the handler must stay
  // callable until then.
  TMouseUpWatcher(QObject* parent, std::function<void(const QPoint&)> handler)
      : QObject(parent), FHandler(std::move(handler)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The type is tested before the cast, because a release event is what makes the cast to
    // QMouseEvent valid.
    if (event->type() == QEvent::MouseButtonRelease)
      FHandler(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
    // The release is observed, not consumed: after the handler has run, the base class's answer
    // lets the event go on to the widget.
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void(const QPoint&)> FHandler;
};

}  // namespace

// Fills in the send members of the factory. The three setters cast without a check, so the thread
// handed to them must be one that NewSend made.
void AddSendWorker(TMailWorkerFactory& workers) {
  SetDirectDelivery(DeliverDirectToMX);
  workers.NewSend = []() -> TQuorThread* { return CreateQuorThread<TSendMailThread>(true); };
  workers.SetSendTimeOut = [](TQuorThread& thread, int ms) {
    static_cast<TSendMailThread&>(thread).SetTimeOut(ms);
  };
  workers.SetSendMaxRetrys = [](TQuorThread& thread, int count) {
    static_cast<TSendMailThread&>(thread).SetMaxRetrys(count);
  };
  workers.RequestSendStop = [](TQuorThread& thread) {
    static_cast<TSendMailThread&>(thread).SetStopRequested(true);
  };
  workers.SendClass = TThreadClass::Of<TSendMailThread>();
}

void TMainQuorForm::StartSendWorker() {
  FSupervisor->StartSendWorker();
}

void TMainQuorForm::SmtpClientTimeoutEditChange() {
  FSupervisor->ApplySendTimeOut();
}

// The answer of ApplyRetryInterval replaces the field, so the window goes on with the interval
// that was applied, not with the one typed.
void TMainQuorForm::RetrySmtpSendEditExit() {
  RetrySmtpSendEdit = TSendRetries::ApplyRetryInterval(RetrySmtpSendEdit);
}

void TMainQuorForm::SmtpMaxRetrysMaskEditExit() {
  FSupervisor->ApplySendMaxRetrys();
}

// ---------------------------------------------------------------------------
// The failed mail of the retry queues

void TMainQuorForm::BuildFailedMessagesMenu() {
  DeleteMessagesFromQueue1 = DelFailedMsgsPopupMenu->addAction(
      QStringLiteral("Delete Messages From Queue"), this, [this] { DeleteMessagesFromQueue1Click(); });
  DeleteMessagesFromQueue1->setObjectName(QStringLiteral("DeleteMessagesFromQueue1"));
  // The label is both the watched widget and the watcher's parent, so the filter lives as long as
  // what it watches.
  SMTPFailedCountLabel->installEventFilter(new TMouseUpWatcher(
      SMTPFailedCountLabel, [this](const QPoint& at) { SMTPFailedCountLabelMouseUp(at); }));
}

void TMainQuorForm::SMTPFailedCountLabelMouseUp(const QPoint& globalPos) {
  DelFailedMsgsPopupMenu->popup(globalPos);
}

// The list is taken once, before the question, and that same list is cancelled. Mail that joins
// the queue while the question is open is therefore neither counted nor deleted.
void TMainQuorForm::DeleteMessagesFromQueue1Click() {
  const std::vector<TEmailMsgRef> waiting = TSendRetries::WaitingForRetry();
  if (waiting.empty()) {
    ShowUserMessage("No messages to be deleted");
    return;
  }
  const std::string count = std::to_string(waiting.size());
  // An answer other than Yes leaves the queue untouched.
  if (AskUser("Delete the " + count + (waiting.size() == 1 ? " message" : " messages") +
                  " waiting in the retry queue?\r\nThey will not be sent.",
              platform::mtConfirmation, platform::mbYes | platform::mbNo) != platform::mrYes)
    return;
  // A message may have started sending while the question was open; such messages come back
  // counted in Kept and are reported below.
  const TSendRetries::TCancelOutcome outcome = TSendRetries::CancelWaiting(waiting);
  // An error ends the handler here, so the user gets one message and no count of kept mail.
  if (!outcome.Error.empty()) {
    ShowUserMessage("The messages could not be deleted: " + outcome.Error);
    return;
  }
  if (outcome.Kept > 0)
    ShowUserMessage(std::to_string(outcome.Kept) +
                    (outcome.Kept == 1 ? " message is" : " messages are") +
                    " being sent and stayed in the queue.");
}

}  // namespace halvorn
