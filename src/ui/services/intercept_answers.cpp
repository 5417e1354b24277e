// The answers to the interception layer (intercept_answers.h). The program
// file decides much: known mail readers are never taken for a loop, and a
// Wine loader is judged by the Windows program it runs.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "foundation/app/processes.h"
#include "foundation/intercept/ip_mapping.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/intercept/lsp_requests.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/host_names.h"
#include "foundation/net/own_connections.h"
#include "foundation/net/quor_server.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "message/email_msg.h"
#include "message/processing_options.h"
#include "platform/dialogs.h"
#include "platform/window_messages.h"
#include "ui/app/settings_file.h"
#include "ui/services/intercept_answers.h"
#include "ui/services/known_mail_programs.h"

namespace halvorn {

namespace {

constexpr const char* kInterceptWarningService = "Warning";
constexpr const char* kInterceptLogService = "Intercept";

// Programs known to be mail readers, matched as a piece of the program file
// in any case: the Windows readers (run under Wine) and the Linux ones.
constexpr const char* kMailReaderNames[] = {
    "MAPI",      "thebat",    "netscape", "winpm",    "msimn",     "Eudora",
    "thunderbird", "betterbird", "icedove", "seamonkey", "evolution", "claws-mail",
    "sylpheed",  "balsa",     "kmail",    "geary",    "mutt",      "neomutt",
    "alpine",    "s-nail",    "mailx",    "msmtp",    "fetchmail", "getmail"};
// Programs never redirected, by file name.
constexpr const char* kNeverRedirectedFiles[] = {"navapw32.exe", "ccapp.exe"};

int BackgroundQuestionSeconds = 30;
bool ForegroundUnknownLogged = false;

bool NamesMailReader(const std::string& file) {
  for (const char* name : kMailReaderNames)
    if (PosCI(name, file) > 0) return true;
  return false;
}

std::string InterceptFileName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool NeverRedirected(const std::string& file) {
  const std::string name = InterceptFileName(file);
  for (const char* never : kNeverRedirectedFiles)
    if (SameText1252(name, never)) return true;
  return false;
}

// The program file of the process; for a Wine loader the Windows program its
// command line names, so that the Windows readers' names match.
std::string InterceptedProgramFile(std::uint32_t pid) {
  const std::string file = GetProcessFileName(static_cast<TProcessId>(pid));
  const std::string name = LowerCase1252(InterceptFileName(file));
  if (name.rfind("wine", 0) != 0) return file;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = line.find('\0', start);
    if (end == std::string::npos) end = line.size();
    const std::string argument = line.substr(start, end - start);
    if (argument.size() > 4 && SameText1252(argument.substr(argument.size() - 4), ".exe"))
      return argument;
    start = end + 1;
  }
  return file;
}

// The library's record as a socket address; false when there is none.
bool ReadRedirectRecord(TSockAddrIn& record) {
  void* table = LspGetRedirectTable();
  if (table == nullptr) return false;
  std::memcpy(&record, table, sizeof record);
  return true;
}

void BlockRedirectRecord() {
  void* table = LspGetRedirectTable();
  if (table == nullptr) return;
  TSockAddrIn record;
  std::memcpy(&record, table, sizeof record);
  record.Address = 0;
  record.Port = 0;
  std::memcpy(table, &record, sizeof record);
}

// The ESMTP or POP3 server's port as the library should connect to it.
int InterceptServerPort(const TQuorServer* server) {
  if (server == nullptr) return 0;
  return server->BoundPort() > 0 ? server->BoundPort() : server->Port();
}

}  // namespace

void SetBackgroundQuestionSecondsForTests(int seconds) {
  BackgroundQuestionSeconds = seconds > 0 ? seconds : 30;
}

TInterceptAnswers::TInterceptAnswers(TSettingsFields& settings, THooks hooks)
    : FSettings(settings), FHooks(std::move(hooks)) {}

void TInterceptAnswers::InstallRequestHandler() {
  SetLspRequestHandler([this](std::uint32_t msg, std::uintptr_t wParam, std::uintptr_t lParam) {
    try {
      if (msg == WM_LSP_SMTP_REQUEST)
        SmtpRequest(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
      if (msg == WM_LSP_POP_REQUEST)
        PopRequest(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
    } catch (const std::exception& e) {
      Log(kInterceptLogService, std::string("Answering an interception request failed: ") + e.what(),
          9, true);
    }
  });
}

bool TInterceptAnswers::Redirect(std::uint32_t pid, int port) {
  void* table = LspGetRedirectTable();
  if (table == nullptr || port <= 0) return false;
  RedirectedProcessIds().Add(pid);
  TIPMappingEntry entry;
  std::memcpy(&entry.Original, table, sizeof entry.Original);
  entry.Redirected = entry.Original;
  // Each redirected connection gets a 127.66 address of its own, by which
  // the local server finds its entry.
  for (int attempt = 0; attempt < 64; ++attempt) {
    entry.Redirected.Address = (RandomLoopbackAddress() & 0xFFFF00FFu) | (66u << 8);
    if (!IPMapping().Lookup(entry.Redirected)) break;
  }
  entry.Redirected.Port = htons(static_cast<std::uint16_t>(port));
  entry.ProcessId = pid;
  std::memcpy(table, &entry.Redirected, sizeof entry.Redirected);
  IPMapping().Add(entry);
  return true;
}

int TInterceptAnswers::AskAboutBackgroundSend(const std::string& text) {
  if (!platform::CanAskUser()) return platform::mrNone;
  return platform::QuorMessageDlg(
      text, platform::mtCustom,
      platform::mbYes | platform::mbNo | platform::mbIgnore | platform::mbYesToAll, "",
      BackgroundQuestionSeconds, "", 0, platform::mrNone);
}

void TInterceptAnswers::SmtpRequest(std::uint32_t pid, std::uint32_t destination) {
  ++FVerified;
  if (FHooks.Ignoring && FHooks.Ignoring()) return;
  // 1-2. Nothing to do unless outgoing mail is processed and an option needs it.
  if (!FSettings.ProcessOutgoingCheckBox) return;
  const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  if (!options.WhitelistRecipients && !options.WhitelistFriends &&
      !options.WhitelistSentSubjectLines && !options.DelInfoOnSend && !options.WhitelistSentMsgIds &&
      options.NumSecsDelay <= 0)
    return;
  // 3. The program and where the server listens.
  const std::string file = InterceptedProgramFile(pid);
  const TQuorServer* esmtp = FHooks.EsmtpServer ? FHooks.EsmtpServer() : nullptr;
  const int smtpPort = InterceptServerPort(esmtp);
  // 4. A connection to this machine reaches the server as it is while the server has port 25.
  if (IsLocalHost(destination)) {
    if (FSettings.AutoSelectSmtpPortCheckBox) {
      if (smtpPort == 25) return;
    } else if (smtpPort == 25) {
      TSockAddrIn record;
      if (ReadRedirectRecord(record) && IPMapping().Lookup(record)) IgnoredProcessIds().Add(pid);
      return;
    }
  }
  // 5. This program's own connections, and programs left alone, are not redirected.
  if (pid == static_cast<std::uint32_t>(::getpid()) || IgnoredProcessIds().Contains(pid)) return;
  // 6. A program that reaches a server while this program's own sending is
  // connected to it may be a loop; a known mail reader is not.
  if (IsOutgoingSmtpConnection(destination) && !RedirectedProcessIds().Contains(pid) &&
      !NamesMailReader(file)) {
    IgnoredProcessIds().Add(pid);
    MailProgramList().FindOrAdd(file).SmtpMode = kNeverInterceptConnections;
    Log(kInterceptLogService,
        "\"" + file + "\" connected to a server this program is sending to; its SMTP connections "
        "are no longer intercepted",
        8, false);
    return;
  }
  // 7. No server, nothing to redirect to.
  if (esmtp == nullptr || !esmtp->Active()) {
    Log(kInterceptWarningService, "Asked to intercept connections but SMTP Server is inactive.", 9,
        true);
    return;
  }
  // 8-9. The user's decision about the program.
  if (NeverRedirected(file)) return;
  TMailProgramInfo& program = MailProgramList().FindOrAdd(file);
  if (program.SmtpMode == kNeverInterceptConnections) return;
  if (program.SmtpMode == kBlockInternetAccess) {
    BlockRedirectRecord();
    return;
  }
  // 10. A Power User may be asked about a send from the background.
  if (FSettings.BackgroundSmptCheckBox && UiMode.load() == kUiModePowerUser &&
      !CheckBackgroundSend(pid, file))
    return;
  // 11. Redirected.
  Redirect(pid, smtpPort);
}

bool TInterceptAnswers::CheckBackgroundSend(std::uint32_t pid, const std::string& file) {
  TProcessWindowInfo foreground;
  GetForegroundWindowInfo(foreground);
  // No window active on a desktop that tells (the focus on its way from one
  // window to another, or on none) leaves the sender behind: it is asked
  // about. Only a desktop that cannot tell lets every send through.
  if (foreground.Window == 0 && !DesktopNamesActiveWindow()) {
    if (!ForegroundUnknownLogged) {
      ForegroundUnknownLogged = true;
      Log(kInterceptLogService,
          "The active window is not known on this desktop; background sends are not checked", 8,
          false);
    }
    return true;
  }
  TProcessWindowInfo own;
  GetProcessWindowInfo(static_cast<TProcessId>(pid), own);
  std::string asked;
  std::string text;
  if (IsProcessInForeground(static_cast<TProcessId>(pid))) {
    if (MailProgramList().Count() == 0 && !foreground.ProgramFile.empty())
      MailProgramList().FindOrAdd(foreground.ProgramFile).AllowBackgroundSends = true;
    return true;
  }
  if (LowerCase1252(InterceptFileName(file)) == "mapisp32.exe") {
    const int index = MailProgramList().IndexOfPath(foreground.ProgramFile);
    if (index >= 0 && MailProgramList().Items(index).AllowBackgroundSends) return true;
    asked = foreground.ProgramFile;
    text = "A program is using the MAPI subsystem to send a message while \"" +
           foreground.ProgramFile + "\" (" + foreground.Caption +
           ") is the currently active program.\r\nWould you like Halvorn to allow the message(s) "
           "through?\r\n(Press \"Yes to All\" to always allow MAPI sends while this is the "
           "currently active program)\r\n(Press \"Ignore\" to disable this check)";
  } else {
    if (MailProgramList().FindOrAdd(file).AllowBackgroundSends) return true;
    asked = file;
    text = "\"" + file + "\" (" + own.Caption +
           ") is trying to send a message while it is not the currently active program.\r\n"
           "Background sending of messages is sometimes indicative of a virus.\r\nWould you like "
           "Halvorn to allow the message(s) through?\r\n(Press \"Yes to All\" to always allow "
           "background sends by this program)\r\n(Press \"Ignore\" to disable this check)";
  }
  switch (AskAboutBackgroundSend(text)) {
    case platform::mrNo:
      BlockRedirectRecord();
      return false;
    case platform::mrYesToAll:
      // With no program in front a MAPI send has no program to remember.
      if (!asked.empty()) MailProgramList().FindOrAdd(asked).AllowBackgroundSends = true;
      return true;
    case platform::mrIgnore:
      FSettings.BackgroundSmptCheckBox = false;
      return true;
    case platform::mrNone:
      Log(kInterceptWarningService,
          file + " tried to send from background but was blocked because user prompt timed out.",
          10, false);
      BlockRedirectRecord();
      return false;
    default:
      return true;
  }
}

void TInterceptAnswers::PopRequest(std::uint32_t pid, std::uint32_t destination) {
  ++FVerified;
  if (FHooks.Ignoring && FHooks.Ignoring()) return;
  const bool given = destination != 0;
  // 1. This program's own connections are not redirected.
  if (given && pid == static_cast<std::uint32_t>(::getpid())) return;
  // 2. The program and where the server listens.
  const std::string file = InterceptedProgramFile(pid);
  const TQuorServer* pop3 = FHooks.Pop3Server ? FHooks.Pop3Server() : nullptr;
  const int popPort = InterceptServerPort(pop3);
  // 3. A connection to this machine reaches the server as it is while the server has port 110.
  if (given && IsLocalHost(destination)) {
    if (FSettings.AutoSelectPopPortCheckBox) {
      if (popPort == 110) return;
    } else if (popPort == 110) {
      TSockAddrIn record;
      if (ReadRedirectRecord(record) && IPMapping().Lookup(record)) IgnoredProcessIds().Add(pid);
      return;
    }
  }
  // 4. Programs left alone this run.
  if (IgnoredProcessIds().Contains(pid)) return;
  // 5. A program that reaches a server this program downloads from may be a loop; a known mail
  // reader is not.
  if (given && IsOutgoingPopConnection(destination) && !RedirectedProcessIds().Contains(pid) &&
      !NamesMailReader(file)) {
    IgnoredProcessIds().Add(pid);
    Log(kInterceptLogService,
        "\"" + file + "\" connected to a server this program is downloading from; its "
        "connections are no longer intercepted in this run",
        8, false);
    return;
  }
  // 6. No server, nothing to redirect to.
  if (pop3 == nullptr || !pop3->Active()) {
    Log(kInterceptWarningService, "Asked to intercept connections but POP Server is inactive.", 9,
        true);
    return;
  }
  // 7-8. Programs never redirected, or no redirect table.
  if (NeverRedirected(file)) return;
  if (LspGetRedirectTable() == nullptr) return;
  // 9. The user's decision about the program.
  if (given) {
    const TMailProgramInfo& program = MailProgramList().FindOrAdd(file);
    if (program.PopMode == kNeverInterceptConnections) return;
    if (program.PopMode == kBlockInternetAccess) {
      BlockRedirectRecord();
      return;
    }
  }
  // 10. Redirected.
  Redirect(pid, popPort);
}

}  // namespace halvorn
