// The send side's retries as the window shows them (send_retries.h).
#include "ui/services/send_retries.h"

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

}  // namespace

std::string TSendRetries::ApplyRetryInterval(const std::string& text) {
  std::int32_t minutes = 0;
  if (TryStrToInt(TrimText(text), minutes) && minutes > 0) {
    SetSmtpRetryDelayMs(ToMs(minutes, kMsPerMinute));
    return text;
  }
  return std::to_string(SmtpRetryDelayMs() / kMsPerMinute);
}

std::vector<TEmailMsgRef> TSendRetries::WaitingForRetry() {
  return GetMailStore().WaitingForRetry(Now());
}

TSendRetries::TCancelOutcome TSendRetries::CancelWaiting(const std::vector<TEmailMsgRef>& waiting) {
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
