// The main window's clocks: the mail clock and the status tick, which hand
// the mail workers' starts, the watchdog, the periodic save and the POP3
// login held for a download to the supervisor (worker_supervisor.h) and
// show what they find on the Status tab.
#include <QApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

#include "classify/bayes/bayesian_dictionary.h"
#include "foundation/app/debug_transcript.h"
#include "foundation/app/log.h"
#include "foundation/app/processes.h"
#include "foundation/files/disk_full.h"
#include "foundation/intercept/lsp_requests.h"
#include "foundation/files/install_folders.h"
#include "foundation/crypto/random_source.h"
#include "foundation/intercept/intercept_check.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "message/email_info.h"
#include "message/processing_options.h"
#include "message/store/message_repository.h"
#include "platform/dialogs.h"
#include "platform/qt_main_thread.h"
#include "processing/categorisation_worker.h"
#include "processing/held_mail_expiry.h"
#include "processing/process_incoming_thread.h"
#include "ui/app/ask_user.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/main_window/send_mail_options_form.h"

namespace halvorn {

namespace {

constexpr const char* kMainQuorFormStatusLog = "Main";

// One chance in n, from the calling thread's random source.
bool OneIn(int n) {
  return RandomInt(n) == 0;
}

QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

std::string Number(std::int64_t n) {
  return std::to_string(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// The mail clock

void TMainQuorForm::CheckForMailTimerTimer() {
  if (!Pop3ClientActiveCheckBox) return;
  // 1. The check at start-up, on the first turn of the clock; a check asked
  // for while the download was at work, once it waits.
  if (FSupervisor->TakeStartupCheck()) CheckForMailNowButtonClick(TCheckMailSender::Startup);
  // (It does nothing while none is kept, while start-up runs or once the
  // program closes.)
  if (!FDestroying && !platform::ApplicationTerminating()) FSupervisor->StartKeptDownload();
  // 2. A busy cursor left behind by a dialog goes now and then.
  if (OneIn(10) && QGuiApplication::overrideCursor() != nullptr)
    QGuiApplication::restoreOverrideCursor();
  // 3. The periodic check.
  if (FSupervisor->ClockAdvance(3000)) CheckForMailNowButtonClick(TCheckMailSender::MailClock);
}

void TMainQuorForm::CheckForMailNowButtonClick(TCheckMailSender sender) {
  if (FDestroying || FShutDownSequence->Closing() || FInFormCreate ||
      platform::ApplicationTerminating())
    return;
  FSupervisor->SetCheckWhenIdle(false);
  if (Pop3ClientActiveCheckBox) {
    FSupervisor->StartDownload(DownloadReasonFor(sender));
    // A panel left showing "Disconnecting" goes now and then.
    if (OneIn(10) && !DownLoadPanel->isHidden() &&
        DownloadingMessagesLabel->text().contains(QStringLiteral("Disconnecting")))
      DownLoadPanel->hide();
    return;
  }
  if (sender == TCheckMailSender::CheckForMailNowButton || sender == TCheckMailSender::MenuItem) {
    if (AskUser("The POP client has been deactivated would you like to activate it now?",
                platform::mtConfirmation, platform::mbYes | platform::mbNo) == platform::mrYes) {
      Pop3ClientActiveCheckBox = true;
      CheckForMailNowButtonClick(sender);
    }
  }
}

// ---------------------------------------------------------------------------
// Starters, the watchdog and the periodic save

void TMainQuorForm::StartProcessIncomingThread() {
  FSupervisor->StartIncoming();
}

void TMainQuorForm::StartProcessOutgoingThread() {
  FSupervisor->StartOutgoing();
}

void TMainQuorForm::StartSendMailThread() {
  FSupervisor->StartSend();
}

void TMainQuorForm::WatchThreads() {
  FSupervisor->WatchThreads();
}

void TMainQuorForm::AutoSaveSettings() {
  if (FDestroying || !FSupervisor->TakeAutoSave()) return;
  SaveAccounts();
  SaveSettings();
  // What the Bayesian dictionaries learned since the start would otherwise
  // live only in memory until the program ends.
  SaveChangedBayesianDictionaries();
}

// ---------------------------------------------------------------------------
// The held login

void TMainQuorForm::Pop3Server1UserConnectedButNoWaitingMail(TPop3ServerSpawnedSocket* session,
                                                             bool& waitForPopClient) {
  waitForPopClient = FSupervisor->HoldLogin(session);
  if (waitForPopClient && session != nullptr)
    CheckForMailNowButtonClick(TCheckMailSender::WaitingSession);
}

// ---------------------------------------------------------------------------
// The status tick

void TMainQuorForm::StatusTabSheetShow() {
  if (platform::ApplicationTerminating() || FShutDownSequence->ShutDownDone()) return;
  try {
    // 1. The transcript viewer hears of the tick.
    TranscriptPostCommand(0, 1);
    // 2. Workers silent for two minutes are stopped.
    WatchThreads();
    // 3. The interception proves itself at the first tick that finds the
    // POP3 server listening: the probe needs it. While the server is off
    // (the user's choice, or no port for it) or its taken port waits for the
    // retry, the probe would find no server and the user would be asked,
    // at every start, about a failure that is none.
    const bool pop3Listens = Pop3Server1()->Active() && !FServers->Pop3PortRetryPending();
    if (!FIntercept->Verified() && !pop3Listens && !FInterceptCheckPostponed) {
      FInterceptCheckPostponed = true;
      Log(kMainQuorFormStatusLog,
          "The POP3 server does not listen: the interception is checked once it does", 5, false);
    }
    if (!FIntercept->Verified() && pop3Listens) {
      if (!LspSelfTest()) {
        Log(kMainQuorFormStatusLog, "The interception self-test failed", 10, true);
        LspUninstall();
        LspInstall();
        const bool zoneAlarm = FindProcessIdByFileName("*.ZLCLIENT.EXE") != 0;
        std::string text = "Halvorn failed mail intercept test.\r\n";
        if (zoneAlarm)
          text +=
              "The most probable reason for this is that Halvorn has been blocked by "
              "ZoneAlarm.\r\n";
        text += "Would you like Halvorn to try again?";
        if (AskUser(text, platform::mtError, platform::mbAbort | platform::mbRetry) ==
            platform::mrRetry)
          RunLauncher("");
        // The program ends as the menu's Exit ends it: the close asks nothing,
        // the workers stop, the settings are saved, and main() says why and
        // exits with 1. A bare quit would be refused by the close question
        // (nobody answers it offscreen) and leave the loop running.
        FStartupFailure = "Halvorn failed mail intercept test";
        if (const std::string problem = LspListenerProblem(); !problem.empty())
          FStartupFailure += " (" + problem + ")";
        Close1Click();
        return;
      }
      // The connection check: a probe under the library must reach the
      // POP3 server through a redirect. The user may retry until it passes.
      std::string error = CheckIntercept();
      while (!error.empty()) {
        Log(kMainQuorFormStatusLog, "The intercept connection check failed: " + error, 10, true);
        const int answer =
            AskUser("Mail intercept test failed with " + error +
                        "\r\nPlease ensure that you do not have a personal firewall like "
                        "ZoneAlarm blocking internet access.",
                    platform::mtWarning, platform::mbAbort | platform::mbRetry);
        if (answer != platform::mrRetry) {
          close();
          hide();
          return;
        }
        error = CheckIntercept();
      }
      FIntercept->MarkVerified();
    }
    // 4. Old side records go now and then.
    if (OneIn(100)) {
      const auto options = GetGlobalProcessingOptions(kSingleUserName);
      CullEmailInfo(Now() - options->DeleteReportAfter);
    }
    // 4b. Unfinished split messages and old backups, on time while no mail comes.
    IncomingUpkeepTick();
    // 5. The settings every half hour while no worker runs.
    AutoSaveSettings();
    // 6. A change of a queue brought this tick forward; the next waits for the next change.
    StatusShowShortTimer->stop();
    // 7. The tray icon is refreshed with the counts below (step 15).
    // 8. The held login; a reader that has gone ends the tick here.
    if (FSupervisor->LoginHeld() &&
        FSupervisor->HeldLoginTick(StatusShowTimer->interval(), Pop3Server1()->ActiveConnections()) ==
            THeldLoginTick::Forgotten)
      return;
    // 9. A check asked for once no reader is connected.
    if (FSupervisor->CheckWhenIdle() && Pop3Server1()->ActiveConnections() == 0)
      CheckForMailNowButtonClick(TCheckMailSender::StatusTab);
    // 10. No send thread yet: its progress stays hidden.
    const bool sending = FSupervisor->Runs(TMailWorker::Send);
    SendingMessagesProgressBar->setVisible(sending);
    SendingMessagesLabel->setVisible(sending);
    CancelSendMsgButton->setVisible(sending);
    if (sending) {
      const int next = SendingMessagesProgressBar->value() + 2;
      SendingMessagesProgressBar->setValue(next > SendingMessagesProgressBar->maximum() ? 0 : next);
    } else {
      SendingMessagesProgressBar->setValue(0);
    }
    SendingMessagesProgressBar->repaint();
    // 11. The download's progress title goes with the download.
    if (!FSupervisor->Runs(TMailWorker::Download))
      PopStatusGroupBox->setTitle(QStringLiteral("&Incoming Messages (POP)"));
    // 12. Unprocessed incoming mail starts the processing.
    const int mode = UiMode.load();
    if (isVisible() || !FSupervisor->Runs(TMailWorker::Incoming)) {
      const std::int32_t n = CountUnprocessedIncoming();
      PopMessagesWaitingToBeAnalyzedLabel->setText(Text("Messages Being Processed: " + Number(n)));
      PopMessagesWaitingToBeAnalyzedLabel->setVisible(n > 0 || mode == kUiModePowerUser);
      if (n > 0 || OneIn(30)) StartProcessIncomingThread();
    }
    // 13. The counts of the processed mail (now and then while the window is hidden).
    if (isVisible() || OneIn(100)) {
      std::int32_t read = 0, unread = 0;
      CountProcessedIncoming(read, unread);
      ShowProcessedIncomingCounts(read, unread);
    }
    // 14. "Check for Mail Now" outside Lite mode, while no download shows.
    CheckForMailNowButton->setVisible(mode != kUiModeLite && DownLoadPanel->isHidden());
    // 15. Held mail.
    const std::int32_t held = CountHeldMessages();
    if (held > 0) CullHeldMail(GlobalCategorisationWorker());
    const QString heldText = Text("Number of Messages in the Pendhold: " + Number(held));
    SpamOnlyPendLabel->setText(heldText);
    PendholdLabel->setText(heldText);
    const QString hint = PendholdBitBtn->toolTip();
    const int bar = hint.indexOf(QLatin1Char('|'));
    PendholdBitBtn->setToolTip(Text(Number(held) + " Items In the Pendhold") +
                               (bar >= 0 ? hint.mid(bar) : QString()));
    if (held > 0) {
      FTrayHint = Number(held) + " email in Halvorn Pendhold";
      FTrayImageIndex = 1;
    } else {
      FTrayHint = "Halvorn-Omnivale E-Mail Protection";
      FTrayImageIndex = 0;
    }
    // A server off because another program holds its port: the reader (or
    // the links) would meet that program instead.
    RetryHeldServers();
    const std::string heldPorts = HeldServersNote();
    if (!heldPorts.empty()) FTrayHint = "Halvorn: " + heldPorts;
    ShowDiskFull();
    RefreshTrayIcon();
    // 16. Outgoing mail waiting to be processed starts its thread.
    std::int32_t due = 0, soon = 0, later = 0;
    CountUnprocessedOutgoing(due, soon, later);
    ShowUnprocessedOutgoingCounts(due, soon, later);
    if (due > 0) StartProcessOutgoingThread();
    // 17. Outgoing mail ready to be sent starts the send thread.
    std::int32_t ready = 0, retryA = 0, retryB = 0;
    CountProcessedOutgoing(ready, retryA, retryB);
    ShowProcessedOutgoingCounts(ready, retryA, retryB);
    if (ready > 0) StartSendMailThread();
    // 18. "No Mail Currently Being Sent" while nothing of the sending shows.
    bool anyShown = SendingMessagesLabel->isVisibleTo(SmtpStatusGroupBox) ||
                    SendingMessagesProgressBar->isVisibleTo(SmtpStatusGroupBox);
    for (QLabel* label :
         {SMTPScheduledCountLabel, SMTPDelayedCountLabel, SMTPMessagesWaitingToBeAnalyzedLabel,
          SMTPReadyCountLabel, SMTPFailedCountLabel})
      anyShown = anyShown || label->isVisibleTo(SmtpStatusGroupBox);
    NoSmtpLabel->setVisible(!anyShown);
  } catch (const std::exception& e) {
    Log(kMainQuorFormStatusLog, std::string("The status tick failed: ") + e.what(), 5, true);
  }
  // What happened reaches the log file within a tick.
  FlushLog();
}

void TMainQuorForm::ShowDiskFull() {
  // While full, a test write in the data folder sees room made at once,
  // without waiting for the next mail to be refused or taken.
  ProbeDiskRoom(GetInstallDir());
  const TDiskFull state = DiskFullState();
  std::string text;
  if (state.Full) {
    const std::int32_t incoming = CountUnprocessedIncoming();
    std::int32_t due = 0, held = 0, scheduled = 0, ready = 0, retryA = 0, retryB = 0;
    CountUnprocessedOutgoing(due, held, scheduled);
    CountProcessedOutgoing(ready, retryA, retryB);
    const std::int64_t outgoing = static_cast<std::int64_t>(due) + ready;
    text = "The disk is full (" + state.Reason + "): Halvorn cannot store mail in " +
           GetInstallDir() + ". Waiting for room: " + Number(incoming) +
           " incoming message(s) to be processed" +
           (outgoing > 0 ? " and " + Number(outgoing) + " outgoing" : std::string()) +
           ". Halvorn tries again by itself.";
    FTrayHint = "Halvorn: the disk is full, " + Number(incoming + outgoing) + " message(s) wait";
  }
  DiskFullLabel->setText(Text(text));
  DiskFullLabel->setVisible(!text.empty());
  // Said once as it starts and once as it ends (the counts change meanwhile).
  if (text.empty() == FDiskFullText.empty()) {
    if (!text.empty()) FDiskFullText = text;
    return;
  }
  const std::string said = text.empty() ? "The disk has room again: Halvorn stores mail again" : text;
  FDiskFullText = text;
  Log(kMainQuorFormStatusLog, said, 10, !text.empty());
  if (RunningOffscreen()) {
    std::fprintf(stderr, "halvorn: %s\n", said.c_str());
    std::fflush(stderr);
  }
}

void TMainQuorForm::ShowProcessedIncomingCounts(std::int32_t read, std::int32_t unread) {
  const int mode = UiMode.load();
  if (mode == kUiModeLite) {
    PopCountLabel->setText(Text("Unread Messages Available: " + Number(unread)));
    PopCountLabel->setVisible(unread > 0);
  } else {
    const std::int64_t all = static_cast<std::int64_t>(read) + unread;
    PopCountLabel->setVisible(all > 0 || mode == kUiModePowerUser);
    if (read > 0) {
      PopCountLabel->setText(
          Text("Messages Available: " + Number(all) + " - (" + Number(unread) + " Unread)"));
    } else {
      PopCountLabel->setText(Text("Messages Available To Be Read: " + Number(all)));
    }
  }
  NoPopLabel->setVisible(PopCountLabel->isHidden() &&
                         PopMessagesWaitingToBeAnalyzedLabel->isHidden() &&
                         DownLoadPanel->isHidden());
}

void TMainQuorForm::ShowUnprocessedOutgoingCounts(std::int32_t due, std::int32_t held,
                                                  std::int32_t scheduled) {
  const bool power = UiMode.load() == kUiModePowerUser;
  SMTPScheduledCountLabel->setText(Text("Scheduled Messages: " + Number(scheduled)));
  SMTPScheduledCountLabel->setVisible(scheduled > 0 || power);
  SMTPDelayedCountLabel->setText(Text("Messages Being Held: " + Number(held)));
  SMTPDelayedCountLabel->setVisible(held > 1 || power);
  SendMailOptionsButton->setEnabled(held + scheduled > 0);
  SendMailOptionsButton->setVisible(power);
  SendMailNowButton->setEnabled(held > 0);
  SendMailNowButton->setVisible(power);
  SMTPMessagesWaitingToBeAnalyzedLabel->setText(Text("Messages Being Processed: " + Number(due)));
  SMTPMessagesWaitingToBeAnalyzedLabel->setVisible(due > 1 || power);
}

void TMainQuorForm::ShowProcessedOutgoingCounts(std::int32_t ready, std::int32_t retryA,
                                                std::int32_t retryB) {
  const bool power = UiMode.load() == kUiModePowerUser;
  const std::int64_t failed = static_cast<std::int64_t>(retryA) + retryB;
  SMTPReadyCountLabel->setText(Text("Messages Being Sent: " + Number(ready)));
  SMTPReadyCountLabel->setVisible(ready > 1 || power);
  SMTPFailedCountLabel->setText(Text("Failed Messages in Retry Queue: " + Number(failed)));
  SMTPFailedCountLabel->setVisible(failed > 0 || power);
  RetryFailedMessagesButton->setEnabled(failed > 0);
  RetryFailedMessagesButton->setVisible(failed > 0 || power);
  // The pop-up menu of failed mail opens by itself only while there is some.
  RetryFailedMessagesButton->setContextMenuPolicy(failed > 0 ? Qt::ActionsContextMenu
                                                             : Qt::NoContextMenu);
}

// ---------------------------------------------------------------------------
// Buttons of the Status tab

void TMainQuorForm::SendMailNowButtonClick() {
  if (FShutDownSequence->Closing()) return;
  SendOutgoingNow();
  StartSendMailThread();
}

void TMainQuorForm::RetryFailedMessagesButtonClick() {
  RetryFailedOutgoing();
}

void TMainQuorForm::SendMailOptionsButtonClick() {
  if (FSendMailOptionsForm) return;
  std::int32_t due = 0, held = 0, scheduled = 0;
  CountUnprocessedOutgoing(due, held, scheduled);
  if (held + scheduled <= 0 || GlobalLocalAccounts().Count() <= 0) return;
  TSendMailOptionsForm form(this);
  FSendMailOptionsForm = &form;
  struct TForget {
    TSendMailOptionsForm*& Form;
    ~TForget() { Form = nullptr; }
  } forget{FSendMailOptionsForm};
  form.LoadUserQueue(FFiles->CurrentUserId());
  form.exec();
}

void TMainQuorForm::CancelDownloadButtonClick() {
  FSupervisor->CancelDownload();
}

void TMainQuorForm::CancelSendMsgButtonClick() {
  FSupervisor->CancelSend();
}

}  // namespace halvorn
