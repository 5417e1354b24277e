// How the main window stops: the close query's closing branch (stop
// requests, two bounded waits), the one-time shut-down, and the end of the
// session that the termination signals stand for.
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/app/log.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/message_loop.h"
#include "foundation/time/clock.h"
#include "processing/categorisation_worker.h"
#include "processing/link/link_server.h"
#include "platform/dialogs.h"
#include "platform/qt_main_thread.h"
#include "ui/closing_form.h"
#include "ui/cool_tray_icon.h"
#include "ui/main_quor_form.h"

namespace halvorn {

namespace {

constexpr const char* kMainQuorFormCloseLog = "Main";
constexpr int kPollMs = 100;

// The close question: its two lines, CR LF between them.
constexpr const char* kCloseQuestion =
    "Closing Halvorn will result in mail no longer being processed by Halvorn.\r\n"
    "Would you like Halvorn to minimize to your system tray instead?";

}  // namespace

bool TMainQuorForm::IsClosing() const {
  return FDestroying || FExitRequested || FSessionEnding || FShutDownDone;
}

bool TMainQuorForm::AnyWorkerAlive() const {
  for (const TThreadHandle* handle :
       {&FDownloadThread, &FSendThread, &FIncomingThread, &FOutgoingThread})
    if (*handle && ThreadHandleAlive(*handle)) return true;
  return false;
}

bool TMainQuorForm::AbandonedWorkersRun() const {
  for (const TThreadHandle& handle : FKilledWorkers)
    if (ThreadHandleAlive(handle)) return true;
  return false;
}

void TMainQuorForm::closeEvent(QCloseEvent* event) {
  if (FCloseAllowed) {
    event->accept();
    return;
  }
  bool canClose = false;
  FormCloseQuery(canClose);
  if (canClose) {
    FCloseAllowed = true;
    event->accept();
  } else {
    event->ignore();
  }
}

void TMainQuorForm::SessionEnding() {
  FSessionEnding = true;
  if (FAskingToClose) {
    // The close question is open: it is answered No, and the close query
    // that asked it closes. The desktop's log-out does not wait for a user.
    Log(kMainQuorFormCloseLog, "The session ends while the close question is open: closing", 8,
        false);
    if (QWidget* question = QApplication::activeModalWidget()) question->close();
    return;
  }
  if (FInCloseQuery) {
    // A second request while the workers are waited for: the waits end at
    // their next poll, and the event loop ends once the close is done (the
    // shut-down does not quit it again when the flag is already up).
    Log(kMainQuorFormCloseLog, "Asked again to stop: not waiting for the workers any longer", 8,
        false);
    TerminateApplication();
    return;
  }
  if (FShutDownDone) return;
  if (FInFormCreate) {
    // Start-up has not finished: the event loop is not running yet. The
    // program ends as soon as it would start.
    TerminateApplication();
    return;
  }
  close();
}

void TMainQuorForm::ShowHaltingStatus() {
  const char* text = nullptr;
  if (FSendThread && ThreadHandleAlive(FSendThread)) {
    text = "Halting E-mail Send";
  } else if (FDownloadThread && ThreadHandleAlive(FDownloadThread)) {
    text = "Halting Downloads";
  } else if (FIncomingThread && ThreadHandleAlive(FIncomingThread)) {
    text = "Halting E-mail Processing";
  } else if (FOutgoingThread && ThreadHandleAlive(FOutgoingThread)) {
    text = "Halting E-mail Processing~";
  }
  if (text != nullptr) Heartbeat(text, -1, -1);
}

void TMainQuorForm::StopWorkersForClose() {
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

void TMainQuorForm::WaitForWorkers(int limitMs) {
  int elapsed = 0;
  while (elapsed < limitMs) {
    try {
      ShowHaltingStatus();
      if (platform::ApplicationTerminating()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      elapsed += kPollMs;
      ProcessMessagesIfMain();
      if (!AnyWorkerAlive()) return;
    } catch (const std::exception& e) {
      Log(kMainQuorFormCloseLog, std::string("Waiting for the workers: ") + e.what(), 5, true);
    }
  }
}

void TMainQuorForm::FormCloseQuery(bool& canClose) {
  canClose = true;
  if (FInCloseQuery) return;
  if (FAskingToClose) {
    // The question already open decides; an exit or a session end asked
    // meanwhile makes it close.
    canClose = false;
    return;
  }
  // 1. Only the close box of a window in view can be kept from closing.
  if (!FSessionEnding && !FExitRequested && isVisible()) {
    const bool tray = TCoolTrayIcon::TrayAvailable();
    bool toTray = false;
    if (ClosetoTray1 && tray) {
      toTray = true;
    } else {
      // Without a notification area the window could not hide: the close
      // box always asks, and Yes minimises.
      FAskingToClose = true;
      int answer = platform::mrCancel;
      try {
        answer = AskUser(kCloseQuestion, platform::mtWarning,
                         platform::mbYes | platform::mbNo | platform::mbCancel |
                             platform::mbYesToAll);
      } catch (const std::exception& e) {
        Log(kMainQuorFormCloseLog, std::string("The close question failed: ") + e.what(), 8, true);
      }
      FAskingToClose = false;
      if (FSessionEnding || FExitRequested) answer = platform::mrNo;
      switch (answer) {
        case platform::mrNo:
          break;
        case platform::mrYes:
          toTray = true;
          break;
        case platform::mrYesToAll:
          toTray = true;
          ClosetoTray1 = true;
          SyncTrayMenu();
          break;
        default:
          // Cancel, or nobody could answer: nothing happens.
          canClose = false;
          return;
      }
    }
    if (toTray) {
      // 2. To the tray, or minimised where there is none: the program goes on.
      canClose = false;
      if (tray) {
        HideToTray(nullptr);
      } else {
        showMinimized();
      }
      return;
    }
  }
  FInCloseQuery = true;
  struct TLeave {
    bool& Flag;
    ~TLeave() { Flag = false; }
  } leave{FInCloseQuery};
  try {
    // The wizard's answers are not applied when the program ends.
    if (FInstallWizard != nullptr) InstallWizardDone(false);
    // 3.1 The closing window names what is waited for.
    if (!FStartupPending) ShowClosingForm();
    // 3.2 The window and its icon go at once.
    hide();
    if (CoolTrayIcon1 != nullptr) CoolTrayIcon1->HideIcon();
    // 3. The mail workers stop once.
    if (!FClosing) {
      FClosing = true;
      Log(kMainQuorFormCloseLog, "Stopping", 10, false);
      if (!FStartupPending && AnyWorkerAlive()) {
        // 5. The four mail workers are asked to stop (and resumed to hear it).
        StopWorkersForClose();
        // 6. They are given their time.
        WaitForWorkers(FStopWaitMs);
        // 7. Those still alive get their terminate flag.
        if (AnyWorkerAlive() && !platform::ApplicationTerminating()) {
          TCriticalSectionGuard guard(ThreadListLock());
          if (TQuorThread* send = FindWorker(FSendThread)) {
            send->Terminate();
            if (send->Suspended()) send->Resume();
          }
          if (TQuorThread* download = FindWorker(FDownloadThread)) {
            download->Terminate();
            if (download->Suspended() && FWorkers.StartDownload)
              FWorkers.StartDownload(*download, 5);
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
        // 8. Then some more time.
        if (AnyWorkerAlive()) WaitForWorkers(FTerminateWaitMs);
      }
    }
    // 3.9 The shut-down proper.
    ShutDown();
    CloseClosingForm();
  } catch (const std::exception& e) {
    Log(kMainQuorFormCloseLog, std::string("Closing failed: ") + e.what(), 10, true);
    CloseClosingForm();
    TerminateApplication();
  }
}

void TMainQuorForm::KillWorker(TThreadHandle& handle) {
  try {
    TCriticalSectionGuard guard(ThreadListLock());
    if (TQuorThread* thread = FindWorker(handle)) {
      if (KillThread(thread)) FKilledWorkers.push_back(handle);
    }
  } catch (const std::exception& e) {
    Log(kMainQuorFormCloseLog, std::string("Cannot kill a worker: ") + e.what(), 5, true);
  }
  handle.reset();
}

void TMainQuorForm::ShutDown() {
  // 1. It runs once.
  if (FShutDownDone) return;
  // 2. The application is ending.
  if (!platform::ApplicationTerminating()) TerminateApplication();
  // 3. The ignore record is cleared only while it is ours: another instance
  // started under the wrapper may hold it.
  try {
    if (auto* slot = static_cast<std::uint32_t*>(LspGetIgnorePid()))
      if (*slot == static_cast<std::uint32_t>(::getpid())) *slot = 0;
  } catch (const std::exception& e) {
    Log(kMainQuorFormCloseLog, std::string("Cannot clear the ignore record: ") + e.what(), 5, true);
  }
  // 4. Every worker's stop check answers true from now on.
  ShuttingDown.store(true);
  // The Accounts tab's look-ups end (their answers are dropped); a pending
  // accounts save is made below with the others.
  StopAccountLookups();
  if (AccountsSaveTimer != nullptr) AccountsSaveTimer->stop();
  if (OptionsSaveTimer != nullptr) OptionsSaveTimer->stop();
  // 5. Only the scan's own threads: an unset class would stop them all.
  if (!FWorkers.AddressBookClass.IsAny()) {
    try {
      StopThreadsOfClassWait(500, FWorkers.AddressBookClass);
    } catch (const std::exception& e) {
      Log(kMainQuorFormCloseLog, std::string("Stopping the address-book scan: ") + e.what(), 5,
          true);
    }
  }
  // 6. From now on nothing starts a second shut-down.
  FShutDownDone = true;
  // 7. What was posted to the window is handled.
  try {
    ProcessMessagesIfMain();
  } catch (const std::exception& e) {
    Log(kMainQuorFormCloseLog, std::string("Shut-down: ") + e.what(), 5, true);
  }
  // 8. No timer fires any more.
  CheckForMailTimer->stop();
  StatusShowTimer->stop();
  StatusShowShortTimer->stop();
  // The ESMTP server takes no more mail; what it is committing is durable
  // (and answered, if that ends soon) before anything is saved.
  StopSmtpServer();
  // 9. A start-up that never finished saves nothing.
  if (!FStartupPending) {
    // 10. Accounts, then settings (the rules file is a seam of SaveSettings).
    try {
      SaveAccounts();
    } catch (const std::exception& e) {
      Log(kMainQuorFormCloseLog, std::string("Saving the accounts failed: ") + e.what(), 10, true);
    }
    try {
      SaveSettings();
    } catch (const std::exception& e) {
      Log(kMainQuorFormCloseLog, std::string("Saving the settings failed: ") + e.what(), 10, true);
    }
    // 11. The link server goes.
    FLinkServer.reset();
    // The categorisations still queued are dropped; the tests apply what
    // they hold when they end.
    GlobalCategorisationWorker().Stop();
    // 12. Mail workers still alive are abandoned.
    for (TThreadHandle* handle :
         {&FDownloadThread, &FSendThread, &FIncomingThread, &FOutgoingThread})
      if (*handle && ThreadHandleAlive(*handle)) {
        Log(kMainQuorFormCloseLog, "A mail worker did not stop in time; left behind", 10, true);
        KillWorker(*handle);
      }
    // 13. The other workers are asked to stop and given their time.
    try {
      StopThreadsOfClassWait(3000);
    } catch (const std::exception& e) {
      Log(kMainQuorFormCloseLog, std::string("Waiting for the workers: ") + e.what(), 5, true);
    }
    // 14. The link server, which shared it, is gone.
    FFileExtensions.reset();
  }
  Log(kMainQuorFormCloseLog, "Stopped", 10, false);
}

}  // namespace halvorn
