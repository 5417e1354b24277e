// The local POP3 and ESMTP servers' options as the window applies them: the
// port, the limits, and the search for a free port when the configured one
// is taken (ports 110 and 25 need root, so an ordinary user's servers end up
// on 2000 and 2010, or ports after them).
#include <QCoreApplication>
#include <QLabel>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "foundation/app/log.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "platform/dialogs.h"
#include "ui/main_quor_form.h"

namespace halvorn {

namespace {

constexpr const char* kMainQuorFormServersLog = "Main";
// The automatic search starts here and steps by 10 while the port is at
// most kLastAutoPort.
constexpr int kFirstAutoPort = 2000;
constexpr int kAutoPortStep = 10;
constexpr int kLastAutoPort = 3000;
// The never-again keys of the Power User's question whether to search.
constexpr const char* kFindPopPortKey = "Find alternate POP port";
constexpr const char* kFindSmtpPortKey = "Find alternate Smtp port";

}  // namespace

TMainQuorForm::TNoFreePortAnswer TMainQuorForm::NoFreePortFound(bool pop) {
  const std::string server = pop ? "POP" : "SMTP";
  if (UiMode.load() == kUiModePowerUser) {
    // The user picks a port on the server's own page.
    const std::string text = "Could not find a free port.  Please manually choose a free port for "
                             "the " + server + " server.";
    Log(kMainQuorFormServersLog, text, 10, true);
    ShowUserMessage(text);
    if (ServerOptionsTabSheet != nullptr) {
      MainPageControl->setTabVisible(MainPageControl->indexOf(ServerOptionsTabSheet), true);
      MainPageControl->setCurrentWidget(ServerOptionsTabSheet);
      if (QWidget* page = ServerOptionsPageControl->findChild<QWidget*>(
              pop ? QStringLiteral("Pop3ServerOptionsTabSheet")
                  : QStringLiteral("SmtpServerOptionsTabSheet")))
        ServerOptionsPageControl->setCurrentWidget(page);
    }
    return TNoFreePortAnswer::Ignore;
  }
  const std::string text = "Failed to open an internet connection for " + server +
                           ".\r\nPlease ensure that you do not have a personal firewall like "
                           "ZoneAlarm blocking Halvorn.";
  std::string flat = text;
  ReplaceAll("\r\n", " ", flat);
  Log(kMainQuorFormServersLog, flat, 10, true);
  // A question no one can answer (no display) closes by itself as Ignore.
  const int answer = platform::CanAskUser()
                         ? AskUser(text, platform::mtWarning,
                                   platform::mbAbort | platform::mbRetry | platform::mbIgnore)
                         : platform::mrIgnore;
  if (answer == platform::mrRetry) return TNoFreePortAnswer::Retry;
  if (answer == platform::mrAbort) {
    Log(kMainQuorFormServersLog, "Aborted: no port for the " + server + " server", 10, true);
    TerminateApplication();
    return TNoFreePortAnswer::Abort;
  }
  return TNoFreePortAnswer::Ignore;
}

void TMainQuorForm::ShowPop3ServerState(const std::string& why) {
  if (Pop3ServerStateLabel == nullptr) return;
  std::string text;
  if (FPop3Server && FPop3Server->Active()) {
    text = "POP3 server: listening on port " + std::to_string(FPop3Server->BoundPort());
    if (FPopPortAuto) text += " (chosen automatically)";
  } else {
    text = "POP3 server: inactive";
    if (!why.empty()) text += " (" + why + ")";
  }
  Pop3ServerStateLabel->setText(QString::fromStdString(text));
}

bool TMainQuorForm::Pop3PortRetryPending() const {
  return FPop3PortRetryTimer != nullptr && FPop3PortRetryTimer->isActive();
}

void TMainQuorForm::UpdatePop3Server(TUpdateSender sender) {
  // This update makes its own attempt: a retry still waiting is superseded.
  if (FPop3PortRetryTimer != nullptr) FPop3PortRetryTimer->stop();
  // 1. A port the user typed is the user's.
  if (sender == TUpdateSender::PortEdit) FPopPortAuto = false;
  // 2. Seam: no option page shows the port edit yet.
  // 3. The connection limit.
  const int maxConnections = StrToIntDef(TrimText(MaxConnectEdit), 50);
  if (maxConnections != FPop3Server->MaxConnections())
    FPop3Server->SetMaxConnections(maxConnections);
  // A server that listens elsewhere is closed, so that the activation below
  // opens it on the new port (its sessions go on).
  const int port = StrToIntDef(TrimText(PortEdit), 110);
  if (port != FPop3Server->Port()) {
    if (FPop3Server->Active()) FPop3Server->SetActive(false);
    FPop3Server->SetPort(port);
  }
  // 4. Who may connect, and how long a session may wait.
  FPop3Server->SetAcceptAnyLocal(AnyPopLocalHostCheckBox);
  FPop3Server->SetRestrictToLocalHost(RestrictToLocalCheckBox);
  FPop3Server->SetTimeOut(StrToIntDef(TrimText(PopServerTimeoutEdit), 60) * 1000);
  std::string why;
  // 5. The server follows its check box; a port it cannot take is tried again, then searched for.
  if (PopServerActiveCheckBox != FPop3Server->Active()) {
    const std::string error = FPop3Server->SetActive(PopServerActiveCheckBox);
    if (!error.empty()) {
      if (sender != TUpdateSender::None) {
        // The port may be on its way out of an earlier use: once more soon,
        // from the timer, so that the window and the other servers go on
        // meanwhile.
        if (FPortRetryWaitMs <= 0) {
          UpdatePop3Server(TUpdateSender::None);
          return;
        }
        if (FPop3PortRetryTimer == nullptr) {
          FPop3PortRetryTimer = new QTimer(this);
          FPop3PortRetryTimer->setSingleShot(true);
          connect(FPop3PortRetryTimer, &QTimer::timeout, this, [this] {
            if (!IsClosing() && !ShuttingDown.load()) UpdatePop3Server(TUpdateSender::None);
          });
        }
        FPop3PortRetryTimer->start(FPortRetryWaitMs);
        ShowPop3ServerState("port " + std::to_string(port) + " is taken; trying again");
        return;
      }
      const std::string text = "Could not aquire port " + std::to_string(port) +
                               " for listening.  There is probably another application useing "
                               "this port";
      Log(kMainQuorFormServersLog, text + " (" + error + ")", 10, true);
      if (FPopPortAuto) {
        if (port <= kLastAutoPort) {
          PortEdit = std::to_string(port + kAutoPortStep);
          UpdatePop3Server(TUpdateSender::Window);
          return;
        }
        // Past the last port the user chooses.
        switch (NoFreePortFound(true)) {
          case TNoFreePortAnswer::Retry:
            UpdatePop3Server(TUpdateSender::None);
            return;
          case TNoFreePortAnswer::Abort:
            return;
          case TNoFreePortAnswer::Ignore:
            break;
        }
        PopServerActiveCheckBox = false;
        why = "no free port found";
      } else {
        if (UiMode.load() != kUiModePowerUser) {
          FPopPortAuto = true;
        } else if (AutoSelectPopPortCheckBox) {
          FPopPortAuto = true;
        } else if (AskUser(text + "\r\nWould you like Halvorn to automatically find a free port?",
                           platform::mtWarning, platform::mbYes | platform::mbNo, 0,
                           kFindPopPortKey) == platform::mrYes) {
          FPopPortAuto = true;
        }
        if (FPopPortAuto) {
          PortEdit = std::to_string(kFirstAutoPort);
          UpdatePop3Server(TUpdateSender::Window);
          return;
        }
        why = "port " + std::to_string(port) + " is taken";
      }
    } else if (FPop3Server->Active()) {
      Log(kMainQuorFormServersLog,
          "The POP3 server listens on port " + std::to_string(FPop3Server->BoundPort()), 10, false);
    }
  }
  // 6. The real state.
  PopServerActiveCheckBox = FPop3Server->Active();
  ShowPop3ServerState(why);
  // The POP3 server has its port (or none): an ESMTP update that waited for
  // it goes on now.
  if (FSmtpWaitsForPop3) {
    FSmtpWaitsForPop3 = false;
    UpdateSmtpServer(TUpdateSender::Window);
  }
}

// ---------------------------------------------------------------------------
// The ESMTP server

void TMainQuorForm::ShowSmtpServerState(const std::string& why) {
  if (SmtpServerStateLabel == nullptr) return;
  std::string text;
  if (FEsmtpServer && FEsmtpServer->Active()) {
    text = "ESMTP server: listening on port " + std::to_string(FEsmtpServer->BoundPort());
    if (FSmtpPortAuto) text += " (chosen automatically)";
  } else {
    text = "ESMTP server: inactive";
    if (!why.empty()) text += " (" + why + ")";
  }
  SmtpServerStateLabel->setText(QString::fromStdString(text));
}

void TMainQuorForm::UpdateSmtpServer(TUpdateSender sender) {
  if (!FEsmtpServer) return;
  // 1. A port the user typed is the user's.
  if (sender == TUpdateSender::SmtpPortEdit) FSmtpPortAuto = false;
  // 2. The port first. A server that listens elsewhere is closed, so that the
  // activation below opens it on the new port (its sessions go on).
  const int port = StrToIntDef(TrimText(SmtpPortEdit), 25);
  if (port != FEsmtpServer->Port()) {
    if (FEsmtpServer->Active()) FEsmtpServer->SetActive(false);
    FEsmtpServer->SetPort(port);
  }
  FEsmtpServer->SetMaxMessageSize(
      static_cast<std::int64_t>(StrToIntDef(TrimText(SMTPSizeLimitMaskEdit), 10000)) * 1000);
  FEsmtpServer->SetAnyLocalHost(AnySmptLocalHostCheckBox);
  // Seam: no option page shows the port edit and its label yet.
  FEsmtpServer->SetValidUsersOnly(ValidSmptUsersOnlyCheckBox);
  FEsmtpServer->SetCheckDestination(CheckDestinationServerCheckBox);
  SmtpServerTimeoutEditChange();
  if (FSmtpWaitsForQueues) {
    FEsmtpServer->SetRestrictToLocalHost(LocalSmtpOnlyCheckBox);
    FEsmtpServer->SetMaxConnections(StrToIntDef(TrimText(MaxSmtpConnectionsEdit), 50));
    ShowSmtpServerState("waiting for the mail queues to load");
    return;
  }
  // A port search of our own now would take the automatic port the POP3
  // server is about to try again: this update goes on once it has its port.
  if (Pop3PortRetryPending() && SMTPActiveCheckBox != FEsmtpServer->Active()) {
    FSmtpWaitsForPop3 = true;
    FEsmtpServer->SetRestrictToLocalHost(LocalSmtpOnlyCheckBox);
    FEsmtpServer->SetMaxConnections(StrToIntDef(TrimText(MaxSmtpConnectionsEdit), 50));
    ShowSmtpServerState("waiting for the POP3 server's port");
    return;
  }
  std::string why;
  // 3-5. The activation.
  if (SMTPActiveCheckBox != FEsmtpServer->Active()) {
    const std::string error = FEsmtpServer->SetActive(SMTPActiveCheckBox);
    if (!error.empty()) {
      // Once more at once: the port may have been on its way out.
      if (sender != TUpdateSender::None) {
        UpdateSmtpServer(TUpdateSender::None);
        return;
      }
      const std::string text = "Could not aquire port " + std::to_string(port) +
                               " for listening.  There is probably another application useing "
                               "this port\r\n(Error: \"" +
                               error + "\")";
      std::string flat = text;
      ReplaceAll("\r\n", " ", flat);
      Log(kMainQuorFormServersLog, flat, 10, true);
      if (FSmtpPortAuto) {
        if (port <= kLastAutoPort) {
          // A search that starts below the automatic ports (the defaults
          // restored) goes to the first of them, not to the ports above 25.
          SmtpPortEdit =
              std::to_string(port < kFirstAutoPort ? kFirstAutoPort : port + kAutoPortStep);
          UpdateSmtpServer(TUpdateSender::Window);
          return;
        }
        // Past the last port the user chooses.
        switch (NoFreePortFound(false)) {
          case TNoFreePortAnswer::Retry:
            UpdateSmtpServer(TUpdateSender::None);
            return;
          case TNoFreePortAnswer::Abort:
            return;
          case TNoFreePortAnswer::Ignore:
            break;
        }
        SMTPActiveCheckBox = false;
        why = "no free port found";
      } else {
        if (UiMode.load() != kUiModePowerUser) {
          FSmtpPortAuto = true;
        } else if (AutoSelectSmtpPortCheckBox) {
          FSmtpPortAuto = true;
        } else if (AskUser(text + "\r\nWould you like Halvorn to automatically find a free port?",
                           platform::mtWarning, platform::mbYes | platform::mbNo, 0,
                           kFindSmtpPortKey) == platform::mrYes) {
          FSmtpPortAuto = true;
        }
        if (FSmtpPortAuto) {
          SmtpPortEdit = std::to_string(kFirstAutoPort);
          UpdateSmtpServer(TUpdateSender::Window);
          return;
        }
        why = "port " + std::to_string(port) + " is taken";
      }
    } else if (FEsmtpServer->Active()) {
      Log(kMainQuorFormServersLog,
          "The ESMTP server listens on port " + std::to_string(FEsmtpServer->BoundPort()), 10,
          false);
    }
  }
  // 6. The limits that apply to each new connection, and the real state.
  FEsmtpServer->SetRestrictToLocalHost(LocalSmtpOnlyCheckBox);
  FEsmtpServer->SetMaxConnections(StrToIntDef(TrimText(MaxSmtpConnectionsEdit), 50));
  SMTPActiveCheckBox = FEsmtpServer->Active();
  if (why.empty() && !FEsmtpServer->Active()) why = "switched off in the settings";
  ShowSmtpServerState(why);
  // Seam: the option page's group boxes and its restore button show with
  // the page.
}

void TMainQuorForm::RestoreSmtpDefaultsButtonClick() {
  LocalSmtpOnlyCheckBox = true;
  SMTPSizeLimitMaskEdit = "10000";
  SmtpPortEdit = "25";
  MaxSmtpConnectionsEdit = "1";
  UpdateSmtpServer(TUpdateSender::Window);
}

void TMainQuorForm::LocalDomainsMemoChange() {
  TStringList lines;
  lines.SetCommaText(LocalDomainsMemo);
  for (int i = lines.Count() - 1; i >= 0; --i)
    if (TrimText(lines[i]).empty()) lines.Delete(i);
  LocalDomainsMemo = lines.CommaText();
  std::vector<std::string> domains;
  for (int i = 0; i < lines.Count(); ++i) domains.push_back(lines[i]);
  if (FEsmtpServer) FEsmtpServer->SetLocalDomains(std::move(domains));
  // Seam: "Only accept mail for for valid users." shows with the option page,
  // while the list is not empty.
}

void TMainQuorForm::SmtpServerTimeoutEditChange() {
  std::int32_t seconds = 0;
  if (FEsmtpServer && TryStrToInt(TrimText(SmtpServerTimeoutEdit), seconds))
    FEsmtpServer->SetTimeOut(static_cast<int>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(seconds) * 1000, 0, INT_MAX)));
}

void TMainQuorForm::StopSmtpServer() {
  if (!FEsmtpServer) return;
  try {
    // No new connection; the senders whose mail is being committed get their
    // answer if the commit ends soon.
    if (FEsmtpServer->Active()) FEsmtpServer->SetActive(false);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(FSmtpAnswerWaitMs);
    while (FEsmtpServer->CommitPending() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (const std::exception& e) {
    Log(kMainQuorFormServersLog, std::string("Stopping the ESMTP server: ") + e.what(), 5, true);
  }
  // Freeing it waits for a commit still in flight; its sessions end as
  // dropped lines.
  FEsmtpServer.reset();
  ShowSmtpServerState("stopped");
}

}  // namespace halvorn
