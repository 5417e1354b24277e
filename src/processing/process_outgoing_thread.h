// The outgoing processing thread: takes each message the mail program sent
// through the local ESMTP server from unprocessed-outgoing once its send
// time has come, prepares it and passes it to the send thread in
// processed-outgoing.
//
// Preparing a message: the notice and report pictures Halvorn put into
// mail the user received leave it (a reply or forward carries them back
// out), and so do the sender's details of a message to be sent
// anonymously; then the program learns from it (learn_from_sent_mail.h:
// recipients, subject, Message-ID) and its words train the personal
// Bayesian dictionary. A message to the confirmation address is not sent
// at all: it is removed and the main window told (WM_INTERCEPT_CONFIRMED).
//
// The store's outgoing road (mail_store.h) carries each message: Begin
// claims the first due one and keeps it in the thread's batch;
// CommitProcessed stages its new text and its move to processed-outgoing;
// the commit makes both durable before the claim goes, so the send thread
// sees it only whole. The thread writes no file itself. What a kill or a
// power cut leaves: the message in unprocessed-outgoing as the mail
// program sent it, or cleaned in processed-outgoing, never both, never
// neither. Learning happens before the commit, so it may repeat after a
// crash; sending never does. A commit that fails leaves the message where
// it was, unclaimed, and the thread tries again a second later without
// learning from it twice.
//
// The main window makes the thread suspended (StartProcessOutgoingThread),
// resumes it while due messages wait, and at shut-down sets its stop
// request and resumes it. It suspends itself when nothing is due. When its
// loop fails (the lists or the options raised), the message of that round
// is still passed on, then the thread posts WM_OUTGOING_THREAD_FAILED and
// ends.
//
// Threads: SetStopRequested from any thread; the rest on the thread itself
// (tests call ProcessNextOutgoing on theirs, with the thread not resumed).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/threads/quor_thread.h"
#include "message/email_msg.h"
#include "message/store/mail_store.h"

namespace halvorn {

// The thread's name in the log and in its claims.
inline constexpr const char* kProcessOutgoingName = "ProcessOutgoing";

class TProcessOutgoingThread : public TQuorThread {
 public:
  // Stop flag clear. Make it with CreateQuorThread<TProcessOutgoingThread>.
  TProcessOutgoingThread();

  // The stop request of shut-down: the loop ends at the top of its next
  // round, and a wait between two tries of a commit ends at once. Any
  // thread; the caller resumes a suspended thread.
  void SetStopRequested(bool stop) { FStop.store(stop); }
  bool StopRequested() const { return FStop.load(); }
  // How long the thread waits after a commit that failed (1000 ms); tests
  // shorten it. Before the first Resume.
  void SetRetryDelayMs(int ms) { FRetryDelayMs = ms; }

  // Works on the next due message of unprocessed-outgoing: true when one
  // was taken, whatever became of it; false when none is due. Raises (after
  // the message was passed on) when learning from it raised anything but a
  // failure of the dictionary training, which is only logged.
  bool ProcessNextOutgoing();
  // Trains the personal Bayesian dictionary with the current message's
  // words and their chains. Failures are logged, never raised.
  void TrainPersonalDictionary();

  // The message of the last round (kept until the thread goes); null before
  // the first. Thread only.
  const TEmailMsgRef& CurrentMessage() const { return FCurrent; }

 protected:
  ~TProcessOutgoingThread() override;
  void Execute() override;

 private:
  // The confirmation: removed through the batch, the window told once the
  // removal is durable.
  void FConfirm(TMailStore::TBatch& batch, const TEmailMsgRef& msg);
  // The message was learned from in a round whose commit failed.
  bool FLearnedBefore(const TEmailMsg& msg);
  void FForgetLearned(const TEmailMsg& msg);
  // Waits the retry delay unless a stop comes first.
  void FWaitRetry();

  std::atomic<bool> FStop{false};
  int FRetryDelayMs = 1000;
  TScopedClaimOwner FClaimOwner;
  TEmailMsgRef FCurrent;
  // Messages learned from whose move did not commit: a later round passes
  // them on without learning again.
  std::vector<std::weak_ptr<TEmailMsg>> FLearned;
};

}  // namespace halvorn
