#include "processing/processing_look_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/app/developer_mode.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/environment_texts.h"
#include "foundation/text/numbers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/quor_thread.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"

namespace halvorn {

namespace {

constexpr int kStopWaitMs = 5000;
constexpr int kReleaseSliceMs = 100;

// Gives the look-ahead's claim of a message back when the scope ends.
struct TClaimRelease {
  const TEmailMsgRef& Msg;
  TClaimOwner Owner;
  ~TClaimRelease() {
    try {
      Msg->Unlock(Owner, kLookAheadName);
    } catch (...) {
      // The claim counts as free once the owner's token goes.
    }
  }
};

}  // namespace

// Shared by the object and its workers; the last of them frees it.
struct TProcessingLookAhead::TState {
  explicit TState(TEmailMsgList* queue) : Queue(queue) {}

  TEmailMsgList* const Queue;
  TScopedClaimOwner Owner;
  std::mutex Lock;
  std::condition_variable Changed;
  // Guarded by Lock.
  std::deque<TEmailMsgRef> Waiting;
  bool Sums = true;  // the waiting messages' checksums are wanted too
  std::deque<TEmailMsgRef> ToFree;       // texts to let go, after the waiting ones
  std::vector<const TEmailMsg*> InHand;  // the messages being prepared or freed now
  int Running = 0;                       // workers whose Execute has not returned
  int Prepared = 0;
  bool Stopping = false;
  std::vector<TThreadHandle> Workers;

  // The next message for a worker, counted busy, whether its text is to be
  // let go rather than prepared, and whether its checksums are wanted; null
  // when there is none or the look-ahead stops.
  TEmailMsgRef Take(bool& free, bool& sums) {
    std::lock_guard<std::mutex> guard(Lock);
    if (Stopping) return nullptr;
    std::deque<TEmailMsgRef>& jobs = Waiting.empty() ? ToFree : Waiting;
    if (jobs.empty()) return nullptr;
    free = &jobs == &ToFree;
    TEmailMsgRef msg = std::move(jobs.front());
    jobs.pop_front();
    InHand.push_back(msg.get());
    sums = Sums;
    return msg;
  }
  bool IsStopping() {
    std::lock_guard<std::mutex> guard(Lock);
    return Stopping;
  }
  void Done(const TEmailMsg* msg, bool prepared) {
    {
      std::lock_guard<std::mutex> guard(Lock);
      const auto found = std::find(InHand.begin(), InHand.end(), msg);
      if (found != InHand.end()) InHand.erase(found);
      if (prepared) ++Prepared;
    }
    Changed.notify_all();
  }
};

namespace {

class TLookAheadWorker : public TQuorThread {
 public:
  explicit TLookAheadWorker(std::shared_ptr<TProcessingLookAhead::TState> state)
      : FState(std::move(state)) {}

 protected:
  void Execute() override {
    struct TEnd {
      TProcessingLookAhead::TState& State;
      ~TEnd() {
        {
          std::lock_guard<std::mutex> guard(State.Lock);
          --State.Running;
        }
        State.Changed.notify_all();
      }
    } end{*FState};
    CatchAllButAbandonment(
        [&] {
          while (!CheckTerminated() && !FState->IsStopping()) {
            bool free = false;
            bool sums = true;
            TEmailMsgRef msg = FState->Take(free, sums);
            if (!msg) {
              SuspendUnlessWoken();
              continue;
            }
            // The message leaves the worker's hand however Prepare ends, an
            // abandonment included, so that no Release waits for it.
            struct TDone {
              TProcessingLookAhead::TState& State;
              const TEmailMsg* Msg;
              bool Prepared = false;
              ~TDone() { State.Done(Msg, Prepared); }
            } done{*FState, msg.get()};
            // A message that breaks the parse is the processing thread's to
            // report; here it is only left unprepared.
            CatchAllButAbandonment(
                [&] {
                  if (free)
                    TProcessingLookAhead::FreeText(msg, FState->Queue, FState->Owner.Token());
                  else
                    done.Prepared = TProcessingLookAhead::Prepare(msg, FState->Queue,
                                                                  FState->Owner.Token(), sums);
                },
                [](const std::string&) {});
          }
        },
        [](const std::string& error) {
          Log(kLookAheadName, "The look-ahead worker failed: " + error, 3, true);
        });
  }

 private:
  std::shared_ptr<TProcessingLookAhead::TState> FState;
};

}  // namespace

int LookAheadWorkerCount() {
  const std::string wanted = GetEnvironmentVar("HALVORN_LOOK_AHEAD_WORKERS");
  if (!wanted.empty()) return std::clamp(StrToIntDef(wanted, 0), 0, 8);
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(processors - 1, 0, 2);
}

TProcessingLookAhead::TProcessingLookAhead(int workers, TEmailMsgList* queue)
    : FState(std::make_shared<TState>(queue)) {
  for (int i = 0; i < workers && queue != nullptr; ++i) {
    TLookAheadWorker* worker = nullptr;
    try {
      worker = CreateQuorThread<TLookAheadWorker>(true, FState);
    } catch (const std::exception& error) {
      // The processing thread does the work itself.
      Log(kLookAheadName, std::string("No look-ahead worker could be started: ") + error.what(), 3,
          true);
      break;
    }
    worker->SetFreeOnTerminate(true);
    {
      std::lock_guard<std::mutex> guard(FState->Lock);
      ++FState->Running;
      FState->Workers.push_back(worker->Handle());
    }
    ++FWorkers;
    worker->Resume();
  }
}

TProcessingLookAhead::~TProcessingLookAhead() {
  std::vector<TThreadHandle> workers;
  std::unique_lock<std::mutex> lock(FState->Lock);
  FState->Stopping = true;
  FState->Waiting.clear();
  FState->ToFree.clear();
  workers = FState->Workers;
  lock.unlock();
  // A worker that suspended itself looks again and sees the stop.
  for (const TThreadHandle& handle : workers) WakeThread(handle);
  lock.lock();
  FState->Changed.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                           [&] { return FState->Running == 0; });
}

void TProcessingLookAhead::Offer(std::vector<TEmailMsgRef> messages, bool sums) {
  std::vector<TThreadHandle> workers;
  {
    std::lock_guard<std::mutex> guard(FState->Lock);
    if (FState->Workers.empty() || FState->Stopping) return;
    FState->Waiting.assign(std::make_move_iterator(messages.begin()),
                           std::make_move_iterator(messages.end()));
    FState->Sums = sums;
    if (FState->Waiting.empty()) return;
    workers = FState->Workers;
  }
  for (const TThreadHandle& handle : workers) WakeThread(handle);
}

void TProcessingLookAhead::FreeTexts(std::vector<TEmailMsgRef> messages) {
  std::vector<TThreadHandle> workers;
  {
    std::lock_guard<std::mutex> guard(FState->Lock);
    if (!FState->Workers.empty() && !FState->Stopping) {
      for (TEmailMsgRef& msg : messages) FState->ToFree.push_back(std::move(msg));
      workers = FState->Workers;
      messages.clear();
    }
  }
  // Without workers the caller lets them go itself.
  for (const TEmailMsgRef& msg : messages) msg->ReleaseText();
  if (!workers.empty()) WakeThread(workers.front());
}

void TProcessingLookAhead::Release(const TEmailMsgRef& msg) {
  std::unique_lock<std::mutex> lock(FState->Lock);
  if (FState->Workers.empty()) return;
  std::deque<TEmailMsgRef>& waiting = FState->Waiting;
  waiting.erase(std::remove(waiting.begin(), waiting.end(), msg), waiting.end());
  std::deque<TEmailMsgRef>& toFree = FState->ToFree;
  toFree.erase(std::remove(toFree.begin(), toFree.end(), msg), toFree.end());
  const auto inHand = [&] {
    const std::vector<const TEmailMsg*>& hand = FState->InHand;
    return std::find(hand.begin(), hand.end(), msg.get()) != hand.end();
  };
  while (inHand()) {
    FState->Changed.wait_for(lock, std::chrono::milliseconds(kReleaseSliceMs),
                             [&] { return !inHand(); });
    // Every worker has ended (abandoned at shut-down): nobody holds it.
    if (FState->Running == 0) return;
    if (inHand()) {
      lock.unlock();
      CheckAbandoned();
      lock.lock();
    }
  }
}

int TProcessingLookAhead::PreparedCount() const {
  std::lock_guard<std::mutex> guard(FState->Lock);
  return FState->Prepared;
}

void TProcessingLookAhead::FreeText(const TEmailMsgRef& msg, TEmailMsgList* queue,
                                    TClaimOwner owner) {
  if (!msg || msg->GetList() != queue || msg->IsFlaggedDeleted() || msg->IsLockedByOther()) return;
  // Under a claim: a run that has claimed the message meanwhile keeps what
  // it reads.
  if (!msg->Lock(owner, kLookAheadName)) return;
  const TClaimRelease release{msg, owner};
  msg->ReleaseText();
}

bool TProcessingLookAhead::Prepare(const TEmailMsgRef& msg, TEmailMsgList* queue,
                                   TClaimOwner owner, bool sums) {
  if (!msg || msg->GetList() != queue || msg->IsFlaggedDeleted() || msg->IsLockedByOther())
    return false;
  if (!msg->Lock(owner, kLookAheadName)) return false;
  const TClaimRelease release{msg, owner};
  // Claimed and, below, locked: what is worked out is of the queued text,
  // and nobody changes or moves the message meanwhile. An abandoned run's
  // changes are for the processing thread to drop.
  if (msg->GetList() != queue || msg->IsFlaggedDeleted() || !msg->GetSaveChanges()) return false;
  TCriticalSectionGuard guard(msg->MessageLock());
  const bool wasChanged = msg->IsChanged();
  if (!msg->EnsureLoaded()) return false;
  msg->GetParts();
  // Reading and parsing are not changes of the message: the processing
  // thread would do the same at its turn.
  if (!wasChanged && msg->IsChanged()) msg->SetChanged(false);
  // In developer mode the first computation also writes its trace into the
  // match report, which the processing thread's run must do itself.
  if (sums && !IsDeveloperMode()) {
    TCheckSumArray array;
    msg->GetCheckSums(array, false);
  }
  // The HTML alternative its run adds to a plain-only body.
  if (sums) {
    const std::shared_ptr<const TProcessingOptions> options =
        GetGlobalProcessingOptions(kSingleUserName);
    if (options && options->AddMultipartAlternative) msg->PrepareHtmlAlternative();
  }
  return true;
}

}  // namespace halvorn
