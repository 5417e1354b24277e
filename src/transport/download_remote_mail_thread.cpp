#include "transport/download_remote_mail_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/app/developer_mode.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/crypto/md5.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/files/disk_full.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/registry_settings.h"
#include "foundation/files/version_info.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/connection_checks.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/scrambled_texts.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/accounts_saver.h"
#include "message/email_address.h"
#include "message/email_header.h"
#include "message/own_trace.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "transport/pop3_protocol.h"
#include "transport/webmail_download.h"

namespace halvorn {

namespace {

constexpr const char* kSource = "POPClient";

// A provider that gives message numbers as UIDLs moves them when a message
// goes: only such a UIDL's size is noted, and only it is told by its size.
bool UidlIsItsNumber(std::int32_t number, const std::string& uidl) {
  return uidl == std::to_string(number);
}

// Gives a flag its value however the scope ends, an abandoned worker's
// unwinding included.
template <class Flag>
class TSetOnExit {
 public:
  TSetOnExit(Flag& flag, bool value) : FFlag(flag), FValue(value) {}
  ~TSetOnExit() { FFlag = FValue; }
  TSetOnExit(const TSetOnExit&) = delete;
  TSetOnExit& operator=(const TSetOnExit&) = delete;

 private:
  Flag& FFlag;
  const bool FValue;
};
// The RETR commands a server that offers pipelining (RFC 2449) may have
// under way at once: enough to keep it sending while a message is stored,
// few enough that its replies fit in the socket's buffers.
constexpr std::size_t kPipelineWindow = 16;
// Mailbox-address look-ups while storing.
constexpr int kMailboxLookupMs = 500;
// A reply that keeps the line quiet this long has the messages stored
// before it committed meanwhile, so that a server that stalls on one
// message keeps none of the earlier ones from the reader until the
// time-out.
constexpr int kQuietLineMs = 200;

std::atomic<int> gLimitDownloadCount{-1};  // -1: not read yet
// The messages of one durability batch; 0: kBatchMessages.
constexpr int kBatchMessages = 100;
std::atomic<int> gBatchMessages{0};
// A message is held in memory up to this size; the rest of a larger one
// goes on into a spool file. 0 in gSpoolBytes: kSpoolBytes.
constexpr std::int64_t kSpoolBytes = std::int64_t{4} << 20;
std::atomic<std::int64_t> gSpoolBytes{0};
// The spool is written in pieces of this size.
constexpr std::size_t kSpoolPiece = std::size_t{1} << 20;

// The accounts whose server offered PIPELINING and then left a pipelined
// command unanswered: sent one command at a time for the rest of the run.
std::mutex& NoPipeliningLock() {
  static std::mutex lock;
  return lock;
}
std::set<std::string>& NoPipelining() {
  static std::set<std::string> accounts;
  return accounts;
}

// RFC 1939: a UIDL is 1 to 70 characters from 0x21 to 0x7E. Another is
// refused: stored, a blank or line break in it would not read back the same.
bool UidlAllowed(const std::string& uidl) {
  if (uidl.empty() || uidl.size() > 70) return false;
  for (char c : uidl)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

std::mutex& WebmailErrorLock() {
  static std::mutex lock;
  return lock;
}
std::string& WebmailError() {
  static std::string text;
  return text;
}

// The text of a listing line after its first blank, trimmed; and its number.
bool SplitListingLine(const std::string& line, std::int32_t& number, std::string& rest) {
  const std::string trimmed = TrimText(line);
  const std::size_t blank = trimmed.find(' ');
  if (!TryStrToInt(trimmed.substr(0, blank), number)) return false;
  rest = blank == std::string::npos ? std::string() : TrimText(trimmed.substr(blank + 1));
  return true;
}

// Drops the line's NUL bytes. The client keeps them (a message the reader
// gets unprocessed keeps what the server sent); every other line read from
// the server loses them, as every server's commands do.
void DropNulBytes(std::string& line) {
  if (line.find('\0') != std::string::npos)
    line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
}

// The message's lines up to its first empty one without NUL bytes, when one
// of them holds any; false, filling nothing, when none does.
bool HeaderLinesWithoutNul(const TStringList& lines, TStringList& header) {
  int end = 0;
  bool nul = false;
  for (; end < lines.Count() && !lines[end].empty(); ++end)
    nul = nul || lines[end].find('\0') != std::string::npos;
  for (int i = 0; nul && i < end; ++i) {
    std::string line = lines[i];
    DropNulBytes(line);
    header.Add(std::move(line));
  }
  return nul;
}

// The two accounts know one server: a host name in common (ignoring case)
// or an address in common.
bool ShareHost(const TRemoteAccountRef& a, const TRemoteAccountRef& b) {
  const std::vector<THostEntry> hostsA = a->Hosts();
  const std::vector<THostEntry> hostsB = b->Hosts();
  for (const THostEntry& x : hostsA) {
    for (const THostEntry& y : hostsB) {
      if (!x.Text.empty() && SameText1252(x.Text, y.Text)) return true;
      if (x.Address != 0 && x.Address == y.Address) return true;
    }
  }
  return false;
}

// The form a later message of a UIDL the server lists more than once is
// fetched under (`earlier`: the messages listed before it with that UIDL):
// the same at every check, printable, at most 70 characters, as RFC 1939
// allows, and unlike any UIDL a server is likely to make.
std::string ListedTwiceForm(const std::string& uidl, int earlier) {
  std::string form;
  for (char c : uidl)
    if (c > ' ' && c < 0x7F && form.size() < 52) form += c;
  return form + "-" + std::to_string(earlier + 1) + "-" +
         MD5Hex(uidl + "\n" + std::to_string(earlier)).substr(0, 8);
}

// A refused login that says the server wants an encrypted connection
// ("-ERR [AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS)
// connections.", "-ERR Use STLS first").
bool PopReplyDemandsTls(const std::string& reply) {
  const std::string upper = UpperCase1252(reply);
  for (const char* word : {"TLS", "SSL", "PLAINTEXT", "PLAIN TEXT", "NON-SECURE", "ENCRYPT"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

// A refused login at a server that takes only APOP (RFC 1939's digest
// login, which Halvorn does not make): the greeting offers APOP (its time
// stamp "<...@...>"), and the server refused the user name, or refused the
// password naming APOP. A plain refused password stays a wrong password.
bool PopTakesOnlyApop(int step, const std::string& banner, const std::string& reply) {
  const std::size_t open = banner.find('<');
  const std::size_t close = open == std::string::npos ? open : banner.find('>', open);
  if (close == std::string::npos || banner.find('@', open) > close) return false;
  return step == TPop3LoginOutcome::User || UpperCase1252(reply).find("APOP") != std::string::npos;
}

// The header lines of a notice of the download's, and the blank line after
// them: the body's HTML lines follow.
TStringList PopNoticeHeader(const std::string& subject, const std::string& user) {
  TStringList lines;
  lines.Add("Date: " + DateTimeToRfc822(LocalTimeZoneBias(), Now()));
  lines.Add("From: Quorvantis POP Client");
  lines.Add("Subject: " + subject);
  lines.Add("To: " + user);
  lines.Add("Content-Type: text/html; charset=us-ascii");
  lines.Add("Content-Transfer-Encoding: 7bit");
  lines.Add("");
  return lines;
}

// The local account whose reader gets the notices about the remote
// account: its owner, else the first.
TLocalAccountRef NoticeOwner(const TRemoteAccountRef& account) {
  TLocalAccountRef owner = GlobalLocalAccounts().FindOwner(account.get());
  return owner ? owner : GlobalLocalAccounts().GetFirstAccount();
}

// Stores a notice of the download's about the account (the failure notices'
// kind "POP") in the processed-incoming queue of its NoticeOwner.
bool StorePopNotice(const TRemoteAccountRef& account, TStringList& lines,
                    const std::string& address) {
  const TLocalAccountRef owner = NoticeOwner(account);
  TEmailMsgList* queue =
      GetMessageRepository(owner && !owner->UserId().empty() ? owner->UserId()
                                                             : std::string(kSingleUserName))
          ->ProcessedIncoming();
  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  msg->SetRawMail(lines);
  msg->SetProperty(kPropFailureNotice, "POP");
  msg->SetInfoValue(TEmailInfoKey::SourceIP, address);
  msg->FSetSourceRemoteAccount(account);
  return GetMailStore().StoreNotice(msg, queue);
}

}  // namespace

bool LimitDownloadCount() {
  int value = gLimitDownloadCount.load();
  if (value < 0) {
    const int read = RegReadBool("Download", "LimitDownloadCount", true) ? 1 : 0;
    gLimitDownloadCount.compare_exchange_strong(value, read);
    value = gLimitDownloadCount.load();
  }
  return value == 1;
}

void SetLimitDownloadCount(bool on) {
  gLimitDownloadCount.store(on ? 1 : 0);
}

void SetDownloadBatchSizeForTests(int messages) {
  gBatchMessages.store(messages > 0 ? messages : 0);
}

void SetDownloadSpoolBytesForTests(std::int64_t bytes) {
  gSpoolBytes.store(bytes > 0 ? bytes : 0);
}

std::string LastWebmailError() {
  std::lock_guard<std::mutex> lock(WebmailErrorLock());
  return WebmailError();
}

// ---------------------------------------------------------------------------

TDownloadRemoteMailThread::TDownloadRemoteMailThread() : FClaimOwner(RegisterClaimOwner()) {
  FQueueCap = IsDeveloperMode() ? 1000 : 100;
  SetFreeOnTerminate(true);
}

TDownloadRemoteMailThread::~TDownloadRemoteMailThread() {
  UnregisterClaimOwner(FClaimOwner);
  if (FSpool >= 0) ::close(FSpool);
}

void TDownloadRemoteMailThread::StartWithMode(std::uint8_t mode) {
  FMode.store(mode);
  FCancelRequested.store(false);
  Resume();
}

void TDownloadRemoteMailThread::SetTimeOut(int ms) {
  // The thread hands it to its client before each wait.
  FTimeOut.store(ms > 0 ? ms : 60000);
}

bool TDownloadRemoteMailThread::StopHolds() {
  return CheckTerminated() || FStopRequested.load() || FCancelRequested.load();
}

std::string TDownloadRemoteMailThread::UserId() const {
  const std::string id = FLocalAccount ? FLocalAccount->UserId() : std::string();
  return id.empty() ? std::string(kSingleUserName) : id;
}

void TDownloadRemoteMailThread::Execute() {
  TSetOnExit<std::atomic<bool>> finished(FFinished, true);
  CatchAllButAbandonment(
      [&]() {
        FState = csIdle;
        FClient = std::make_unique<TQuorClientSocket>(kSource);
        FClient->ConnectRetries = 1;
        FClient->SetKeepNulBytes(true);
        FClient->SetTerminatedFlag([this] { return Terminated() || ShuttingDown.load(); });
        FClient->SetStopFlag([this] { return FStopRequested.load() || FCancelRequested.load(); });
        FClient->SetOnDisconnect([this](TQuorAbstractClientSocket*) { OnClientDisconnect(); });
        FClient->SetOnError(
            [this](TQuorAbstractClientSocket*, const std::string& text) { OnClientError(text); });
        while (!CheckTerminated() && !FStopRequested.load()) {
          if (!ConnectAccount()) {
            if (CheckTerminated() || FStopRequested.load()) break;
            Suspend();
            StampAlive();
            continue;
          }
          // A connection stores up to a hundred messages into the same
          // folders: each is looked at on the disk once. One removed
          // meanwhile fails the writes, and the connection ends without
          // QUIT; the next one makes it again.
          TFolderCheckScope folders;
          while (FState != csIdle) {
            // ReadReply looks at the stop check (and stamps the thread
            // alive) at every line already.
            ReadReply();
            if (Terminated() || ShuttingDown.load()) break;
          }
        }
        FinishAccount();
      },
      [&](const std::string& error) {
        Log(kSource, "The download failed: " + error, 9, true);
        PostMainMessage(WM_DOWNLOAD_THREAD_FAILED);
      });
  FClient.reset();
}

// ---------------------------------------------------------------------------
// Selecting and connecting

bool TDownloadRemoteMailThread::ModeAllows(const TRemoteAccount& account) const {
  switch (FMode.load()) {
    case dmAny:
    case dmCheckNow:
      return true;
    case dmTimer:
    case dmPendhold:
      return account.InterceptedThisRun.load() || account.InterceptedLastRun.load();
    case dmStartup:
      return account.InterceptedLastRun.load();
    case dmReaderWaiting:
      return account.InterceptedThisRun.load();
    case dmShutDown:
      return false;
    case dmOneAccount:
      return account.ReaderWaiting.load();
    default:
      return true;
  }
}

bool TDownloadRemoteMailThread::SelectNextAccount() {
  FLocalAccount.reset();
  FRemoteAccount.reset();
  FSessionAgain = false;
  if (FAgainRemote) {
    // The same check of an account goes on in a new connection.
    TLocalAccountRef local = std::move(FAgainLocal);
    TRemoteAccountRef remote = std::move(FAgainRemote);
    FAgainLocal.reset();
    FAgainRemote.reset();
    if (local && !StopHolds()) {
      FLocalAccount = std::move(local);
      FRemoteAccount = std::move(remote);
      FSessionAgain = true;
      return true;
    }
  }
  const std::vector<TLocalAccountRef> locals = GlobalLocalAccounts().Snapshot();
  if (locals.empty()) return false;
  for (int pass = 1; pass <= 2; ++pass) {
    for (const TLocalAccountRef& local : locals) {
      const TRemoteAccountList remotes = local->RemoteAccounts->Snapshot();
      if (remotes.empty()) continue;
      if (GetMessageRepository(local->UserId())->UnProcessedIncoming()->Count() > FQueueCap)
        continue;
      for (const TRemoteAccountRef& remote : remotes) {
        if (StopHolds()) {
          FinishAccount();
          return false;
        }
        if (pass == 1 && !remote->ReaderWaiting.load()) continue;
        // A POP3 account whose mail is not processed is fetched all the
        // same: its reader gets that mail as the server has it. A web-mail
        // account's box says "Account Enabled".
        if (!remote->ProcessUsingQuor.load() && remote->IsWebmail()) continue;
        if (remote->SelectedThisCycle.load()) continue;
        if (!ModeAllows(*remote)) continue;
        if (remote->GetHostText(true).empty()) continue;
        remote->SelectedThisCycle = true;
        remote->ReaderWaiting = false;
        FLocalAccount = local;
        FRemoteAccount = remote;
        return true;
      }
    }
  }
  // A cycle ends: every account may be taken again.
  for (const TLocalAccountRef& local : locals)
    for (const TRemoteAccountRef& remote : local->RemoteAccounts->Snapshot())
      remote->SelectedThisCycle = false;
  return false;
}

bool TDownloadRemoteMailThread::ConnectAccount() {
  if (FState != csIdle) FinishAccount();
  if (StopHolds()) return false;
  if (GlobalLocalAccounts().Count() == 0) return false;
  if (!SelectNextAccount()) return false;
  if (!FSessionAgain) {
    FDoneThisCheck.clear();
    FNumbersWaiting.clear();
    FMoreSessions = 0;
    FFruitlessSessions = 0;
    FFetchedThisCheck = 0;
  }
  FIndexBuilt = false;
  FUidlIndex.clear();
  FDomainChecks.clear();
  FServerAddress.clear();
  FListedTwice.clear();
  FLineError.clear();
  FQuitConfirmed = false;
  WaitCommitAside();
  FBatch = std::make_unique<TMailStore::TBatch>(GetMailStore());
  FStoredUidls.clear();
  if (FRemoteAccount->IsWebmail()) {
    DownloadWebmailAccount();
    FLocalAccount.reset();
    FRemoteAccount.reset();
    return true;
  }
  FClient->SetPort(FRemoteAccount->Port.load());
  const std::string address = FRemoteAccount->GetHostIP();
  if (address.empty()) {
    const std::string host = FRemoteAccount->GetHostText(false);
    Log(kSource, "Failed to find IP for host " + host, 9, true);
    ReportLoginFailure("Failed to find IP address for host " + host);
    return true;
  }
  FServerAddress = address;
  FClient->SetHost(address);
  if (FClient->Connected()) FClient->Close();
  SetState(csConnecting);
  FClient->SetTimeOut(FTimeOut.load());
  if (FClient->Connect()) {
    SetState(csBanner);
    if (FRemoteAccount) PostStatusText(FRemoteAccount->GetEmailAddress());
    Login();
  } else if (FState == csConnecting) {
    FinishAccount();
  }
  return true;
}

void TDownloadRemoteMailThread::Login() {
  TPop3LoginDialogue how;
  how.RefuseErrorBanner = true;
  how.ReadLine = [this](std::string& line) {
    FClient->SetTimeOut(FTimeOut.load());
    if (!FClient->ReadLn(line)) return false;
    DropNulBytes(line);
    StampAlive();
    return true;
  };
  how.Stop = [this](TPop3LoginDialogue::TPoint point) {
    if (!FRemoteAccount || CheckTerminated() || FStopRequested.load() || FCancelRequested.load())
      return true;
    if (point == TPop3LoginDialogue::BeforeUser) {
      SetState(csUser);
      FLastCommand = "USER";
    } else if (point == TPop3LoginDialogue::BeforePass) {
      SetState(csPass);
      FLastCommand = "PASS";
    }
    return false;
  };
  const TPop3LoginOutcome outcome =
      Pop3Login(*FClient, FRemoteAccount->UserId(), FRemoteAccount->Password(), how);
  switch (outcome.Failure) {
    case TPop3LoginOutcome::None:
      FRemoteAccount->LoginFailures = 0;
      if (!AskCapabilities()) return;
      if (FStopRequested.load() || FCancelRequested.load()) return SendQuit();
      SetState(csUidl);
      return WriteLine("UIDL");
    case TPop3LoginOutcome::Rejected:
      return LoginRefused(outcome.Step, outcome.Reply, outcome.Greeting);
    case TPop3LoginOutcome::WriteFailed:
      return Abort();
    default:
      // A stop, or no reply (a socket error is reported as it happens).
      return FinishAccount();
  }
}

bool TDownloadRemoteMailThread::AskCapabilities() {
  FPipelining = false;
  WriteLine("CAPA");
  if (FState == csIdle) return false;
  // A server without CAPA (RFC 1939 only) answers "-ERR": one command at a
  // time then.
  std::string line;
  auto read = [&] {
    FClient->SetTimeOut(FTimeOut.load());
    if (!FClient->ReadLn(line) || CheckTerminated()) {
      FinishAccount();
      return false;
    }
    DropNulBytes(line);
    StampAlive();
    return true;
  };
  if (!read()) return false;
  if (!StartsText1252(line, "+OK")) return true;
  for (;;) {
    if (!read()) return false;
    if (line == ".") return true;
    // RFC 2449: the capability's name, then its arguments after a blank.
    if (StartsText1252(line, "PIPELINING") &&
        (line.size() == 10 || line[10] == ' ' || line[10] == '\t')) {
      std::lock_guard<std::mutex> lock(NoPipeliningLock());
      FPipelining = NoPipelining().count(FRemoteAccount->UniqueId()) == 0;
    }
    // RFC 2449's LOGIN-DELAY and EXPIRE are not obeyed: the checks follow
    // the user's interval, and a login the server refuses for the delay
    // ("[LOGIN-DELAY]") is tried at the next check without counting as a
    // failed login; mail is fetched at the first check that can.
    if (StartsText1252(line, "LOGIN-DELAY") || StartsText1252(line, "EXPIRE"))
      Log(kSource,
          "The server at " + FRemoteAccount->GetHostText(false) + " lists " + DoubleQuoted(line) +
              " among its capabilities; Halvorn does not change its checks for it",
          6, false);
  }
}

void TDownloadRemoteMailThread::LoginRefused(int step, const std::string& line,
                                             const std::string& banner) {
  const std::string host = FRemoteAccount->GetHostText(false);
  const std::string user = FRemoteAccount->UserId();
  const char* what = step == TPop3LoginOutcome::Banner ? "greeted"
                     : step == TPop3LoginOutcome::User ? "answered the user name of"
                                                       : "answered the password of";
  // Busy: another session holds the mailbox (a phone), or the server has a
  // passing fault. Nothing is wrong with the login: no failure is counted.
  if (Pop3SaysTryLater(line)) {
    Log(kSource,
        "The server at " + host + " is busy: it " + what + " " + user + " with " +
            DoubleQuoted(line) + "; the next check tries again",
        7, true);
    return FinishAccount();
  }
  Log(kSource, "The server at " + host + " " + what + " " + user + " with " + DoubleQuoted(line),
      9, true);
  // A login Halvorn cannot make (`takes`, `allows`): no password would help.
  auto cannotLogIn = [&](const std::string& takes, const std::string& cannot,
                         const std::string& allows) {
    const std::string error = "The server " + host + " takes " + takes +
                              ", which Halvorn does not make: Halvorn cannot " + cannot +
                              ". Its answer was " + DoubleQuoted(line) +
                              ". Read this account with your mail reader directly, or use a "
                              "provider login that allows " +
                              allows + ".";
    Log(kSource, error, 9, true);
    ReportLoginFailure(error, true);
  };
  if (PopReplyDemandsTls(line))
    return cannotLogIn("logins only over an encrypted (SSL/TLS) connection",
                       "fetch this account's mail", "plain POP3");
  if (PopTakesOnlyApop(step, banner, line))
    return cannotLogIn("only APOP logins", "log in to it or fetch this account's mail",
                       "USER and PASS");
  if (step == TPop3LoginOutcome::Pass) return PasswordRefused(line);
  if (step == TPop3LoginOutcome::User)
    return ReportLoginFailure("Server rejected the user name with message " + DoubleQuoted(line));
  return ReportLoginFailure("Server refused the connection with message " + DoubleQuoted(line));
}

void TDownloadRemoteMailThread::PasswordRefused(const std::string& line) {
  if (!StartsText1252(line, "-ERR"))
    return ReportLoginFailure("Server failed to confirm Password with message " + DoubleQuoted(line));
  TRemoteAccountRef other = FLocalAccount->RemoteAccounts->FindAccount(
      FRemoteAccount->UserId(), std::string(), FServerAddress);
  if (other == FRemoteAccount)
    return ReportLoginFailure("Server rejected new password with message " + DoubleQuoted(line));
  if (!other) return ReportLoginFailure("Server rejected Password with message " + DoubleQuoted(line));
  // The same login at the same server under another password: the other
  // account takes this one over.
  TRemoteAccountRef absorbed = FRemoteAccount;
  if (!GetMailStore().ReassignAccount(Batch(), absorbed, other, false))
    return ReportLoginFailure("Server rejected password with " + DoubleQuoted(line));
  FRemoteAccount = other;
  FStatesChanged = true;
  return Abort();
}

void TDownloadRemoteMailThread::DownloadWebmailAccount() {
  PostStatusText(FRemoteAccount->GetEmailAddress());
  TEmailMsgList* queue = Repository()->UnProcessedIncoming();
  // The flags as the thread's own client reads them, live.
  const std::string error =
      DownloadWebmail(FRemoteAccount, [this] { return Terminated(); },
                      [this] { return FStopRequested.load(); }, FMaxPerAccount, queue);
  // The UIDL states changed with what was stored and culled.
  FStatesChanged = true;
  {
    std::lock_guard<std::mutex> lock(WebmailErrorLock());
    WebmailError() = error;
  }
  if (!error.empty())
    Log(kSource,
        "Skipped web-mail account " + FRemoteAccount->GetEmailAddress() + ": " + error, 7, false);
  // The account goes by its id: a merge or the account pages may free it
  // before the window reads the message.
  if (error.rfind(kWebmailPaymentRequired, 0) == 0)
    PostTextToMainWindow(WM_WEBMAIL_PAYMENT_REQUIRED, 0, FRemoteAccount->UniqueId());
}

// ---------------------------------------------------------------------------
// The dialogue

void TDownloadRemoteMailThread::SetState(std::uint8_t state) {
  if (state == FState) return;
  FState = state;
  PostStatus(state);
}

void TDownloadRemoteMailThread::WriteLine(const std::string& line) {
  FLastCommand = line;
  FClient->SetTimeOut(FTimeOut.load());
  if (!FClient->WriteLn(line)) {
    Abort();
    return;
  }
  if (CheckTerminated()) FinishAccount();
}

void TDownloadRemoteMailThread::SendQuit() {
  // The QUIT makes the server's deletions happen: what this connection
  // stored is durable first.
  if (!CommitBatch()) return Abort();
  SetState(csQuit);
  RecordDurabilityEvent("QUIT");
  WriteLine("QUIT");
}

bool TDownloadRemoteMailThread::CommitBatch() {
  // Each is tried: what one could not place stays on the server.
  const bool aside = WaitCommitAside();
  if (!FBatch || FBatch->Empty()) return aside;
  const int stored = FBatch->MessageCount();
  const std::string error = FBatch->Commit();
  FStoredUidls.clear();
  if (stored > 0) FStatesChanged = true;
  if (!error.empty()) {
    Log(kSource, "Could not make the downloaded mail durable: " + error, 9, true);
    return false;
  }
  return aside;
}

bool TDownloadRemoteMailThread::CommitBatchAside() {
  if (!FBatch || FBatch->Empty()) return true;
  const bool before = WaitCommitAside();
  std::unique_ptr<TMailStore::TBatch> full = std::move(FBatch);
  FBatch = std::make_unique<TMailStore::TBatch>(GetMailStore());
  FStoredUidls.clear();
  FStatesChanged = true;
  // The batch is the helper's alone until the wait: this thread stages
  // into the new one only. Its actions (the UIDLs recorded, the messages
  // joining the queue) run there too, after the commit.
  FAsideCommit.Start(std::move(full));
  return before;
}

bool TDownloadRemoteMailThread::WaitCommitAside() {
  const std::string error = FAsideCommit.Wait();
  if (error.empty()) return true;
  Log(kSource, "Could not make the downloaded mail durable: " + error, 9, true);
  return false;
}

void TDownloadRemoteMailThread::Abort() {
  FinishAccount();
}

void TDownloadRemoteMailThread::ReadReply() {
  std::string line;
  FClient->SetTimeOut(FTimeOut.load());
  FLineError.clear();
  // The client's events may end the account inside the read: it learns
  // there that the line failed while a reply was awaited.
  FAwaitingReply = true;
  if (FBatch && FBatch->MessageCount() > 0 && !FClient->WaitForInput(kQuietLineMs) &&
      !CommitBatchAside()) {
    FAwaitingReply = false;
    Abort();
    return;
  }
  const bool read = FClient->ReadLn(line);
  if (!read && FState != csIdle) LineFailed();
  FAwaitingReply = false;
  if (!read) {
    FinishAccount();
    return;
  }
  const bool stop = FStopRequested.load() || FCancelRequested.load();
  // CheckTerminated stamps the thread alive too.
  if (CheckTerminated() || (stop && FState < csRetr)) {
    FinishAccount();
    return;
  }
  CatchAllButAbandonment([&] { HandleReply(line); }, [this](const std::string& error) {
    Log(kSource, "Error handling the reply to " + FLastCommand + ": " + error, 9, true);
    FinishAccount();
  });
}

void TDownloadRemoteMailThread::HandleReply(std::string& line) {
  // The lines of a message are nearly every reply: they go straight in. A
  // "." with another line end than the server's on either side is text: a
  // bare LF or CR inside the message never ends it (a server that ends
  // every line with LF alone still ends it with LF "." LF).
  bool closing = false;
  bool afterOwnEnd = true;
  if (FState == csMessage) {
    const TLineEnd end = FClient->LastLineEnd();
    afterOwnEnd = !FMessageLineOpen;
    closing = line == "." && afterOwnEnd && end == FServerLineEnd;
    FMessageLineOpen = end != FServerLineEnd;
  }
  if (FState == csMessage && !closing) {
    // The server stuffed only the lines that were lines to it.
    if (afterOwnEnd) UnstuffDot(line);
    // The processing reads the text of the mail it processes: NUL bytes
    // stay in mail the reader gets as the server has it.
    if (!FMessageUnprocessed) DropNulBytes(line);
    AddMessageLine(std::move(line));
    return;
  }
  DropNulBytes(line);
  const bool good = StartsText1252(line, "+OK");
  const bool error = StartsText1252(line, "-ERR");
  const bool stop = FStopRequested.load() || FCancelRequested.load();
  switch (FState) {
    case csUidl:
      if (stop) return SendQuit();
      if (good) {
        SetState(csUidlListing);
        FUidls.clear();
        FListedTwice.clear();
        FUidlsSeen.clear();
        return;
      }
      Log(kSource,
          "The server at " + FRemoteAccount->GetHostText(false) + " refused UIDL with " +
              DoubleQuoted(line) + ": a message without a UIDL is not fetched",
          9, true);
      SetState(csList);
      return WriteLine("LIST");
    case csUidlListing: {
      if (error) {
        SetState(csList);
        return WriteLine("LIST");
      }
      if (line != ".") {
        std::int32_t number = 0;
        std::string uidl;
        if (!SplitListingLine(line, number, uidl) || uidl.empty()) return;
        if (!UidlAllowed(uidl)) {
          Log(kSource,
              "The server at " + FRemoteAccount->GetHostText(false) + " listed message " +
                  std::to_string(number) + " with a Uidl that RFC 1939 does not allow (" +
                  std::to_string(uidl.size()) + " characters: " + DoubleQuoted(uidl.substr(0, 100)) +
                  "): the message is not fetched",
              9, true);
          return;
        }
        FUidls[number] = TakeListedUidl(number, uidl);
        return;
      }
      // The server's list is complete: what it no longer lists goes once
      // the LIST's sizes are in too (CullListedUidls).
      FUidlsComplete = true;
      SetState(csList);
      return WriteLine("LIST");
    }
    case csList:
      if (!good) {
        Log(kSource,
            "The server at " + FRemoteAccount->GetHostText(false) + " refused LIST with " +
                DoubleQuoted(line) + "; the check ends",
            9, true);
        return Abort();
      }
      if (stop) return SendQuit();
      SetState(csListListing);
      FNumbers.clear();
      FSizeOfNumber.clear();
      return;
    case csListListing: {
      if (error) {
        Log(kSource,
            "The server at " + FRemoteAccount->GetHostText(false) + " broke off LIST with " +
                DoubleQuoted(line) + "; the check ends",
            9, true);
        return Abort();
      }
      if (line != ".") {
        std::int32_t number = 0;
        std::string size;
        if (SplitListingLine(line, number, size)) {
          FNumbers.push_back(number);
          std::int32_t octets = 0;
          const std::string first = size.substr(0, size.find(' '));
          if (TryStrToInt(first, octets) && octets > 0) FSizeOfNumber[number] = octets;
        }
        return;
      }
      CullListedUidls();
      FListedSizes.clear();
      FGivenAnew.clear();
      for (const auto& [number, octets] : FSizeOfNumber) {
        const auto uidl = FUidls.find(number);
        if (uidl != FUidls.end()) FListedSizes[uidl->second] = octets;
      }
      TellMovedMessages();
      FMessageCount = static_cast<std::int32_t>(FNumbers.size());
      if (FMessageCount == 0) return SendQuit();
      FCurrent = 0;
      // A message refused at an earlier check is asked for after the others.
      FOrder.clear();
      // Among those, the deletions first: a message that failed before is
      // asked for once the deletions are committed.
      std::vector<std::int32_t> refusedDeletes;
      std::vector<std::int32_t> refusedBefore;
      // A connection that goes on after one broke makes the deletions
      // before any RETR, which may break it too.
      std::vector<std::int32_t> deletesFirst;
      for (std::int32_t position = 1; position <= FMessageCount; ++position) {
        const auto found = FUidls.find(FNumbers[static_cast<std::size_t>(position - 1)]);
        const bool listed = found != FUidls.end();
        const bool deleted = listed && FRemoteAccount->GetUidlStatus(found->second) == us_Deleted;
        const bool refused = listed && GetMailStore().Refusals(FRemoteAccount, found->second) > 0;
        if (refused)
          (deleted ? refusedDeletes : refusedBefore).push_back(position);
        else if (deleted && FSessionAgain)
          deletesFirst.push_back(position);
        else
          FOrder.push_back(position);
      }
      FOrder.insert(FOrder.begin(), deletesFirst.begin(), deletesFirst.end());
      FOrder.insert(FOrder.end(), refusedDeletes.begin(), refusedDeletes.end());
      FOrder.insert(FOrder.end(), refusedBefore.begin(), refusedBefore.end());
      // The counts of messages the server no longer lists go.
      TStringList listed;
      for (const auto& [listedNumber, uidl] : FUidls) listed.Add(uidl);
      GetMailStore().KeepRefusalsOf(FRemoteAccount, listed);
      return ProcessNextMessage();
    }
    case csRetr:
      if (!good) {
        const std::int32_t number = FNumbers[static_cast<std::size_t>(FInFlight.front() - 1)];
        const std::string uidl = FUidls[number];
        FInFlight.pop_front();
        FUidlIndex.erase(uidl);
        MessageRefused(FRemoteAccount, uidl, "RETR " + std::to_string(number), line);
        // A reply that is neither: whether a message follows it is unknown,
        // so nothing more of this connection can be read.
        if (!error) {
          MessageBrokeConnection(uidl);
          return Abort();
        }
        // The replies under way behind it are the next RETRs', in order.
        if (!FInFlight.empty()) SetState(csRetr);
        return ProcessNextMessage();
      }
      SetState(csMessage);
      ClearMessage();
      FServerLineEnd = FClient->LastLineEnd();
      FMessageLineOpen = false;
      FMessageUnprocessed = !FRemoteAccount->ProcessUsingQuor.load();
      return;
    case csMessage:
      StoreMessage();
      ClearMessage();
      if (FState != csMessage) return;
      FInFlight.pop_front();
      // The next reply under way is a RETR's.
      if (!FInFlight.empty()) SetState(csRetr);
      return ProcessNextMessage();
    case csDele:
      // Refused: the state stays us_Deleted, and the next check asks again.
      if (!good)
        MessageRefused(FRemoteAccount, FDeletingUidl, FLastCommand, line);
      else if (!FDeletingUidl.empty())
        FDeletedUidls.Add(FDeletingUidl);
      FDeletingUidl.clear();
      return ProcessNextMessage();
    case csQuit: {
      if (!good) {
        // RFC 1939: a server that cannot remove them all removes none.
        for (int i = 0; i < FDeletedUidls.Count(); ++i)
          MessageRefused(FRemoteAccount, FDeletedUidls[i], "QUIT", line);
        if (FDeletedUidls.Count() == 0)
          Log(kSource,
              "The server at " + FRemoteAccount->GetHostText(false) + " answered QUIT with " +
                  DoubleQuoted(line),
              7, true);
        return Abort();
      }
      // The server took the deletions. Their UIDLs stay deleted until its
      // listing no longer holds them: some providers keep deleted mail, or
      // show a deletion only a session or two later.
      for (int i = 0; i < FDeletedUidls.Count(); ++i) {
        const auto size = FListedSizes.find(FDeletedUidls[i]);
        GetMailStore().DeletionTaken(FRemoteAccount, FDeletedUidls[i],
                                     size == FListedSizes.end() ? 0 : size->second);
        GetMailStore().ClearRefusals(FRemoteAccount, FDeletedUidls[i]);
        FDoneThisCheck.insert(FDeletedUidls[i]);
      }
      FDeleted = FDeletedUidls.Count();
      FQuitConfirmed = true;
      if (FAgainAfterQuit) FAgain = true;
      if (FDeletedUidls.Count() > 0) FStatesChanged = true;
      FRemoteAccount->LoginFailures = 0;
      FClient->Close();
      return FinishAccount();
    }
    default:
      return Abort();
  }
}

void TDownloadRemoteMailThread::CullListedUidls() {
  if (!FUidlsComplete) return;
  FUidlsComplete = false;
  // The numbers a message moved from go with the cull: read before it, the
  // sizes fetched under them tell a moved message in this connection. A
  // connection that breaks before the LIST is in culls nothing, so the
  // next one still has them.
  TStringList listed;
  for (const auto& [number, uidl] : FUidls) listed.Add(uidl);
  TStringList removed;
  FFetchedNumbered = GetMailStore().FetchedNumberedSizes(FRemoteAccount);
  if (GetMailStore().CullUidls(Batch(), FRemoteAccount, listed, removed) > 0)
    FStatesChanged = true;
}

void TDownloadRemoteMailThread::TellMovedMessages() {
  // Before any command of this connection that may break it: the cull has
  // forgotten the numbers the messages moved from, so a later connection
  // could no longer tell them.
  for (const auto& [number, uidl] : FUidls) {
    if (FDoneThisCheck.count(uidl) != 0 || FListedTwice.count(uidl) != 0) continue;
    switch (FRemoteAccount->GetUidlStatus(uidl)) {
      case us_Downloaded:
      case us_Read:
        // NumberedUidlMoved says what else such a number lists.
        continue;
      case us_Deleted:
        // The reader's deletion under that number: another size there is
        // for NumberedUidlMoved, the same is the message deleted.
        if (GetMailStore().DeletionsTaken(FRemoteAccount, uidl) == 0) continue;
        break;
      default:
        break;
    }
    FetchedMessageMovedHere(number, uidl);
  }
}

std::string TDownloadRemoteMailThread::TakeListedUidl(std::int32_t number, const std::string& uidl) {
  const int earlier = FUidlsSeen[uidl]++;
  if (earlier == 0) return uidl;
  // Listed for several messages: the first keeps it, each later one is
  // fetched under a form of its own, the same at every check while the
  // server lists them so; and none of them is deleted meanwhile (a number
  // is no key across sessions: it shifts when earlier mail goes).
  const std::string form = ListedTwiceForm(uidl, earlier);
  FListedTwice.insert(uidl);
  FListedTwice.insert(form);
  Log(kSource,
      "The server at " + FRemoteAccount->GetHostText(false) + " listed the Uidl " + uidl +
          " for more than one message (number " + std::to_string(number) + " too, fetched as " +
          form + "): none of them is deleted while it does",
      7, true);
  return form;
}

void TDownloadRemoteMailThread::ProcessNextMessage() {
  // While RETRs are under way the window is topped up in groups, so that
  // one write carries several commands.
  const std::size_t window = FPipelining ? kPipelineWindow : 1;
  if (!FInFlight.empty() && FInFlight.size() > window / 2) return;
  const bool stopped = Heartbeat("", -1, -1);
  std::string commands;
  // Anything but a RETR waits until the replies under way have come: a DELE
  // or the QUIT only follows a commit of every message fetched before it.
  auto waitForReplies = [&] {
    --FCurrent;
    return FlushRetrCommands(commands);
  };
  for (;;) {
    const bool underWay = !FInFlight.empty();
    if (stopped || FStopRequested.load() || FCancelRequested.load() || !FRemoteAccount ||
        FCurrent >= FMessageCount) {
      // The whole listing was walked in this check: a number that waited
      // before and not now holds what it should, and a new wait there
      // starts its count afresh.
      if (FRemoteAccount && FCurrent >= FMessageCount) {
        std::set<std::string> waiting;
        for (const auto& [uidl, size] : FNumbersWaiting) waiting.insert(uidl);
        if (GetMailStore().KeepNumberWaitsOf(FRemoteAccount, waiting)) FStatesChanged = true;
      }
      if (underWay) return FlushRetrCommands(commands);
      return SendQuit();
    }
    if (FInFlight.size() >= window) return FlushRetrCommands(commands);
    ++FCurrent;
    const std::int32_t position = FOrder[static_cast<std::size_t>(FCurrent - 1)];
    const std::int32_t number = FNumbers[static_cast<std::size_t>(position - 1)];
    const auto found = FUidls.find(number);
    if (found == FUidls.end()) {
      // Fetched, it would come again at every check and could never be
      // deleted on the server. (Mail that came between UIDL and LIST has
      // one at the next check.)
      Log(kSource,
          "Message " + std::to_string(number) + " at " + FRemoteAccount->GetHostText(false) +
              " has no UIDL: it is not fetched",
          6, true);
      continue;
    }
    const std::string uidl = found->second;
    // Failed or deleted in an earlier connection of this check.
    if (FDoneThisCheck.count(uidl) != 0) continue;

    // Another account of the same server that knows the UIDL is this
    // account under another name: this one takes it over.
    if (TRemoteAccountRef duplicate =
            FLocalAccount->RemoteAccounts->CheckForDupUidl(FRemoteAccount.get(), uidl)) {
      if (ShareHost(FRemoteAccount, duplicate) &&
          GetMailStore().ReassignAccount(Batch(), duplicate, FRemoteAccount, true))
        FStatesChanged = true;
    }

    switch (FRemoteAccount->GetUidlStatus(uidl)) {
      case us_Deleted: {
        if (FListedTwice.count(uidl) != 0) {
          Log(kSource,
              "Not deleting message " + std::to_string(number) + " with Uidl: " + uidl +
                  " while the server lists its Uidl for more than one message",
              6, false);
          continue;
        }
        // A DELE by a number that moved would remove another message,
        // perhaps one never fetched.
        if (GetMailStore().DeletionsTaken(FRemoteAccount, uidl) == 0 &&
            NumberedUidlMoved(number, uidl))
          continue;
        const TDeleted deleted = DecideDeleted(number, uidl);
        if (deleted == TDeleted::Leave) continue;
        // Fetched as the new mail it is.
        if (deleted == TDeleted::New) break;
        if (underWay) return waitForReplies();
        // Whatever this connection stored is durable before the server is
        // asked to delete anything.
        if (!CommitBatch()) return Abort();
        SetState(csDele);
        PostStatusNumbers(11, number, FMessageCount);
        FDeletingUidl = uidl;
        Log(kSource, "Deleting from remote msg with Uidl: " + uidl, 6, false);
        RecordDurabilityEvent("DELE " + uidl);
        return WriteLine("DELE " + std::to_string(number));
      }
      case us_Downloaded:
      case us_Read:
        if (NumberedUidlMoved(number, uidl)) continue;
        Log(kSource, "Previously downloaded message with Uidl: " + uidl + " still on server - ignoring",
            4, false);
        // An error of the look-up is passed over: the next message follows.
        CatchAllButAbandonment(
            [&] {
              // The user emptied it from every queue: fetch it again. The
              // connection's set answers most; the store decides a miss.
              if (!AccountHoldsUidlIndexed(uidl) &&
                  GetMailStore().Forget(Batch(), FRemoteAccount, uidl,
                                        TMailStore::TForget::HeldNowhere)) {
                FStatesChanged = true;
                --FCurrent;
              }
            },
            [](const std::string&) {});
        continue;
      case us_DeletedLocal:
        // Kept on the server; a number that another message took since is
        // said in the log (one Halvorn holds, moved, was recorded there by
        // TellMovedMessages).
        NumberedUidlMoved(number, uidl);
        continue;
      default:
        break;
    }

    // Unknown (a message Halvorn holds, moved here, was told by
    // TellMovedMessages).
    if (LimitDownloadCount()) {
      const int waiting = Repository()->UnProcessedIncoming()->Count();
      const std::int32_t fetched =
          FFetchedThisCheck + FDownloaded + static_cast<std::int32_t>(FInFlight.size());
      if (fetched >= FMaxPerAccount || waiting > FQueueCap) {
        if (underWay) return waitForReplies();
        return SendQuit();
      }
    }
    // Stored before its state reached the accounts file (a crash), or
    // stored by this connection: record it instead of fetching a second
    // copy.
    if (AccountHoldsUidlIndexed(uidl)) {
      // Recorded once this connection's batch commits; one still under way
      // is recorded by its own store.
      if (GetMailStore().RecordDownloaded(Batch(), FRemoteAccount, uidl)) {
        FStatesChanged = true;
        Log(kSource, "Message with Uidl=" + uidl + " is already stored - recorded", 6, false);
      }
      continue;
    }
    // A message that failed at an earlier check may fail again in a way
    // that ends the connection without QUIT, which would undo the reader's
    // deletions: they are committed first, and it is asked for in a
    // connection of its own.
    // So is any message in a connection that goes on after one broke.
    if (FDeletedUidls.Count() > 0 && FMoreSessions < kMoreSessions &&
        (FSessionAgain || GetMailStore().Refusals(FRemoteAccount, uidl) > 0)) {
      if (underWay) return waitForReplies();
      FAgainAfterQuit = true;
      Log(kSource,
          "The message with Uidl " + uidl +
              (FSessionAgain ? std::string(", after a connection of this check broke,")
                             : std::string(", which failed at an earlier check,")) +
              " is asked for in a connection of its own once the deletions are made",
          7, false);
      return SendQuit();
    }
    Log(kSource,
        "Downloading message " + std::to_string(number) + " of " + std::to_string(FMessageCount) +
            " Uidl=" + uidl,
        6, false);
    PostStatusNumbers(10, number, FMessageCount);
    // Counted as present from now on: stored by this connection.
    FUidlIndex.insert(uidl);
    FInFlight.push_back(position);
    commands += "RETR " + std::to_string(number) + "\r\n";
  }
}

void TDownloadRemoteMailThread::FlushRetrCommands(std::string& commands) {
  if (commands.empty()) return;
  SetState(csRetr);
  // WriteLine adds the last line end.
  commands.resize(commands.size() - 2);
  const std::size_t lastStart = commands.rfind('\n');
  std::string last = lastStart == std::string::npos ? commands : commands.substr(lastStart + 1);
  WriteLine(commands);
  // The log names the command a failed reply belongs to: one line.
  FLastCommand = std::move(last);
}

// ---------------------------------------------------------------------------
// Presence in the queues

void TDownloadRemoteMailThread::BuildUidlIndex(std::set<std::string>& index) {
  index.clear();
  if (FRemoteAccount) index = GetMailStore().UidlsOfAccount(FRemoteAccount->UniqueId());
}

bool TDownloadRemoteMailThread::AccountHoldsUidlIndexed(const std::string& uidl) {
  if (!FIndexBuilt) {
    BuildUidlIndex(FUidlIndex);
    FIndexBuilt = true;
  }
  return FUidlIndex.count(uidl) > 0;
}

// ---------------------------------------------------------------------------
// Storing

std::string TDownloadRemoteMailThread::ReceivedLine() {
  return "Received: from " + FRemoteAccount->GetHostText(false) + " by " + GetHostNameOrLocal() +
         " with POP3 Quorvantis Halvorn" + GetVersionText() + " id " +
         // Another id in every message: a forward sends the line on.
         MakeOwnTraceId(TTraceKind::Fetched) + "; " +
         DateTimeToRfc822(LocalTimeZoneBias(), Now());
}

bool TDownloadRemoteMailThread::AddressBelongsToAccount(const std::string& domain) {
  const std::string key = LowerCase1252(domain);
  const auto known = FDomainChecks.find(key);
  if (known != FDomainChecks.end()) return known->second;
  const std::atomic<bool>& stop = FStopRequested;
  bool belongs = false;
  TStringList exchangers;
  DnsMXLookup(domain, exchangers, true, &stop, kMailboxLookupMs);
  for (int i = 0; i < exchangers.Count() && !belongs; ++i)
    belongs = FRemoteAccount->HasHost(exchangers[i]);
  if (!belongs) belongs = FRemoteAccount->HasHost(domain);
  auto matchesHostAddress = [&](const TStringList& addresses) {
    const std::vector<THostEntry> hosts = FRemoteAccount->Hosts();
    for (int i = 0; i < addresses.Count(); ++i) {
      const std::uint32_t address = StrToIP(addresses[i]);
      if (address == 0) continue;
      for (const THostEntry& host : hosts)
        if (host.Address == address) return true;
    }
    return false;
  };
  if (!belongs) {
    TStringList addresses;
    DnsMXIPLookup(domain, addresses, true, &stop, kMailboxLookupMs);
    belongs = matchesHostAddress(addresses);
  }
  if (!belongs) {
    TStringList addresses;
    DnsIPLookup(domain, addresses, true, &stop, kMailboxLookupMs);
    belongs = matchesHostAddress(addresses);
  }
  FDomainChecks[key] = belongs;
  return belongs;
}

std::string TDownloadRemoteMailThread::MailboxAddress(TEmailHeader& header) {
  std::string address = FRemoteAccount->EmailAddress();
  if (!address.empty()) return address;
  const std::string userId = FRemoteAccount->UserId();
  if (userId.empty()) return {};
  for (const char* name : {"To", "CC"}) {
    TEmailAddressCollection addresses;
    header.GetAddresses(name, addresses);
    for (int i = 0; i < addresses.Count(); ++i) {
      const TEmailAddress& candidate = addresses.Items(i);
      if (!SameText1252(candidate.GetLocalPart(), userId)) continue;
      const std::string domain = candidate.GetDomain();
      if (domain.empty() || !AddressBelongsToAccount(domain)) continue;
      FRemoteAccount->SetEmailAddress(candidate.Address);
      return candidate.Address;
    }
  }
  return {};
}

void TDownloadRemoteMailThread::StoreMessage() {
  const std::int32_t number = FNumbers[static_cast<std::size_t>(FInFlight.front() - 1)];
  TDownloadedMessage message;
  message.Uidl = FUidls[number];
  message.UidlGivenAnew = FGivenAnew.count(message.Uidl) != 0;
  // Only a provider that gives message numbers as UIDLs moves them; its
  // sizes tell a moved one (NumberedUidlMoved).
  const auto listedSize = FListedSizes.find(message.Uidl);
  if (UidlIsItsNumber(number, message.Uidl) && listedSize != FListedSizes.end())
    GetMailStore().NoteListedSize(FRemoteAccount, message.Uidl, listedSize->second);
  message.Account = FRemoteAccount;
  // A header of its own, read once: the message keeps its lines exactly as
  // received (ParseLines without consuming leaves them alone). What is kept
  // of it beside the message (the account's mailbox, the file's name) holds
  // no NUL byte: stored settings end at one.
  TEmailHeader header;
  TStringList withoutNul;
  header.ParseLines(HeaderLinesWithoutNul(FLines, withoutNul) ? withoutNul : FLines, false);
  message.Mailbox = MailboxAddress(header);
  message.Subject = SubjectForFileName(header);
  message.SourceIP = FServerAddress;
  message.Unprocessed = FMessageUnprocessed;
  if (!message.Unprocessed) message.ReceivedLine = ReceivedLine();
  if (FSpool >= 0) {
    WriteSpoolBuffer();
    if (!FSpoolError.empty()) {
      Log(kSource,
          "Could not save the message with Uidl=" + message.Uidl + " (its spool: " + FSpoolError +
              "); the connection ends",
          9, true);
      const std::string uidl = message.Uidl;
      const std::int64_t bytes = FMessageBytes;
      ClearMessage();
      TellUserNoRoom(uidl, bytes);
      // It stays on the server; the check goes on without it (below).
      MessageBrokeConnection(uidl, true);
      return Abort();
    }
    message.Spool = FSpool;
    message.SpoolBytes = FMessageBytes;
  }
  message.Lines = std::move(FLines);
  FLines.Clear();
  const std::string uidl = message.Uidl;
  const std::int64_t bytes = FMessageBytes;
  // The store records the UIDL once the batch has made the file durable;
  // the spool's content is in the staged file by then.
  const bool stored = FBatch && GetMailStore().StoreDownloaded(*FBatch, std::move(message));
  ClearMessage();
  if (!stored) {
    Log(kSource, "Could not save the message with Uidl=" + uidl + "; the connection ends", 9, true);
    TellUserNoRoom(uidl, bytes);
    // It stays on the server. The check goes on in a new connection without
    // it, so that a message the disk has no room for keeps neither the
    // reader's deletions nor the smaller mail after it waiting.
    MessageBrokeConnection(uidl, true);
    return Abort();
  }
  // Counted once stored: the check's summary says what arrived, and a
  // message the disk refused waits on the server.
  ++FDownloaded;
  FStoredUidls.push_back(uidl);
  if (GetMailStore().ClearRefusals(FRemoteAccount, uidl)) FStatesChanged = true;
  const int batchMessages = gBatchMessages.load();
  if (FBatch->MessageCount() >= (batchMessages > 0 ? batchMessages : kBatchMessages) &&
      !CommitBatchAside())
    return Abort();
}

void TDownloadRemoteMailThread::AddMessageLine(std::string line) {
  if (FSpool < 0) {
    FMessageBytes += static_cast<std::int64_t>(line.size()) + 2;
    FLines.Add(std::move(line));
    const std::int64_t spoolBytes = gSpoolBytes.load();
    if (FMessageBytes > (spoolBytes > 0 ? spoolBytes : kSpoolBytes) && FSpoolError.empty())
      StartSpool();
    return;
  }
  AppendToSpool(line);
}

void TDownloadRemoteMailThread::AppendToSpool(const std::string& line) {
  // As the message's file keeps it: a line holding a line break is lines.
  TJoinedLines joined;
  joined.BreaksAsCrLf = true;
  joined.Text = std::move(FSpoolBuffer);
  const std::size_t had = joined.Text.size();
  joined.Add(line);
  FMessageBytes += static_cast<std::int64_t>(joined.Text.size() - had);
  FSpoolBuffer = std::move(joined.Text);
  if (FSpoolBuffer.size() >= kSpoolPiece) WriteSpoolBuffer();
}

bool TDownloadRemoteMailThread::StartSpool() {
  // Unnamed: a spool never outlives the program, whatever stops it. Beside
  // the queue the message goes to: on the disk that is to hold it anyway,
  // where a temporary folder in memory would hold it in memory again.
  TMessageRepository* repository = Repository();
  TEmailMsgList* queue = repository == nullptr ? nullptr
                         : FMessageUnprocessed ? repository->ProcessedIncoming()
                                               : repository->UnProcessedIncoming();
  const std::string folder = queue != nullptr ? queue->Folder() : GetTempDir();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string path = folder + "/.download-spool.XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    FSpoolError = std::strerror(errno);
    Log(kSource,
        "Could not make a spool file in " + folder + " (" + FSpoolError +
            "): a large message is held in memory",
        5, true);
    return false;
  }
  FSpool = fd;
  FSpoolBuffer.reserve(kSpoolPiece + 4096);
  // The lines so far go first; its header lines stay for its name.
  FMessageBytes = 0;
  for (int i = 0; i < FLines.Count(); ++i) AppendToSpool(FLines[i]);
  int headerEnd = 0;
  while (headerEnd < FLines.Count() && !FLines[headerEnd].empty()) ++headerEnd;
  TStringList header;
  for (int i = 0; i < headerEnd; ++i) header.Add(FLines[i]);
  FLines = std::move(header);
  return true;
}

void TDownloadRemoteMailThread::WriteSpoolBuffer() {
  if (FSpool < 0 || FSpoolBuffer.empty()) return;
  std::size_t done = 0;
  while (FSpoolError.empty() && done < FSpoolBuffer.size()) {
    const ssize_t n = ::write(FSpool, FSpoolBuffer.data() + done, FSpoolBuffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FSpoolError = std::strerror(errno);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  FSpoolBuffer.clear();
}

void TDownloadRemoteMailThread::ClearMessage() {
  FLines.Clear();
  FMessageBytes = 0;
  if (FSpool >= 0) ::close(FSpool);
  FSpool = -1;
  FSpoolError.clear();
  std::string().swap(FSpoolBuffer);
}

TMailStore::TBatch& TDownloadRemoteMailThread::Batch() {
  if (!FBatch) FBatch = std::make_unique<TMailStore::TBatch>(GetMailStore());
  return *FBatch;
}

TMessageRepository* TDownloadRemoteMailThread::Repository() const {
  return GetMessageRepository(UserId());
}

// ---------------------------------------------------------------------------
// Login failures and the end of an account

void TDownloadRemoteMailThread::ReportLoginFailure(const std::string& error, bool noLoginHelps) {
  const TRemoteAccountRef account = FRemoteAccount;
  const std::string address = FServerAddress;
  FinishAccount();
  if (!account) return;
  const int warnAt = GetProcessingOptions(kSingleUserName).PopFailureWarningCount;
  const int failures = account->LoginFailures.fetch_add(1) + 1;
  const std::string host = account->GetHostText(false);
  const std::string user = account->UserId();
  if (!account->NewThisRun.load() && account->AutoGenerated.load() && account->UidlCount() == 0) {
    Log(kSource,
        "Failed to log into " + host + " UserId = " + user +
            " However there are no messages pending for this account and it was automatically "
            "generated so we will disable it.",
        9, true);
    return;
  }
  if (!account->NewThisRun.load() && failures != warnAt) {
    Log(kSource,
        "Failed to log into " + host + " UserId = " + user + ". Attempt number " +
            std::to_string(failures),
        9, true);
    return;
  }
  Log(kSource, "Failed to log into " + host + " UserId = " + user + " Generating report for user.",
      9, true);

  const TLocalAccountRef owner = NoticeOwner(account);
  TStringList lines = PopNoticeHeader("Bad remote POP login information.", user);
  lines.Add("<b>Error encountered while attempting to download mail.</b><br>");
  lines.Add("<br>");
  lines.Add(error + "<br>");
  if (account->NewThisRun.load())
    lines.Add(
        "The following account was just accessed for the first time using Halvorn and may "
        "require correcting.<br>");
  if (owner && !address.empty()) {
    const TRemoteAccountRef other = owner->RemoteAccounts->FindAccount(user, std::string(), address);
    if (other && other != account) {
      lines.Add("<br><b>Note:</b> You currently have an account defined that differs only in the "
                "password.<br>");
      lines.Add("You should confirm that the password in your e-mail reader is correct.<br><br>");
    }
  }
  if (noLoginHelps) {
    // No user name or password would help: the notice asks for none.
    lines.Add("<br>Halvorn will try again at each check, in case the provider takes plain POP3 "
              "logins later.<br>");
  } else {
    lines.Add(
        "Please enter the correct information or recheck your account information, which you "
        "will find on the accounts tab of Halvorn.<br>");
    lines.Add("<br>");
    lines.Add(account->PopInfoForm());
    lines.Add("<br>Halvorn will continue to attempt to log in and download mail.<br>");
  }

  StorePopNotice(account, lines, address);
}

void TDownloadRemoteMailThread::FinishAccount() {
  if (FFinishing) return;
  FFinishing = true;
  TSetOnExit<bool> finishing(FFinishing, false);
  CatchAllButAbandonment(
      [&]() {
        if (FRemoteAccount && !FKeptAfterDelete.empty()) TellUserProviderKeepsDeleted();
        FKeptAfterDelete.clear();
        if (FRemoteAccount && !FNumbersToTell.empty()) TellUserNumbersWait();
        FNumbersToTell.clear();
        if (FAgain && FRemoteAccount && FLocalAccount && !StopHolds()) {
          FAgainLocal = FLocalAccount;
          FAgainRemote = FRemoteAccount;
          ++FMoreSessions;
        }
        FAgain = false;
        FAgainAfterQuit = false;
        FUidls.clear();
        FNumbers.clear();
        FSizeOfNumber.clear();
        FListedSizes.clear();
        FGivenAnew.clear();
        FFetchedNumbered.clear();
        FUidlsComplete = false;
        FInFlight.clear();
        FDeletedUidls.Clear();
        FDeletingUidl.clear();
        if (FRemoteAccount) {
          const std::string user = FRemoteAccount->UserId();
          const std::string host = FRemoteAccount->GetHostText(false);
          // A deletion counts once the server's reply to QUIT made it.
          if (FDownloaded > 0 || FDeleted > 0)
            Log(kSource,
                "Downloaded " + std::to_string(FDownloaded) + " and deleted " +
                    std::to_string(FDeleted) + " messages from " + user + " at " + host,
                8, false);
          else if (FQuitConfirmed)
            Log(kSource, "Checked mailbox " + user + " at " + host + " - no mail", 7, false);
          else if (FState > csPass)
            Log(kSource,
                "The check of mailbox " + user + " at " + host +
                    " ended early: nothing was downloaded",
                7, false);
        }
        if (FClient) FClient->Close();
        SetState(csIdle);
        CommitBatch();
        FBatch.reset();
        FStoredUidls.clear();
        if (FStatesChanged) {
          FStatesChanged = false;
          const std::string saveError = SaveAccountsNow();
          if (!saveError.empty()) Log(kSource, "Could not save the accounts: " + saveError, 9, true);
        }
        FLocalAccount.reset();
        FRemoteAccount.reset();
        FCurrent = 0;
        FMessageCount = 0;
        FFetchedThisCheck += FDownloaded;
        FDownloaded = 0;
        FDeleted = 0;
        FOrder.clear();
        FListedTwice.clear();
        FUidlsSeen.clear();
        FQuitConfirmed = false;
        ClearMessage();
      },
      [&](const std::string& error) {
        Log(kSource, "Ending the account failed: " + error, 8, true);
      });
}

void TDownloadRemoteMailThread::OnClientDisconnect() {
  if (FState == csConnecting) return;
  LineFailed();
  FinishAccount();
}

void TDownloadRemoteMailThread::OnClientError(const std::string& text) {
  FLineError = text;
  if (CheckTerminated()) return FinishAccount();
  const std::string host = FRemoteAccount ? FRemoteAccount->GetHostText(false) : std::string();
  if (FState == csConnecting) {
    if (!PingInternet(60)) return FinishAccount();
    return ReportLoginFailure(FRemoteAccount ? "Connection error encountered connecting to " + host +
                                                   " Socket Error: " + text
                                             : "Connection error.  Socket Error: " + text);
  }
  // A server that says nothing, or hangs up, before the login is done has
  // refused no login: the check ends and the next one tries again.
  if (FState <= csPass) {
    if (FRemoteAccount) {
      const bool sending = text.rfind("WriteLn", 0) == 0;
      const std::string at = FState == csBanner ? std::string("waiting for the greeting")
                             : sending          ? "sending " + FLastCommand
                                                : "waiting for the reply to " + FLastCommand;
      Log(kSource,
          "The check of " + FRemoteAccount->UserId() + " at " + host + " ended while " + at +
              ": " + LineFaultWords() + "; the next check tries again",
          8, true);
    }
    return FinishAccount();
  }
  LineFailed();
  Abort();
}

std::string TDownloadRemoteMailThread::AwaitedUidl() const {
  if (FState == csDele) return FDeletingUidl;
  if ((FState == csRetr || FState == csMessage) && !FInFlight.empty()) {
    const std::size_t position = static_cast<std::size_t>(FInFlight.front() - 1);
    if (position >= FNumbers.size()) return {};
    const auto found = FUidls.find(FNumbers[position]);
    if (found != FUidls.end()) return found->second;
  }
  return {};
}

// With RETRs pipelined the last line sent is not the one whose reply is
// awaited: that is the oldest still under way.
std::string TDownloadRemoteMailThread::AwaitedCommand() const {
  if ((FState == csRetr || FState == csMessage) && !FInFlight.empty()) {
    const std::size_t position = static_cast<std::size_t>(FInFlight.front() - 1);
    if (position < FNumbers.size()) return "RETR " + std::to_string(FNumbers[position]);
  }
  return FLastCommand;
}

std::string TDownloadRemoteMailThread::LineFaultWords() const {
  if (FLineError.find("Timed Out") != std::string::npos)
    return "the server did not answer within " + std::to_string(FTimeOut.load() / 1000) +
           " seconds";
  if (FLineError.empty() || FLineError.find("Closed Gracefully") != std::string::npos)
    return "the server closed the line";
  return FLineError;
}

void TDownloadRemoteMailThread::LineFailed() {
  if (!FAwaitingReply) return;
  FAwaitingReply = false;
  if (!FRemoteAccount || FState <= csPass) return;
  // Halvorn's own stop (the user's, or the program's end) cuts the wait:
  // the provider did nothing wrong, so its message is not counted as one it
  // will not give, and the log does not blame it.
  if (StopHolds()) {
    Log(kSource,
        "The check of " + FRemoteAccount->UserId() + " at " + FRemoteAccount->GetHostText(false) +
            " was stopped while waiting for the reply to " + AwaitedCommand(),
        7, false);
    return;
  }
  const std::string why = LineFaultWords();
  Log(kSource,
      "The check of " + FRemoteAccount->UserId() + " at " + FRemoteAccount->GetHostText(false) +
          " ended while waiting for the reply to " + AwaitedCommand() + ": " + why,
      9, true);
  // One message that the server cannot give goes after the others at the
  // next check, so it holds none of them back.
  const std::string uidl = AwaitedUidl();
  if (uidl.empty()) return;
  const std::string command = AwaitedCommand();
  // Pipelined RETRs the server let go unanswered: it drops pipelined
  // commands whatever it offers.
  if (FPipelining && FInFlight.size() > 1 && FState == csRetr &&
      FLineError.find("Timed Out") != std::string::npos) {
    std::lock_guard<std::mutex> lock(NoPipeliningLock());
    NoPipelining().insert(FRemoteAccount->UniqueId());
    Log(kSource,
        "The server at " + FRemoteAccount->GetHostText(false) +
            " offers PIPELINING but did not answer the commands sent together: it gets one "
            "command at a time from now on",
        8, true);
  }
  MessageRefused(FRemoteAccount, uidl, command, why);
  MessageBrokeConnection(uidl);
}

void TDownloadRemoteMailThread::MessageBrokeConnection(const std::string& uidl, bool notStored) {
  if (!FRemoteAccount || uidl.empty()) return;
  FDoneThisCheck.insert(uidl);
  // A disk without room refuses the next message too, most likely: two such
  // connections end the fetching of new mail for this check, as two that
  // the server broke before a message do.
  if (FDownloaded == 0 || notStored) ++FFruitlessSessions;
  if (FMoreSessions >= kMoreSessions || StopHolds()) return;
  const std::string check =
      "The check of " + FRemoteAccount->UserId() + " at " + FRemoteAccount->GetHostText(false);
  const bool deletions = DeletionsWaiting();
  const bool mail = NewMailWaiting();
  // A server that breaks connection after connection before it hands over
  // anything is left alone until the next check, unless the reader's
  // deletions wait: those are worth the bounded few more.
  const bool fetchOn = mail && FFruitlessSessions < kFruitlessSessions;
  if (mail && !fetchOn)
    Log(kSource,
        check + ": " +
            (notStored ? std::to_string(FFruitlessSessions) +
                             " connections of this check ended on a message the disk had no "
                             "room for"
                       : "the server broke " + std::to_string(FFruitlessSessions) +
                             " connections of this check before it handed over a message") +
            "; the mail after the message with Uidl " + uidl + " waits for the next check",
        8, true);
  if (!deletions && !fetchOn) return;
  FAgain = true;
  Log(kSource,
      check + " goes on in a new connection without the message with Uidl " + uidl +
          (deletions ? ", so that the messages deleted in the mail reader are deleted on the server"
                     : ", so that the mail after it arrives in this check"),
      7, false);
}

bool TDownloadRemoteMailThread::DeletionsWaiting() const {
  for (const auto& [number, uidl] : FUidls) {
    if (FDoneThisCheck.count(uidl) != 0 || FListedTwice.count(uidl) != 0) continue;
    if (FRemoteAccount->GetUidlStatus(uidl) != us_Deleted) continue;
    if (GetMailStore().DeletionsTaken(FRemoteAccount, uidl) == 0 &&
        !NumberedDeletionUnsized(number, uidl))
      return true;
  }
  return false;
}

bool TDownloadRemoteMailThread::NewMailWaiting() {
  if (LimitDownloadCount() && FFetchedThisCheck + FDownloaded >= FMaxPerAccount) return false;
  // The RETRs under way behind the one that broke the connection were
  // counted as present when they were sent; none of them was stored.
  std::set<std::string> underWay;
  for (const std::int32_t position : FInFlight) {
    const std::size_t at = static_cast<std::size_t>(position - 1);
    if (at >= FNumbers.size()) continue;
    const auto found = FUidls.find(FNumbers[at]);
    if (found != FUidls.end()) underWay.insert(found->second);
  }
  for (const auto& [number, uidl] : FUidls) {
    if (FDoneThisCheck.count(uidl) != 0) continue;
    if (FRemoteAccount->GetUidlStatus(uidl) != us_NonExistant) continue;
    if (underWay.count(uidl) == 0 && AccountHoldsUidlIndexed(uidl)) continue;
    return true;
  }
  return false;
}

TDownloadRemoteMailThread::TDeleted TDownloadRemoteMailThread::DecideDeleted(
    std::int32_t number, const std::string& uidl) {
  TMailStore& store = GetMailStore();
  const int taken = store.DeletionsTaken(FRemoteAccount, uidl);
  const std::string host = FRemoteAccount->GetHostText(false);
  if (taken == 0 && NumberedDeletionUnsized(number, uidl)) {
    // The message the reader deleted went down the numbers when earlier
    // mail went, and what took the number since (new mail, perhaps) must
    // not go in its place. Once the listing no longer holds the number,
    // the cull forgets the deletion.
    FDoneThisCheck.insert(uidl);
    Log(kSource,
        "The server at " + host + " lists message " + std::to_string(number) +
            " under the Uidl " + uidl +
            ", which the mail reader deleted, and Halvorn has no size noted for the message it "
            "fetched under it: its Uidls are message numbers, which move when a message goes, "
            "so the number may name another message now; it is not deleted on the server (the "
            "message the reader deleted stays there), and the message listed under it is neither "
            "downloaded nor deleted",
        8, true);
    NumberWaits(number, uidl);
    return TDeleted::Leave;
  }
  if (taken == 0) return TDeleted::Dele;
  // A UIDL names one message only while the server keeps it; one that
  // gives it anew to a later message is told by the size, when that
  // differs. One of the same size cannot be told from the message deleted.
  const int was = store.DeletedSize(FRemoteAccount, uidl);
  const auto listed = FListedSizes.find(uidl);
  if (was > 0 && listed != FListedSizes.end() && listed->second != was) {
    Log(kSource,
        "The server at " + host + " lists the Uidl " + uidl + ", whose message (" +
            std::to_string(was) + " octets) it deleted, for a message of " +
            std::to_string(listed->second) + " octets: it is new mail",
        7, true);
    store.ForgetDeletion(FRemoteAccount, uidl);
    FGivenAnew.insert(uidl);
    FStatesChanged = true;
    return TDeleted::New;
  }
  FDoneThisCheck.insert(uidl);
  // Told already.
  if (taken > kKeptChecks) return TDeleted::Leave;
  const int checks = store.StillListedAfterDeletion(FRemoteAccount, uidl) - 1;
  FStatesChanged = true;
  Log(kSource,
      "The server at " + host + " still lists the message with Uidl " + uidl +
          " though it took its deletion (" + std::to_string(checks) +
          (checks == 1 ? " check" : " checks") + " since): it is neither downloaded nor deleted again",
      6, true);
  if (checks == kKeptChecks) FKeptAfterDelete.push_back(uidl);
  return TDeleted::Leave;
}

bool TDownloadRemoteMailThread::NumberedDeletionUnsized(std::int32_t number,
                                                        const std::string& uidl) const {
  return UidlIsItsNumber(number, uidl) && GetMailStore().DeletedSize(FRemoteAccount, uidl) <= 0;
}

bool TDownloadRemoteMailThread::NumberedUidlMoved(std::int32_t number, const std::string& uidl) {
  if (!UidlIsItsNumber(number, uidl)) return false;
  const int was = GetMailStore().DeletedSize(FRemoteAccount, uidl);
  const auto listed = FListedSizes.find(uidl);
  if (was <= 0 || listed == FListedSizes.end() || listed->second == was) return false;
  FDoneThisCheck.insert(uidl);
  Log(kSource,
      "The server at " + FRemoteAccount->GetHostText(false) + " lists message " +
          std::to_string(number) + " under the Uidl " + uidl + " at " +
          std::to_string(listed->second) + " octets, not the " + std::to_string(was) +
          " octets of the message Halvorn fetched under it: its Uidls are message numbers, "
          "which moved when a message went, and Halvorn cannot tell which message this is; it "
          "is neither downloaded nor deleted",
      8, true);
  NumberWaits(number, uidl);
  return true;
}

void TDownloadRemoteMailThread::NumberWaits(std::int32_t number, const std::string& uidl) {
  const auto listed = FSizeOfNumber.find(number);
  if (!FNumbersWaiting.emplace(uidl, listed == FSizeOfNumber.end() ? 0 : listed->second).second)
    return;
  FStatesChanged = true;
  if (GetMailStore().NumberWaited(FRemoteAccount, uidl) == kKeptChecks)
    FNumbersToTell.push_back(uidl);
}

bool TDownloadRemoteMailThread::FetchedMessageMovedHere(std::int32_t number,
                                                        const std::string& uidl) {
  if (!UidlIsItsNumber(number, uidl)) return false;
  const auto listed = FListedSizes.find(uidl);
  if (listed == FListedSizes.end()) return false;
  TMailStore& store = GetMailStore();
  if (FRemoteAccount->GetUidlStatus(uidl) != us_NonExistant) {
    // At the size of its own record it is the message recorded.
    const int own = store.DeletedSize(FRemoteAccount, uidl);
    if (own <= 0 || own == listed->second) return false;
  }
  // A message whose deletion was taken may have gone from the server since;
  // one whose deletion was not is there still, unless another program
  // removed it: of the same size, that one is taken first.
  auto moved = FFetchedNumbered.end();
  for (auto held = FFetchedNumbered.begin(); held != FFetchedNumbered.end(); ++held) {
    if (held->second.Size != listed->second) continue;
    // A message goes down the numbers only, as earlier mail goes.
    std::int32_t from = 0;
    if (!TryStrToInt(held->first, from) || from <= number) continue;
    // Still listed where it was: another message has this size too.
    const auto there = FListedSizes.find(held->first);
    if (there != FListedSizes.end() && there->second == held->second.Size) continue;
    if (moved == FFetchedNumbered.end() || held->second.DeletesTaken == 0) moved = held;
    if (held->second.DeletesTaken == 0) break;
  }
  if (moved == FFetchedNumbered.end()) return false;
  const std::string was = moved->first;
  const int deletesTaken = moved->second.DeletesTaken;
  FFetchedNumbered.erase(moved);
  FStatesChanged = true;
  if (deletesTaken > 0) {
    // With a server that carries deletions out late, a reader that deletes
    // at every check leaves a deletion pending whenever earlier ones show:
    // the message goes down the numbers still listed. Taken for mail given
    // the number anew, it would reach the reader twice. DecideDeleted goes
    // on with it as with any deletion still listed.
    store.DeletionMoved(FRemoteAccount, uidl, listed->second, deletesTaken);
    Log(kSource,
        "The server at " + FRemoteAccount->GetHostText(false) + " lists message " +
            std::to_string(number) + " under the Uidl " + uidl + " at " +
            std::to_string(listed->second) + " octets, the size of the message it took the "
            "deletion of under the Uidl " + was + ", which it no longer lists there: its Uidls "
            "are message numbers, and it is that message, moved when earlier mail went, its "
            "deletion not yet carried out; it is neither downloaded again nor deleted again",
        7, true);
    return true;
  }
  store.KeepMovedOnServer(FRemoteAccount, uidl, listed->second);
  FDoneThisCheck.insert(uidl);
  Log(kSource,
      "The server at " + FRemoteAccount->GetHostText(false) + " lists message " +
          std::to_string(number) + " under the Uidl " + uidl + " at " +
          std::to_string(listed->second) + " octets, the size of the message Halvorn fetched "
          "under the Uidl " + was + ", which it no longer lists there: its Uidls are message "
          "numbers, and it is the message Halvorn fetched under the Uidl " + was +
          ", moved when earlier mail went; it is neither downloaded again nor deleted",
      7, true);
  return true;
}

void TDownloadRemoteMailThread::TellUserProviderKeepsDeleted() {
  const TRemoteAccountRef account = FRemoteAccount;
  const std::string host = account->GetHostText(false);
  const std::string user = account->UserId();
  std::string uidls;
  for (const std::string& uidl : FKeptAfterDelete) uidls += (uidls.empty() ? "" : " ") + uidl;
  const std::string count = std::to_string(FKeptAfterDelete.size());
  const std::string checks = std::to_string(kKeptChecks);
  // What the notice tells is the provider's way with deleted mail, not one
  // message's: with such a provider every deletion the reader makes comes
  // here a few checks later. While the server still lists a message the
  // user was told of, that is unchanged, and the user is not told again;
  // once it lets go of them all, kept mail is news again. The counts that
  // say so are kept with the UIDL states, so a restart tells no one twice.
  std::string toldBefore;
  for (const std::string& uidl : GetMailStore().ListedPastDeletion(account, kKeptChecks))
    if (std::find(FKeptAfterDelete.begin(), FKeptAfterDelete.end(), uidl) ==
        FKeptAfterDelete.end())
      toldBefore += " " + uidl;
  Log(kSource,
      "The server at " + host + " keeps mail deleted there: it confirmed the deletion of " + count +
          " message(s) of " + user + " and still lists them " + checks +
          " checks later (Uidl " + uidls + "). Halvorn does not download them again" +
          (toldBefore.empty() ? std::string()
                              : "; the user was told at an earlier check (Uidl" + toldBefore +
                                    "), so no notice is sent again"),
      9, true);
  if (!toldBefore.empty()) return;
  TStringList lines =
      PopNoticeHeader("The mail server " + host + " keeps mail that you deleted.", user);
  lines.Add("<b>The mail server " + HtmlAttributeEscape(host) + " (user " +
            HtmlAttributeEscape(user) + ") still holds " + count +
            " message(s) that you deleted in your mail reader, " + checks +
            " checks after it confirmed their deletion.</b><br>");
  lines.Add("<br>");
  lines.Add("Some providers keep mail that a mail program deletes (a setting of the account's "
            "POP3 access on the provider's web page), or carry deletions out only later.<br>");
  lines.Add("Halvorn does not download these messages again. To have them removed there, "
            "change that setting or delete them on the provider's web page. (A provider that "
            "gives a deleted message's UIDL to a new message of the same size makes that new "
            "message look like one of these: read it there.)<br>");
  lines.Add("<br>");
  lines.Add("The messages' UIDLs there: " + HtmlAttributeEscape(uidls) + "<br>");
  if (!StorePopNotice(account, lines, FServerAddress)) {
    // The counts say the user was told: set back, the next check that
    // finds the mail kept tells it.
    GetMailStore().KeptDeletionsUntold(account, FKeptAfterDelete, kKeptChecks);
    FStatesChanged = true;
    Log(kSource,
        "Could not store the notice of the mail the server keeps; it is sent at the next check",
        9, true);
  }
}

void TDownloadRemoteMailThread::TellUserNumbersWait() {
  const TRemoteAccountRef account = FRemoteAccount;
  const std::string host = account->GetHostText(false);
  const std::string user = account->UserId();
  // Every number that waits now is named: the one that has waited long
  // enough to be told is seldom the only one.
  std::string named;
  for (const auto& [uidl, size] : FNumbersWaiting)
    named += (named.empty() ? "" : ", ") + std::string("number ") + uidl +
             (size > 0 ? " (" + std::to_string(size) + " octets)" : std::string());
  const std::string count = std::to_string(FNumbersWaiting.size());
  const std::string checks = std::to_string(kKeptChecks);
  // As with kept deletions, what the user learns is the provider's way of
  // naming its mail, not one message's fate: while a number told of still
  // waits, a second notice would say nothing new. The counts live with the
  // UIDL states, so a restart tells no one twice either.
  std::string toldBefore;
  for (const std::string& uidl : GetMailStore().NumbersWaitingPast(account, kKeptChecks))
    if (std::find(FNumbersToTell.begin(), FNumbersToTell.end(), uidl) == FNumbersToTell.end())
      toldBefore += " " + uidl;
  std::string longest;
  for (const std::string& uidl : FNumbersToTell) longest += " " + uidl;
  const std::string waits = "The server at " + host + " lists " + count + " message(s) of " + user +
                            " that Halvorn cannot tell apart from mail it fetched or deleted "
                            "there (its Uidls are message numbers, which move): " + named +
                            "; they wait on the server (Uidl" + longest + " for " + checks +
                            " checks now)";
  if (!toldBefore.empty()) {
    Log(kSource,
        waits + "; the user was told at an earlier check (Uidl" + toldBefore +
            "), so no notice is sent again",
        8, true);
    return;
  }
  TStringList lines =
      PopNoticeHeader("Mail on the server " + host + " waits: Halvorn cannot tell it apart.", user);
  lines.Add("<b>The mail server " + HtmlAttributeEscape(host) + " (user " +
            HtmlAttributeEscape(user) + ") lists " + count +
            " message(s) that Halvorn cannot tell apart from mail it already fetched or deleted "
            "there.</b><br>");
  lines.Add("<br>");
  lines.Add("The server names its messages by their numbers (its UIDLs are message numbers), and "
            "a number moves to another message when an earlier one goes. Which message such a "
            "number names now cannot be told, so Halvorn neither downloads these messages nor "
            "deletes them: that could bring you a message twice, or remove one you never "
            "got.<br>");
  lines.Add("They wait on the server. Read them on the provider's web page, or with another mail "
            "program.<br>");
  lines.Add("<br>");
  lines.Add("The messages there, by UIDL (their number) and size: " + HtmlAttributeEscape(named) +
            "<br>");
  if (!StorePopNotice(account, lines, FServerAddress)) {
    // Left at the notice's count, the numbers would count as told: set back,
    // the next check they wait at tells them.
    GetMailStore().NumbersUntold(account, FNumbersToTell, kKeptChecks - 1);
    FStatesChanged = true;
    Log(kSource,
        "Could not store the notice of the mail that waits on the server; it is sent at the "
        "next check",
        9, true);
    return;
  }
  // The numbers named that waited fewer checks were told too: reaching the
  // count later, they would bring a second notice.
  std::set<std::string> told;
  for (const auto& [uidl, size] : FNumbersWaiting) told.insert(uidl);
  GetMailStore().NumbersTold(account, told, kKeptChecks + 1);
  FStatesChanged = true;
  Log(kSource, waits + "; the user is told in a notice", 8, true);
}

void TDownloadRemoteMailThread::MessageRefused(const TRemoteAccountRef& account,
                                               const std::string& uidl,
                                               const std::string& command,
                                               const std::string& words) {
  if (!account || uidl.empty()) return;
  const int checks = GetMailStore().NoteRefusal(account, uidl);
  FStatesChanged = true;
  // Counted once a check: a later connection of the same check leaves it.
  FDoneThisCheck.insert(uidl);
  Log(kSource,
      "The server at " + account->GetHostText(false) + " did not give " + command +
          " of the message with Uidl " + uidl + ": " + DoubleQuoted(words) +
          (checks > 1 ? " (" + std::to_string(checks) + " checks in a row)" : std::string()) +
          "; it is tried again at the next check",
      9, true);
  if (checks == kTellAfterChecks) TellUserOfRefusal(account, uidl, command, words, checks);
}

void TDownloadRemoteMailThread::TellUserNoRoom(const std::string& uidl, std::int64_t bytes) {
  // The disk's state is read at once: the status tick's test write may
  // find room for a small write soon after, though not for this message.
  const TDiskFull disk = DiskFullState();
  if (!disk.Full || !FRemoteAccount) return;
  if (!FToldNoRoom.insert(FRemoteAccount->UniqueId() + " " + uidl).second) return;
  const std::string host = FRemoteAccount->GetHostText(false);
  const std::string size = std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) + " MB";
  TStringList lines = PopNoticeHeader("A message on " + host + " waits for room on the disk.",
                                      FRemoteAccount->UserId());
  lines.Add("<b>A message of " + size + " on the mail server " + HtmlAttributeEscape(host) +
            " (user " + HtmlAttributeEscape(FRemoteAccount->UserId()) +
            ") could not be stored: the disk has no room for it (" +
            HtmlAttributeEscape(disk.Reason) + ").</b><br>");
  lines.Add("<br>");
  lines.Add("The message stays on the server; Halvorn asks for it again at every check, and "
            "your other mail is not held back. Make room on the disk that holds " +
            HtmlAttributeEscape(GetInstallDir()) +
            ": while it is stored, a message takes about twice its size there.<br>");
  lines.Add("<br>");
  lines.Add("The message's UIDL there: " + HtmlAttributeEscape(uidl) + "<br>");
  if (!StorePopNotice(FRemoteAccount, lines, FServerAddress))
    Log(kSource, "Could not store the notice of the message with Uidl " + uidl, 9, true);
}

void TDownloadRemoteMailThread::TellUserOfRefusal(const TRemoteAccountRef& account,
                                                  const std::string& uidl,
                                                  const std::string& command,
                                                  const std::string& words, int checks) {
  const std::string host = account->GetHostText(false);
  const bool deleting = command.rfind("RETR", 0) != 0;
  TStringList lines = PopNoticeHeader(
      "A message on " + host + " could not be " + (deleting ? "deleted." : "downloaded."),
      account->UserId());
  lines.Add("<b>The mail server " + HtmlAttributeEscape(host) + " (user " +
            HtmlAttributeEscape(account->UserId()) + ") did not " +
            (deleting ? "delete" : "hand over") + " one message at " + std::to_string(checks) +
            " checks in a row.</b><br>");
  lines.Add("<br>");
  lines.Add("The message's UIDL there: " + HtmlAttributeEscape(uidl) + "<br>");
  lines.Add("Halvorn asked: " + HtmlAttributeEscape(command) + "<br>");
  lines.Add("The server's answer: " + HtmlAttributeEscape(words) + "<br>");
  lines.Add("<br>");
  lines.Add(deleting ? "The message stays on the server; Halvorn asks again at every check. "
                       "Your other mail is not held back.<br>"
                     : "The message waits on the server; Halvorn asks for it again at every "
                       "check, after your other mail, which is not held back. You may read it "
                       "with the provider's own web page.<br>");
  if (!StorePopNotice(account, lines, FServerAddress))
    Log(kSource, "Could not store the notice of the message with Uidl " + uidl, 9, true);
}

}  // namespace halvorn
