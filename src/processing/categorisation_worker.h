// Puts the user's categorisations to use away from the main thread.
//
// Telling the central service a category means a connection and a request,
// and training waits for the tests' TrainLock; neither may hold up the
// windows or the local servers that share the main thread. The held-mail
// viewer and the expiry (and later the categorisation dialog) hand their
// entries to this worker, which works them in the order they came, over a
// service socket of its own:
//   1. with a service number above 0 and a category other than 0, the side
//      record's working category becomes the category (unless the entry
//      keeps it) and the service is told it (CategorizeMessage; its reply is
//      not awaited);
//   2. when the entry asks for it, the category is queued for the tests'
//      training (TTestList::QueueUserCategorisation);
//   3. for an expired message, or a deleted one whose record was kept for a
//      training queued before, its side record (which the store kept for
//      this) goes once the training has applied the categorisation: while
//      TrainLock is busy elsewhere the entry waits, and the worker tries
//      again every RetryMs.
// At most kMaxEntries wait; a new one beyond that drops the oldest (logged;
// an expired message's kept side record goes with it).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/threads/quor_thread.h"

namespace halvorn {

// One categorisation to put to use.
struct TCategorisationEntry {
  std::int32_t MsgKey = 0;         // the side record's Id
  std::uint8_t Category = 0;       // a TMsgCategory value
  std::int32_t ServiceNumber = 0;  // "QCHMsgId"; 0 or less: the service does not know it
  bool Train = false;              // queue it for the tests' training
  bool DropRecord = false;  // a kept side record (expired or deleted message) goes afterwards
  bool KeepWorkingCategory = false;  // the service is told; the side record's category stays
};

class TCategorisationWorker {
 public:
  static constexpr std::size_t kMaxEntries = 10000;
  // How long Stop waits for the entry in progress (a service request's own
  // time-out bounds it) before it abandons the worker.
  static constexpr int kStopWaitMs = 5000;

  TCategorisationWorker() = default;
  // Stops the worker (Stop).
  ~TCategorisationWorker();
  TCategorisationWorker(const TCategorisationWorker&) = delete;
  TCategorisationWorker& operator=(const TCategorisationWorker&) = delete;

  // Queues the entry and wakes the worker, starting it on first use (again
  // after Stop). Never waits for the service or for training. Any thread.
  void Add(const TCategorisationEntry& entry);
  // Ends the worker: entries not yet begun are dropped (logged; kept side
  // records of expired messages go), entries waiting for training stay with
  // the test list, which applies them at its end; the entry in progress is
  // waited for at most kStopWaitMs. Never raises. Called at shut-down, on
  // the thread that adds.
  void Stop();
  // Entries queued or in progress, and entries done but for their side
  // record, which waits for the training. Any thread.
  int Pending() const;
  int AwaitingTraining() const;
  // The time between two tries of the entries that wait for the training.
  void SetRetryMs(int ms);

  // The state the worker shares with its owner; it outlives an abandoned
  // worker's owner.
  struct TShared {
    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::deque<TCategorisationEntry> Entries;
    // Begun; the side record goes once the training has applied them.
    std::vector<TCategorisationEntry> Awaiting;
    int RetryMs = 1000;
    bool Working = false;  // an entry is in progress
    bool Stopping = false;
  };

 private:
  std::shared_ptr<TShared> FShared = std::make_shared<TShared>();
  TThreadHandle FWorker;
};

// The program's worker, made on first use; Stop it at shut-down. Lives for
// the rest of the process.
TCategorisationWorker& GlobalCategorisationWorker();

}  // namespace halvorn
