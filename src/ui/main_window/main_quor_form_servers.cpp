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

void TMainQuorForm::UpdatePop3Server(TUpdateSender sender) { FServers->UpdatePop3(sender); }

bool TMainQuorForm::Pop3PortRetryPending() const { return FServers->Pop3PortRetryPending(); }

void TMainQuorForm::UpdateSmtpServer(TUpdateSender sender) { FServers->UpdateSmtp(sender); }

void TMainQuorForm::RestoreSmtpDefaultsButtonClick() { FServers->RestoreSmtpDefaults(); }

void TMainQuorForm::LocalDomainsMemoChange() { FServers->ApplyLocalDomains(); }

void TMainQuorForm::SmtpServerTimeoutEditChange() { FServers->ApplySmtpServerTimeout(); }

}  // namespace halvorn
