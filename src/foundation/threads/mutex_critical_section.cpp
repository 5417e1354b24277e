#include "foundation/threads/mutex_critical_section.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/crypto/random_source.h"
#include "foundation/log/log_sink.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/message_loop.h"
#include "foundation/time/clock.h"

namespace halvorn {
namespace {

// How often a waiter looks whether the owner has ended meanwhile: an ended
// owner never wakes anyone, so the waiter has to look.
constexpr int kOwnerPollMs = 25;

std::atomic<int> GTimeOutForTests{0};

const char* const kMutexCriticalSectionLog = "Locks";

// The calling thread's life record, compared with the owner's by address:
// taking a reference on every entry and exit would cost more than the lock.
// A thread whose storage is being torn down has no record of its own here
// and never matches an owner; its late calls get an ended record (below) when
// they take a lock, as before.
const platform::ThreadLife* Self() {
  return platform::CurrentThreadLifeIfKnown();
}

}  // namespace

TAbstractCriticalSection::TAbstractCriticalSection(std::string name) : FName(std::move(name)) {}

TMutexCriticalSection::TMutexCriticalSection(std::string name)
    : TAbstractCriticalSection(std::move(name)) {}

TMutexCriticalSection::~TMutexCriticalSection() = default;

void TMutexCriticalSection::SetTimeOutForTests(int milliseconds) {
  GTimeOutForTests.store(std::max(0, milliseconds));
}

int TMutexCriticalSection::EffectiveTimeOut() const {
  int forTests = GTimeOutForTests.load();
  int timeOut = forTests > 0 ? forTests : FTimeOut.load();
  return std::max(0, timeOut);
}

bool TMutexCriticalSection::OwnerEndedLocked() const {
  return FOwnerThreadHandle && FOwnerThreadHandle->Ended.load();
}

void TMutexCriticalSection::RenewLocked() {
  FOwnerThreadId = 0;
  FOwnerThreadHandle.reset();
  FCount = 0;
  ++FGeneration;
}

void TMutexCriticalSection::TakeLocked(const platform::ThreadLifeRef& me) {
  FCount = 1;
  FOwnerThreadId = me->Id;
  FOwnerThreadHandle = me;
}

void TMutexCriticalSection::TakeLocked(const platform::ThreadLife* self) {
  // The last owner's record is kept after its Leave: a thread that takes the
  // same lock again and again takes no reference each time.
  if (self == nullptr || FOwnerThreadHandle.get() != self) {
    TakeLocked(platform::CurrentThreadLife());
    return;
  }
  FCount = 1;
  FOwnerThreadId = self->Id;
}

void TMutexCriticalSection::Enter() {
  CheckAbandoned();
  const platform::ThreadLife* const self = Self();
  std::string takeOverNote;
  {
    std::unique_lock<std::mutex> lock(FMonitor);
    if (FCount > 0 && FOwnerThreadHandle.get() == self) {
      ++FCount;
      return;
    }
    // A free lock is taken at once: the wait and its deadline (a random draw
    // and a clock reading) are only worked out when there is something to
    // wait for.
    if (FCount == 0) {
      TakeLocked(self);
      return;
    }
    const platform::ThreadLifeRef me = platform::CurrentThreadLife();
    // Counted while it waits, so that a Leave wakes waiters only when there
    // are some.
    ++FWaiters;
    struct TWaiting {
      int& Waiters;
      ~TWaiting() { --Waiters; }
    } waiting{FWaiters};
    int ownerlessTimeOuts = 0;
    for (;;) {
      const int timeOut = EffectiveTimeOut();
      const int wait = IsMainThread() ? timeOut : timeOut + RandomInt(timeOut);
      const std::int64_t deadline = SteadyMilliseconds() + wait;
      bool taken = false;
      for (;;) {
        if (FCount == 0) {
          TakeLocked(me);
          taken = true;
          break;
        }
        if (OwnerEndedLocked()) {
          takeOverNote = "Took over critical section " + FName + " from ended Thread " +
                         std::to_string(FOwnerThreadId);
          RenewLocked();
          TakeLocked(me);
          taken = true;
          break;
        }
        const std::int64_t left = deadline - SteadyMilliseconds();
        if (left <= 0) break;
        FChanged.wait_for(lock,
                          std::chrono::milliseconds(std::min<std::int64_t>(left, kOwnerPollMs)));
        // An abandoned worker stuck here unwinds at once instead of waiting out
        // the time-out; the unique_lock gives the monitor back on the way.
        CheckAbandoned();
      }
      if (taken) break;

      // The program's fixed wording: "critial" is kept byte for byte.
      std::string text = "Timed out waiting on critial section " + FName + " Owned by Thread " +
                         std::to_string(FOwnerThreadId);
      if (FOwnerThreadHandle) throw ECriticalSectionException(text);  // the owner still runs
      // Held without a recorded owner: cannot happen while the bookkeeping is
      // kept under the monitor, but a broken invariant must not spin forever.
      if (++ownerlessTimeOuts >= 2) throw ECriticalSectionException(text);
    }
  }
  // Logged outside the monitor: the log takes a lock of its own, which may be
  // this very one.
  if (!takeOverNote.empty()) Log(kMutexCriticalSectionLog, takeOverNote, 5, true);
}

bool TMutexCriticalSection::TryEnter() {
  CheckAbandoned();
  const platform::ThreadLife* const self = Self();
  std::string renewNote;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(FMonitor);
    if (FCount > 0 && FOwnerThreadHandle.get() == self) {
      ++FCount;
      taken = true;
    } else if (FCount == 0) {
      TakeLocked(self);
      taken = true;
    } else if (OwnerEndedLocked()) {
      renewNote = "Renewed critical section " + FName + " after ended Thread " +
                  std::to_string(FOwnerThreadId);
      RenewLocked();
    }
  }
  if (!renewNote.empty()) {
    FChanged.notify_all();
    Log(kMutexCriticalSectionLog, renewNote, 5, true);
  }
  return taken;
}

bool TMutexCriticalSection::IsLocked() {
  const platform::ThreadLife* const self = Self();
  bool renewed = false;
  bool locked = false;
  {
    std::lock_guard<std::mutex> lock(FMonitor);
    if (FCount == 0 || FOwnerThreadHandle.get() == self) {
      locked = false;
    } else if (OwnerEndedLocked()) {
      RenewLocked();
      renewed = true;
    } else {
      locked = true;
    }
  }
  if (renewed) FChanged.notify_all();
  return locked;
}

void TMutexCriticalSection::Leave() {
  const platform::ThreadLife* const self = Self();
  bool wake = false;
  bool stray = false;
  {
    std::lock_guard<std::mutex> lock(FMonitor);
    if (FCount <= 0 || FOwnerThreadHandle.get() != self) {
      stray = true;
    } else if (--FCount == 0) {
      wake = FWaiters > 0;
    }
  }
  if (wake) FChanged.notify_all();
  if (stray) {
    Log(kMutexCriticalSectionLog,
        "Leave of critical section " + FName + " by Thread " +
            std::to_string(platform::CurrentThreadId()) + ", which does not hold it",
        5, true);
  }
}

bool TMutexCriticalSection::IsEntered() const {
  std::lock_guard<std::mutex> lock(FMonitor);
  return FCount > 0;
}

platform::ThreadId TMutexCriticalSection::OwnerThreadId() const {
  std::lock_guard<std::mutex> lock(FMonitor);
  return FOwnerThreadId;
}

int TMutexCriticalSection::Count() const {
  std::lock_guard<std::mutex> lock(FMonitor);
  return FCount;
}

bool TMutexCriticalSection::HasOwnerHandle() const {
  std::lock_guard<std::mutex> lock(FMonitor);
  return FCount > 0 && FOwnerThreadHandle;
}

std::uint64_t TMutexCriticalSection::Generation() const {
  std::lock_guard<std::mutex> lock(FMonitor);
  return FGeneration;
}

}  // namespace halvorn
