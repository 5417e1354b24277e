// The local POP3 and ESMTP servers and their options (local_servers.h).
#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "platform/socket_owner.h"
#include "ui/app/settings_file.h"
#include "ui/services/local_servers.h"

namespace halvorn {

namespace {

constexpr const char* kLocalServersLog = "Main";
// The automatic search starts here and steps by 10 while the port is at
// most kLastAutoPort.
constexpr int kFirstAutoPort = 2000;
constexpr int kAutoPortStep = 10;
constexpr int kLastAutoPort = 3000;

// A server's state line: where it listens (and whether the search chose the
// port), or that it is inactive and why.
std::string ServerStateLine(const char* name, const TQuorServer* server, bool automatic,
                            const std::string& why, const std::string& moved) {
  std::string text = std::string(name) + " server: ";
  if (server != nullptr && server->Active()) {
    text += "listening on port " + std::to_string(server->BoundPort());
    if (automatic) text += " (chosen automatically" + (moved.empty() ? "" : "; " + moved) + ")";
  } else {
    text += "inactive";
    if (!why.empty()) text += " (" + why + ")";
  }
  return text;
}

// A taken port the search moves past unasked (the usual port of a user who
// may not take it, a port of the search the other server holds) is part of
// an ordinary start, no error: only a taken port that stops the server or
// asks the user gets the error line.
void LogTakenPort(int port, bool automatic, bool alwaysSearch, bool alreadyTold,
                  const std::string& failure, const std::string& error) {
  // A server that stays off is told once; its tries every 30 s are quiet.
  if (alreadyTold) return;
  if (automatic ? port <= kLastAutoPort : alwaysSearch)
    Log(kLocalServersLog,
        "Port " + std::to_string(port) + " is taken (" + error + "); looking for a free port", 5,
        false);
  else
    Log(kLocalServersLog, failure, 10, true);
}

}  // namespace

TLocalServers::TLocalServers(TSettingsFields& settings, THooks hooks)
    : FSettings(settings),
      FHooks(std::move(hooks)),
      FPop3Server(std::make_unique<TPop3Server>()),
      FEsmtpServer(std::make_unique<TESMTPServer>()) {}

TLocalServers::~TLocalServers() {
  // The sessions end as dropped lines while the owner still exists.
  FEsmtpServer.reset();
  FPop3Server.reset();
}

void TLocalServers::ShowState() {
  ShowPop3State();
  ShowSmtpState();
}

std::string TLocalServers::HeldPortText(int port) {
  std::uint32_t uid = 0;
  if (port > 0 && port <= 65535 &&
      platform::FindTcpListenerOwner(static_cast<std::uint16_t>(port), uid))
    return "port " + std::to_string(port) + " is held by " + platform::DescribeUser(uid);
  return "port " + std::to_string(port) + " is taken";
}

std::string TLocalServers::HeldNote() const {
  std::string note;
  const auto add = [&note](const std::string& line) {
    if (!line.empty()) note += (note.empty() ? "" : "\n") + line;
  };
  const auto moved = [](const char* name, const TQuorServer* server, const TLastStartPort& last) {
    if (server == nullptr || !server->Active() || last.Moved.empty()) return std::string();
    return std::string(name) + " server on port " + std::to_string(server->BoundPort()) + ", " +
           last.Moved;
  };
  add(FPop3Held);
  add(moved("POP3", FPop3Server.get(), FPopLastStart));
  add(FSmtpHeld);
  add(moved("ESMTP", FEsmtpServer.get(), FSmtpLastStart));
  return note;
}

void TLocalServers::LogListening(const char* name, const TQuorServer& server, bool automatic,
                                 std::string& saved, TLastStartPort& last,
                                 const TQuorServer* other, const char* otherName) {
  if (!last.Read) {
    // Read once: the settings hold this start's port from here on.
    last.Read = true;
    last.Port = StrToIntDef(TrimText(saved), 0);
  }
  const int bound = server.BoundPort();
  last.Moved.clear();
  if (automatic) saved = std::to_string(bound);
  if (!automatic || last.Port <= 0 || last.Port == bound) {
    Log(kLocalServersLog,
        "The " + std::string(name) + " server listens on port " + std::to_string(bound), 10,
        false);
    return;
  }
  // The reader was set up against the last start's port: whatever listens
  // there now gets its logins.
  const std::string old = std::to_string(last.Port);
  std::string holder;
  std::uint32_t uid = 0;
  if (other != nullptr && other->Active() && other->BoundPort() == last.Port)
    holder = "port " + old + " is this program's " + otherName + " server now";
  else if (last.Port <= 65535 &&
           platform::FindTcpListenerOwner(static_cast<std::uint16_t>(last.Port), uid))
    holder = "port " + old + " is held by " + platform::DescribeUser(uid);
  else
    holder = "nothing listens on port " + old;
  last.Moved = "not on the last start's port " + old + ", where the reader still points; " + holder;
  Log(kLocalServersLog,
      "The " + std::string(name) + " server listens on port " + std::to_string(bound) +
          ", chosen automatically, " + last.Moved + ": point the reader at port " +
          std::to_string(bound) + ", or fix the port in the options",
      10, true);
}

void TLocalServers::RetryHeldPortsNow() {
  if (!FPop3Held.empty()) FPop3NextTry = 1;
  if (!FSmtpHeld.empty()) FSmtpNextTry = 1;
}

void TLocalServers::RetryHeldPorts(std::int64_t nowMs) {
  // The first call after a server became held arms its clock.
  for (auto* next : {&FPop3NextTry, &FSmtpNextTry})
    if (*next == 0) *next = nowMs + kHeldPortRetryMs;
  if (!FPop3Held.empty() && nowMs >= FPop3NextTry) {
    FPop3NextTry = 0;
    // An automatic port is searched for again from the first: the ports
    // freed meanwhile may be lower than the one the search gave up at.
    if (FPopPortAuto) FSettings.PortEdit = std::to_string(kFirstAutoPort);
    UpdatePop3(TUpdateSender::None);
  }
  if (FEsmtpServer && !FSmtpHeld.empty() && nowMs >= FSmtpNextTry) {
    FSmtpNextTry = 0;
    if (FSmtpPortAuto) FSettings.SmtpPortEdit = std::to_string(kFirstAutoPort);
    UpdateSmtp(TUpdateSender::None);
  }
}

void TLocalServers::ShowPop3State(const std::string& why) {
  if (FHooks.ShowPop3State)
    FHooks.ShowPop3State(
        ServerStateLine("POP3", FPop3Server.get(), FPopPortAuto, why, FPopLastStart.Moved));
}

bool TLocalServers::Pop3PortRetryPending() const {
  return FHooks.Pop3RetryPending && FHooks.Pop3RetryPending();
}

bool TLocalServers::AfterTakenPort(TPortSearch search, int port, int nextPort, std::string& why,
                                   const std::function<void(TUpdateSender)>& update) {
  if (!search.Automatic && search.AlwaysSearch) {
    search.Automatic = true;
    search.PortEdit = std::to_string(kFirstAutoPort);
    update(TUpdateSender::None);
    return true;
  }
  if (search.Automatic && port <= kLastAutoPort) {
    // The next port at once: the first one had its wait.
    search.PortEdit = std::to_string(nextPort);
    update(TUpdateSender::None);
    return true;
  }
  // A fixed port, or none free among the automatic ones (named by the
  // first of them, where the reader looks first).
  const int named = search.Automatic ? kFirstAutoPort : port;
  if (search.Automatic) search.PortEdit = std::to_string(named);
  const std::string held = HeldPortText(named);
  why = (search.Automatic ? "no free port from " + std::to_string(kFirstAutoPort) + " to " +
                                std::to_string(kLastAutoPort + kAutoPortStep) + "; "
                          : std::string()) +
        held + "; trying again every " + std::to_string(kHeldPortRetryMs / 1000) + " s";
  const std::string note = std::string(search.Name) + " server off: " + held;
  if (note != search.HeldNote)
    Log(kLocalServersLog, std::string("The ") + search.Name + " server is off: " + why, 10, true);
  search.HeldNote = note;
  search.NextTry = 0;
  return false;
}

void TLocalServers::UpdatePop3(TUpdateSender sender) {
  // This update makes its own attempt: a retry still waiting is superseded.
  if (FHooks.StopPop3Retry) FHooks.StopPop3Retry();
  // 1. A port the user typed is the user's.
  if (sender == TUpdateSender::PortEdit) FPopPortAuto = false;
  // 2. Seam: no option page shows the port edit yet.
  // 3. The connection limit.
  const int maxConnections = StrToIntDef(TrimText(FSettings.MaxConnectEdit), 50);
  if (maxConnections != FPop3Server->MaxConnections())
    FPop3Server->SetMaxConnections(maxConnections);
  // A server that listens elsewhere is closed, so that the activation below
  // opens it on the new port (its sessions go on).
  const int port = StrToIntDef(TrimText(FSettings.PortEdit), 110);
  if (port != FPop3Server->Port()) {
    if (FPop3Server->Active()) FPop3Server->SetActive(false);
    FPop3Server->SetPort(port);
  }
  // 4. Who may connect, and how long a session may wait.
  FPop3Server->SetAcceptAnyLocal(FSettings.AnyPopLocalHostCheckBox);
  FPop3Server->SetRestrictToLocalHost(FSettings.RestrictToLocalCheckBox);
  FPop3Server->SetTimeOut(StrToIntDef(TrimText(FSettings.PopServerTimeoutEdit), 60) * 1000);
  std::string why;
  // 5. The server follows its check box; a port it cannot take is tried
  // again, then searched for when it is automatic, else held.
  if (!FSettings.PopServerActiveCheckBox) FPop3Held.clear();
  if (FSettings.PopServerActiveCheckBox != FPop3Server->Active()) {
    const std::string error = FPop3Server->SetActive(FSettings.PopServerActiveCheckBox);
    if (!error.empty()) {
      if (sender != TUpdateSender::None) {
        // The port may be on its way out of an earlier use: once more soon,
        // from the timer, so that the window and the other servers go on
        // meanwhile.
        if (FPortRetryWaitMs <= 0 || !FHooks.StartPop3Retry) {
          UpdatePop3(TUpdateSender::None);
          return;
        }
        FHooks.StartPop3Retry(FPortRetryWaitMs);
        ShowPop3State("port " + std::to_string(port) + " is taken; trying again");
        return;
      }
      const std::string text = "Could not aquire port " + std::to_string(port) +
                               " for listening.  There is probably another application useing "
                               "this port";
      LogTakenPort(port, FPopPortAuto, FSettings.AutoSelectPopPortCheckBox, !FPop3Held.empty(),
                   text + " (" + error + ")", error);
      if (AfterTakenPort({FPopPortAuto, FSettings.PortEdit, FSettings.AutoSelectPopPortCheckBox,
                          "POP3", FPop3Held, FPop3NextTry},
                         port, port + kAutoPortStep, why,
                         [this](TUpdateSender s) { UpdatePop3(s); })) {
        return;
      }
    } else if (FPop3Server->Active()) {
      FPop3Held.clear();
      LogListening("POP3", *FPop3Server, FPopPortAuto, FSettings.LastAutoPopPort, FPopLastStart,
                   FEsmtpServer.get(), "ESMTP");
    }
  }
  // 6. The real state; a held server keeps the user's wish, for its retries
  // and the next start.
  if (FPop3Held.empty()) FSettings.PopServerActiveCheckBox = FPop3Server->Active();
  ShowPop3State(why);
  // The POP3 server has its port (or none): an ESMTP update that waited for
  // it goes on now.
  if (FSmtpWaitsForPop3) {
    FSmtpWaitsForPop3 = false;
    UpdateSmtp(TUpdateSender::Window);
  }
}

// ---------------------------------------------------------------------------
// The ESMTP server

void TLocalServers::ShowSmtpState(const std::string& why) {
  if (FHooks.ShowSmtpState)
    FHooks.ShowSmtpState(
        ServerStateLine("ESMTP", FEsmtpServer.get(), FSmtpPortAuto, why, FSmtpLastStart.Moved));
}

void TLocalServers::ApplySmtpConnectionLimits() {
  FEsmtpServer->SetRestrictToLocalHost(FSettings.LocalSmtpOnlyCheckBox);
  FEsmtpServer->SetMaxConnections(StrToIntDef(TrimText(FSettings.MaxSmtpConnectionsEdit), 50));
}

void TLocalServers::UpdateSmtp(TUpdateSender sender) {
  if (!FEsmtpServer) return;
  // 1. A port the user typed is the user's.
  if (sender == TUpdateSender::SmtpPortEdit) FSmtpPortAuto = false;
  // 2. The port first. A server that listens elsewhere is closed, so that the
  // activation below opens it on the new port (its sessions go on).
  const int port = StrToIntDef(TrimText(FSettings.SmtpPortEdit), 25);
  if (port != FEsmtpServer->Port()) {
    if (FEsmtpServer->Active()) FEsmtpServer->SetActive(false);
    FEsmtpServer->SetPort(port);
  }
  FEsmtpServer->SetMaxMessageSize(
      static_cast<std::int64_t>(StrToIntDef(TrimText(FSettings.SMTPSizeLimitMaskEdit), 10000)) *
      1000);
  FEsmtpServer->SetAnyLocalHost(FSettings.AnySmptLocalHostCheckBox);
  // Seam: no option page shows the port edit and its label yet.
  FEsmtpServer->SetValidUsersOnly(FSettings.ValidSmptUsersOnlyCheckBox);
  FEsmtpServer->SetCheckDestination(FSettings.CheckDestinationServerCheckBox);
  ApplySmtpServerTimeout();
  if (FSmtpWaitsForQueues) {
    ApplySmtpConnectionLimits();
    ShowSmtpState("waiting for the mail queues to load");
    return;
  }
  // A port search of our own now would take the automatic port the POP3
  // server is about to try again: this update goes on once it has its port.
  if (Pop3PortRetryPending() && FSettings.SMTPActiveCheckBox != FEsmtpServer->Active()) {
    FSmtpWaitsForPop3 = true;
    ApplySmtpConnectionLimits();
    ShowSmtpState("waiting for the POP3 server's port");
    return;
  }
  std::string why;
  // 3-5. The activation.
  if (!FSettings.SMTPActiveCheckBox) FSmtpHeld.clear();
  if (FSettings.SMTPActiveCheckBox != FEsmtpServer->Active()) {
    const std::string error = FEsmtpServer->SetActive(FSettings.SMTPActiveCheckBox);
    if (!error.empty()) {
      // Once more at once: the port may have been on its way out.
      if (sender != TUpdateSender::None) {
        UpdateSmtp(TUpdateSender::None);
        return;
      }
      const std::string text = "Could not aquire port " + std::to_string(port) +
                               " for listening.  There is probably another application useing "
                               "this port\r\n(Error: \"" +
                               error + "\")";
      std::string flat = text;
      ReplaceAll("\r\n", " ", flat);
      LogTakenPort(port, FSmtpPortAuto, FSettings.AutoSelectSmtpPortCheckBox, !FSmtpHeld.empty(),
                   flat, error);
      // A search that starts below the automatic ports (the defaults
      // restored) goes to the first of them, not to the ports above 25.
      const int nextPort = port < kFirstAutoPort ? kFirstAutoPort : port + kAutoPortStep;
      if (AfterTakenPort({FSmtpPortAuto, FSettings.SmtpPortEdit,
                          FSettings.AutoSelectSmtpPortCheckBox, "ESMTP", FSmtpHeld, FSmtpNextTry},
                         port, nextPort, why, [this](TUpdateSender s) { UpdateSmtp(s); })) {
        return;
      }
    } else if (FEsmtpServer->Active()) {
      FSmtpHeld.clear();
      LogListening("ESMTP", *FEsmtpServer, FSmtpPortAuto, FSettings.LastAutoSmtpPort,
                   FSmtpLastStart, FPop3Server.get(), "POP3");
    }
  }
  // 6. The limits that apply to each new connection, and the real state.
  ApplySmtpConnectionLimits();
  if (FSmtpHeld.empty()) FSettings.SMTPActiveCheckBox = FEsmtpServer->Active();
  if (why.empty() && !FEsmtpServer->Active()) why = "switched off in the settings";
  ShowSmtpState(why);
  // Seam: the option page's group boxes and its restore button show with
  // the page.
}

void TLocalServers::RestoreSmtpDefaults() {
  FSettings.LocalSmtpOnlyCheckBox = true;
  FSettings.SMTPSizeLimitMaskEdit = "10000";
  FSettings.SmtpPortEdit = "25";
  FSettings.MaxSmtpConnectionsEdit = "1";
  UpdateSmtp(TUpdateSender::Window);
}

void TLocalServers::ApplyLocalDomains() {
  TStringList lines;
  lines.SetCommaText(FSettings.LocalDomainsMemo);
  for (int i = lines.Count() - 1; i >= 0; --i)
    if (TrimText(lines[i]).empty()) lines.Delete(i);
  FSettings.LocalDomainsMemo = lines.CommaText();
  std::vector<std::string> domains;
  for (int i = 0; i < lines.Count(); ++i) domains.push_back(lines[i]);
  if (FEsmtpServer) FEsmtpServer->SetLocalDomains(std::move(domains));
  // Seam: "Only accept mail for for valid users." shows with the option page,
  // while the list is not empty.
}

void TLocalServers::ApplySmtpServerTimeout() {
  std::int32_t seconds = 0;
  if (FEsmtpServer && TryStrToInt(TrimText(FSettings.SmtpServerTimeoutEdit), seconds))
    FEsmtpServer->SetTimeOut(static_cast<int>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(seconds) * 1000, 0, INT_MAX)));
}

void TLocalServers::StopEsmtp() {
  if (!FEsmtpServer) return;
  try {
    // No new connection; the senders whose mail is being committed get their
    // answer if the commit ends soon.
    if (FEsmtpServer->Active()) FEsmtpServer->SetActive(false);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(FSmtpAnswerWaitMs);
    while (FEsmtpServer->CommitPending() && std::chrono::steady_clock::now() < deadline) {
      if (FHooks.ProcessEvents) FHooks.ProcessEvents(50);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (const std::exception& e) {
    Log(kLocalServersLog, std::string("Stopping the ESMTP server: ") + e.what(), 5, true);
  }
  // Freeing it waits for a commit still in flight; its sessions end as
  // dropped lines.
  FEsmtpServer.reset();
  ShowSmtpState("stopped");
}

}  // namespace halvorn
