/*
 * Tells the central service of queued categorisations and hands them to the test list for
 * training, away from the thread that adds them. Callers append to a bounded queue under its lock;
 * a worker thread takes entries from the front and works on each with the lock released. An entry
 * whose record must go while its training is still pending moves to a second list, retried when
 * the queue is empty. Queue, flags and that list sit in a shared state both sides own, so an
 * abandoned worker still has valid memory.
 */
#include "processing/categorisation_worker.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "classify/framework/test_list.h"
#include "foundation/log/log_sink.h"
#include "foundation/threads/abandonment.h"
#include "lists/qch/qch_client_socket.h"
#include "message/email_info.h"
#include "message/msg_category.h"
#include "message/store/mail_store.h"

namespace halvorn {

namespace {

constexpr const char* kCategorisationLog = "Categorisation";
// The service socket's name in the log.
constexpr const char* kCategorisationWorkerSocket = "CullPendhold categorize";

std::string EntryName(const TCategorisationEntry& entry) {
  return "message " + std::to_string(entry.MsgKey) + " (" + MsgCategoryToName(entry.Category) + ")";
}

void LogFailure(const TCategorisationEntry& entry, const std::string& what,
                const std::string& error) {
  Log(kCategorisationLog, what + " of " + EntryName(entry) + " failed: " + error, 3, true);
}

// The kept side record of an expired message goes; logged when that fails.
void DropRecordOf(const TCategorisationEntry& entry) {
  CatchAllButAbandonment(
      [&] { GetMailStore().DropKeptRecord(entry.MsgKey); },
      [&](const std::string& e) { LogFailure(entry, "Removing the record", e); });
}

class TCategorisationThread : public TQuorThread {
 public:
  explicit TCategorisationThread(std::shared_ptr<TCategorisationWorker::TShared> shared)
      : FShared(std::move(shared)) {}

 protected:
  void Execute() override {
    while (!CheckTerminated()) {
      TCategorisationEntry entry;
      bool have = false;
      bool awaiting = false;
      {
        std::lock_guard<std::mutex> guard(FShared->Lock);
        if (FShared->Stopping) return;
        if (!FShared->Entries.empty()) {
          entry = FShared->Entries.front();
          FShared->Entries.pop_front();
          // Set under the lock that takes the entry off, so Pending never misses it between queue
          // and work: with one entry it answers 1 before and after the pop, and 0 only once Work
          // is done.
          FShared->Working = true;
          have = true;
        }
        awaiting = !FShared->Awaiting.empty();
      }
      if (have) {
        Work(entry);
        std::lock_guard<std::mutex> guard(FShared->Lock);
        FShared->Working = false;
        continue;
      }
      if (!awaiting) {
        SuspendUnlessWoken();
        continue;
      }
      // The wait is timed so that the training is tried again even when no entry arrives; a new
      // entry or a stop ends it early.
      if (!RetryAwaiting()) {
        std::unique_lock<std::mutex> lock(FShared->Lock);
        FShared->Changed.wait_for(lock, std::chrono::milliseconds(FShared->RetryMs),
                                  [&] { return FShared->Stopping || !FShared->Entries.empty(); });
      }
    }
  }

 private:
  // Created at first use and kept for later entries, so a thread with nothing to tell the service
  // opens none.
  TQCHClientSocket& Socket() {
    if (!FSocket) {
      FSocket = std::make_unique<TQCHClientSocket>(kCategorisationWorkerSocket);
      FSocket->UserName = kSingleUserName;
    }
    return *FSocket;
  }

  // A failure to tell the service is logged and does not hold back the training or the removal of
  // the record.
  void Work(const TCategorisationEntry& entry) {
    if (entry.ServiceNumber > 0 && entry.Category != 0)
      CatchAllButAbandonment(
          [&] {
            {
              // The inner block ends the borrow before the service call, so the record is not held
              // during it. An entry with key 0 borrows none, yet the service is still told.
              TBorrowedEmailInfo record;
              if (!entry.KeepWorkingCategory && entry.MsgKey != 0 &&
                  AcquireEmailInfo(entry.MsgKey, record.Ref()))
                record.Get()->SetWorkingCategory(entry.Category);
            }
            std::string reply;
            Socket().CategorizeMessage(entry.ServiceNumber, entry.Category, 0, false, reply);
          },
          [&](const std::string& e) { LogFailure(entry, "Telling the service", e); });
    const std::shared_ptr<TTestList> tests = GlobalTestList();
    if (entry.Train && tests)
      CatchAllButAbandonment([&] { tests->QueueUserCategorisation(entry.MsgKey, entry.Category); },
                             // The entry stays queued in the list; it is applied later.
                             [&](const std::string& e) { LogFailure(entry, "Training", e); });
    if (!entry.DropRecord) return;
    // A record kept for a training queued by an earlier entry waits for it
    // too.
    if (tests && tests->IsCategorisationPending(entry.MsgKey)) {
      // Checked after the queueing above, so this entry's own training counts as pending too. The
      // record then stays until RetryAwaiting finds the training applied.
      std::lock_guard<std::mutex> guard(FShared->Lock);
      FShared->Awaiting.push_back(entry);
      return;
    }
    DropRecordOf(entry);
  }

  // Applies the training when TrainLock is free and lets the records of the
  // applied entries go; true when none waits any more.
  bool RetryAwaiting() {
    const std::shared_ptr<TTestList> tests = GlobalTestList();
    if (tests)
      CatchAllButAbandonment(
          [&] { tests->ApplyPendingWhenFree(); },
          [](const std::string& e) { Log(kCategorisationLog, "Training failed: " + e, 3, true); });
    // Collected under the lock and dropped after it, so callers of Add do not wait for the mail
    // store.
    std::vector<TCategorisationEntry> applied;
    bool empty = false;
    {
      std::lock_guard<std::mutex> guard(FShared->Lock);
      std::vector<TCategorisationEntry>& awaiting = FShared->Awaiting;
      // Walks backwards so that an erase shifts only entries already looked at; an empty list ends
      // the loop before the index could wrap.
      for (std::size_t i = awaiting.size(); i-- > 0;) {
        if (tests && tests->IsCategorisationPending(awaiting[i].MsgKey)) continue;
        applied.push_back(awaiting[i]);
        awaiting.erase(awaiting.begin() + static_cast<std::ptrdiff_t>(i));
      }
      empty = awaiting.empty();
    }
    // The second reversal restores arrival order: of A, B, C with B still pending, C and A are
    // collected, then A is dropped before C.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) DropRecordOf(*it);
    return empty;
  }

  std::shared_ptr<TCategorisationWorker::TShared> FShared;
  std::unique_ptr<TQCHClientSocket> FSocket;
};

}  // namespace

TCategorisationWorker::~TCategorisationWorker() {
  Stop();
}

void TCategorisationWorker::Add(const TCategorisationEntry& entry) {
  TCategorisationEntry dropped;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> guard(FShared->Lock);
    // Lets a new worker run when entries are added after a Stop.
    FShared->Stopping = false;
    // A full queue gives up its oldest entry for the new one, so it never grows past kMaxEntries.
    if (FShared->Entries.size() >= kMaxEntries) {
      dropped = FShared->Entries.front();
      FShared->Entries.pop_front();
      overflow = true;
    }
    FShared->Entries.push_back(entry);
  }
  // Ends the timed wait between retries; WakeThread below serves a worker that has suspended
  // itself instead.
  FShared->Changed.notify_all();
  if (overflow) {
    Log(kCategorisationLog,
        "Too many categorisations wait; the categorisation of " + EntryName(dropped) +
            " is dropped",
        3, true);
    if (dropped.DropRecord) DropRecordOf(dropped);
  }
  if (!ThreadHandleAlive(FWorker)) {
    try {
      FWorker = CreateQuorThread<TCategorisationThread>(false, FShared)->Handle();
    } catch (const std::exception& e) {
      // They wait for the next Add, which tries to start the worker again.
      Log(kCategorisationLog, std::string("No worker for the categorisations: ") + e.what(), 3,
          true);
      return;
    }
  }
  WakeThread(FWorker);
}

void TCategorisationWorker::Stop() {
  std::deque<TCategorisationEntry> dropped;
  {
    std::lock_guard<std::mutex> guard(FShared->Lock);
    FShared->Stopping = true;
    // Emptied under the lock, so the worker can take no further entry; the records are dealt with
    // after the wait below.
    dropped.swap(FShared->Entries);
    // The test list applies what it still holds when it ends; their records
    // stay for that.
    FShared->Awaiting.clear();
  }
  FShared->Changed.notify_all();
  // The destructor calls Stop, and an exception leaving a destructor would end the process, so a
  // failed wait is only logged.
  try {
    if (FWorker && !StopThreadOrAbandon(FWorker, kStopWaitMs))
      Log(kCategorisationLog, "The categorisation worker was still busy; abandoned", 4, false);
  } catch (const std::exception& e) {
    Log(kCategorisationLog,
        std::string("The categorisation worker was not waited for: ") + e.what(), 3, true);
  } catch (...) {
    Log(kCategorisationLog, "The categorisation worker was not waited for", 3, true);
  }
  FWorker.reset();
  if (!dropped.empty())
    Log(kCategorisationLog,
        std::to_string(dropped.size()) + " categorisations were dropped at the end", 3, false);
  for (const TCategorisationEntry& entry : dropped)
    if (entry.DropRecord) DropRecordOf(entry);
}

int TCategorisationWorker::Pending() const {
  std::lock_guard<std::mutex> guard(FShared->Lock);
  // Entries that only await their training are not counted here; AwaitingTraining answers for
  // them.
  return static_cast<int>(FShared->Entries.size()) + (FShared->Working ? 1 : 0);
}

int TCategorisationWorker::AwaitingTraining() const {
  std::lock_guard<std::mutex> guard(FShared->Lock);
  return static_cast<int>(FShared->Awaiting.size());
}

void TCategorisationWorker::SetRetryMs(int ms) {
  {
    std::lock_guard<std::mutex> guard(FShared->Lock);
    FShared->RetryMs = ms;
  }
  FShared->Changed.notify_all();
}

TCategorisationWorker& GlobalCategorisationWorker() {
  // Never freed: the shut-down stops it, and no static destructor runs
  // thread work after the thread list is gone.
  static TCategorisationWorker* const worker = new TCategorisationWorker;
  return *worker;
}

}  // namespace halvorn
