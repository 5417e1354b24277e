#include "ui/services/worker_supervisor.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <string>

#include "foundation/app/log.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "message/store/message_repository.h"

namespace halvorn {

namespace {

constexpr const char* kSupervisorLog = "Main";

bool Ask(const std::function<bool()>& hook) {
  return hook && hook();
}

int Milliseconds(std::int32_t seconds) {
  return static_cast<int>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(seconds) * 1000, 0, INT_MAX));
}

// Clears a starter's re-entrancy guard on every way out.
struct TClearGuard {
  bool& Flag;
  ~TClearGuard() { Flag = false; }
};

}  // namespace

TWorkerSupervisor::TWorkerSupervisor(TMailWorkerFactory workers, const TSettingsFields& options,
                                     TWorkerSupervisorHooks hooks)
    : FWorkers(std::move(workers)), FOptions(options), FHooks(std::move(hooks)) {
  FLastSaveTime = Now();
}

TThreadHandle& TWorkerSupervisor::Slot(TMailWorker worker) {
  switch (worker) {
    case TMailWorker::Download:
      return FDownloadThread;
    case TMailWorker::Incoming:
      return FIncomingThread;
    case TMailWorker::Outgoing:
      return FOutgoingThread;
    case TMailWorker::Send:
      break;
  }
  return FSendThread;
}

const TThreadHandle& TWorkerSupervisor::Slot(TMailWorker worker) const {
  return const_cast<TWorkerSupervisor*>(this)->Slot(worker);
}

TThreadHandle TWorkerSupervisor::Handle(TMailWorker worker) const {
  return Slot(worker);
}

bool TWorkerSupervisor::Alive(TMailWorker worker) const {
  const TThreadHandle& handle = Slot(worker);
  return handle && ThreadHandleAlive(handle);
}

bool TWorkerSupervisor::AnyAlive() const {
  for (TMailWorker worker :
       {TMailWorker::Download, TMailWorker::Send, TMailWorker::Incoming, TMailWorker::Outgoing})
    if (Alive(worker)) return true;
  return false;
}

bool TWorkerSupervisor::Runs(TMailWorker worker) const {
  return WorkerRuns(Slot(worker));
}

bool TWorkerSupervisor::WorkerRuns(const TThreadHandle& handle) {
  return handle != nullptr && ThreadIsRunning(handle);
}

TQuorThread* TWorkerSupervisor::FindWorker(const TThreadHandle& handle) {
  TQuorThread* thread = nullptr;
  if (!handle || !FindThreadByHandle(handle, thread)) return nullptr;
  return thread;
}

void TWorkerSupervisor::ForgetWorkers() {
  FDownloadThread.reset();
  FIncomingThread.reset();
  FOutgoingThread.reset();
  FSendThread.reset();
}

bool TWorkerSupervisor::StartsRefused() const {
  return Ask(FHooks.Creating) || Ask(FHooks.Closing);
}

void TWorkerSupervisor::MakeUnlessAlive(TThreadHandle& handle,
                                        const std::function<TQuorThread*()>& make,
                                        const std::function<void(TQuorThread&)>& setUp) {
  if (handle && ThreadHandleAlive(handle)) return;
  handle.reset();
  if (TQuorThread* thread = make ? make() : nullptr) {
    if (setUp) setUp(*thread);
    handle = thread->Handle();
  }
}

void TWorkerSupervisor::ResumeFound(TThreadHandle& handle) {
  TCriticalSectionGuard guard(ThreadListLock());
  TQuorThread* thread = FindWorker(handle);
  if (thread == nullptr) {
    handle.reset();
  } else if (thread->Suspended()) {
    thread->Resume();
  }
}

// ---------------------------------------------------------------------------
// The mail clock

bool TWorkerSupervisor::TakeStartupCheck() {
  // Not while the starters refuse: a tick that comes while start-up still
  // runs (on a busy machine it can take longer than the clock's first turn,
  // and a dialog turns the event loop) would take the check and have its
  // download refused, leaving the user without mail until the first
  // periodic check.
  if (!FOptions.PopCheckAtStartCheckBox || FirstTimeRun.load() || FStartupCheckDone ||
      StartsRefused())
    return false;
  FStartupCheckDone = true;
  // A start-up without its check is otherwise silent in the log.
  Log(kSupervisorLog, "The check for mail at start-up is due", 4, false);
  return true;
}

bool TWorkerSupervisor::ClockAdvance(int ms) {
  FClockMs += ms;
  const std::int64_t interval =
      static_cast<std::int64_t>(StrToIntDef(TrimText(FOptions.CheckMailTimeEdit), 30)) * 60000;
  if (FClockMs < interval) return false;
  FClockMs = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Starters

void TWorkerSupervisor::StartDownload(std::uint8_t reason) {
  MakeUnlessAlive(FDownloadThread, FWorkers.NewDownload, [this](TQuorThread& thread) {
    if (FWorkers.SetDownloadTimeOut)
      FWorkers.SetDownloadTimeOut(thread,
                                  StrToIntDef(TrimText(FOptions.PopClientTimeoutEdit), 60) * 1000);
  });
  if (!FDownloadThread) return;
  TCriticalSectionGuard guard(ThreadListLock());
  TQuorThread* thread = FindWorker(FDownloadThread);
  if (thread == nullptr) {
    FDownloadThread.reset();
  } else if (thread->Suspended()) {
    if (FWorkers.StartDownload) FWorkers.StartDownload(*thread, reason);
    // This start serves whatever was kept for it.
    FDownloadKept = false;
  } else {
    // At work: the running check picks its accounts by its own reason, so
    // this one would be lost (the check at start-up until the first
    // periodic one, a waiting reader until its delay). It runs next.
    const std::uint8_t kept = FDownloadKept && FKeptReason != reason ? 0 : reason;
    if (!FDownloadKept || kept != FKeptReason)
      Log(kSupervisorLog,
          "A check for mail (reason " + std::to_string(reason) +
              ") waits for the download at work",
          4, false);
    FDownloadKept = true;
    FKeptReason = kept;
  }
}

void TWorkerSupervisor::StartKeptDownload() {
  if (!FDownloadKept || StartsRefused()) return;
  {
    TCriticalSectionGuard guard(ThreadListLock());
    TQuorThread* thread = FindWorker(FDownloadThread);
    if (thread != nullptr && !thread->Suspended()) return;
  }
  FDownloadKept = false;
  StartDownload(FKeptReason);
}

void TWorkerSupervisor::StartIncoming() {
  if (FStartingIncoming || StartsRefused()) return;
  FStartingIncoming = true;
  TClearGuard clear{FStartingIncoming};
  MakeUnlessAlive(FIncomingThread, FWorkers.NewIncoming, [this](TQuorThread& thread) {
    if (FWorkers.SetIncomingFileExtensions)
      FWorkers.SetIncomingFileExtensions(thread,
                                         FHooks.FileExtensions ? FHooks.FileExtensions() : nullptr);
  });
  if (FIncomingThread) ResumeFound(FIncomingThread);
}

void TWorkerSupervisor::StartOutgoing() {
  if (FStartingOutgoing || StartsRefused() || Ask(FHooks.SendOptionsOpen)) return;
  FStartingOutgoing = true;
  TClearGuard clear{FStartingOutgoing};
  std::int32_t due = 0, held = 0, scheduled = 0;
  CountUnprocessedOutgoing(due, held, scheduled);
  if (due <= 0) return;
  MakeUnlessAlive(FOutgoingThread, FWorkers.NewOutgoing);
  if (FOutgoingThread) ResumeFound(FOutgoingThread);
}

void TWorkerSupervisor::StartSend() {
  if (FStartingSend || StartsRefused() || Ask(FHooks.Destroying)) return;
  FStartingSend = true;
  TClearGuard clear{FStartingSend};
  if (!FOptions.SmtpClientActiveCheckBox) return;
  std::int32_t ready = 0, retryA = 0, retryB = 0;
  CountProcessedOutgoing(ready, retryA, retryB);
  if (ready <= 0) return;
  StartSendWorker();
}

void TWorkerSupervisor::StartSendWorker() {
  MakeUnlessAlive(FSendThread, FWorkers.NewSend, [this](TQuorThread& thread) {
    std::int32_t seconds = 60;
    if (!TryStrToInt(TrimText(FOptions.SmtpClientTimeoutEdit), seconds)) seconds = 60;
    std::int32_t retrys = 60;
    if (!TryStrToInt(TrimText(FOptions.SmtpMaxRetrysMaskEdit), retrys)) retrys = 60;
    if (FWorkers.SetSendTimeOut) FWorkers.SetSendTimeOut(thread, Milliseconds(seconds));
    if (FWorkers.SetSendMaxRetrys) FWorkers.SetSendMaxRetrys(thread, retrys);
  });
  if (FSendThread) ResumeFound(FSendThread);
}

// ---------------------------------------------------------------------------
// Acting on a running worker

void TWorkerSupervisor::ApplyDownloadTimeOut() {
  std::int32_t seconds = 0;
  if (!TryStrToInt(TrimText(FOptions.PopClientTimeoutEdit), seconds)) return;
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindWorker(FDownloadThread))
    if (FWorkers.SetDownloadTimeOut) FWorkers.SetDownloadTimeOut(*thread, Milliseconds(seconds));
}

void TWorkerSupervisor::ApplySendTimeOut() {
  std::int32_t seconds = 0;
  if (!TryStrToInt(TrimText(FOptions.SmtpClientTimeoutEdit), seconds)) return;
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindWorker(FSendThread))
    if (FWorkers.SetSendTimeOut) FWorkers.SetSendTimeOut(*thread, Milliseconds(seconds));
}

void TWorkerSupervisor::ApplySendMaxRetrys() {
  std::int32_t count = 30;
  if (!TryStrToInt(TrimText(FOptions.SmtpMaxRetrysMaskEdit), count)) count = 30;
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindWorker(FSendThread))
    if (FWorkers.SetSendMaxRetrys) FWorkers.SetSendMaxRetrys(*thread, count);
}

void TWorkerSupervisor::CancelDownload() {
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindWorker(FDownloadThread))
    if (FWorkers.CancelDownload) FWorkers.CancelDownload(*thread);
}

void TWorkerSupervisor::CancelSend() {
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindWorker(FSendThread)) {
    if (FWorkers.RequestSendStop) FWorkers.RequestSendStop(*thread);
    if (thread->Suspended()) thread->Resume();
  }
}

bool TWorkerSupervisor::RequestIncomingPause() {
  if (!FWorkers.SetIncomingPauseRequest) return true;
  // The request comes first, also for a resting thread: arriving mail
  // wakes it from another thread at any moment, and it must then find the
  // request and rest on until the mode and the built-in rule are set.
  TCriticalSectionGuard guard(ThreadListLock());
  TQuorThread* thread = FindWorker(FIncomingThread);
  if (thread == nullptr) return true;
  FWorkers.SetIncomingPauseRequest(*thread, true);
  return thread->Suspended();
}

bool TWorkerSupervisor::IncomingHalted() const {
  TCriticalSectionGuard guard(ThreadListLock());
  TQuorThread* thread = FindWorker(FIncomingThread);
  return thread == nullptr || thread->Suspended();
}

void TWorkerSupervisor::ClearIncomingPause() {
  if (!FWorkers.SetIncomingPauseRequest) return;
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* thread = FindWorker(FIncomingThread))
    FWorkers.SetIncomingPauseRequest(*thread, false);
}

// ---------------------------------------------------------------------------
// The watchdog and the periodic save

void TWorkerSupervisor::WatchThreads() {
  try {
    // The abandoned ones are remembered: the program must not free what
    // they may still use when it ends.
    std::vector<TThreadHandle> registered;
    {
      TCriticalSectionGuard guard(ThreadListLock());
      for (TQuorThread* thread : ListThreadsOfClass()) registered.push_back(thread->Handle());
    }
    if (CountHungThreads(120, true) == 0) return;
    for (const TThreadHandle& handle : registered) {
      TQuorThread* thread = nullptr;
      if (ThreadHandleAlive(handle) && !FindThreadByHandle(handle, thread))
        FKilledWorkers.push_back(handle);
    }
  } catch (const std::exception& e) {
    Log(kSupervisorLog, std::string("The watchdog failed: ") + e.what(), 5, true);
  }
}

bool TWorkerSupervisor::TakeAutoSave() {
  if (ElapsedSince(FLastSaveTime) < 30.0 / (24 * 60)) return false;
  for (TMailWorker worker :
       {TMailWorker::Download, TMailWorker::Incoming, TMailWorker::Outgoing, TMailWorker::Send})
    if (Runs(worker)) return false;
  FLastSaveTime = Now();
  return true;
}

void TWorkerSupervisor::NoteSaved() {
  FLastSaveTime = Now();
}

// ---------------------------------------------------------------------------
// The held login

bool TWorkerSupervisor::HoldLogin(TPop3ServerSpawnedSocket* session) {
  const bool wait =
      FOptions.AutoPopDownloadCheckBox && !FWaitingLogin && FOptions.Pop3ClientActiveCheckBox;
  if (!wait || session == nullptr) return wait;
  FWaitingLogin = session->Handle();
  FWaitingLoginSet = true;
  FWaitingTime = 0;
  return true;
}

THeldLoginTick TWorkerSupervisor::HeldLoginTick(int tickMs, int readers) {
  if (!FWaitingLoginSet) return THeldLoginTick::None;
  FWaitingTime += tickMs;
  const auto forget = [this] {
    FWaitingLogin = TPop3SessionHandle();
    FWaitingLoginSet = false;
    FWaitingTime = 0;
  };
  // A session that has gone is forgotten, whether or not another reader
  // is connected meanwhile.
  if (!FWaitingLogin || readers == 0) {
    forget();
    return THeldLoginTick::Forgotten;
  }
  const int delay = StrToIntDef(TrimText(FOptions.AutoPopDownloadIntEdit), 10) * 1000;
  // The new mail is ready once nothing downloads, nothing waits to be
  // processed and the incoming thread rests: until its batch commits it
  // keeps the messages it took out of the queue claimed, and a mailbox
  // opened then would list none of them.
  if (FWaitingTime <= delay && (Runs(TMailWorker::Download) || Runs(TMailWorker::Incoming) ||
                                CountUnprocessedIncoming() != 0))
    return THeldLoginTick::Waiting;
  try {
    if (TPop3ServerSpawnedSocket* session = FWaitingLogin.Get()) session->ReleaseWaitingLogin();
  } catch (const std::exception& e) {
    Log(kSupervisorLog, std::string("Releasing the held login failed: ") + e.what(), 5, true);
  }
  forget();
  return THeldLoginTick::Released;
}

// ---------------------------------------------------------------------------
// Failures and the end

void TWorkerSupervisor::KillWorker(TThreadHandle& handle) {
  try {
    TCriticalSectionGuard guard(ThreadListLock());
    if (TQuorThread* thread = FindWorker(handle)) {
      if (KillThread(thread)) FKilledWorkers.push_back(handle);
    }
  } catch (const std::exception& e) {
    Log(kSupervisorLog, std::string("Cannot kill a worker: ") + e.what(), 5, true);
  }
  handle.reset();
}

void TWorkerSupervisor::WorkerFailed(TMailWorker worker) {
  TThreadHandle& handle = Slot(worker);
  if (!handle) return;
  const TThreadClass& threadClass = worker == TMailWorker::Download   ? FWorkers.DownloadClass
                                    : worker == TMailWorker::Incoming ? FWorkers.IncomingClass
                                    : worker == TMailWorker::Outgoing ? FWorkers.OutgoingClass
                                                                      : FWorkers.SendClass;
  const TThreadHandle failed = handle;
  if (!WaitThreadWithTimeout(failed, 1000, true)) {
    // Not ended: every worker of its class goes; the next tick makes a new
    // one. A factory without that class kills nothing else.
    if (!threadClass.IsAny()) {
      KillThreadsOfClass(threadClass);
    } else {
      KillWorker(handle);
    }
    if (ThreadHandleAlive(failed)) FKilledWorkers.push_back(failed);
  }
}

void TWorkerSupervisor::RequestStops() {
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* download = FindWorker(FDownloadThread)) {
    if (FWorkers.RequestDownloadStop) FWorkers.RequestDownloadStop(*download);
    if (download->Suspended() && FWorkers.StartDownload) FWorkers.StartDownload(*download, 5);
  }
  if (TQuorThread* incoming = FindWorker(FIncomingThread)) {
    if (FWorkers.RequestIncomingStop) FWorkers.RequestIncomingStop(*incoming);
    if (incoming->Suspended()) incoming->Resume();
  }
  if (TQuorThread* outgoing = FindWorker(FOutgoingThread)) {
    if (FWorkers.RequestOutgoingStop) FWorkers.RequestOutgoingStop(*outgoing);
    if (outgoing->Suspended()) outgoing->Resume();
  }
  if (TQuorThread* send = FindWorker(FSendThread)) {
    if (FWorkers.RequestSendStop) FWorkers.RequestSendStop(*send);
    if (send->Suspended()) send->Resume();
  }
}

void TWorkerSupervisor::TerminateAll() {
  TCriticalSectionGuard guard(ThreadListLock());
  if (TQuorThread* send = FindWorker(FSendThread)) {
    send->Terminate();
    if (send->Suspended()) send->Resume();
  }
  if (TQuorThread* download = FindWorker(FDownloadThread)) {
    download->Terminate();
    if (download->Suspended() && FWorkers.StartDownload) FWorkers.StartDownload(*download, 5);
  }
  if (TQuorThread* incoming = FindWorker(FIncomingThread)) {
    incoming->Terminate();
    if (incoming->Suspended()) incoming->Resume();
  }
  if (TQuorThread* outgoing = FindWorker(FOutgoingThread)) {
    outgoing->Terminate();
    if (outgoing->Suspended()) outgoing->Resume();
  }
}

const char* TWorkerSupervisor::HaltingText() const {
  if (Alive(TMailWorker::Send)) return "Halting E-mail Send";
  if (Alive(TMailWorker::Download)) return "Halting Downloads";
  if (Alive(TMailWorker::Incoming)) return "Halting E-mail Processing";
  if (Alive(TMailWorker::Outgoing)) return "Halting E-mail Processing~";
  return nullptr;
}

void TWorkerSupervisor::KillAlive() {
  for (TThreadHandle* handle : {&FDownloadThread, &FSendThread, &FIncomingThread, &FOutgoingThread})
    if (*handle && ThreadHandleAlive(*handle)) {
      Log(kSupervisorLog, "A mail worker did not stop in time; left behind", 10, true);
      KillWorker(*handle);
    }
}

bool TWorkerSupervisor::AbandonedWorkersRun() const {
  for (const TThreadHandle& handle : FKilledWorkers)
    if (ThreadHandleAlive(handle)) return true;
  return false;
}

}  // namespace halvorn
