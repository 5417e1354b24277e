#include "transport/account_host_namer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/log/log_sink.h"
#include "foundation/threads/abandonment.h"

namespace halvorn {

namespace {

constexpr const char* kLogService = "TAccountHostNamer";

class THostNamerThread : public TQuorThread {
 public:
  explicit THostNamerThread(std::shared_ptr<TAccountHostNamer::TQueue> queue)
      : FQueue(std::move(queue)) {}

 protected:
  void Execute() override {
    while (!CheckTerminated()) {
      TRemoteAccountRef account;
      {
        std::lock_guard<std::mutex> guard(FQueue->Lock);
        if (!FQueue->Accounts.empty()) {
          account = std::move(FQueue->Accounts.front());
          FQueue->Accounts.pop_front();
        }
      }
      if (!account) {
        SuspendUnlessWoken();
        continue;
      }
      // One account's failure must not end the naming of the others.
      CatchAllButAbandonment([&] { account->GetHostText(true); },
                             [](const std::string& what) {
                               Log(kLogService, "Naming the host of an account failed: " + what,
                                   3, true);
                             });
    }
  }

 private:
  std::shared_ptr<TAccountHostNamer::TQueue> FQueue;
};

}  // namespace

TAccountHostNamer::~TAccountHostNamer() {
  Stop();
}

void TAccountHostNamer::Add(const TRemoteAccountRef& account) {
  if (!account) return;
  {
    std::lock_guard<std::mutex> guard(FQueue->Lock);
    std::deque<TRemoteAccountRef>& accounts = FQueue->Accounts;
    if (std::find(accounts.begin(), accounts.end(), account) != accounts.end()) return;
    accounts.push_back(account);
  }
  if (!ThreadHandleAlive(FWorker)) {
    try {
      FWorker = CreateQuorThread<THostNamerThread>(false, FQueue)->Handle();
    } catch (const std::exception& e) {
      // The name is learned at the next login or download instead.
      Log(kLogService, std::string("No worker to name account hosts: ") + e.what(), 3, true);
      std::lock_guard<std::mutex> guard(FQueue->Lock);
      FQueue->Accounts.clear();
      return;
    }
  }
  WakeThread(FWorker);
}

void TAccountHostNamer::Stop() {
  {
    std::lock_guard<std::mutex> guard(FQueue->Lock);
    FQueue->Accounts.clear();
  }
  if (!FWorker) return;
  try {
    if (!StopThreadOrAbandon(FWorker, kStopWaitMs))
      Log(kLogService, "The host naming worker was still in a look-up; abandoned", 4, false);
  } catch (const std::exception& e) {
    Log(kLogService, std::string("The host naming worker was not waited for: ") + e.what(), 3,
        true);
  } catch (...) {
    Log(kLogService, "The host naming worker was not waited for", 3, true);
  }
  FWorker.reset();
}

int TAccountHostNamer::Pending() const {
  std::lock_guard<std::mutex> guard(FQueue->Lock);
  return static_cast<int>(FQueue->Accounts.size());
}

}  // namespace halvorn
