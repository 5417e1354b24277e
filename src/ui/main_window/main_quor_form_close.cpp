// How the main window closes: the close question (or the tray instead),
// the closing window while the shut-down sequence (shut_down_sequence.h)
// stops the workers, and the end of the session that the termination
// signals stand for.
#include <QApplication>
#include <QCloseEvent>

#include <exception>
#include <string>

#include "foundation/app/log.h"
#include "platform/dialogs.h"
#include "platform/qt_main_thread.h"
#include "ui/app/closing_form.h"
#include "ui/app/cool_tray_icon.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn {

namespace {

constexpr const char* kMainQuorFormCloseLog = "Main";

// The close question: its two lines, CR LF between them.
constexpr const char* kCloseQuestion =
    "Closing Halvorn will result in mail no longer being processed by Halvorn.\r\n"
    "Would you like Halvorn to minimize to your system tray instead?";

}  // namespace

bool TMainQuorForm::IsClosing() const {
  return FDestroying || FShutDownSequence->ExitRequested() || FShutDownSequence->SessionEnding() ||
         FShutDownSequence->ShutDownDone();
}

bool TMainQuorForm::AbandonedWorkersRun() const {
  return FSupervisor->AbandonedWorkersRun();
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
  FShutDownSequence->SetSessionEnding();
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
  if (FShutDownSequence->ShutDownDone()) {
    // The shut-down ran but the loop did not end: it ends now, whatever
    // kept it.
    Log(kMainQuorFormCloseLog, "Asked to stop after the shut-down: ending", 8, false);
    TerminateApplication();
    return;
  }
  if (FInFormCreate) {
    // Start-up has not finished: the event loop is not running yet. The
    // program ends as soon as it would start.
    TerminateApplication();
    return;
  }
  close();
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
  if (!FShutDownSequence->SessionEnding() && !FShutDownSequence->ExitRequested() && isVisible()) {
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
      if (FShutDownSequence->SessionEnding() || FShutDownSequence->ExitRequested())
        answer = platform::mrNo;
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
    // 3. The mail workers stop once, with bounded waits.
    FShutDownSequence->StopWorkers();
    // 3.9 The shut-down proper.
    ShutDown();
    CloseClosingForm();
  } catch (const std::exception& e) {
    Log(kMainQuorFormCloseLog, std::string("Closing failed: ") + e.what(), 10, true);
    CloseClosingForm();
    TerminateApplication();
  }
}

void TMainQuorForm::ShutDown() {
  FShutDownSequence->ShutDown();
}

}  // namespace halvorn
