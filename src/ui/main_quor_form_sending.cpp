// The window's side of the send thread: making it, its options while it
// runs, and its retry interval.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "transport/direct_to_mx.h"
#include "transport/send_mail_thread.h"
#include "ui/main_quor_form.h"

namespace halvorn {

namespace {

constexpr int kMsPerMinute = 60000;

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
  if (!FSendThread || !ThreadHandleAlive(FSendThread)) {
    FSendThread.reset();
    if (TQuorThread* thread = FWorkers.NewSend ? FWorkers.NewSend() : nullptr) {
      std::int32_t seconds = 60;
      if (!TryStrToInt(TrimText(SmtpClientTimeoutEdit), seconds)) seconds = 60;
      std::int32_t retrys = 60;
      if (!TryStrToInt(TrimText(SmtpMaxRetrysMaskEdit), retrys)) retrys = 60;
      if (FWorkers.SetSendTimeOut) FWorkers.SetSendTimeOut(*thread, ToMs(seconds, 1000));
      if (FWorkers.SetSendMaxRetrys) FWorkers.SetSendMaxRetrys(*thread, retrys);
      FSendThread = thread->Handle();
    }
  }
  if (!FSendThread) return;
  TCriticalSectionGuard guard(ThreadListLock());
  TQuorThread* thread = FindWorker(FSendThread);
  if (thread == nullptr) {
    FSendThread.reset();
  } else if (thread->Suspended()) {
    thread->Resume();
  }
}

void TMainQuorForm::SmtpClientTimeoutEditChange() {
  std::int32_t seconds = 0;
  if (!TryStrToInt(TrimText(SmtpClientTimeoutEdit), seconds)) return;
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindWorker(FSendThread))
    if (FWorkers.SetSendTimeOut) FWorkers.SetSendTimeOut(*thread, ToMs(seconds, 1000));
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
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindWorker(FSendThread))
    if (FWorkers.SetSendMaxRetrys) FWorkers.SetSendMaxRetrys(*thread, retrys);
}

}  // namespace halvorn
