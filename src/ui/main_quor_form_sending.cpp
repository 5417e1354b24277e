// The window's side of the send thread: making it, its options while it
// runs, and its retry interval.
#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>

#include "foundation/app/log.h"
#include "foundation/text/numbers.h"
#include "foundation/time/clock.h"
#include "foundation/text/text_helpers.h"
#include "transport/direct_to_mx.h"
#include "message/email_msg.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/dialogs.h"
#include "transport/send_mail_thread.h"
#include "ui/main_quor_form.h"

namespace halvorn {

namespace {

constexpr int kMsPerMinute = 60000;
constexpr const char* kMainQuorFormSendingLog = "Main";

// Calls its handler with the global position of each mouse button released
// over the watched widget.
class TMouseUpWatcher : public QObject {
 public:
  TMouseUpWatcher(QObject* parent, std::function<void(const QPoint&)> handler)
      : QObject(parent), FHandler(std::move(handler)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease)
      FHandler(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void(const QPoint&)> FHandler;
};

// Seconds or minutes as milliseconds, kept within an int.
int ToMs(std::int32_t count, int unit) {
  return static_cast<int>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(count) * unit, 0, INT_MAX));
}

}  // namespace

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
  std::int32_t seconds = 0;
  if (!TryStrToInt(TrimText(SmtpClientTimeoutEdit), seconds)) return;
  FSupervisor->ApplySendTimeOut(ToMs(seconds, 1000));
}

void TMainQuorForm::RetrySmtpSendEditExit() {
  std::int32_t minutes = 0;
  if (TryStrToInt(TrimText(RetrySmtpSendEdit), minutes) && minutes > 0) {
    SetSmtpRetryDelayMs(ToMs(minutes, kMsPerMinute));
    return;
  }
  RetrySmtpSendEdit = std::to_string(SmtpRetryDelayMs() / kMsPerMinute);
}

void TMainQuorForm::SmtpMaxRetrysMaskEditExit() {
  std::int32_t retrys = 30;
  if (!TryStrToInt(TrimText(SmtpMaxRetrysMaskEdit), retrys)) retrys = 30;
  FSupervisor->ApplySendMaxRetrys(retrys);
}

// ---------------------------------------------------------------------------
// The failed mail of the retry queues

void TMainQuorForm::BuildFailedMessagesMenu() {
  DeleteMessagesFromQueue1 = DelFailedMsgsPopupMenu->addAction(
      QStringLiteral("Delete Messages From Queue"), this, [this] { DeleteMessagesFromQueue1Click(); });
  DeleteMessagesFromQueue1->setObjectName(QStringLiteral("DeleteMessagesFromQueue1"));
  SMTPFailedCountLabel->installEventFilter(new TMouseUpWatcher(
      SMTPFailedCountLabel, [this](const QPoint& at) { SMTPFailedCountLabelMouseUp(at); }));
}

void TMainQuorForm::SMTPFailedCountLabelMouseUp(const QPoint& globalPos) {
  DelFailedMsgsPopupMenu->popup(globalPos);
}

void TMainQuorForm::DeleteMessagesFromQueue1Click() {
  TMailStore& store = GetMailStore();
  const std::vector<TEmailMsgRef> waiting = store.WaitingForRetry(Now());
  if (waiting.empty()) {
    ShowUserMessage("No messages to be deleted");
    return;
  }
  const std::string count = std::to_string(waiting.size());
  if (AskUser("Delete the " + count + (waiting.size() == 1 ? " message" : " messages") +
                  " waiting in the retry queue?\r\nThey will not be sent.",
              platform::mtConfirmation, platform::mbYes | platform::mbNo) != platform::mrYes)
    return;
  TMailStore::TBatch batch(store);
  const std::size_t cancelled =
      static_cast<std::size_t>(store.CancelSends(batch, waiting, "Deleted from the retry queue"));
  const std::size_t kept = waiting.size() - cancelled;
  const std::string error = batch.Commit();
  if (!error.empty()) {
    Log(kMainQuorFormSendingLog, "The retry queue was not emptied: " + error, 5, true);
    ShowUserMessage("The messages could not be deleted: " + error);
    return;
  }
  Log(kMainQuorFormSendingLog,
      std::to_string(cancelled) + " failed messages deleted from the retry queue", 10, false);
  if (kept > 0)
    ShowUserMessage(std::to_string(kept) +
                    (kept == 1 ? " message is" : " messages are") +
                    " being sent and stayed in the queue.");
}

}  // namespace halvorn
