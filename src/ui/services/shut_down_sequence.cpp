#include "ui/services/shut_down_sequence.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include "foundation/app/log.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/message_loop.h"
#include "platform/qt_main_thread.h"
#include "processing/categorisation_worker.h"
#include "ui/services/worker_supervisor.h"

namespace halvorn {

namespace {

constexpr const char* kShutDownLog = "Main";
constexpr int kPollMs = 100;

void Run(const std::function<void()>& hook) {
  if (hook) hook();
}

// A step of the shut-down whose failure must not keep the next from running.
void Guarded(const char* what, const std::function<void()>& step, int detail = 5) {
  try {
    step();
  } catch (const std::exception& e) {
    Log(kShutDownLog, std::string(what) + e.what(), detail, true);
  }
}

}  // namespace

TShutDownSequence::TShutDownSequence(TWorkerSupervisor& workers, TShutDownHooks hooks)
    : FWorkers(workers), FHooks(std::move(hooks)) {}

void TShutDownSequence::Restart() {
  FExitRequested = false;
  FSessionEnding = false;
  FClosing = false;
}

void TShutDownSequence::SetWaits(int stopMs, int terminateMs) {
  FStopWaitMs = stopMs;
  FTerminateWaitMs = terminateMs;
}

void TShutDownSequence::ShowHaltingStatus() {
  if (const char* text = FWorkers.HaltingText()) Heartbeat(text, -1, -1);
}

void TShutDownSequence::WaitForWorkers(int limitMs) {
  int elapsed = 0;
  while (elapsed < limitMs) {
    try {
      ShowHaltingStatus();
      if (platform::ApplicationTerminating()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      elapsed += kPollMs;
      ProcessMessagesIfMain();
      if (!FWorkers.AnyAlive()) return;
    } catch (const std::exception& e) {
      Log(kShutDownLog, std::string("Waiting for the workers: ") + e.what(), 5, true);
    }
  }
}

void TShutDownSequence::StopWorkers() {
  if (FClosing) return;
  FClosing = true;
  Log(kShutDownLog, "Stopping", 10, false);
  const bool pending = FHooks.StartupPending && FHooks.StartupPending();
  if (pending || !FWorkers.AnyAlive()) return;
  // Asked to stop (and resumed to hear it), then given their time.
  FWorkers.RequestStops();
  WaitForWorkers(FStopWaitMs);
  // Those still alive get their terminated flag, then some more time.
  if (FWorkers.AnyAlive() && !platform::ApplicationTerminating()) FWorkers.TerminateAll();
  if (FWorkers.AnyAlive()) WaitForWorkers(FTerminateWaitMs);
}

void TShutDownSequence::ShutDown() {
  // 1. It runs once.
  if (FShutDownDone) return;
  // 2. The application is ending.
  if (!platform::ApplicationTerminating()) Run(FHooks.TerminateApplication);
  // 3. The ignore record is cleared only while it is ours: another instance
  // started under the wrapper may hold it. Cleared, it goes: the next start
  // makes it anew, and nothing of ours lies in the shared folder meanwhile.
  Guarded("Cannot clear the ignore record: ", [] {
    if (auto* slot = static_cast<std::uint32_t*>(LspGetIgnorePid()))
      if (*slot == static_cast<std::uint32_t>(::getpid())) *slot = 0;
    LspRemoveIgnorePid();
  });
  // 4. Every worker's stop check answers true from now on.
  ShuttingDown.store(true);
  Run(FHooks.StopOwnWork);
  // 5. Only the scan's own threads: an unset class would stop them all.
  if (!FWorkers.Factory().AddressBookClass.IsAny())
    Guarded("Stopping the address-book scan: ",
            [this] { StopThreadsOfClassWait(500, FWorkers.Factory().AddressBookClass); });
  // 6. From now on nothing starts a second shut-down.
  FShutDownDone = true;
  // 7. What was posted to the window is handled.
  Guarded("Shut-down: ", [] { ProcessMessagesIfMain(); });
  // 8. No timer fires any more.
  Run(FHooks.StopTimers);
  // The ESMTP server takes no more mail; what it is committing is durable
  // (and answered, if that ends soon) before anything is saved.
  Run(FHooks.StopSmtpServer);
  // 9. A start-up that never finished saves nothing.
  if (!(FHooks.StartupPending && FHooks.StartupPending())) {
    // 10. Accounts, then settings (the rules file is a seam of SaveSettings).
    Guarded(
        "Saving the accounts failed: ", [this] { Run(FHooks.SaveAccounts); }, 10);
    Guarded(
        "Saving the settings failed: ", [this] { Run(FHooks.SaveSettings); }, 10);
    // 11. The link server goes.
    Run(FHooks.FreeLinkServer);
    // The categorisations still queued are dropped; the tests apply what
    // they hold when they end.
    GlobalCategorisationWorker().Stop();
    // 12. Mail workers still alive are abandoned.
    FWorkers.KillAlive();
    // 13. The other workers are asked to stop and given their time.
    Guarded("Waiting for the workers: ", [] { StopThreadsOfClassWait(3000); });
    // 14. The link server, which shared it, is gone.
    Run(FHooks.FreeFileExtensions);
  }
  Log(kShutDownLog, "Stopped", 10, false);
}

}  // namespace halvorn
