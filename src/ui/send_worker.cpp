// The window's side of the send thread (send_worker.h).
#include "ui/send_worker.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/clock.h"
#include "message/store/mail_store.h"
#include "transport/send_mail_thread.h"

namespace halvorn {

namespace {

constexpr int kMsPerMinute = 60000;
constexpr const char* kSendWorkerLog = "Main";

// Seconds or minutes as milliseconds, kept within an int.
int ToMs(std::int32_t count, int unit) {
  return static_cast<int>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(count) * unit, 0, INT_MAX));
}

// The worker of the handle, under the thread list's lock (held by the
// caller); null when it cannot be found.
TQuorThread* FindSendWorker(const TThreadHandle& handle) {
  TQuorThread* thread = nullptr;
  if (!handle || !FindThreadByHandle(handle, thread)) return nullptr;
  return thread;
}

}  // namespace

TSendWorker::TSendWorker(TFunctions functions) : FFunctions(std::move(functions)) {}

void TSendWorker::Start(TThreadHandle& handle, const std::string& timeoutSeconds,
                        const std::string& maxRetrys) {
  if (!handle || !ThreadHandleAlive(handle)) {
    handle.reset();
    if (TQuorThread* thread = FFunctions.NewSend ? FFunctions.NewSend() : nullptr) {
      std::int32_t seconds = 60;
      if (!TryStrToInt(TrimText(timeoutSeconds), seconds)) seconds = 60;
      std::int32_t retrys = 60;
      if (!TryStrToInt(TrimText(maxRetrys), retrys)) retrys = 60;
      if (FFunctions.SetTimeOut) FFunctions.SetTimeOut(*thread, ToMs(seconds, 1000));
      if (FFunctions.SetMaxRetrys) FFunctions.SetMaxRetrys(*thread, retrys);
      handle = thread->Handle();
    }
  }
  if (!handle) return;
  TCriticalSectionGuard guard(ThreadListLock());
  TQuorThread* thread = FindSendWorker(handle);
  if (thread == nullptr) {
    handle.reset();
  } else if (thread->Suspended()) {
    thread->Resume();
  }
}

void TSendWorker::ApplyTimeOut(const TThreadHandle& handle, const std::string& text) {
  std::int32_t seconds = 0;
  if (!TryStrToInt(TrimText(text), seconds)) return;
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindSendWorker(handle))
    if (FFunctions.SetTimeOut) FFunctions.SetTimeOut(*thread, ToMs(seconds, 1000));
}

void TSendWorker::ApplyMaxRetrys(const TThreadHandle& handle, const std::string& text) {
  std::int32_t retrys = 30;
  if (!TryStrToInt(TrimText(text), retrys)) retrys = 30;
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindSendWorker(handle))
    if (FFunctions.SetMaxRetrys) FFunctions.SetMaxRetrys(*thread, retrys);
}

std::string TSendWorker::ApplyRetryInterval(const std::string& text) {
  std::int32_t minutes = 0;
  if (TryStrToInt(TrimText(text), minutes) && minutes > 0) {
    SetSmtpRetryDelayMs(ToMs(minutes, kMsPerMinute));
    return text;
  }
  return std::to_string(SmtpRetryDelayMs() / kMsPerMinute);
}

std::vector<TEmailMsgRef> TSendWorker::WaitingForRetry() {
  return GetMailStore().WaitingForRetry(Now());
}

TSendWorker::TCancelOutcome TSendWorker::CancelWaiting(const std::vector<TEmailMsgRef>& waiting) {
  TMailStore& store = GetMailStore();
  TCancelOutcome outcome;
  TMailStore::TBatch batch(store);
  outcome.Cancelled =
      static_cast<std::size_t>(store.CancelSends(batch, waiting, "Deleted from the retry queue"));
  outcome.Kept = waiting.size() - outcome.Cancelled;
  outcome.Error = batch.Commit();
  if (!outcome.Error.empty()) {
    Log(kSendWorkerLog, "The retry queue was not emptied: " + outcome.Error, 5, true);
    return outcome;
  }
  Log(kSendWorkerLog,
      std::to_string(outcome.Cancelled) + " failed messages deleted from the retry queue", 10,
      false);
  return outcome;
}

}  // namespace halvorn
