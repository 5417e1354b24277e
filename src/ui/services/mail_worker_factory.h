// How the main window makes and drives its mail workers: the seam between
// the window's worker supervision (worker_supervisor.h) and the real
// threads, which tests replace with stand-ins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/threads/quor_thread.h"

namespace halvorn {

class TFileExtensionList;

// How the window makes and drives its mail workers. RealMailWorkers gives
// the download thread and the incoming and outgoing processing threads;
// tests give stand-ins. Each New... makes a worker created suspended that frees itself
// when it ends (or answers null when there is no such worker yet). The
// other functions act on a worker found by its handle, under the thread
// list's lock.
struct TMailWorkerFactory {
  std::function<TQuorThread*()> NewDownload;
  // The line time-out of the download, in milliseconds.
  std::function<void(TQuorThread&, int)> SetDownloadTimeOut;
  // Starts (or resumes) the download with a reason code (0 to 7).
  std::function<void(TQuorThread&, std::uint8_t)> StartDownload;
  // The stop request of shut-down (the worker is started afterwards).
  std::function<void(TQuorThread&)> RequestDownloadStop;
  // The cancel of the Status tab's button.
  std::function<void(TQuorThread&)> CancelDownload;
  TThreadClass DownloadClass;

  std::function<TQuorThread*()> NewIncoming;
  // Hands the window's file-extension table to a new incoming thread before
  // it first runs.
  std::function<void(TQuorThread&, std::shared_ptr<TFileExtensionList>)> SetIncomingFileExtensions;
  std::function<void(TQuorThread&)> RequestIncomingStop;
  // Sets or clears the incoming thread's pause request: while set it takes
  // no new message and suspends itself (a change of mode waits for that).
  std::function<void(TQuorThread&, bool)> SetIncomingPauseRequest;
  TThreadClass IncomingClass;

  std::function<TQuorThread*()> NewOutgoing;
  std::function<void(TQuorThread&)> RequestOutgoingStop;

  // The classes of the outgoing processing and the send thread, whose
  // failure messages kill every registered worker of the class. Left as any
  // class (IsAny) while there is no such worker: then only the failed
  // handle's worker is killed.
  TThreadClass OutgoingClass;
  TThreadClass SendClass;

  // The send thread: made suspended; its reply time-out (ms) and retry
  // limit, which the window may change while it runs; its stop request
  // (the Cancel button, shut-down).
  std::function<TQuorThread*()> NewSend;
  std::function<void(TQuorThread&, int)> SetSendTimeOut;
  std::function<void(TQuorThread&, int)> SetSendMaxRetrys;
  std::function<void(TQuorThread&)> RequestSendStop;

  // The address-book scan's class: shut-down asks its threads to stop and
  // waits up to 500 ms for them. Unset (IsAny) while there is no scan, so
  // that the wait does not stop every thread.
  TThreadClass AddressBookClass;
};
TMailWorkerFactory RealMailWorkers();
// Fills the send thread's members of the factory (main_quor_form_send_thread.cpp).
void AddSendWorker(TMailWorkerFactory& workers);

}  // namespace halvorn
