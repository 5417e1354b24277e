// The window's side of the send thread: making it with its reply time-out
// and retry limit, changing them while it runs, the retry interval, and
// the failed mail of the retry queues.
//
// A plain object the window makes at its creation from the send members of
// its worker factory. The thread's handle stays with the window's other
// worker handles (the status tick and the shut-down watch them together);
// the functions here act on the handle they are given, under the thread
// list's lock. Main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "foundation/threads/quor_thread.h"
#include "message/email_msg.h"

namespace halvorn {

class TSendWorker {
 public:
  // The factory's send members (TMailWorkerFactory): a new thread made
  // suspended (null when there is none yet), its reply time-out in ms, its
  // retry limit. Any may be unset.
  struct TFunctions {
    std::function<TQuorThread*()> NewSend;
    std::function<void(TQuorThread&, int)> SetTimeOut;
    std::function<void(TQuorThread&, int)> SetMaxRetrys;
  };

  explicit TSendWorker(TFunctions functions);
  TSendWorker(const TSendWorker&) = delete;
  TSendWorker& operator=(const TSendWorker&) = delete;

  // Makes the send thread into `handle` when there is none alive, with the
  // reply time-out in seconds and the retry limit as the edits' texts say
  // (60 each when not a number), and resumes it when suspended. A handle
  // whose worker cannot be found is cleared.
  void Start(TThreadHandle& handle, const std::string& timeoutSeconds,
             const std::string& maxRetrys);
  // A running thread's reply time-out := the text's seconds; not a number:
  // unchanged.
  void ApplyTimeOut(const TThreadHandle& handle, const std::string& seconds);
  // A running thread's retry limit := the text (30 when not a number).
  void ApplyMaxRetrys(const TThreadHandle& handle, const std::string& count);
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

 private:
  TFunctions FFunctions;
};

}  // namespace halvorn
