/*
 * Sets the process-wide state at start-up, clears part of it at the end, and routes uncaught
 * errors through one terminate handler. That handler logs the error and passes its text to
 * StackOverflowHook, which calls HandleStackOverflow when the text names a stack overflow. The
 * terminate hook is shared between threads under HookMutex, while the earlier terminate handler is
 * kept at start-up so that the chain can continue to it.
 */
#include "foundation/app/module_startup.h"

#include <signal.h>
#include <sys/stat.h>

#include <exception>
#include <mutex>

#include "foundation/app/log.h"
#include "foundation/app/processes.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/message_loop.h"
#include "foundation/threads/quor_thread.h"
#include "foundation/time/clock.h"

namespace halvorn {

namespace {

constexpr char kApplicationTitle[] = "Halvorn";
constexpr std::size_t kMaxErrorText = 1024;

// Guards the slot in TerminateHook. As a function-local static it is built on first use, whatever
// the order of static initialization.
std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& TerminateHook() {
  static std::function<void()> hook;
  return hook;
}

std::terminate_handler& PreviousTerminateHandler() {
  static std::terminate_handler handler = nullptr;
  return handler;
}

std::string ApplicationTitleForLog() {
  return ApplicationTitle();
}

bool SelectiveOpenRelayForLog() {
  return SelectiveOpenRelay.load();
}

// The program-wide handler of errors that nothing caught: logs the error's
// text, gives it to StackOverflowHook, and ends the program as the standard
// handler does.
[[noreturn]] void UnhandledErrorHandler() {
  // This text stays when std::terminate was called with no exception in flight, or when the thrown
  // object is not a std::exception.
  std::string text = "unknown error";
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
  }
  Log("Utilities", "Unhandled error: " + text, 11, true);
  // On a worker the hook can raise to unwind the thread; swallowing that here lets the handler go
  // on to end the program.
  try {
    StackOverflowHook(text);
  } catch (...) {
  }
  std::terminate_handler previous = PreviousTerminateHandler();
  if (previous != nullptr && previous != &UnhandledErrorHandler) previous();
  std::abort();
}

}  // namespace

std::string ApplicationTitle() {
  return kApplicationTitle;
}

void InitializeUtilityModule(int argc, const char* const* argv) {
  try {
    std::terminate_handler previous = std::set_terminate(&UnhandledErrorHandler);
    // On a repeated call set_terminate returns this very handler; storing it would lose the real
    // predecessor.
    if (previous != &UnhandledErrorHandler) PreviousTerminateHandler() = previous;
    signal(SIGPIPE, SIG_IGN);
    // Each thread's random source seeds itself from the system on first use.

    ResetFolderCachesForTests();
    SetBackupDir("");
    LastNetworkSuccess.store(0);
    CategoryRequestPort.store(6173);
    InWindowProc.store(false);
    UiMode.store(kUiModeLite);
    OwnIPAddress.store(0);
    SelectiveOpenRelay.store(false);
    RelayedProbeCount.store(0);
    RelayedProbeLimit.store(10);
    RelayedProbeDay.store(Now());
    ClearThreadCallbacks();
    SetLogApplicationTitleSource(&ApplicationTitleForLog);
    SetLogSelectiveOpenRelaySource(&SelectiveOpenRelayForLog);

    bool firstRun = false;
    for (int i = 1; i < argc && argv != nullptr; ++i) {
      if (argv[i] != nullptr && SameText1252(argv[i], "-FirstTimeRun")) firstRun = true;
    }
    // The folder caches were reset above, so this path is worked out afresh.
    if (!firstRun) firstRun = !FileExists(GetSettingsFilePath());
    FirstTimeRun.store(firstRun);
  } catch (const std::exception& e) {
    Log("Utilities", std::string("Start-up stopped: ") + e.what(), 11, true);
  }
}

void FinalizeUtilityModule() {
  FinalizeHostNames();
  ShuttingDown.store(true);
  ResetFolderCachesForTests();
  SetBackupDir("");
}

void SetApplicationTerminateHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  TerminateHook() = std::move(hook);
}

void StackOverflowHook(const std::string& errorText) {
  // The phrase has 14 characters, so it is found only when it starts at index 1010 or lower.
  const std::string text = errorText.substr(0, kMaxErrorText);
  if (text.find("Stack overflow") != std::string::npos) HandleStackOverflow();
}

void HandleStackOverflow() {
  if (IsMainThread()) {
    // The hook is copied under the lock and run after its release, so a hook that calls
    // SetApplicationTerminateHook does not deadlock.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(HookMutex());
      hook = TerminateHook();
    }
    if (hook) hook();
    return;
  }
  // A thread cannot end another here; the worker is abandoned and unwinds
  // itself, giving its locks back on the way out.
  if (CurrentQuorThread() != nullptr) {
    KillThreadById(platform::CurrentThreadId());
    CheckAbandoned();
  }
}

}  // namespace halvorn
