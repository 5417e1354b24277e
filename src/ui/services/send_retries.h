// The send side's retries as the window shows them: the retry interval, and
// the failed mail waiting in the retry queues. (The send thread itself is
// started and watched by the worker supervisor.) Main thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "message/email_msg.h"

namespace halvorn {

class TSendRetries {
 public:
  // The retry interval := the text's minutes when above 0; answers the text
  // the edit shows afterwards (the interval in force).
  static std::string ApplyRetryInterval(const std::string& minutes);

  // The failed mail waiting in the retry queues for a later try now.
  static std::vector<TEmailMsgRef> WaitingForRetry();
  struct TCancelOutcome {
    std::size_t Cancelled = 0;
    std::size_t Kept = 0;  // in the send thread's hands: they stay
    std::string Error;     // empty: committed
  };
  // Removes the messages unsent through the store, in one batch; logged.
  static TCancelOutcome CancelWaiting(const std::vector<TEmailMsgRef>& waiting);
};

}  // namespace halvorn
