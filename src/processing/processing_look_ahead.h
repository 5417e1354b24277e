// The look-ahead of the incoming processing thread: while the thread runs
// one message, a few worker threads read and parse the next messages of the
// unprocessed-incoming queue and work out what depends only on a message's
// own bytes (the parse, the checksum array, the HTML alternative of a
// plain-only body), into the message's caches, so that the thread finds
// them ready.
//
// What the look-ahead never does: change a message (no property, no mark,
// no part, no side-record value), write a file, or move a message. Besides
// preparing, it lets go of the texts the processing thread read and no
// longer needs (FreeTexts), which changes nothing either: the next use reads
// the file again. Every
// change, rule, action, move and commit stays on the processing thread in
// its own order. A worker takes each message with a claim of its own; a
// message another owner claims is left alone, and so is one that has left
// the queue, is flagged deleted, or carries changes an abandoned run left.
//
// The processing thread hands the look-ahead the messages to prepare (Offer)
// while it works on its current message, which it claims, so no worker
// touches it. Before it looks at a message of the queue in its own walks it
// takes it back (Release), so the walks see each message unclaimed and
// unlocked by the look-ahead, as they would without it.
//
// Threads: Offer and Release from the processing thread only; the object is
// made and freed there too. The workers are TQuorThreads that free
// themselves; they share their state with the object, so a worker still
// ending after the object has gone touches nothing freed.
#pragma once

#include <memory>
#include <vector>

#include "message/email_msg.h"

namespace halvorn {

class TEmailMsgList;

// The messages the look-ahead prepares at most: the next ones after the
// current message.
inline constexpr int kLookAheadWindow = 8;
// Its claims' text.
inline constexpr const char* kLookAheadName = "ProcessIncomingLookAhead";

class TProcessingLookAhead {
 public:
  // Starts `workers` worker threads (none when 0 or less: Offer then does
  // nothing). `queue` is the queue whose messages may be prepared.
  TProcessingLookAhead(int workers, TEmailMsgList* queue);
  // Stops the workers and waits up to 5000 ms for them to end; one that does
  // not ends by itself later. Never raises.
  ~TProcessingLookAhead();
  TProcessingLookAhead(const TProcessingLookAhead&) = delete;
  TProcessingLookAhead& operator=(const TProcessingLookAhead&) = delete;

  // The messages to prepare, in order (replacing an earlier offer); the
  // workers take them one by one until each is prepared or skipped. Without
  // `sums` they are only read and parsed (for a look at their headers).
  void Offer(std::vector<TEmailMsgRef> messages, bool sums = true);
  // The messages' texts are let go (TEmailMsg::ReleaseText) by the workers
  // once nothing waits to be prepared, each under a claim of the look-ahead
  // (one that another owner claims keeps its text); without workers at once,
  // on the calling thread. Release takes such a message back too.
  void FreeTexts(std::vector<TEmailMsgRef> messages);
  // Takes the message back: withdrawn when offered (or handed to FreeTexts),
  // and waited for while a worker has it (the time of one message's read
  // and parse). Raises EThreadAbandoned when the calling thread is abandoned
  // meanwhile.
  void Release(const TEmailMsgRef& msg);

  // Prepares one message on the calling thread as a worker does, under the
  // owner's claim (its checksums too with `sums`): false, doing nothing,
  // when the message is not the queue's, is flagged deleted, is claimed by
  // another owner, carries an abandoned run's changes or cannot be read.
  static bool Prepare(const TEmailMsgRef& msg, TEmailMsgList* queue, TClaimOwner owner,
                      bool sums = true);
  // Lets the text of one message go as a worker does (FreeTexts).
  static void FreeText(const TEmailMsgRef& msg, TEmailMsgList* queue, TClaimOwner owner);

  // Workers were started: without one, Offer does nothing.
  bool HasWorkers() const { return FWorkers > 0; }
  // How many messages the workers prepared so far (for tests).
  int PreparedCount() const;

  struct TState;

 private:
  std::shared_ptr<TState> FState;
  int FWorkers = 0;
};

// The number of look-ahead workers the processing thread starts: one less
// than the processors (the thread itself has one), at most 2, none on one.
// HALVORN_LOOK_AHEAD_WORKERS overrides it (0 turns the look-ahead off).
int LookAheadWorkerCount();

}  // namespace halvorn
