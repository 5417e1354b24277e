// How the program stops once it has decided to: the closing branch (the mail
// workers asked to stop, two bounded waits, their terminated flags between
// them) and the one-time shut-down (the ignore record, the shut-down flag,
// the saves, the workers still alive abandoned, the others waited for).
//
// It holds the state of the ending (closing, exit asked, session ending,
// shut-down done) and the order of the steps; what only the window can do
// (its timers, its servers, its files) it asks through TShutDownHooks.
// No widget: tests build it with a TWorkerSupervisor and their own hooks.
// Main thread only.
#pragma once

#include <functional>

namespace halvorn {

class TWorkerSupervisor;

// The owner's parts of the shut-down; an empty hook does nothing (false).
struct TShutDownHooks {
  // Asks the application to terminate: its event loop ends.
  std::function<void()> TerminateApplication;
  // Start-up has not finished: nothing is saved, no worker was started.
  std::function<bool()> StartupPending;
  // The owner's own background work ends (look-ups, pending delayed saves).
  std::function<void()> StopOwnWork;
  // No timer of the owner fires any more.
  std::function<void()> StopTimers;
  // The ESMTP server takes no more mail; what it is committing is durable
  // before this returns.
  std::function<void()> StopSmtpServer;
  std::function<void()> SaveAccounts;
  // The settings and the rules file.
  std::function<void()> SaveSettings;
  std::function<void()> FreeLinkServer;
  std::function<void()> FreeFileExtensions;
};

class TShutDownSequence {
 public:
  // `workers` must outlive the sequence.
  TShutDownSequence(TWorkerSupervisor& workers, TShutDownHooks hooks);
  TShutDownSequence(const TShutDownSequence&) = delete;
  TShutDownSequence& operator=(const TShutDownSequence&) = delete;

  // The close handler decided to close: every worker starter refuses.
  bool Closing() const { return FClosing; }
  // StopWorkers sets it and Restart clears it; a caller may decide it too.
  void SetClosing(bool closing) { FClosing = closing; }
  // "EXIT Halvorn" was chosen.
  bool ExitRequested() const { return FExitRequested; }
  void RequestExit() { FExitRequested = true; }
  // The desktop session ends.
  bool SessionEnding() const { return FSessionEnding; }
  void SetSessionEnding() { FSessionEnding = true; }
  // The one-time shut-down has run.
  bool ShutDownDone() const { return FShutDownDone; }
  // A new start-up: running again.
  void Restart();

  // The waits of the closing branch, in milliseconds (tests shorten them).
  int StopWaitMs() const { return FStopWaitMs; }
  int TerminateWaitMs() const { return FTerminateWaitMs; }
  void SetWaits(int stopMs, int terminateMs);

  // The closing branch, once: sets Closing; unless start-up is unfinished
  // or no worker is alive, asks the workers to stop, waits up to
  // StopWaitMs, sets the terminated flags of those still alive and waits up
  // to TerminateWaitMs more. The waits process the thread's messages and
  // end early when the application is terminating.
  void StopWorkers();
  // The one-time shut-down (see the steps in the source). Runs once; a
  // failure of one step is logged and the next step runs.
  void ShutDown();

 private:
  void WaitForWorkers(int limitMs);
  void ShowHaltingStatus();

  TWorkerSupervisor& FWorkers;
  TShutDownHooks FHooks;
  bool FClosing = false;
  bool FExitRequested = false;
  bool FSessionEnding = false;
  bool FShutDownDone = false;
  int FStopWaitMs = 5000;
  int FTerminateWaitMs = 10000;
};

}  // namespace halvorn
