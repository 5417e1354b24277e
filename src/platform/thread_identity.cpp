#include "platform/thread_identity.h"

#include <mutex>
#include <utility>
#include <vector>

namespace halvorn::platform {
namespace {

std::atomic<ThreadId> GNextThreadId{1};

ThreadId DrawThreadId() {
  ThreadId id = GNextThreadId.fetch_add(1);
  // 2^32 threads later the counter wraps; 0 stays "no thread".
  if (id == 0) id = GNextThreadId.fetch_add(1);
  return id;
}

// The record LifeHolder owns, as a plain pointer: trivially destructible, so
// reading it needs no guard of thread-local initialisation.
thread_local const ThreadLife* TLifePointer = nullptr;

// Owns the calling thread's record and marks it ended when the thread's
// thread-local storage goes, which is the last thing a thread does.
struct LifeHolder {
  ThreadLifeRef Life;
  ~LifeHolder() {
    TLifePointer = nullptr;
    if (Life) Life->Ended.store(true);
    TornDown() = true;
  }
  static bool& TornDown() {
    thread_local bool tornDown = false;  // trivially destructible: safe to read late
    return tornDown;
  }
};

thread_local LifeHolder TLife;

// Late callers (other thread-local destructors; on the main thread, static
// destructors once main has returned) get one record per thread that
// already reads as ended: the thread no longer runs any code of ours. It is
// the same record at every late call, so that a lock such a caller enters is
// left by the same owner (a record per call made each Leave a stray one,
// whose log record took the log's lock and left it again, without end).
// The records are kept for the rest of the process, in a list that is never
// freed (static destructors use it): a few bytes a thread, and only for
// threads that make late calls.
thread_local const ThreadLifeRef* TLateLife = nullptr;  // trivially destructible

const ThreadLifeRef& LateThreadLife() {
  if (TLateLife == nullptr) {
    struct TKept {
      std::mutex Guard;
      std::vector<const ThreadLifeRef*> Lives;
    };
    static TKept* const kept = new TKept;
    auto* life = new ThreadLifeRef(std::make_shared<ThreadLife>(0));
    (*life)->Ended.store(true);
    {
      std::lock_guard<std::mutex> guard(kept->Guard);
      kept->Lives.push_back(life);
    }
    TLateLife = life;
  }
  return *TLateLife;
}

}  // namespace

ThreadLifeRef CurrentThreadLife() {
  if (LifeHolder::TornDown()) return LateThreadLife();
  if (!TLife.Life) {
    TLife.Life = std::make_shared<ThreadLife>(DrawThreadId());
    TLifePointer = TLife.Life.get();
  }
  return TLife.Life;
}

const ThreadLife* CurrentThreadLifeIfKnown() {
  if (const ThreadLife* life = TLifePointer) return life;
  return TLateLife != nullptr ? TLateLife->get() : nullptr;
}

ThreadId CurrentThreadId() {
  if (const ThreadLife* life = TLifePointer) return life->Id;
  return CurrentThreadLife()->Id;
}

ThreadLifeRef NewThreadLife() {
  return std::make_shared<ThreadLife>(DrawThreadId());
}

bool AdoptThreadLife(ThreadLifeRef life) {
  if (!life || LifeHolder::TornDown() || TLife.Life) return false;
  TLife.Life = std::move(life);
  TLifePointer = TLife.Life.get();
  return true;
}

}  // namespace halvorn::platform
