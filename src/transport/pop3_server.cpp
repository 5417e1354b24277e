#include "transport/pop3_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

#include "foundation/app/developer_mode.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/intercept/ip_mapping.h"
#include "foundation/intercept/lsp_binding.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/connection_checks.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/accounts_saver.h"
#include "message/mail_providers.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"
#include "transport/local_peer.h"
#include "transport/login_turns.h"
#include "transport/pop3_protocol.h"
#include "transport/pop3_texts.h"
#include "transport/webmail_download.h"

namespace halvorn {

namespace {

// How often a session renews the claims of its mailbox while it waits for
// the reader (claims older than kClaimExpirySeconds count as free).
constexpr std::int64_t kClaimRenewalMs = 30000;
// The test login of a new intercepted account, and the relay's waits.
constexpr int kTestLoginTimeOutMs = 10000;
constexpr int kRelayTimeOutMs = 10000;


// What a session may change in a message's side record: its UIDL (made up
// for a message without one) and its source account. From the index: no
// message is read for it.
std::string RecordKey(const TEmailMsgRef& msg) {
  const TEmailMsg::TIndexEntry entry = msg->KnownIndexEntry();
  return entry.Uidl + "\n" + entry.AccountId;
}

// The UIDL the listing shows: the form the store gave the message when
// another message of the mailbox has its UIDL (listed_uidls.h), else its
// UIDL, made up (and stored) for a message without one.
std::string ListedUidl(const TEmailMsgRef& msg) {
  const TEmailMsg::TIndexEntry entry = msg->KnownIndexEntry();
  if (!entry.ListedUidl.empty()) return entry.ListedUidl;
  return entry.Uidl.empty() ? msg->GetUidl() : entry.Uidl;
}

}  // namespace

TPop3Command ParsePop3Command(const std::string& line, std::string& argument) {
  static const struct {
    const char* Word;
    TPop3Command Code;
  } kWords[] = {
      {"USER ", pcUser}, {"PASS ", pcPass}, {"APOP", pcApop}, {"QUIT", pcQuit},
      {"STAT", pcStat},  {"LIST", pcList},  {"RETR", pcRetr}, {"TOP", pcTop},
      {"DELE", pcDele},  {"NOOP", pcNoop},  {"LAST", pcLast}, {"RSET", pcRset},
      {"AUTH", pcAuth},  {"UIDL", pcUidl},  {"CAPA", pcCapa},
  };
  const std::string trimmed = TrimText(line);
  const std::string upper = UpperCase1252(trimmed);
  for (const auto& word : kWords) {
    const std::size_t length = std::char_traits<char>::length(word.Word);
    if (upper.compare(0, length, word.Word) == 0) {
      argument = TrimText(std::string_view(trimmed).substr(length));
      return word.Code;
    }
  }
  argument = trimmed;
  return pcUnknown;
}

TPop3ServerSpawnedSocket* TPop3SessionHandle::Get() const {
  std::shared_ptr<TPop3ServerSpawnedSocket*> session = FSession.lock();
  return session ? *session : nullptr;
}

// ---------------------------------------------------------------------------
// Server

TPop3Server::TPop3Server() {
  SetTranscriptFileName("TPop3Server");
  SetPort(110);
  SetMaxConnections(10);
  SetTimeOut(60000);
  SetBanner(kPop3Banner);
  SetMaxLineLength(kCommandLineLimit);
  FFirstRun = FirstTimeRun.load();
}

TPop3Server::~TPop3Server() {
  CommitQuits();
  // The sessions' end needs this object whole; the base frees them later.
  for (TPop3ServerSpawnedSocket* session : Sessions()) session->EndSession();
  FHostNamer.Stop();
}

std::string TPop3Server::SetActive(bool active) {
  if (!active) FHostNamer.Stop();
  return TQuorServer::SetActive(active);
}

TMailStore::TBatch& TPop3Server::QuitBatch() {
  if (!FQuitBatch) FQuitBatch = std::make_unique<TMailStore::TBatch>(GetMailStore());
  return *FQuitBatch;
}

void TPop3Server::AnswerQuitAfterCommit(TPop3ServerSpawnedSocket* session) {
  FQuitsWaiting.push_back(session->Handle());
  if (!FQuitTimer) FQuitTimer = std::make_unique<platform::Timer>([this] { CommitQuits(); });
  if (!FQuitTimer->IsActive()) FQuitTimer->Start(0);
}

void TPop3Server::CommitQuits() {
  if (FQuitTimer) FQuitTimer->Stop();
  std::unique_ptr<TMailStore::TBatch> batch = std::move(FQuitBatch);
  std::vector<TPop3SessionHandle> waiting;
  waiting.swap(FQuitsWaiting);
  const std::string error = batch ? batch->Commit() : std::string();
  batch.reset();
  for (const TPop3SessionHandle& handle : waiting)
    if (TPop3ServerSpawnedSocket* session = handle.Get()) session->AnswerQuit(error, true);
}

namespace {

// What a session's sign-off sends: the text, then the server's last line.
std::string Pop3SignOffLines(const std::string& text) {
  return text + "\r\n" + kPop3SignOffLine;
}

}  // namespace

bool TPop3Server::RemotePeer(int handle, std::uint32_t address, const std::string& text) {
  if (text.rfind("127.", 0) == 0 || text == "::1") return false;
  // A connection from this machine to one of its own addresses is local.
  std::uint32_t own = 0;
  return !(platform::GetLocalSocketAddress(handle, own) && own == address) &&
         !IsLocalHostAddress(text);
}

int TPop3Server::OtherUsersWaiting() const {
  // Only sessions that were let in and go on count (a refused one is on its
  // way out).
  int waiting = 0;
  for (TPop3ServerSpawnedSocket* s : Sessions())
    if (s->FAccepted && !s->DisconnectRequested() && !s->PeerGone() && s->FPeerOwnUser == 0 &&
        s->FState != 3)
      ++waiting;
  return waiting;
}

std::string TPop3Server::ScreenPeer(const platform::TcpPeer& peer) {
  // The session's own checks (AcceptPeer) on the peer alone, for a crowd of
  // connections that would be refused: each costs a few system calls.
  if (RestrictToLocalHost() && RemotePeer(peer.Handle(), peer.Address(), peer.Text())) {
    LogRefused(std::string(kPop3LocalOnlyLog) + peer.Text(), 10, true, true);
    return std::string(kPop3Refused) + "\r\n";
  }
  std::uint32_t uid = 0;
  if (peer.Owner(uid) && uid == platform::CurrentUserId()) return {};
  // Other users' connections waiting for their login are few: they cannot
  // take the descriptors and the memory the user's reader needs.
  const int waiting = OtherUsersWaiting();
  if (waiting < kOtherUsersBeforeLogin) return {};
  LogRefused(OtherUsersRefusedRecord(waiting), 9, true, true);
  return Pop3SignOffLines(kPop3MaxConnections) + "\r\n";
}

std::string TPop3Server::OutsiderRefusal() const {
  return std::string(kPop3Refused) + "\r\n";
}

std::vector<TPop3ServerSpawnedSocket*> TPop3Server::Sessions() const {
  std::vector<TPop3ServerSpawnedSocket*> sessions;
  for (TQuorServerSpawnedSocket* c : Connections())
    if (auto* s = dynamic_cast<TPop3ServerSpawnedSocket*>(c)) sessions.push_back(s);
  return sessions;
}

std::unique_ptr<TQuorServerSpawnedSocket> TPop3Server::CreateConnection(
    std::unique_ptr<platform::TcpConnection> socket) {
  try {
    return std::make_unique<TPop3ServerSpawnedSocket>(this, std::move(socket));
  } catch (const std::exception& e) {
    Log(TranscriptFileName(), std::string("Could not create a session: ") + e.what(), 9, true);
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Session: set-up and the base's operations

TPop3ServerSpawnedSocket::TPop3ServerSpawnedSocket(TPop3Server* server,
                                                   std::unique_ptr<platform::TcpConnection> socket)
    : TQuorServerSpawnedSocket(server, std::move(socket)),
      FPop3Server(server),
      FClaimOwner(RegisterClaimOwner()),
      FSelf(std::make_shared<TPop3ServerSpawnedSocket*>(this)) {
  FClaimText = GetLogSource() + "(" + std::to_string(ConnectionNumber()) + ")";
}

TPop3ServerSpawnedSocket::~TPop3ServerSpawnedSocket() {
  EndSession();
  *FSelf = nullptr;
}

bool TPop3ServerSpawnedSocket::AcceptPeer() {
  // A peer of another machine is refused before anything is looked up or
  // counted for it: it leaves nothing behind.
  if (RestrictToLocalHost() && FPop3Server != nullptr &&
      FPop3Server->RemotePeer(GetSocketHandle(), PeerAddress(), PeerIP())) {
    Log(std::string(kPop3LocalOnlyLog) + PeerIP(), 10, true);
    SendLineDelayed(kPop3Refused, 0);
    Disconnect();
    return false;
  }
  // Both looked up while the connection is fresh: the mapping entry expires,
  // and the peer's socket is only in the table while it is open.
  GetOriginalDestination();
  const bool ownUser = PeerIsOwnUser();
  TQuorServer* server = Server();
  if (server != nullptr && server->ActiveConnections() > server->MaxConnections() &&
      !IsLocalHostAddress(PeerIP())) {
    SignOff(kPop3MaxConnections);
    return false;
  }
  if (!ownUser && FPop3Server != nullptr) {
    const int waiting = FPop3Server->OtherUsersWaiting();
    if (waiting >= kOtherUsersBeforeLogin) {
      Log(OtherUsersRefusedRecord(waiting), 9, true);
      SignOff(kPop3MaxConnections);
      return false;
    }
  }
  FAccepted = true;
  return true;
}

void TPop3ServerSpawnedSocket::AfterBanner() {
  FState = 1;
}

void TPop3ServerSpawnedSocket::ProcessLine(const std::string& line) {
  // Another command means the reader took the last message reply whole.
  ConfirmPendingRetr();
  if (FState != 2 || IsDeveloperMode()) Log("Read: " + QuotedForLog(line), 1, false);
  std::string argument;
  const TPop3Command code = ParsePop3Command(line, argument);
  FInCommand = true;
  HandleCommand(code, line, argument);
  FInCommand = false;
  if (FResumeAfterCommand) {
    FResumeAfterCommand = false;
    if (!FLoginHeld && StillConnected()) SetPaused(false);
  }
}

void TPop3ServerSpawnedSocket::TimedOut() {
  // A relayed session waits on the real server's pace; a held one on the
  // window's.
  if (FPassThrough || FLoginHeld) {
    ResetIdleTime();
    return;
  }
  Log("User connection timed out.", 9, true);
  // A reader takes a line it cannot read as a reply for a broken server:
  // the time-out is an error reply like every other.
  SignOff(std::string("-ERR ") + kTimedOutSignOff);
  // The close may wait up to the time-out again for replies the reader does
  // not take; its mailbox must not wait with it, or every login meanwhile
  // finds it empty.
  EndSession();
}

void TPop3ServerSpawnedSocket::ResetInput() {
  TQuorServerSpawnedSocket::ResetInput();
  FHeldReply.clear();
}

void TPop3ServerSpawnedSocket::SignOff(const std::string& text) {
  StopIdleTimer();
  if (!Closed()) SendLineDelayed(Pop3SignOffLines(text), 0);
  try {
    Disconnect();
  } catch (const std::exception& e) {
    Log(std::string("Disconnecting failed: ") + e.what(), 8, true);
  }
  FState = 0;
}

void TPop3ServerSpawnedSocket::TickTimer() {
  TQuorServerSpawnedSocket::TickTimer();
  const std::int64_t now = SteadyMilliseconds();
  if (now - FLastClaimRenewal < kClaimRenewalMs) return;
  FLastClaimRenewal = now;
  for (const TEmailMsgRef& msg : FMessages) msg->RenewClaim(FClaimOwner);
}

void TPop3ServerSpawnedSocket::PauseInput() {
  SetPaused(true);
}

void TPop3ServerSpawnedSocket::ResumeInput() {
  // Inside a command the lines that waited are handled once it has ended,
  // never in the middle of it.
  if (FInCommand)
    FResumeAfterCommand = true;
  else if (!FLoginHeld && StillConnected())
    SetPaused(false);
}

bool TPop3ServerSpawnedSocket::StillConnected() const {
  return !Closed() && !PeerGone() && !DisconnectRequested();
}

void TPop3ServerSpawnedSocket::Reply(const std::string& text) {
  SendLineDelayed(text, 0);
}

std::string TPop3ServerSpawnedSocket::GetOriginalDestination() {
  if (!FDestinationLooked) {
    FDestinationLooked = true;
    TSockAddrIn key;
    key.Address = PeerAddress();
    if (std::optional<TIPMappingEntry> entry = IPMapping().Take(key)) {
      if (entry->Original.Address != 0) FOriginalDestination = IPToStr(entry->Original.Address);
    }
  }
  return FOriginalDestination;
}

bool TPop3ServerSpawnedSocket::PeerIsOwnUser() {
  if (FPeerOwnUser < 0) {
    const TLocalPeer peer = IdentifyPeer(*this);
    FPeerOwnUser = peer.OwnUser ? 1 : 0;
    FPeerKey = peer.Key;
  }
  return FPeerOwnUser == 1;
}

void TPop3ServerSpawnedSocket::LineTooLong() {
  Log("Command line longer than " + std::to_string(LineLimit()) + " characters.  Connection closed.",
      10, true);
  SignOff("-ERR Sorry, command line too long");
}

bool TPop3ServerSpawnedSocket::AnyLocalHostAllowed() const {
  return FPop3Server != nullptr && FPop3Server->FAcceptAnyLocal;
}

TEmailMsgList* TPop3ServerSpawnedSocket::Queue(const TLocalAccountRef& account) const {
  const std::string user = account ? account->UserId() : std::string();
  return GetMessageRepository(user.empty() ? std::string(kSingleUserName) : user)
      ->ProcessedIncoming();
}

// ---------------------------------------------------------------------------
// Dispatch

void TPop3ServerSpawnedSocket::HandleCommand(TPop3Command code, const std::string& line,
                                             const std::string& argument) {
  try {
    if (FState == 0) {
      Reply("-ERR Please wait for the welcome.");
      Log("Client spoke before welcome banner sent.", 3, true);
      return;
    }
    if (code == pcQuit) {
      HandleQuit(line);
      return;
    }
    if (code == pcCapa) {
      HandleCapa(line);
      return;
    }
    if (FState == 1 && code != pcUser) {
      Log("Wrong command Issued.  Expected " + DoubleQuoted("USER") + ".", 3, true);
      Reply("-ERR Awaiting user identification. Use USER command");
      return;
    }
    if (FState == 2 && code != pcPass) {
      Log("Wrong command Issued.  Expected " + DoubleQuoted("PASS") + ".", 3, true);
      Reply("-ERR Awaiting password. Use PASS command");
      return;
    }
    if (code == pcUser)
      HandleUser(argument);
    else if (code == pcPass)
      HandlePass(argument);
    else
      HandleTransaction(code, line, argument);
  } catch (const std::exception& e) {
    Log(std::string("Command failed: ") + e.what(), 9, true);
    SignOff("-ERR Sorry internal error.");
  } catch (...) {
    Log("Command failed with an unknown error", 9, true);
    SignOff("-ERR Sorry internal error.");
  }
}

void TPop3ServerSpawnedSocket::HandleCapa(const std::string& line) {
  // A relayed session's commands are the real server's to answer.
  if (FPassThrough) {
    RelayPop3Command(line, true);
    return;
  }
  Log("Received CAPA Request", 4, false);
  std::vector<std::string> lines(std::begin(kPop3Capabilities), std::end(kPop3Capabilities));
  SendBlock(std::move(lines));
}

void TPop3ServerSpawnedSocket::HandleUser(const std::string& argument) {
  if (FState == 3) {
    Log("Erroneously tried logging in again as " + QuotedForLog(argument), 3, true);
    Reply("-ERR Already logged in");
    return;
  }
  FUserName = argument;
  Log("User " + QuotedForLog(argument) + " given", 4, false);
  FState = 2;
  Reply("+OK Always happy to see " + EchoedPart(argument));
}

// ---------------------------------------------------------------------------
// The login

void TPop3ServerSpawnedSocket::RefuseLogin(const std::string& baseName, const std::string& why) {
  Log(why, 10, true);
  LoginFailed();
  FState = 1;
  Reply("-ERR Sorry " + EchoedPart(baseName) + " bad user id or password");
  FLocalAccount.reset();
  FRemoteAccount.reset();
}

std::vector<std::string> TPop3ServerSpawnedSocket::LoginKeys() {
  PeerIsOwnUser();
  std::vector<std::string> keys = {FPeerKey};
  // Another user's attempts also wait their turn for the account they try:
  // the user's own reader does not wait behind them.
  if (!PeerIsOwnUser()) {
    if (const TLocalAccountRef account = GlobalLocalAccounts().GetFirstAccount())
      keys.push_back("account:" + account->UniqueId());
  }
  return keys;
}

void TPop3ServerSpawnedSocket::LoginFailed() {
  if (FLoginKeys.empty()) return;
  if (TLoginTurns::Instance().Failed(FLoginKeys, SteadyMilliseconds()))
    Log("Failed logins: the next attempts of " + FPeerKey +
            " wait their turn, longer with every failure",
        10, true);
  FLoginKeys.clear();
}

void TPop3ServerSpawnedSocket::HandlePass(const std::string& argument) {
  if (FState == 3) {
    Log("Gave PASS command while logged in", 3, true);
    Reply("-ERR Already logged in");
    return;
  }
  std::vector<std::string> keys = LoginKeys();
  const std::int64_t wait = TLoginTurns::Instance().Reserve(keys, SteadyMilliseconds());
  if (wait <= 0) {
    FLoginKeys = std::move(keys);
    JudgePass(argument);
    FLoginKeys.clear();
    return;
  }
  // The reader waits for the reply, not we for the reader: no idle count.
  PauseInput();
  StopIdleTimer();
  FLoginTurn = std::make_unique<platform::Timer>([this, keys, argument] {
    FLoginTurn->Stop();
    if (!StillConnected() || FState != 2) return;
    StartIdleTimer();
    FLoginKeys = keys;
    FInCommand = true;
    // The lines the reader sent behind the PASS are answered after it, in
    // the order they came.
    ResumeInput();
    try {
      JudgePass(argument);
    } catch (const std::exception& e) {
      Log(std::string("Command failed: ") + e.what(), 9, true);
      SignOff("-ERR Sorry internal error.");
    }
    FInCommand = false;
    FLoginKeys.clear();
    if (FResumeAfterCommand) {
      FResumeAfterCommand = false;
      if (!FLoginHeld && StillConnected()) SetPaused(false);
    }
  });
  FLoginTurn->Start(static_cast<int>(wait));
}

void TPop3ServerSpawnedSocket::JudgePass(const std::string& argument) {
  FPassword = argument;
  // The web-mail kinds: a suffix counts from the third character on, in a
  // name that is none of the accounts' own ("peter_msnyder" may be one).
  enum { kPlain, kHotmail, kMsn } kind = kPlain;
  std::string baseName = FUserName;
  const bool ownName = GlobalLocalAccounts().IsOwnName(FUserName);
  if (const int at = PosCI("_hotmail", FUserName); !ownName && at >= 3) {
    kind = kHotmail;
    baseName = FUserName.substr(0, static_cast<std::size_t>(at - 1));
  } else if (const int atMsn = PosCI("_msn", FUserName); !ownName && atMsn >= 3) {
    kind = kMsn;
    baseName = FUserName.substr(0, static_cast<std::size_t>(atMsn - 1));
  }

  // The local account. A login from another user of this machine, or from
  // another machine, gives the account nothing of its own data.
  const bool ownUser = PeerIsOwnUser();
  TLocalAccounts& accounts = GlobalLocalAccounts();
  if (accounts.Count() == 0 && ownUser) accounts.Add()->SetUserId(baseName);
  FLocalAccount = accounts.GetFirstAccount();
  if (FLocalAccount && ownUser) {
    if (FLocalAccount->UserId() == kSingleUserName) FLocalAccount->SetUserId(baseName);
    if (FLocalAccount->UserId().empty()) FLocalAccount->SetUserId(baseName);
    if (FLocalAccount->Password().empty()) FLocalAccount->SetPassword(FPassword);
  }

  const std::string destination = GetOriginalDestination();
  if (destination == kHotmailMarkerAddress) {
    if (kind != kHotmail) FUserName += "_hotmail";
    kind = kHotmail;
  } else if (destination == kMsnMarkerAddress) {
    if (kind != kMsn) FUserName += "_msn";
    kind = kMsn;
  }

  if (!destination.empty() && kind == kPlain) {
    // Intercepted: the real server is the judge of the login.
    if (!FLocalAccount) {
      RefuseLogin(baseName);
      return;
    }
    const std::shared_ptr<TRemoteAccounts> remotes = FLocalAccount->RemoteAccounts;
    FRemoteAccount = remotes->FindAccount(FUserName, FPassword, destination);
    if (FRemoteAccount) {
      FRemoteAccount->NewThisRun = false;
      FRemoteAccount->AddHost(destination);
      if (!FRemoteAccount->ProcessUsingQuor && LspVersion() > 1) {
        ConnectPassThrough();
        return;
      }
    } else {
      PauseInput();
      const std::string error =
          CheckPopLogin(FUserName, FPassword, destination, kTestLoginTimeOutMs);
      if (!StillConnected()) return;
      ResumeInput();
      if (!error.empty()) {
        LoginFailed();
        FState = 1;
        Reply("-ERR Sorry, could not confirm new account details: " + error);
        return;
      }
      FRemoteAccount = remotes->Add();
      FRemoteAccount->AutoGenerated = true;
      FRemoteAccount->AddHost(destination);
      FRemoteAccount->SetUserId(FUserName);
      FRemoteAccount->SetPassword(FPassword);
      Log("Created new Remote POP account record. Host = " + FRemoteAccount->GetHostText(false) +
              " Userid = " + QuotedForLog(FUserName) + " UniqueId = " + FRemoteAccount->UniqueId(),
          10, false);
    }
    // The reverse look-up may take a second or more; the reply and every
    // other session must not wait for it.
    FPop3Server->HostNamer().Add(FRemoteAccount);
    FRemoteAccount->InterceptedThisRun = true;
    FinishLogin();
    return;
  }

  if (kind != kPlain) {
    if (!WebmailLogin(baseName, kind == kHotmail)) return;
  } else {
    FLocalAccount = accounts.FindByUserId(FUserName);
    // Any name finds the first account (FindByUserId's fallback): that is
    // for this user's own programs only. Anyone else names an account, and
    // a name no account has is refused as a wrong password is.
    if (FLocalAccount && !ownUser && !SameText1252(FLocalAccount->UserId(), FUserName)) {
      // The account was not named: its count of bad passwords stays.
      FLocalAccount.reset();
      RefuseLogin(baseName, "Login attempted with the name " + QuotedForLog(FUserName) +
                                ", which no account has.");
      return;
    }
    if (FLocalAccount) {
      for (const TRemoteAccountRef& remote : FLocalAccount->RemoteAccounts->Snapshot())
        remote->InterceptedThisRun = true;
    }
  }

  // The password check of direct and web-mail sessions.
  if (!FLocalAccount) {
    RefuseLogin(baseName);
    return;
  }
  const std::string password = FLocalAccount->Password();
  if (password != argument) {
    if (password.empty() && ownUser) {
      FLocalAccount->SetPassword(argument);
      Log("Accepted password because no existing password exists.  Setting password", 10, false);
    } else if (FRemoteAccount) {
      // A web-mail login: the service has judged the password.
    } else if (AnyLocalHostAllowed() && ownUser && IsLocalHostAddress(PeerIP())) {
      Log("Accepted bad password because source is LocalHost.", 10, false);
    } else {
      RefuseLogin(baseName);
      return;
    }
  } else {
    Log("Correct password given.  User " + FLocalAccount->UserId() + " successfully logged in", 5,
        false);
  }
  FinishLogin();
}

bool TPop3ServerSpawnedSocket::WebmailLogin(const std::string& baseName, bool hotmail) {
  FRemoteAccount.reset();
  TLocalAccountRef owner;
  for (const TLocalAccountRef& local : GlobalLocalAccounts().Snapshot()) {
    for (const TRemoteAccountRef& remote : local->RemoteAccounts->Snapshot()) {
      if ((hotmail ? remote->IsHotmail() : remote->IsMsn()) && remote->UserId() == baseName) {
        FRemoteAccount = remote;
        owner = local;
        break;
      }
    }
    if (FRemoteAccount) break;
  }
  auto refuse = [&](const std::string& error) {
    LoginFailed();
    FState = 1;
    Reply("-ERR Sorry, webmail rejected credentails with " + error);
    FRemoteAccount.reset();
    return false;
  };
  if (FRemoteAccount) {
    FLocalAccount = owner;
    // A password that differs from the stored one is the service's to judge
    // before it replaces the stored one.
    if (FRemoteAccount->Password() != FPassword) {
      PauseInput();
      const std::string error = CheckWebmailLogin(baseName, FPassword, hotmail);
      if (!StillConnected()) return false;
      ResumeInput();
      if (!error.empty()) return refuse(error);
    }
    FRemoteAccount->InterceptedThisRun = true;
    FRemoteAccount->SetPassword(FPassword);
    return true;
  }
  PauseInput();
  const std::string error = CheckWebmailLogin(baseName, FPassword, hotmail);
  if (!StillConnected()) return false;
  ResumeInput();
  if (!error.empty()) return refuse(error);
  if (!FLocalAccount) return refuse("no local account");
  FRemoteAccount = FLocalAccount->RemoteAccounts->Add({}, [&](TRemoteAccount& made) {
    made.SetHost(std::string(hotmail ? kHotmailPseudoHost : kMsnPseudoHost), true);
    made.SetUserId(baseName);
    made.SetPassword(FPassword);
    made.Port = 0;
    made.SetOption(kWebmailUnreadOnly, false);
    made.SetOption(kWebmailMarkRead, true);
    made.SetEmailAddress(baseName + "@" +
                         std::string(hotmail ? kHotmailMailDomain : kMsnMailDomain));
    made.NewThisRun = true;
    made.AutoGenerated = true;
    made.InterceptedThisRun = true;
  });
  Log("Created new webmail account for " + QuotedForLog(baseName), 10, false);
  return true;
}

bool TPop3ServerSpawnedSocket::MailboxInUse() {
  if (FPop3Server == nullptr || (!FRemoteAccount && IsIntercepted())) return false;
  auto localOf = [](const TPop3ServerSpawnedSocket& session) {
    return session.FLocalAccount ? session.FLocalAccount : GlobalLocalAccounts().GetFirstAccount();
  };
  const TLocalAccountRef mine = localOf(*this);
  for (TPop3ServerSpawnedSocket* other : FPop3Server->Sessions()) {
    if (other == this || other->FState != 3 || other->Relayed()) continue;
    if (!other->FRemoteAccount && other->IsIntercepted()) continue;
    if (localOf(*other) != mine) continue;
    if (!FRemoteAccount || !other->FRemoteAccount ||
        FRemoteAccount->UniqueId() == other->FRemoteAccount->UniqueId())
      return true;
  }
  return false;
}

void TPop3ServerSpawnedSocket::FinishLogin() {
  // The password was accepted.
  if (!FLoginKeys.empty()) TLoginTurns::Instance().Succeeded(FLoginKeys);
  FLoginKeys.clear();
  if (MailboxInUse()) {
    // Two readers of one mailbox would each get a part of it, or nothing,
    // and could delete what the other is showing.
    Log("Refused the login of " + QuotedForLog(FUserName) + ": another session is reading the mailbox", 4,
        false);
    FState = 1;
    Reply(kPop3InUse);
    FLocalAccount.reset();
    FRemoteAccount.reset();
    return;
  }
  FState = 3;
  const std::string localUserId = FLocalAccount->UserId();
  for (const TRemoteAccountRef& remote : FLocalAccount->RemoteAccounts->Snapshot()) {
    if (remote->Password().empty()) remote->SetPassword(FPassword);
    if (remote->UserId().empty()) remote->SetUserId(localUserId);
  }
  std::string openError;
  LoadMailbox(&openError);
  if (!StillConnected()) return;
  if (!openError.empty()) {
    RefuseMailbox();
    return;
  }
  const std::string reply = "+OK " + localUserId + " successfully logged in.";
  if (FPop3Server != nullptr && FPop3Server->FFirstRun && !FPop3Server->FWelcomeAdded) {
    // After the mailbox was filled: the reader gets it at its next session.
    AddWelcomeMessage();
    FPop3Server->FWelcomeAdded = true;
    Reply("+OK Successfully logged in.");
    // Not held, but the mail the login asked for is fetched meanwhile.
    if (FRemoteAccount) {
      FRemoteAccount->ReaderWaiting = true;
      FRemoteAccount->SelectedThisCycle = false;
    }
    if (const auto handler = FPop3Server->OnFirstRunLogin) handler(this);
    return;
  }
  if (FPop3Server != nullptr && FPop3Server->OnUserConnectedButNoWaitingMail) {
    bool wait = false;
    if (FRemoteAccount) {
      FRemoteAccount->ReaderWaiting = true;
      FRemoteAccount->SelectedThisCycle = false;
    }
    // The handler may outlive nothing of ours: copy it first.
    const TOnUserConnectedButNoWaitingMailEvent handler =
        FPop3Server->OnUserConnectedButNoWaitingMail;
    handler(this, wait);
    if (wait) {
      ReleaseMailbox();
      Log("Waiting for new mail for " + localUserId, 4, false);
      FHeldReply = reply;
      FLoginHeld = true;
      // A command sent early must not meet an empty mailbox: the input waits
      // for the release, and the session is not idle meanwhile.
      PauseInput();
      StopIdleTimer();
      return;
    }
    if (FRemoteAccount) FRemoteAccount->ReaderWaiting = false;
  }
  Reply(reply);
}

void TPop3ServerSpawnedSocket::ReleaseWaitingLogin() {
  // Filled before the reply, which says whether there is a mailbox.
  std::string openError;
  LoadMailbox(&openError);
  if (!FHeldReply.empty() && StillConnected()) {
    if (openError.empty())
      Reply(FHeldReply);
    else
      RefuseMailbox();
  }
  FHeldReply.clear();
  FLoginHeld = false;
  if (StillConnected()) {
    ResumeInput();
    StartIdleTimer();
  }
}

// ---------------------------------------------------------------------------
// The mailbox

void TPop3ServerSpawnedSocket::RefuseMailbox() {
  FState = 1;
  Reply(kPop3MailboxNotOpened);
  FLocalAccount.reset();
  FRemoteAccount.reset();
}

void TPop3ServerSpawnedSocket::ReleaseMailbox() {
  for (const TEmailMsgRef& msg : FMessages) msg->Unlock(FClaimOwner, FClaimText);
  FMessages.clear();
  FTaken.clear();
  FRecordKeys.clear();
  FPendingRetr = -1;
}

TMailStore::TMailboxSession TPop3ServerSpawnedSocket::MailboxSession() const {
  TMailStore::TMailboxSession session;
  session.Remote = FRemoteAccount;
  session.KeepOrphans = FPop3Server != nullptr && FPop3Server->KeepOrphans();
  session.Owner = FClaimOwner;
  session.ClaimText = FClaimText;
  session.FlaggedReason = kPop3FlaggedReason;
  session.OrphanReason = kPop3OrphanReason;
  session.DroppedDeletedReason = kPop3DroppedDeletedReason;
  session.DroppedRetrievedReason = kPop3DroppedRetrievedReason;
  return session;
}

bool TPop3ServerSpawnedSocket::LoadMailbox(std::string* openError) {
  ReleaseMailbox();
  // Its end has run: nothing is claimed for it again.
  if (FEnded) return false;
  TLocalAccountRef account = FLocalAccount;
  if (!account) {
    const int count = GlobalLocalAccounts().Count();
    if (count == 0) {
      SignOff("Internal error.  Sorry.");
      return false;
    }
    if (count >= 2) {
      SignOff("Internal error accessing local account.  Sorry.");
      return false;
    }
    account = GlobalLocalAccounts().GetFirstAccount();
  }
  TMailStore::TMailboxSession session = MailboxSession();
  session.Queue = Queue(account);
  if (session.Queue == nullptr) return false;
  // An intercepted session without an account gets nothing.
  if (!FRemoteAccount && IsIntercepted()) return false;
  if (!FRemoteAccount) session.Everything = !IsLocalHostAddress(PeerIP()) || AnyLocalHostAllowed();
  // What the store removes on the way is durable before the reader is
  // answered; when it is not, the reader gets no mailbox.
  TMailStore& store = GetMailStore();
  TMailStore::TBatch batch(store);
  FMessages = store.OpenMailbox(batch, session);
  const std::string error = batch.Commit();
  if (!error.empty()) {
    Log("Opening the mailbox failed: " + error, 9, true);
    ReleaseMailbox();
    if (openError != nullptr) *openError = error;
    return false;
  }
  FTaken.assign(FMessages.size(), false);
  for (const TEmailMsgRef& msg : FMessages) FRecordKeys.push_back(RecordKey(msg));
  return true;
}

void TPop3ServerSpawnedSocket::AddWelcomeMessage() {
  if (!FLocalAccount || GlobalLocalAccounts().Count() == 0) return;
  TEmailMsgList* queue = Queue(FLocalAccount);
  if (queue == nullptr) return;
  std::string text = kWelcomeMessageTemplate;
  ReplaceAll("<!Date>", DateTimeToRfc822(LocalTimeZoneBias(), Now()), text);
  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  msg->SetText(text);
  GetMailStore().StoreNotice(msg, queue);
}

// ---------------------------------------------------------------------------
// Transaction commands

void TPop3ServerSpawnedSocket::HandleTransaction(TPop3Command code, const std::string& line,
                                                 const std::string& argument) {
  if (FPassThrough) {
    switch (code) {
      case pcStat:
      case pcDele:
      case pcNoop:
      case pcLast:
      case pcRset:
        RelayPop3Command(line, false);
        return;
      case pcList:
      case pcUidl:
        RelayPop3Command(line, argument.empty());
        return;
      case pcRetr:
      case pcTop:
        RelayPop3Command(line, true);
        return;
      default:
        break;
    }
  }
  switch (code) {
    case pcStat: {
      Log("Received STAT Request", 4, false);
      // What the reader deleted in this session is gone from its view of the
      // drop (RFC 1939), though only QUIT removes it.
      std::size_t count = 0;
      std::int64_t total = 0;
      for (const TEmailMsgRef& msg : FMessages) {
        if (msg->IsFlaggedDeleted()) continue;
        ++count;
        total += std::max<std::int32_t>(msg->GetSize(), 0);
      }
      Reply("+OK " + std::to_string(count) + " " + std::to_string(total) + " Stat");
      return;
    }
    case pcList:
    case pcUidl:
      SendListing(code, argument);
      return;
    case pcRetr:
      SendRetr(argument);
      return;
    case pcTop:
      SendTop(argument);
      return;
    case pcDele: {
      const int n = StrToIntDef(argument, -1);
      if (n < 1 || n > MailboxCount()) {
        Log("Received DELE Request with " + QuotedForLog(argument) + " - no such message", 3, true);
        Reply("-ERR No such Message " + DoubleQuoted(EchoedPart(argument)));
        return;
      }
      const TEmailMsgRef& msg = FMessages[static_cast<std::size_t>(n - 1)];
      if (msg->IsFlaggedDeleted()) {
        Log("Received DELE Request with " + QuotedForLog(argument) + " - message already deleted", 3,
            true);
        Reply("-ERR Message " + DoubleQuoted(EchoedPart(argument)) + " has already been deleted.");
        return;
      }
      Log("Flagging msg deleted. Uidl=" + ListedUidl(msg), 5, false);
      Reply("+OK Message " + EchoedPart(argument) + " marked deleted");
      FLastAccessed = std::max(FLastAccessed, n);
      msg->FSetFlaggedDeleted(true);
      return;
    }
    case pcNoop:
      Log("Received NOOP Request", 4, false);
      Reply("+OK");
      return;
    case pcLast:
      Log("Received LAST Request", 4, false);
      Reply("+OK " + std::to_string(FLastAccessed));
      return;
    case pcRset:
      Log("Received RSET Request", 5, false);
      for (const TEmailMsgRef& msg : FMessages) msg->FSetFlaggedDeleted(false);
      FLastAccessed = 0;
      Reply("+OK");
      return;
    case pcApop:
      Log("APOP login attempted", 3, true);
      Reply("-ERR Sorry, APOP is not allowed on this server");
      return;
    case pcAuth:
      Log("AUTH login attempted", 3, true);
      Reply("-ERR Sorry, AUTH is not allowed on this server");
      return;
    default: {
      const std::string trimmed = TrimText(line);
      if (trimmed.empty()) {
        Log("Blank command Received", 3, true);
        Reply("-ERR Empty string sent.");
      } else {
        Log("Unknown command Received: " + QuotedForLog(trimmed), 3, true);
        Reply("-ERR Eh?? Command " + DoubleQuoted(EchoedPart(trimmed)) + " not understood");
      }
      return;
    }
  }
}

void TPop3ServerSpawnedSocket::SendListing(TPop3Command code, const std::string& argument) {
  const bool uidl = code == pcUidl;
  Log(std::string(uidl ? "Received UIDL Request with " : "Received LIST Request with ") +
          QuotedForLog(argument),
      4, false);
  auto value = [&](const TEmailMsgRef& msg) {
    return uidl ? ListedUidl(msg) : std::to_string(std::max<std::int32_t>(msg->GetSize(), 0));
  };
  if (argument.empty()) {
    std::vector<std::string> lines;
    lines.push_back("+OK there are " + std::to_string(FMessages.size()) +
                    (uidl ? " messages in mail drop. Unique-id listing follows."
                          : " messages in mail drop."));
    for (std::size_t i = 0; i < FMessages.size(); ++i) {
      if (FMessages[i]->IsFlaggedDeleted()) continue;
      lines.push_back(std::to_string(i + 1) + " " + value(FMessages[i]));
    }
    SendBlock(lines);
    return;
  }
  std::int32_t n = -1;
  if (!TryStrToInt(argument, n) && uidl) {
    Reply("-ERR A message number is required. " + DoubleQuoted(EchoedPart(argument)));
    return;
  }
  if (n < 1 || n > MailboxCount()) {
    Reply("-ERR No such Message " + DoubleQuoted(EchoedPart(argument)));
    return;
  }
  const TEmailMsgRef& msg = FMessages[static_cast<std::size_t>(n - 1)];
  if (msg->IsFlaggedDeleted()) {
    Reply("-ERR Message " + DoubleQuoted(EchoedPart(argument)) + " has been marked deleted.");
    return;
  }
  Reply("+OK " + std::to_string(n) + " " + value(msg));
}

bool TPop3ServerSpawnedSocket::SendBlock(std::vector<std::string> lines) {
  lines.push_back(".");
  return SendLines(lines);
}

void TPop3ServerSpawnedSocket::SendRetr(const std::string& argument) {
  const int n = StrToIntDef(argument, -1);
  if (n < 1 || n > MailboxCount()) {
    Log("Received RETR Request with " + QuotedForLog(argument) + " No such Message", 3, true);
    Reply("-ERR No such Message " + DoubleQuoted(EchoedPart(argument)));
    return;
  }
  const std::size_t index = static_cast<std::size_t>(n - 1);
  const TEmailMsgRef msg = FMessages[index];
  if (msg->IsFlaggedDeleted()) {
    Log("Received RETR Request with " + QuotedForLog(argument) + " Message marked deleted", 3, true);
    Reply("-ERR Message " + DoubleQuoted(EchoedPart(argument)) + " has been marked deleted.");
    return;
  }
  // A message its file holds as it is goes from the file in pieces.
  const std::string file = msg->GetFileName();
  if (!file.empty() && !msg->IsLoaded() && !msg->IsChanged() && !msg->HasStagedFile()) {
    if (!SendFileText(file, argument)) return;
    Log("Received RETR Request with " + QuotedForLog(argument) +
            " Sending msg. Uidl=" + ListedUidl(msg),
        5, false);
  } else {
    TStringList text;
    // Read for the reader alone: a large message is not held twice.
    if (!ReadForReader(*msg, "RETR", argument, text, false)) return;
    Log("Received RETR Request with " + QuotedForLog(argument) +
            " Sending msg. Uidl=" + ListedUidl(msg),
        5, false);
    // The reader has it now: the queue keeps only the index.
    msg->ReleaseText();
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(text.Count()) + 2);
    lines.push_back("+OK ");
    for (int i = 0; i < text.Count(); ++i) lines.push_back(DotStuffed(text[i]));
    if (!SendBlock(std::move(lines))) {
      Log("Inexplicably failed to send message body", 9, true);
      Disconnect();
      return;
    }
  }
  msg->SetRemoteState(us_Read);
  FLastAccessed = std::max(FLastAccessed, n);
  ++FRetrievedCount;
  FPendingRetr = static_cast<int>(index);
  FPendingRetrEnd = BytesQueued();
}

bool TPop3ServerSpawnedSocket::ReadForReader(TEmailMsg& msg, const char* command,
                                             const std::string& argument, TStringList& text,
                                             bool keep) {
  std::string why;
  if (msg.ReadWholeText(text, why, keep)) return true;
  Log(std::string("Received ") + command + " Request with " + QuotedForLog(argument) +
          " Message cannot be read: " + why,
      9, true);
  Reply(kPop3UnreadableMessage);
  return false;
}

namespace {

// RETR reads and sends a message file in pieces of this size; 0 in
// gRetrPieceBytes: kRetrPieceBytes.
constexpr std::size_t kRetrPieceBytes = std::size_t{1} << 20;
std::atomic<std::size_t> gRetrPieceBytes{0};

}  // namespace

void SetRetrPieceBytesForTests(std::size_t bytes) {
  gRetrPieceBytes.store(bytes);
}

bool TPop3ServerSpawnedSocket::SendFileText(const std::string& path, const std::string& argument) {
  std::string propertyLine;
  std::int64_t size = -1;
  bool ended = true;
  std::string why;
  if (!ReadMessageFileHead(path, propertyLine, size, &ended)) {
    why =
        FileExists(path) ? "its file " + path + " cannot be read" : "its file " + path + " is gone";
  } else {
    const std::string damage = MessageFileDamage(propertyLine, ended, size);
    if (!damage.empty())
      why = "its file " + path + " is damaged: " + damage;
    else if (size <= 0)
      why = "its file " + path + " holds no message";
  }
  const int fd = why.empty() ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat st {};
  if (why.empty() && (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < size))
    why = "its file " + path + " cannot be read: " + std::strerror(errno);
  if (!why.empty()) {
    if (fd >= 0) ::close(fd);
    Log("Received RETR Request with " + QuotedForLog(argument) + " Message cannot be read: " + why,
        9, true);
    Reply(kPop3UnreadableMessage);
    return false;
  }
  // Pieces end after a line break (a CR at a piece's end waits for the LF
  // that may follow it), so that each splits into the lines the whole would.
  const std::size_t pieceBytes =
      gRetrPieceBytes.load() > 0 ? gRetrPieceBytes.load() : kRetrPieceBytes;
  std::int64_t at = static_cast<std::int64_t>(st.st_size) - size;
  const std::int64_t end = static_cast<std::int64_t>(st.st_size);
  std::string pending;
  std::vector<std::string> lines{"+OK "};
  bool sent = true;
  while (sent) {
    const std::size_t had = pending.size();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(end - at, static_cast<std::int64_t>(pieceBytes)));
    pending.resize(had + want);
    ssize_t n = 0;
    do {
      n = want > 0 ? ::pread(fd, pending.data() + had, want, at) : 0;
    } while (n < 0 && errno == EINTR);
    if (n < 0 || (n == 0 && want > 0)) break;
    pending.resize(had + static_cast<std::size_t>(n));
    at += n;
    const bool last = at >= end;
    std::size_t cut = pending.size();
    if (!last) {
      cut = pending.find_last_of("\r\n");
      if (cut != std::string::npos && pending[cut] == '\r' && cut + 1 == pending.size())
        cut = cut == 0 ? std::string::npos : pending.find_last_of("\r\n", cut - 1);
      cut = cut == std::string::npos ? 0 : cut + 1;
    }
    TStringList taken;
    taken.SetText(std::string_view(pending).substr(0, cut));
    pending.erase(0, cut);
    for (int i = 0; i < taken.Count(); ++i) lines.push_back(DotStuffed(taken[i]));
    if (last) lines.push_back(".");
    sent = SendLines(lines);
    lines.clear();
    if (last) break;
  }
  ::close(fd);
  if (!sent) {
    Log("Inexplicably failed to send message body", 9, true);
  } else if (at < end) {
    Log("The file " + path + " of the message RETR " + QuotedForLog(argument) +
            " asked for could not be read to its end; the connection ends before the message's end",
        9, true);
  } else {
    return true;
  }
  Disconnect();
  return false;
}

void TPop3ServerSpawnedSocket::SendTop(const std::string& argument) {
  Log("Received TOP Request with " + QuotedForLog(argument), 4, false);
  const std::size_t blank = argument.find(' ');
  std::string numberText = TrimText(argument.substr(0, blank));
  const int n = StrToIntDef(numberText, -1);
  const int k = blank == std::string::npos ? -1 : StrToIntDef(TrimText(argument.substr(blank + 1)), -1);
  if (blank == std::string::npos || n < 1 || k < 0) {
    Reply("-ERR bad arguments to TOP command " + DoubleQuoted(EchoedPart(argument)) +
          " Should be TOP Message# LineCount");
    return;
  }
  if (n > MailboxCount()) {
    Reply("-ERR No such Message " + DoubleQuoted(EchoedPart(numberText)));
    return;
  }
  const std::size_t index = static_cast<std::size_t>(n - 1);
  const TEmailMsgRef msg = FMessages[index];
  if (msg->IsFlaggedDeleted()) {
    Reply("-ERR Message " + DoubleQuoted(EchoedPart(numberText)) + " has been marked deleted.");
    return;
  }
  // The header as the message holds it (never re-written by a parse) and
  // ends it, the empty line after it, and at most k body lines: cut from the
  // whole text, which is read first, so that a file that cannot be read
  // whole is told and never shown as a short message.
  TStringList text;
  if (!ReadForReader(*msg, "TOP", argument, text)) return;
  FLastAccessed = std::max(FLastAccessed, n);
  const bool whole = !CutToTopLines(text, k);
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(text.Count()) + 2);
  lines.push_back("+OK ");
  for (int i = 0; i < text.Count(); ++i) lines.push_back(DotStuffed(text[i]));
  if (!SendBlock(std::move(lines))) return;
  if (!whole) {
    ++FTopCount;
    return;
  }
  // A line count past the body's end hands the reader the whole message, as
  // RETR does (fetchmail reads so with "keep"): it is taken like one, or the
  // cull could never let it go once the provider expires it.
  msg->SetRemoteState(us_Read);
  ++FRetrievedCount;
  FPendingRetr = static_cast<int>(index);
  FPendingRetrEnd = BytesQueued();
}

// ---------------------------------------------------------------------------
// QUIT and the end of the session

void TPop3ServerSpawnedSocket::HandleQuit(const std::string& line) {
  if (FPassThrough) {
    RelayPop3Command(line, false);
    Disconnect();
    return;
  }
  // The store records the deletions and saves them before any file goes,
  // then commits the removals: only then does the reader get "+OK".
  std::vector<TEmailMsgRef> deleted;
  std::vector<TEmailMsgRef> recordsChanged;
  // What the reader retrieved whole and keeps here is marked taken with the
  // same commit: only such mail may go once its provider lists it no more.
  std::vector<TEmailMsgRef> taken;
  while (!FMessages.empty()) {
    const TEmailMsgRef msg = FMessages.back();
    const std::string key = FRecordKeys.back();
    if (FTaken.back() && !msg->IsFlaggedDeleted()) taken.push_back(msg);
    FMessages.pop_back();
    FTaken.pop_back();
    FRecordKeys.pop_back();
    // Only what the session changed is written: a thousand unchanged
    // records would each cost a write while the reader waits.
    if (msg->IsLoaded() && (msg->IsFlaggedDeleted() || RecordKey(msg) != key))
      recordsChanged.push_back(msg);
    if (msg->IsFlaggedDeleted())
      deleted.push_back(msg);
    else
      msg->Unlock(FClaimOwner, FClaimText);
  }
  // Counted only once the QUIT's removals are durable (AnswerQuit).
  FQuitDeletions = static_cast<std::int32_t>(deleted.size());
  FPendingRetr = -1;
  Log("Received Request QUIT", 5, false);
  FQuitReceived = true;
  if (FPop3Server == nullptr) {
    TMailStore::TBatch quit(GetMailStore());
    const std::string staged =
        GetMailStore().StageQuit(quit, deleted, recordsChanged, kPop3QuitReason, taken);
    if (!staged.empty()) {
      AnswerQuit(staged);
      return;
    }
    AnswerQuit(quit.Commit(), true);
    return;
  }
  const std::string error = GetMailStore().StageQuit(FPop3Server->QuitBatch(), deleted,
                                                     recordsChanged, kPop3QuitReason, taken);
  if (!error.empty()) {
    // Nothing was removed: what the reader deleted stays for its next
    // session, and the end of this one takes the flags off and lets it go.
    for (const TEmailMsgRef& msg : deleted)
      if (msg->GetList() != nullptr) FMessages.push_back(msg);
    AnswerQuit(error);
    return;
  }
  // Answered once the removals are durable, with the other QUITs of this
  // turn; nothing more is read meanwhile.
  PauseInput();
  StopIdleTimer();
  FPop3Server->AnswerQuitAfterCommit(this);
}

void TPop3ServerSpawnedSocket::AnswerQuit(const std::string& error, bool committing) {
  if (!error.empty() && committing) {
    // What the reader deleted is gone from its mailbox and marked deleted
    // durably: that is what it is told. The start-up removes the files.
    Log("The deleted messages' files were not removed durably: " + error +
            "; the start-up removes them",
        9, true);
    FDeletedCount = FQuitDeletions;
    SignOff(kPop3DeletionsFinishedLater);
    return;
  }
  if (!error.empty()) {
    Log("The deletions were not made durable: " + error, 9, true);
    SignOff(kPop3DeletionsNotMade);
    return;
  }
  FDeletedCount = FQuitDeletions;
  RecordDurabilityEvent("+OK QUIT");
  SignOff("+OK ");
}

void TPop3ServerSpawnedSocket::EndSession() {
  if (FEnded) return;
  FEnded = true;
  try {
    if (FLocalAccount && FPendingRetr >= 0 && BytesHandedToSystem() >= FPendingRetrEnd)
      ConfirmPendingRetr();
    // Without QUIT what the reader took goes to the Pendhold; the rest stays
    // as it was before the session, and every claim goes.
    const bool dropped = FLocalAccount && !FQuitReceived;
    TMailStore& store = GetMailStore();
    TMailStore::TMailboxEnd end;
    {
      TMailStore::TBatch batch(store);
      end = store.CloseMailbox(batch, MailboxSession(), FMessages, FTaken, dropped);
      batch.Commit();
    }
    FTaken.clear();
    FRecordKeys.clear();
    if (FLocalAccount) {
      // The name the reader gave, as it gave it, unless it is too long to quote whole.
      const std::string given =
          FUserName.size() <= kLoggedLineLength ? FUserName : QuotedForLog(FUserName);
      const std::string name = FLocalAccount->UserId() + "(" + given + ")";
      if (!end.Error.empty()) Log("Holding the messages failed: " + end.Error, 9, true);
      if (dropped) {
        if (end.Held > 0)
          Log(name + " dropped the line prematurely.  Halvorn sent " + std::to_string(end.Held) +
                  " dowloaded messages to the Pendhold",
              9, true);
        else
          Log(name + " dropped the line prematurely.", 8, true);
      }
      // Deleted is what a QUIT removed: without one the flagged messages
      // stayed (or went to the Pendhold, said above). TOP (a reader that
      // leaves the mail unread, fetchmail's way) is told apart from RETR.
      const std::string tops =
          FTopCount > 0 ? " read the top of " + std::to_string(FTopCount) + " messages," : "";
      if (FDeletedCount > 0 || FRetrievedCount > 0 || FTopCount > 0)
        Log(name + " downloaded " + std::to_string(FRetrievedCount) + " messages," + tops +
                " and deleted " + std::to_string(FDeletedCount) + " messages.",
            8, false);
      else
        Log(name + " connected but neither downloaded nor deleted any messages.", 7, false);
    }
    if (FPassThrough) {
      FPassThrough->Close();
      FPassThrough.reset();
    }
    if (FRetrievedCount > 0) PostMainMessage(WM_CHECK_MAIL_WHEN_IDLE);
  } catch (const std::exception& e) {
    Log(std::string("Ending the session failed: ") + e.what(), 9, true);
  } catch (...) {
    Log("Ending the session failed with an unknown error", 9, true);
  }
  UnregisterClaimOwner(FClaimOwner);
}

void TPop3ServerSpawnedSocket::ConfirmPendingRetr() {
  if (FPendingRetr < 0) return;
  if (static_cast<std::size_t>(FPendingRetr) < FTaken.size())
    FTaken[static_cast<std::size_t>(FPendingRetr)] = true;
  FPendingRetr = -1;
}

// ---------------------------------------------------------------------------
// The relay

void TPop3ServerSpawnedSocket::ConnectPassThrough() {
  const std::string destination = GetOriginalDestination();
  auto client = std::make_unique<TQuorClientSocket>("PopPTCS-" +
                                                    std::to_string(ConnectionNumber()) + "-" +
                                                    FRemoteAccount->UniqueId());
  client->SetTimeOut(kRelayTimeOutMs);
  client->SetPort(110);
  client->SetHost(destination);
  PauseInput();
  std::string error;
  if (!client->Connect()) {
    error = "could not connect to " + destination;
  } else {
    TPop3LoginDialogue how;
    how.ClosedReplyIsDisconnect = true;
    const TPop3LoginOutcome outcome = Pop3Login(*client, FUserName, FPassword, how);
    const bool userStep = outcome.Step == TPop3LoginOutcome::User;
    switch (outcome.Failure) {
      case TPop3LoginOutcome::None:
      case TPop3LoginOutcome::Stopped:
        break;
      case TPop3LoginOutcome::ReadFailed:
        error = outcome.Step == TPop3LoginOutcome::Banner
                    ? "Failed to read POP banner from " + destination
                    : (userStep ? "USER command timed out on " : "PASS command timed out on ") +
                          destination;
        break;
      case TPop3LoginOutcome::Disconnected:
        error = destination + " disconnected with " + outcome.Reply;
        break;
      case TPop3LoginOutcome::WriteFailed:
        error = (userStep ? "Couldn't write USER command to " : "Couldn't write PASS command to ") +
                destination;
        break;
      case TPop3LoginOutcome::Rejected:
        error = destination + (userStep ? " rejected userid with: " : " rejected password with: ") +
                outcome.Reply;
        break;
    }
  }
  if (!StillConnected()) return;
  ResumeInput();
  if (error.empty()) {
    FPassThrough = std::move(client);
    // The real server judges the commands of a relayed session.
    SetLineLimit(TLineBuffer::kDefaultMaxLineLength);
    FState = 3;
    Reply("+OK Logged into " + destination + " Halvorn will not proces mail from this account.");
  } else {
    FState = 1;
    Reply("-ERR " + error);
  }
}

void TPop3ServerSpawnedSocket::RelayPop3Command(const std::string& line, bool multiLine) {
  if (!FPassThrough) {
    Reply("-ERR internal error");
    return;
  }
  PauseInput();
  if (!FPassThrough->WriteLn(line)) {
    if (!StillConnected()) return;
    ResumeInput();
    Reply("-ERR failed to transmit " + EchoedPart(line));
    return;
  }
  std::string answer;
  bool ok = true;
  if (!multiLine) {
    ok = FPassThrough->ReadLn(answer);
  } else {
    std::string got;
    bool first = true;
    // Only a "." between two of the server's own line ends (its status
    // line's) ends the reply: a bare LF or CR inside a message never does.
    TLineEnd serverEnd = TLineEnd::CrLf;
    bool lineOpen = false;
    for (;;) {
      if (!FPassThrough->ReadLn(got)) {
        ok = false;
        break;
      }
      const TLineEnd end = FPassThrough->LastLineEnd();
      const bool afterOwnEnd = !lineOpen;
      const bool closing = !first && got == "." && afterOwnEnd && end == serverEnd;
      if (first) serverEnd = end;
      lineOpen = end != serverEnd;
      if (!first) answer += "\r\n";
      // A line after a bare line end was none to the server, which stuffed
      // no "." at its start; the reader takes one off every line.
      if (!first && !afterOwnEnd && !got.empty() && got[0] == '.') got.insert(0, 1, '.');
      answer += got;
      // An error reply is one line: no "." follows it.
      if (first && !got.empty() && got[0] == '-') break;
      first = false;
      if (closing) break;
    }
  }
  if (!StillConnected()) return;
  ResumeInput();
  Reply(ok ? answer : std::string("-ERR timed out wating for response"));
}

}  // namespace halvorn
