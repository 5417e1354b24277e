// The supervision of the four mail workers the main window drives: the
// download thread, the incoming and outgoing processing threads and the send
// thread. It keeps each worker as a TThreadHandle and finds the worker again
// through the thread list (a worker frees itself when it ends), creates and
// resumes them when their queues hold work, watches for hung ones, keeps the
// mail clock's count, the periodic save's stamp and the POP3 login held for
// a download, and stops, terminates or abandons them when the program ends.
//
// It holds no widget and no timer: the window's clocks call it, and tests
// build it directly with stand-in workers (TMailWorkerFactory) and a plain
// TSettingsFields. Main thread only, like the window that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/threads/quor_thread.h"
#include "foundation/time/date_time.h"
#include "transport/pop3_server.h"
#include "ui/app/settings_file.h"
#include "ui/services/mail_worker_factory.h"

namespace halvorn {

class TFileExtensionList;

enum class TMailWorker { Download, Incoming, Outgoing, Send };

// What the supervisor asks of its owner; an empty hook answers false.
struct TWorkerSupervisorHooks {
  // Start-up runs: no starter starts anything.
  std::function<bool()> Creating;
  // The program closes: no starter starts anything.
  std::function<bool()> Closing;
  // The owner is being destroyed: the send starter refuses.
  std::function<bool()> Destroying;
  // The send options are open: the outgoing processing waits, so that no
  // worker takes a message the user is changing.
  std::function<bool()> SendOptionsOpen;
  // The attachment risk table each new incoming thread is given (may be null).
  std::function<std::shared_ptr<TFileExtensionList>()> FileExtensions;
};

// What the held login's part of a status tick came to.
enum class THeldLoginTick {
  None,       // no login is held
  Waiting,    // it waits on
  Released,   // its reply went out
  Forgotten,  // its session or every reader has gone: the tick ends here
};

class TWorkerSupervisor {
 public:
  // `options` is read at each call (the owner's option fields) and must
  // outlive the supervisor.
  TWorkerSupervisor(TMailWorkerFactory workers, const TSettingsFields& options,
                    TWorkerSupervisorHooks hooks = {});
  TWorkerSupervisor(const TWorkerSupervisor&) = delete;
  TWorkerSupervisor& operator=(const TWorkerSupervisor&) = delete;

  // The factory the workers are made with; the owner may complete it (the
  // address-book scan's class) after construction.
  TMailWorkerFactory& Factory() { return FWorkers; }
  const TMailWorkerFactory& Factory() const { return FWorkers; }

  // The worker's handle, empty when none was made or it was forgotten.
  TThreadHandle Handle(TMailWorker worker) const;
  // The handle's thread still answers (suspended threads count).
  bool Alive(TMailWorker worker) const;
  bool AnyAlive() const;
  // The worker runs: registered, alive and not suspended.
  bool Runs(TMailWorker worker) const;
  static bool WorkerRuns(const TThreadHandle& handle);
  // The worker of the handle, under the thread list's lock (held by the
  // caller); null when it cannot be found.
  static TQuorThread* FindWorker(const TThreadHandle& handle);
  // Forgets every handle (a new start-up); the workers are left alone.
  void ForgetWorkers();
  // Watches a worker made elsewhere as the given mail worker; the one it
  // had is forgotten, not stopped.
  void Adopt(TMailWorker worker, const TThreadHandle& handle) { Slot(worker) = handle; }

  // ---- The mail clock ----------------------------------------------------
  // True once, on the first tick that finds the check at start-up asked for
  // ("Check for mail at startup", not the first run).
  bool TakeStartupCheck();
  // Adds `ms` to the clock's count; true (the count back to 0) when it
  // reached the check interval (CheckMailTimeEdit minutes, 30 when it is
  // not a number).
  bool ClockAdvance(int ms);
  // The next periodic check comes one full interval from now.
  void ResetClock() { FClockMs = 0; }
  std::int64_t ClockMs() const { return FClockMs; }
  // A check is due as soon as no reader is connected.
  bool CheckWhenIdle() const { return FCheckWhenIdle; }
  void SetCheckWhenIdle(bool due) { FCheckWhenIdle = due; }

  // ---- Starters ------------------------------------------------------------
  // Makes the download thread when there is none alive (its line time-out
  // from PopClientTimeoutEdit) and starts it with the reason code when it
  // waits. A check asked for while the download is at work is kept (two
  // kept reasons that differ become 0, every account) and started by
  // StartKeptDownload once the download waits again: the running check may
  // skip the accounts the new reason asks for. Main thread.
  void StartDownload(std::uint8_t reason);
  // Starts the check kept by StartDownload when the download waits (or is
  // gone); nothing while none is kept or the starters refuse. The mail
  // clock calls it at every turn. Main thread.
  void StartKeptDownload();
  bool DownloadKept() const { return FDownloadKept; }
  // Each makes its worker when none is alive and resumes it when suspended;
  // they refuse while start-up runs or the program closes, and while one of
  // the same runs already (a dialog pumping messages re-enters them). The
  // outgoing one needs mail due and the send options closed; the send one
  // the client active and mail ready.
  void StartIncoming();
  void StartOutgoing();
  void StartSend();
  // The send thread without the checks of StartSend: made when there is
  // none alive (time-out and retry limit from the options) and resumed.
  void StartSendWorker();

  // ---- Acting on a running worker (nothing when there is none) -----------
  // The download thread's line time-out := PopClientTimeoutEdit seconds, the
  // send thread's reply time-out := SmtpClientTimeoutEdit seconds (not a
  // number: unchanged); its retry limit := the option (30 when not a number).
  void ApplyDownloadTimeOut();
  void ApplySendTimeOut();
  void ApplySendMaxRetrys();
  void CancelDownload();
  // The message in hand stays queued; the next tick makes a new thread.
  void CancelSend();
  // Sets the incoming thread's pause request; true when there is nothing to
  // wait for (no pause request known, no thread, or it rests already).
  bool RequestIncomingPause();
  // The incoming thread is gone or has suspended itself.
  bool IncomingHalted() const;
  void ClearIncomingPause();

  // ---- The watchdog and the periodic save --------------------------------
  // A worker silent for two minutes is asked to stop and, 750 ms later,
  // abandoned (remembered: see AbandonedWorkersRun). Never raises.
  void WatchThreads();
  // True, stamping the time, when half an hour has passed since the last
  // save and no mail worker runs: the owner saves now.
  bool TakeAutoSave();
  // A save made by other means; the next periodic save counts from now.
  void NoteSaved();
  TDateTime LastSaveTime() const { return FLastSaveTime; }

  // ---- The held login ------------------------------------------------------
  // The POP3 server's event after a login with no new mail: answers whether
  // the reply is held (the option is on, the client active, no other login
  // held); the owner then checks mail with reason 4.
  bool HoldLogin(TPop3ServerSpawnedSocket* session);
  // The held login's step of the status tick: `tickMs` more of waiting;
  // `readers` the POP3 server's active connections.
  THeldLoginTick HeldLoginTick(int tickMs, int readers);
  bool LoginHeld() const { return FWaitingLoginSet; }
  // Empty once the held session has gone, while LoginHeld still says one was.
  const TPop3SessionHandle& HeldSession() const { return FWaitingLogin; }
  int LoginWaitMs() const { return FWaitingTime; }

  // ---- Failures and the end ------------------------------------------------
  // A worker posted its failure: given a second to end, else every worker
  // of its class (or this one alone) is killed.
  void WorkerFailed(TMailWorker worker);
  // The closing branch: every worker found is asked to stop (and resumed,
  // the download started with reason 5, to hear it).
  void RequestStops();
  // Every worker still found gets its terminated flag, resumed to see it.
  void TerminateAll();
  // The first worker still alive, as the closing window names it ("Halting
  // ..."); null when none is.
  const char* HaltingText() const;
  // Abandons each mail worker still alive (logged) and forgets its handle.
  void KillAlive();
  // A worker this supervisor abandoned still runs: what it may use must not
  // be freed.
  bool AbandonedWorkersRun() const;

 private:
  TThreadHandle& Slot(TMailWorker worker);
  const TThreadHandle& Slot(TMailWorker worker) const;
  bool StartsRefused() const;
  // Makes the worker with `make` unless the handle's is alive; `setUp`
  // prepares a new one before it first runs.
  static void MakeUnlessAlive(TThreadHandle& handle, const std::function<TQuorThread*()>& make,
                              const std::function<void(TQuorThread&)>& setUp = {});
  // Resumes the handle's worker when suspended; forgets a handle whose
  // worker cannot be found.
  static void ResumeFound(TThreadHandle& handle);
  void KillWorker(TThreadHandle& handle);

  TMailWorkerFactory FWorkers;
  const TSettingsFields& FOptions;
  TWorkerSupervisorHooks FHooks;
  TThreadHandle FDownloadThread;
  TThreadHandle FIncomingThread;
  TThreadHandle FOutgoingThread;
  TThreadHandle FSendThread;
  bool FStartingIncoming = false;
  bool FStartingOutgoing = false;
  bool FStartingSend = false;
  std::vector<TThreadHandle> FKilledWorkers;
  std::int64_t FClockMs = 0;
  bool FStartupCheckDone = false;
  bool FDownloadKept = false;
  std::uint8_t FKeptReason = 0;
  bool FCheckWhenIdle = false;
  TDateTime FLastSaveTime = 0;
  TPop3SessionHandle FWaitingLogin;
  bool FWaitingLoginSet = false;
  int FWaitingTime = 0;
};

}  // namespace halvorn
