// The window's side of the program's files (program_files.h): the load of
// the settings in its order, which applies them to the servers, the tray and
// the tabs, and the delegations the rest of the window calls.
#include <QCoreApplication>

#include <functional>

#include "foundation/app/developer_mode.h"
#include "foundation/app/log.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "lists/dcc/dcc_server_list.h"
#include "processing/link/link_server.h"
#include "ui/app/splash_form.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/main_window/main_quor_form_log.h"
#include "ui/services/known_mail_programs.h"

namespace halvorn {

namespace {

// The command line holds the switch, ignoring case.
bool HasSwitch(const char* name) {
  const QStringList arguments = QCoreApplication::arguments();
  for (int i = 1; i < arguments.size(); ++i)
    if (SameText1252(arguments[i].toStdString(), name)) return true;
  return false;
}

}  // namespace

std::unique_ptr<TProgramFiles> TMainQuorForm::MakeProgramFiles() {
  TProgramFiles::THooks hooks;
  hooks.SaveSeamReport = [this](const std::string& line) { SaveSeamReport(line); };
  hooks.SaveSeamOn = [this] { return FSaveSeamMs > 0; };
  return std::make_unique<TProgramFiles>(*this, std::move(hooks));
}

void TMainQuorForm::LoadAccounts() {
  FFiles->LoadAccounts();
  Pop3Server1()->SetKeepOrphans(FFiles->AccountsUnreadable());
}

void TMainQuorForm::SaveAccounts() {
  FSupervisor->NoteSaved();
  FFiles->SaveAccounts();
}

TLocalAccountRef TMainQuorForm::CurrentLocalAccount() { return TProgramFiles::CurrentLocalAccount(); }

TRemoteAccountRef TMainQuorForm::RemoteAccountByIndex(int index) {
  return TProgramFiles::RemoteAccountByIndex(index);
}

void TMainQuorForm::ReadSettingsFile() {
  // The link server's prompt is the default a file without it keeps.
  if (FLinkServer) CategoryPromptCheckBox = FLinkServer->PromptForCategory;
  FFiles->ReadSettings();
}

bool TMainQuorForm::ApplyCategoryRequestPort() {
  const std::int32_t port = CategoryRequestPortOf(*this);
  if (port == 0) return true;
  const std::int32_t old = CategoryRequestPort.load();
  if (FLinkServer && !FLinkHeld.empty()) {
    // Off, its port held: moving it would only land it on the old port
    // again. It waits for this port, and the links name it.
    CategoryRequestPort.store(port);
    if (port != old) {
      FLinkServer->SetPort(port);
      TryHeldLinkServer();
    }
    return true;
  }
  if (port == old && (!FLinkServer || FLinkServer->BoundPort() == port)) return true;
  CategoryRequestPort.store(port);
  if (!FLinkServer || FLinkServer->MoveToPort(port)) return true;
  // The server stays where it was, so the links must too.
  CategoryRequestPort.store(old);
  Log("Error",
      "The link port " + std::to_string(port) + " cannot be used; links keep port " +
          std::to_string(old),
      10, true);
  return false;
}

void TMainQuorForm::LoadSettings() {
  // Each step on its own: a failure is logged and the later steps still run,
  // so nothing keeps its default for a save to write over the user's value.
  const auto step = [](const char* what, const std::function<void()>& run) {
    try {
      run();
    } catch (const std::exception& e) {
      Log("Error", std::string("Loading the settings (") + what + ") failed: " + e.what(), 10,
          true);
    }
  };
  // 1. The automatic save counts from now; the window's settings apply.
  FSupervisor->NoteSaved();
  FFiles->MarkSettingsApplied();
  // 2. The file, or its backup, or what the damaged file holds.
  step("the settings file", [&] {
    if (!FFiles->SettingsRead()) ReadSettingsFile();
  });
  // 3. The DCC servers the settings name.
  step("the DCC servers", [&] {
    const std::shared_ptr<TDccServerList> list = GlobalDccServerList();
    if (list && !TrimText(DccServers).empty() && DccServers != list->HostsCommaText())
      list->SetServerCommaText(true, DccServers);
  });
  // 4. The splash window shows the loading texts from here on.
  step("the splash window", [&] { ShowSplash(); });
  // 5. The mail programs the user has decided about.
  step("the known mail programs", [&] { MailProgramList().LoadFromText(MailPrograms); });
  // 6. Start minimised: the command line, else the setting; never in
  // developer mode or on the first run.
  step("start minimised", [&] {
    bool minimized = HasSwitch("-Minimize") || HasSwitch("-StartupItems");
    // The tray menu's item shows whether the autostart entry starts us.
    AutoStart1Click(false);
    if (!minimized) minimized = StartMinimizedSetting;
    if (IsDeveloperMode() || FirstTimeRun.load()) minimized = false;
    FStartMinimized = minimized;
  });
  // 7. The tray options and the mode are fields (the mode applies at 14).
  // 8. The backup folder was applied before the accounts were read.
  // 9. The POP3 server's options.
  step("the POP3 server", [&] { UpdatePop3Server(TUpdateSender::Control); });
  // 10. The ESMTP server's options: the time-out, the local domains, then
  // the server (the two options it reads itself).
  step("the ESMTP server", [&] {
    SmtpServerTimeoutEditChange();
    LocalDomainsMemoChange();
    UpdateSmtpServer(TUpdateSender::Control);
  });
  // 11. The interception options are held until their issue; whether
  // outgoing mail is processed reaches the Protection tab's options.
  step("outgoing processing", [&] { ProcessOutgoingCheckBoxClick(); });
  // 12. The link server's confirmation prompt.
  step("the link server", [&] {
    if (FLinkServer) FLinkServer->PromptForCategory = CategoryPromptCheckBox;
  });
  // 13. The rules file.
  step("the rules file", [&] { LoadRules(); });
  // 14. The mode: its tabs and controls.
  step("the mode", [&] { ModeRadioGroupClick(); });
  // 15. The download options are read where they are used.
  // 16. The sending options.
  step("the sending options", [&] {
    RetrySmtpSendEditExit();
    SmtpMaxRetrysMaskEditExit();
    SmtpClientTimeoutEditChange();
  });
  // 17. How much is logged, how much a day at most and for how many days.
  step("the log", [&] {
    SetLogDetailLevel(LogDetailTrackBar);
    SetLogKeepDays(DelLogsIntEdit);
    SetLogMaxDayBytes(static_cast<std::int64_t>(LogMaxDayMegaBytes) * 1024 * 1024);
    if (LogTabSheet) LogTabSheet->ShowSettings();
  });
  // 18. The link port (the central service's host name is held: no host).
  step("the link port", [&] { ApplyCategoryRequestPort(); });
  // 19. The interception library.
  InstallInterception(true);
}

void TMainQuorForm::SaveSettings() {
  // 1. The rules first (the networks' weights ride in them); a failure there
  // is logged and the settings still save.
  Heartbeat("Saving Neural Networks", -1, -1);
  try {
    SaveRules();
  } catch (const std::exception& e) {
    Log("Error", std::string("Saving the rules failed: ") + e.what(), 10, true);
  }
  Heartbeat("Saving Settings", -1, -1);
  if (const std::string refusal = FFiles->SettingsSaveRefusal(); !refusal.empty()) {
    Log("Main", refusal, 8, false);
    return;
  }
  std::string text;
  try {
    text = BuildSettingsText();
  } catch (const std::exception& e) {
    Log("Error", std::string("The settings were not saved: ") + e.what(), 10, true);
    return;
  }
  FFiles->SaveSettingsText(text);
}

std::string TMainQuorForm::BuildSettingsText() {
  if (FLinkServer) CategoryPromptCheckBox = FLinkServer->PromptForCategory;
  return FFiles->BuildSettingsText(FServers->PopPortAuto(), FServers->SmtpPortAuto());
}

}  // namespace halvorn
