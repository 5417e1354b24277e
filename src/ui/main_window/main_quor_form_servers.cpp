// The window's side of the local servers (local_servers.h): the state
// lines, the questions, the port retry's timer and the delegations of the
// controls.
#include <QCoreApplication>
#include <QLabel>
#include <QTabWidget>
#include <QTimer>

#include "foundation/app/log.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "platform/dialogs.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn {

namespace {

constexpr const char* kMainQuorFormServersLog = "Main";

}  // namespace

std::unique_ptr<TLocalServers> TMainQuorForm::MakeLocalServers() {
  TLocalServers::THooks hooks;
  hooks.ShowPop3State = [this](const std::string& text) {
    if (Pop3ServerStateLabel != nullptr)
      Pop3ServerStateLabel->setText(QString::fromStdString(text));
  };
  hooks.ShowSmtpState = [this](const std::string& text) {
    if (SmtpServerStateLabel != nullptr)
      SmtpServerStateLabel->setText(QString::fromStdString(text));
  };
  hooks.NoFreePortFound = [this](bool pop) { return NoFreePortFound(pop); };
  hooks.AskToSearch = [](const std::string& text, const std::string& key) {
    return AskUser(text, platform::mtWarning, platform::mbYes | platform::mbNo, 0, key) ==
           platform::mrYes;
  };
  // The retry runs from a single-shot timer, so that the window and the
  // other servers go on meanwhile.
  auto* retry = new QTimer(this);
  retry->setSingleShot(true);
  connect(retry, &QTimer::timeout, this, [this] {
    if (!IsClosing() && !ShuttingDown.load()) FServers->RetryPop3Port();
  });
  hooks.StartPop3Retry = [retry](int ms) { retry->start(ms); };
  hooks.StopPop3Retry = [retry] { retry->stop(); };
  hooks.Pop3RetryPending = [retry] { return retry->isActive(); };
  hooks.ProcessEvents = [](int ms) { QCoreApplication::processEvents(QEventLoop::AllEvents, ms); };
  return std::make_unique<TLocalServers>(*this, std::move(hooks));
}

TNoFreePortAnswer TMainQuorForm::NoFreePortFound(bool pop) {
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

void TMainQuorForm::UpdatePop3Server(TUpdateSender sender) { FServers->UpdatePop3(sender); }

bool TMainQuorForm::Pop3PortRetryPending() const { return FServers->Pop3PortRetryPending(); }

void TMainQuorForm::UpdateSmtpServer(TUpdateSender sender) { FServers->UpdateSmtp(sender); }

void TMainQuorForm::RestoreSmtpDefaultsButtonClick() { FServers->RestoreSmtpDefaults(); }

void TMainQuorForm::LocalDomainsMemoChange() { FServers->ApplyLocalDomains(); }

void TMainQuorForm::SmtpServerTimeoutEditChange() { FServers->ApplySmtpServerTimeout(); }

}  // namespace halvorn
