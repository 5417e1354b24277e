// Names the mail servers of remote accounts away from the main thread.
//
// A login of an intercepted session wants its account to learn the name of
// the server it reached (TRemoteAccount::GetHostText(true)): a reverse DNS
// look-up of up to a second, longer still in sum when the DNS is silent. The
// local servers run on the main thread, so they hand the account to this
// worker instead and answer the login at once. One look-up runs at a time;
// the accounts wait in a queue, each at most once.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "foundation/threads/quor_thread.h"
#include "message/accounts.h"

namespace halvorn {

class TAccountHostNamer {
 public:
  // How long Stop waits for the look-up in progress before it abandons the
  // worker: the reverse look-up's own time-out and a margin.
  static constexpr int kStopWaitMs = 1200;

  TAccountHostNamer() = default;
  // Stops the worker (Stop).
  ~TAccountHostNamer();
  TAccountHostNamer(const TAccountHostNamer&) = delete;
  TAccountHostNamer& operator=(const TAccountHostNamer&) = delete;

  // Queues the account for GetHostText(true), unless it waits in the queue
  // already; starts the worker on first use (again after Stop). A null
  // account does nothing. Never waits for a look-up. Main thread.
  void Add(const TRemoteAccountRef& account);

  // Ends the worker: the accounts still queued are dropped, the look-up in
  // progress is waited for at most kStopWaitMs; a worker still in it then is
  // abandoned and ends by itself (it keeps what it uses alive). Never raises.
  // Main thread.
  void Stop();

  // Accounts queued and not yet taken by the worker. Any thread.
  int Pending() const;

  // The state the worker shares with its owner; it outlives an abandoned
  // worker's owner.
  struct TQueue {
    mutable std::mutex Lock;
    std::deque<TRemoteAccountRef> Accounts;
  };

 private:
  std::shared_ptr<TQueue> FQueue = std::make_shared<TQueue>();
  TThreadHandle FWorker;
};

}  // namespace halvorn
