#include "transport/esmtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/dns/dns_lookups.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/registry_settings.h"
#include "foundation/files/version_info.h"
#include "foundation/intercept/ip_mapping.h"
#include "foundation/log/log_sink.h"
#include "foundation/net/connection_checks.h"
#include "foundation/net/host_names.h"
#include "foundation/regex/phrase_wildcards.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/scrambled_texts.h"
#include "foundation/text/text_compression.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/message_repository.h"
#include "platform/socket_owner.h"
#include "platform/tcp_line_server.h"
#include "transport/esmtp_relay.h"
#include "lists/learn_from_sent_mail.h"
#include "transport/local_peer.h"
#include "transport/login_turns.h"
#include "transport/pop3_server.h"
#include "transport/smtp/dot_stuffing.h"
#include "transport/webmail_download.h"

namespace halvorn {

namespace {

constexpr const char* kSmtpLogSource = "SmtpServer";
constexpr const char* kSmtpSignOffSuffix = " Halvorn ESMTP server signing off";
constexpr const char* kSmtpInternalError = "451 Sorry, internal error please try again.";
constexpr const char* kSmtpAuthFailed = "535 LOGIN authentication failed";
// The window message by which the commit's helper thread wakes the server.
constexpr std::uint32_t kCommitEndedMessage = 1;
constexpr std::uint32_t kCommitDurableMessage = 2;
constexpr int kDestinationCheckMs = 10000;
constexpr int kPeerNameLookupMs = 500;
constexpr int kFindMailHostMs = 5000;

// Refusals of a new connection, and their record.
// What a connection gets that may not use the server at all: another host
// while only local connections are allowed, or a peer that is not the
// program's user on a port any user could have taken (platform/peer_trust.h).
// It names nothing of the program.
constexpr const char* kSmtpRefused = "554 Connection refused";
const std::string kSmtpLocalOnlyRecord =
    "Dropping Connection. Local connections allowed only.  Connection attempted by: ";
const std::string kSmtpMaxConnections = "421 : Maximum Connections exceded. Please try again later.";

// What a sign-off sends: a reply line (the text, made one when it is none)
// that says the server is signing off.
std::string SmtpSignOffLine(const std::string& text) {
  std::string line = text;
  if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) line = "421 - " + line;
  return line + kSmtpSignOffSuffix;
}

struct TSmtpWord {
  const char* Word;
  TSmtpCommand Code;
};

constexpr TSmtpWord kSmtpWords[] = {
    {"HELO ", scHelo},
    {"MAIL FROM:", scMailFrom},
    {"RCPT TO:", scRcptTo},
    {"QUIT", scQuit},
    {"DATA", scData},
    {"NOOP", scNoop},
    {"EHLO", scEhlo},
    {"AUTH=LOGIN", scAuthEquals},
    {"AUTH LOGIN", scAuthLogin},
    {"HELP", scHelp},
    {"RSET", scRset},
    {"XEXCH50", scXexch50},
    {"ETRN", scEtrn},
    {"DSN", scDsn},
    {"TURN", scTurn},
    {"SIZE", scSize},
    {"VRFY", scVrfy},
    {"ONEX", scOnex},
    {"XUSR", scXusr},
    {"AUTH ", scAuthOther},
};


// The address of a MAIL FROM or RCPT TO argument: what the angle brackets
// hold, else the text up to the first blank (as a stored recipient's).
std::string EnvelopeAddress(const std::string& argument) {
  return RecipientAddress(argument);
}

// A MAIL FROM or RCPT TO argument split into its path ("<bob@example.com>",
// or the text up to the first blank) and the parameters after it
// ("SIZE=1000", "BODY=8BITMIME"), each as written.
std::string EnvelopePath(const std::string& argument, std::vector<std::string>* parameters) {
  const std::string trimmed = TrimText(argument);
  std::size_t end = trimmed.find(' ');
  if (!trimmed.empty() && trimmed.front() == '<') {
    const std::size_t close = trimmed.find('>');
    end = close == std::string::npos ? std::string::npos : close + 1;
  }
  if (parameters != nullptr && end != std::string::npos) {
    std::string word;
    for (std::size_t i = end; i <= trimmed.size(); ++i) {
      if (i == trimmed.size() || trimmed[i] == ' ' || trimmed[i] == '\t') {
        if (!word.empty()) parameters->push_back(word);
        word.clear();
      } else {
        word += trimmed[i];
      }
    }
  }
  return trimmed.substr(0, end);
}

// The local account whose e-mail address is the whole address: a remote
// account's SendingAddress, the address the program's own mail for it goes
// from. Null when no account has it, or when accounts of two local accounts
// do (only a login tells which one the reader meant). `remote` is the first
// remote account with it.
TLocalAccountRef AccountOfAddress(const std::string& address, TRemoteAccountRef* remote) {
  TLocalAccountRef found;
  TRemoteAccountRef first;
  const std::string bare = TrimText(address);
  if (bare.find('@') == std::string::npos) return nullptr;
  for (const TLocalAccountRef& local : GlobalLocalAccounts().Snapshot())
    for (const TRemoteAccountRef& candidate : local->RemoteAccounts->Snapshot()) {
      const std::string own = candidate->SendingAddress();
      if (own.empty() || !SameText1252(own, bare)) continue;
      if (found && found != local) return nullptr;
      if (!found) {
        found = local;
        first = candidate;
      }
    }
  if (remote != nullptr) *remote = first;
  return found;
}

// The local account a login names: its user id, else (a login written as an
// address) the account whose address it is, else the one local account with
// a remote account of that user id. Null when it names none; FindByUserId's
// answer for any name is the one user's fallback, not a match.
TLocalAccountRef AccountOfLogin(const std::string& login, const std::string& lookupName) {
  TLocalAccounts& accounts = GlobalLocalAccounts();
  if (TLocalAccountRef account = accounts.FindByUserId(lookupName);
      account && SameText1252(account->UserId(), lookupName))
    return account;
  if (login.find('@') != std::string::npos) return AccountOfAddress(login, nullptr);
  TLocalAccountRef owner;
  for (const TLocalAccountRef& local : accounts.Snapshot())
    if (local->RemoteAccounts->FindByUserId(lookupName)) {
      if (owner) return nullptr;
      owner = local;
    }
  return owner;
}

// The domain names a recipient at this machine: "localhost" (and any name
// under it), "localhost.localdomain", the machine's own host name or its
// full name, or an address literal of a loopback address ("[127.0.0.1]",
// "[IPv6:::1]"). Such mail has no way back here from a provider: sent out,
// it would reach the provider's own machine or bounce.
bool DomainAtThisMachine(std::string domain) {
  domain = LowerCase1252(TrimText(domain));
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) return false;
  if (domain.front() == '[' && domain.back() == ']') {
    std::string literal = domain.substr(1, domain.size() - 2);
    if (literal.rfind("ipv6:", 0) == 0) {
      in6_addr address{};
      if (::inet_pton(AF_INET6, literal.substr(5).c_str(), &address) != 1) return false;
      if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
      return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
    }
    in_addr address{};
    return ::inet_pton(AF_INET, literal.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
  }
  if (domain == "localhost" || domain == "localhost.localdomain") return true;
  if (domain.size() > 10 && domain.compare(domain.size() - 10, 10, ".localhost") == 0) return true;
  const std::string own = LowerCase1252(GetHostNameOrLocal());
  if (domain == own) return true;
  const std::string full = LowerCase1252(GetFullyQualifiedHostName());
  return !full.empty() && domain == full;
}

}  // namespace

bool RecipientAtThisMachine(const std::string& recipient) {
  const std::string address = EnvelopeAddress(recipient);
  const std::size_t at = address.rfind('@');
  return at != std::string::npos && DomainAtThisMachine(address.substr(at + 1));
}

// ---------------------------------------------------------------------------
// Parsing

TSmtpCommand MatchSmtpCommand(const std::string& line, std::string& argument) {
  const std::string trimmed = TrimText(line);
  const std::string upper = UpperCase1252(trimmed);
  for (const TSmtpWord& word : kSmtpWords) {
    const std::string_view w(word.Word);
    if (upper.compare(0, w.size(), w) == 0) {
      argument = TrimText(std::string_view(trimmed).substr(w.size()));
      return word.Code;
    }
  }
  argument = trimmed;
  return scUnknown;
}

TSmtpCommand ParseSmtpCommand(std::uint8_t state, const std::string& line, std::string& argument,
                              bool betweenCrLfs) {
  if (state == ssData) {
    argument = line;
    return line == "." && betweenCrLfs ? scEndOfData : scDataLine;
  }
  if (state == ssAwaitPassword) {
    argument = line;
    return scPassword;
  }
  if (state == ssAwaitUserName) {
    argument = line;
    return scUserName;
  }
  return MatchSmtpCommand(line, argument);
}

// ---------------------------------------------------------------------------
// Server

TESMTPServer::TESMTPServer() {
  SetTranscriptFileName(kSmtpLogSource);
  SetPort(25);
  SetTimeOut(60000);
  SetMaxConnections(10);
  SetMaxLineLength(kCommandLineLimit);
  const std::int64_t number = SmtpInstallationNumber();
  FIdentifier = number != 0 ? MakeScrambledNumberText(number) : std::string();
  SetBanner(std::string(kSmtpBanner) + FIdentifier);
  FNotifyWindow = platform::CreateMessageWindow(
      [this](std::uint32_t msg, platform::MessageParam, platform::MessageParam) {
        if (msg == kCommitEndedMessage) CommitEnded();
        if (msg == kCommitDurableMessage) CommitDurable();
      });
  FCommitTimer = std::make_unique<platform::Timer>([this] {
    FCommitTimer->Stop();
    StartCommit();
  });
}

TESMTPServer::~TESMTPServer() {
  // The sessions' summaries need this object whole; the base frees them later.
  for (TESMTPServerSpawnedSocket* session : Sessions()) session->EndSession();
  FCommitTimer.reset();
  // Whatever was committed stays; its sessions are not answered.
  FCommit.Wait();
  FCommitWaiters.clear();
  FOpenWaiters.clear();
  FOpenBatch.reset();
  platform::DestroyMessageWindow(FNotifyWindow);
  FNotifyWindow = 0;
  for (THelper& helper : FHelpers) helper.Thread.join();
}

void TESMTPServer::RunHelper(std::function<void()> work) {
  JoinEndedHelpers();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), ended] {
    try {
      work();
    } catch (...) {
    }
    *ended = true;
  });
  FHelpers.push_back({std::move(thread), ended});
}

void TESMTPServer::JoinEndedHelpers() {
  for (auto it = FHelpers.begin(); it != FHelpers.end();) {
    if (*it->Ended) {
      it->Thread.join();
      it = FHelpers.erase(it);
    } else {
      ++it;
    }
  }
}

std::int64_t TESMTPServer::HardSizeCap() const {
  return std::max(FMaxMessageSize, FHardSizeFloor);
}

TEmailMsgList* TESMTPServer::GetLocalMailboxMsgList(const std::string& recipient) const {
  if (FLocalDomains.empty()) return nullptr;
  const std::string address = EnvelopeAddress(recipient);
  const std::size_t at = address.rfind('@');
  const std::string localPart = at == std::string::npos ? address : address.substr(0, at);
  const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  TLocalAccounts& accounts = GlobalLocalAccounts();
  TLocalAccountRef account = accounts.FindByUserId(localPart);
  if (account && FValidUsersOnly && !SameText1252(account->UserId(), localPart)) account.reset();
  if (!account) {
    if (FValidUsersOnly) return nullptr;
    account = accounts.GetFirstAccount();
    if (!account) return nullptr;
  }
  bool matched = false;
  for (auto it = FLocalDomains.rbegin(); it != FLocalDomains.rend() && !matched; ++it) {
    const std::string pattern = TrimText(*it);
    if (pattern.empty()) continue;
    matched = pattern == "*" || (!domain.empty() && WildcardFind(domain, pattern, false));
  }
  if (!matched) return nullptr;
  return GetMessageRepository(kSingleUserName)->UnProcessedIncoming();
}

int TESMTPServer::OtherUsersWaiting() const {
  int waiting = 0;
  for (TESMTPServerSpawnedSocket* s : Sessions())
    if (s->FAccepted && !s->DisconnectRequested() && !s->PeerGone() && s->FPeerOwnUser == 0 &&
        !s->FAuthenticated)
      ++waiting;
  return waiting;
}

std::string TESMTPServer::ScreenPeer(const platform::TcpPeer& peer) {
  // The session's own checks (AcceptPeer) on the peer alone, for a crowd of
  // connections that would be refused: each costs a few system calls.
  if (RestrictToLocalHost() && TPop3Server::RemotePeer(peer.Handle(), peer.Address(), peer.Text())) {
    LogRefused(kSmtpLocalOnlyRecord + peer.Text(), 10, true, true);
    return std::string(kSmtpRefused) + "\r\n";
  }
  std::uint32_t uid = 0;
  if (peer.Owner(uid) && uid == platform::CurrentUserId()) return {};
  const int waiting = OtherUsersWaiting();
  if (waiting < kOtherUsersBeforeLogin) return {};
  LogRefused(OtherUsersRefusedRecord(waiting), 9, true, true);
  return SmtpSignOffLine(kSmtpMaxConnections) + "\r\n";
}

std::string TESMTPServer::OutsiderRefusal() const {
  return std::string(kSmtpRefused) + "\r\n";
}

std::vector<TESMTPServerSpawnedSocket*> TESMTPServer::Sessions() const {
  std::vector<TESMTPServerSpawnedSocket*> sessions;
  for (TQuorServerSpawnedSocket* c : Connections())
    if (auto* s = dynamic_cast<TESMTPServerSpawnedSocket*>(c)) sessions.push_back(s);
  return sessions;
}

std::unique_ptr<TQuorServerSpawnedSocket> TESMTPServer::CreateConnection(
    std::unique_ptr<platform::TcpConnection> socket) {
  try {
    return std::make_unique<TESMTPServerSpawnedSocket>(this, std::move(socket));
  } catch (const std::exception& e) {
    Log(TranscriptFileName(), std::string("Could not create a session: ") + e.what(), 9, true);
    return nullptr;
  }
}

bool TESMTPServer::Submit(TESMTPServerSpawnedSocket* session,
                          const TMailStore::TSubmission& submission) {
  if (!FOpenBatch) {
    FOpenBatch = std::make_unique<TMailStore::TBatch>(GetMailStore());
    FOpenBatch->DeferWrites();
  }
  TMailStore::TSubmitted stored;
  if (!GetMailStore().StoreSubmitted(*FOpenBatch, submission, stored)) return false;
  FOpenWaiters.push_back({session->FSelf, std::move(stored)});
  StartCommit();
  return true;
}

void TESMTPServer::StartCommit() {
  if (FCommit.Running() || !FOpenBatch || FOpenWaiters.empty()) return;
  const std::int64_t now = SteadyMilliseconds();
  const std::int64_t wait = FLastCommitStart + kSmtpCommitSpacingMs - now;
  // The spacing gathers the messages of a burst; with no other session in
  // the middle of a message no other is coming, and a reader that sends one
  // message after the other would wait the spacing for each.
  bool moreComing = false;
  for (TESMTPServerSpawnedSocket* session : Sessions())
    if (!session->WaitingForCommit() && session->State() >= ssSender &&
        session->State() <= ssData)
      moreComing = true;
  if (FLastCommitStart != 0 && wait > 0 && moreComing) {
    if (!FCommitTimer->IsActive()) FCommitTimer->Start(static_cast<int>(wait));
    return;
  }
  FCommitTimer->Stop();
  FLastCommitStart = now;
  std::unique_ptr<TMailStore::TBatch> batch = std::move(FOpenBatch);
  const platform::WindowHandle window = FNotifyWindow;
  // The senders hear "250" as soon as their mail is safe: a journalled
  // commit's tidying (its second flush) then overlaps their next message.
  batch->OnDurable([window] { platform::PostWindowMessage(window, kCommitDurableMessage, 0, 0); });
  batch->AfterCommit([window] { platform::PostWindowMessage(window, kCommitEndedMessage, 0, 0); });
  FCommitWaiters = std::move(FOpenWaiters);
  FOpenWaiters.clear();
  ++FCommitCount;
  FCommit.Start(std::move(batch));
}

void TESMTPServer::AnswerCommitWaiters(bool stored) {
  std::vector<TWaiter> waiters = std::move(FCommitWaiters);
  FCommitWaiters.clear();
  for (const TWaiter& waiter : waiters) {
    const std::shared_ptr<TESMTPServerSpawnedSocket*> alive = waiter.Session.lock();
    if (alive && *alive) (*alive)->MessageCommitted(stored, waiter.Stored);
  }
}

void TESMTPServer::CommitDurable() {
  // The commit goes on tidying; the next one starts once it has ended.
  if (FCommit.Running()) AnswerCommitWaiters(true);
}

void TESMTPServer::CommitEnded() {
  if (!FCommit.Running()) return;
  // The helper has run the batch's last action: this returns at once.
  const std::string error = FCommit.Wait();
  if (!error.empty()) Log(kSmtpLogSource, "Storing received mail failed: " + error, 10, true);
  // Those not answered yet: the commit failed before their mail was safe.
  AnswerCommitWaiters(error.empty());
  StartCommit();
}

// ---------------------------------------------------------------------------
// Session: set-up and the base's operations

struct TESMTPServerSpawnedSocket::TDestinationCheck {
  std::atomic<bool> Done{false};
  std::atomic<bool> Reached{false};
};

struct TESMTPServerSpawnedSocket::TPeerName {
  std::mutex Lock;
  bool Done = false;
  std::string Name;
};

TESMTPServerSpawnedSocket::TESMTPServerSpawnedSocket(
    TESMTPServer* server, std::unique_ptr<platform::TcpConnection> socket)
    : TQuorServerSpawnedSocket(server, std::move(socket)),
      FSmtpServer(server),
      FSelf(std::make_shared<TESMTPServerSpawnedSocket*>(this)) {
  // The end of the text is judged on the bytes as sent: ProcessLine drops
  // NUL bytes itself, after that judgement.
  SetKeepNulBytes(true);
}

TESMTPServerSpawnedSocket::~TESMTPServerSpawnedSocket() {
  FRelay.reset();
  FWebmail.reset();
  EndSession();
  *FSelf = nullptr;
}

void TESMTPServerSpawnedSocket::EndSession() {
  if (FEnded) return;
  FEnded = true;
  if (!FAccepted || FPassThrough) return;
  std::string who = FAuthenticated ? " Authenticated user" : " Un authenticated user";
  if (FLocalAccount) who += " " + FLocalAccount->UserId();
  try {
    if (FMessagesReceived == 0) {
      Log(who + " connected but sent us no messages.", 7, false);
      Log(who + " connected but sent us no messages.", 11, false);
    } else {
      const std::string text = who + " sent us " + std::to_string(FMessagesReceived) +
                               " messages, " + std::to_string(FLocalCopies) +
                               " copies for local accounts, and " + std::to_string(FOutsideCopies) +
                               " copies for non-local delivery";
      Log(text, 8, false);
      Log(text, 11, false);
    }
  } catch (...) {
  }
}

bool TESMTPServerSpawnedSocket::AcceptPeer() {
  FPeerLocal = IsLocalHostAddress(PeerIP());
  // A peer of another machine is refused before anything is looked up or
  // counted for it: it leaves nothing behind.
  if (RestrictToLocalHost() && TPop3Server::RemotePeer(GetSocketHandle(), PeerAddress(), PeerIP())) {
    Log(kSmtpLocalOnlyRecord + PeerIP(), 10, true);
    SendLineDelayed(kSmtpRefused, 0);
    Disconnect();
    return false;
  }
  // Looked up while the connection is fresh: the mapping entry expires, and
  // the peer's socket is only in the table while it is open.
  const bool ownUser = PeerIsOwnUser();
  TSockAddrIn key;
  key.Address = PeerAddress();
  if (std::optional<TIPMappingEntry> entry = IPMapping().Take(key)) {
    if (entry->Original.Address != 0) FTargetIP = IPToStr(entry->Original.Address);
    FProcessId = entry->ProcessId;
  }
  TQuorServer* server = Server();
  if (server != nullptr && server->ActiveConnections() > server->MaxConnections() && !FPeerLocal) {
    SignOff(kSmtpMaxConnections);
    return false;
  }
  if (!ownUser && FSmtpServer != nullptr) {
    // Other users' connections that have not logged in are few: they cannot
    // take the descriptors and the memory the user's reader needs.
    const int waiting = FSmtpServer->OtherUsersWaiting();
    if (waiting >= kOtherUsersBeforeLogin) {
      Log(OtherUsersRefusedRecord(waiting), 9, true);
      SignOff(kSmtpMaxConnections);
      return false;
    }
  }
  FAccepted = true;
  Log(PeerIP() + " connected.", 11, false);
  // The waits run on helper threads; the session reads their outcome.
  if (!FTargetIP.empty() && !IsWebmailMarkerAddress(FTargetIP) &&
      GetProcessingOptions(kSingleUserName).NumSecsDelay <= 0) {
    // The real server judges the lines of a relayed session.
    SetLineLimit(TLineBuffer::kDefaultMaxLineLength);
    OpenRelay();
  } else if (!FTargetIP.empty() && FSmtpServer->CheckDestination() &&
             !IsWebmailMarkerAddress(FTargetIP)) {
    auto check = std::make_shared<TDestinationCheck>();
    FDestinationCheck = check;
    FSmtpServer->RunHelper([check, target = FTargetIP] {
      check->Reached = CheckConnect(target, 25, kDestinationCheckMs);
      check->Done = true;
    });
  }
  if (!FPeerLocal && !SelectiveOpenRelay.load()) {
    auto name = std::make_shared<TPeerName>();
    FPeerName = name;
    FSmtpServer->RunHelper([name, address = PeerIP()] {
      std::string found;
      try {
        DnsReverseLookupFirst(address, found, nullptr, kPeerNameLookupMs);
      } catch (...) {
        found.clear();
      }
      std::lock_guard<std::mutex> guard(name->Lock);
      name->Name = found;
      name->Done = true;
    });
  }
  return true;
}

bool TESMTPServerSpawnedSocket::CanSendBanner() {
  // The real server's banner stands for ours.
  if (FPassThrough) {
    SendRelayBanner();
    return false;
  }
  if (!FDestinationCheck) return true;
  if (FDestinationCheck->Reached) return true;
  SignOff("420 Could not establish a connection to your mail server at " + FTargetIP);
  return false;
}

void TESMTPServerSpawnedSocket::AfterBanner() {
  FState = ssBannerSent;
}

void TESMTPServerSpawnedSocket::TickTimer() {
  if (FPassThrough) {
    // The real server times the session out, not we; a session whose
    // server has gone ends once no reply of it is on its way.
    if (FRelayOpening) {
      ResetIdleTime();
      return;
    }
    TQuorServerSpawnedSocket::TickTimer();
    ResetIdleTime();
    if (!Paused() && (!FRelay || FRelay->Lost()) && StillConnected()) Disconnect();
    return;
  }
  // The banner waits for the destination check; the base's tick sends it
  // once it has ended.
  if (FDestinationCheck && !FDestinationCheck->Done) {
    ResetIdleTime();
    return;
  }
  if (FWaitingForCommit || (FWebmail && FWebmail->Busy())) ResetIdleTime();
  TQuorServerSpawnedSocket::TickTimer();
}

void TESMTPServerSpawnedSocket::SignOff(const std::string& text) {
  StopIdleTimer();
  if (!Closed()) SendLineDelayed(SmtpSignOffLine(text), 0);
  try {
    Disconnect();
  } catch (const std::exception& e) {
    Log(std::string("Disconnecting failed: ") + e.what(), 8, true);
  }
  FState = ssNoBanner;
}

bool TESMTPServerSpawnedSocket::PeerIsOwnUser() {
  if (FPeerOwnUser < 0) {
    const TLocalPeer peer = IdentifyPeer(*this);
    FPeerOwnUser = peer.OwnUser ? 1 : 0;
    FPeerKey = peer.Key;
  }
  return FPeerOwnUser == 1;
}

void TESMTPServerSpawnedSocket::LineTooLong() {
  Log("Command line longer than " + std::to_string(LineLimit()) + " characters.  Connection closed.",
      10, true);
  SignOff("500 Sorry, command line too long");
}

bool TESMTPServerSpawnedSocket::OwnProgram() {
  return FSmtpServer != nullptr && FSmtpServer->AnyLocalHost() && FPeerLocal && PeerIsOwnUser();
}

bool TESMTPServerSpawnedSocket::StillConnected() const {
  return !Closed() && !PeerGone() && !DisconnectRequested();
}

void TESMTPServerSpawnedSocket::Reply(const std::string& text, int delayMs) {
  SendLineDelayed(text, delayMs);
}

// ---------------------------------------------------------------------------
// Lines and commands

void TESMTPServerSpawnedSocket::ProcessLine(const std::string& received) {
  // Only CR LF "." CR LF ends the text (RFC 5321, 4.1.1.4): a "." line
  // after or before a bare LF or CR is text, as every mail server reads it,
  // or the rest of the text would be taken as commands (a second message
  // hidden in the first). The start of the text follows the DATA command's
  // line end, whichever it was.
  const bool afterCrLf = !FTextLineOpen;
  const bool betweenCrLfs = afterCrLf && CurrentLineEnd() == TLineEnd::CrLf;
  FTextLineOpen = FState == ssData && CurrentLineEnd() != TLineEnd::CrLf;
  std::string line = received;
  std::erase(line, '\0');
  if (FState == ssData && received == "." && !betweenCrLfs)
    Log("A \".\" line without CR LF on both sides is taken as text", 6, false);
  // Neither the message text nor a password goes to the log.
  if (FState != ssData && FState != ssAwaitPassword) Log("Read: " + QuotedForLog(line), 1, false);
  std::string argument;
  const TSmtpCommand code =
      ParseSmtpCommand(FState, FState == ssData ? received : line, argument, betweenCrLfs);
  if (code == scDataLine) {
    // A line after a bare line end was none to the reader, which stuffed no
    // "." at its start: the "." put here is the one the unstuffing takes.
    if (!afterCrLf && !line.empty() && line[0] == '.') line.insert(0, 1, '.');
    argument = line;
  }
  FBadCommands = code == scUnknown ? FBadCommands + 1 : 0;
  if (FBadCommands > 10 && !FPassThrough) {
    SignOff("500 Sorry, too many bad commands. Disconnecting");
    return;
  }
  HandleCommand(code, line, argument);
}

void TESMTPServerSpawnedSocket::HandleCommand(TSmtpCommand code, const std::string& line,
                                              const std::string& argument) {
  try {
    if (SelectiveOpenRelay.load() && FSmtpServer->CountConnectionsFrom(PeerAddress()) > 1) {
      Log("SOR Multiple Connections attempted by: " + PeerIP(), 11, false);
      SignOff("421 : Maximum Connections exceded, please try again later.");
      return;
    }
    if (FState == ssNoBanner) {
      Log("Client spoke before welcome banner sent.", 3, true);
      // 301 is no SMTP reply; 554 tells an early talker it will not be served.
      Reply("554 Please wait for the greeting.");
      return;
    }
    if (FPassThrough) {
      HandleRelayedCommand(code, line, argument);
      return;
    }
    switch (code) {
      case scHelo:
        if (FState == ssBannerSent) {
          Log("Received Request HELO with " + QuotedForLog(argument), 4, false);
          FHeloName = argument;
          FState = ssGreeted;
          Reply("250 Halvorn SMTP at your service " + DoubleQuoted(EchoedPart(argument)));
        } else {
          Log("Received Request HELO with " + QuotedForLog(argument) + " - bad timing", 3, true);
          Reply("503 Helo command inappropriate at this time.");
        }
        break;
      case scEhlo:
        if (FState == ssBannerSent) {
          Log("Received Request EHLO with " + QuotedForLog(argument), 4, false);
          FHeloName = argument;
          FExtended = true;
          FState = ssGreeted;
          Reply("250-QuorvantisSMTP Hello [" + PeerIP() +
                "]\r\n250-HELP\r\n250-AUTH LOGIN\r\n250 AUTH=LOGIN");
        } else {
          Log("Received Request EHLO with " + QuotedForLog(argument) + " - bad timing", 3, true);
          Reply("503 Ehlo command inappropriate at this time.");
        }
        break;
      case scAuthLogin:
        HandleAuthLogin(argument);
        break;
      case scAuthOther: {
        // A mechanism the EHLO reply did not offer (RFC 4954, 4): 504 names
        // the cause to the reader, and the command is no unknown one.
        const std::string mechanism = UpperCase1252(argument.substr(0, argument.find(' ')));
        if (FState != ssGreeted) {
          Log("Received Request AUTH " + QuotedForLog(mechanism) + " - bad timing", 3, true);
          Reply("503 Auth command inappropriate at this time.");
        } else {
          Log("Received Request AUTH with the mechanism " + QuotedForLog(mechanism) +
                  ", which this server does not offer",
              5, true);
          Reply("504 5.5.4 Unrecognized authentication type: this server offers AUTH LOGIN only");
        }
        break;
      }
      case scUserName:
        HandleUserName(line);
        break;
      case scPassword:
        if (FState == ssAwaitPassword)
          TakeLoginTurn(line);
        else
          Reply("503 Password inappropriate at this time.");
        break;
      case scAuthEquals:
        break;
      case scMailFrom:
        HandleMailFrom(argument);
        break;
      case scRcptTo:
        HandleRcptTo(argument);
        break;
      case scData:
        HandleData();
        break;
      case scDataLine:
        HandleDataLine(line);
        break;
      case scEndOfData:
        HandleEndOfData();
        break;
      case scQuit:
        Log("Received Request QUIT", 5, false);
        SignOff("221 OK Dropping line.");
        FState = ssNoBanner;
        break;
      case scNoop:
        Log("Received Request NOOP", 4, false);
        Reply("250 OK - Standing by.");
        break;
      case scHelp:
        Log("Received Request HELP", 4, false);
        Reply("214- Supported commands are as follows:");
        Reply("214-     HELO     MAIL     RCPT     DATA     RSET");
        Reply("214-     NOOP     QUIT     HELP     AUTH     EHLO");
        Reply("214 Thats all.");
        break;
      case scRset:
        Log("Received Request RSET", 5, false);
        ResetSession();
        FState = ssGreeted;
        Reply("250 OK - Session reset");
        break;
      case scUnknown:
        Log("Received Unknown Request " + QuotedForLog(argument), 3, true);
        Reply("500 Command " + DoubleQuoted(EchoedPart(argument)) + " not recognized.");
        break;
      default:
        Log("Received Unimplemented Request with " + QuotedForLog(argument), 3, true);
        Reply("502 Command not implemented.");
        break;
    }
  } catch (const std::exception& e) {
    Log(std::string("Internal error. Disconnecting (") + e.what() + ")", 10, true);
    SignOff("421 Sorry, Internal error. Disconnecting");
  }
}

void TESMTPServerSpawnedSocket::TakeUserName(const std::string& base64) {
  FUserName = Base64Decode(TrimText(base64));
  FLookupName = FUserName;
  const std::size_t at = FLookupName.find('@');
  if (at != std::string::npos) {
    FLookupName.resize(at);
    Log("Note: Userid of " + QuotedForLog(FLookupName) +
            " extracted.  No need to include the domain part!",
        5, true);
  }
}

void TESMTPServerSpawnedSocket::HandleAuthLogin(const std::string& argument) {
  if (FState != ssGreeted) {
    Log("Received Request AUTH LOGIN with " + QuotedForLog(argument) + " - bad timing", 3, true);
    Reply("503 Auth Login command inappropriate at this time.");
    return;
  }
  if (argument.empty()) {
    Log("Received Request AUTH LOGIN with no name", 4, false);
    FState = ssAwaitUserName;
    Reply("334 VXNlcm5hbWU6");
    return;
  }
  TakeUserName(argument);
  Log("Received Request AUTH LOGIN with " + QuotedForLog(argument) + " decodes as " + QuotedForLog(FUserName), 5,
      false);
  FState = ssAwaitPassword;
  Reply("334 UGFzc3dvcmQ6");
}

void TESMTPServerSpawnedSocket::HandleUserName(const std::string& line) {
  TakeUserName(line);
  Log("Received Auth User id with " + QuotedForLog(line) + " decodes as " + QuotedForLog(FUserName), 5, false);
  FState = ssAwaitPassword;
  Reply("334 UGFzc3dvcmQ6");
}

void TESMTPServerSpawnedSocket::TakeLoginTurn(const std::string& line) {
  PeerIsOwnUser();
  std::vector<std::string> keys = {FPeerKey};
  // Another user's attempts also wait their turn for the account they try:
  // the user's own programs do not wait behind them.
  if (!PeerIsOwnUser()) {
    if (const TLocalAccountRef account = GlobalLocalAccounts().GetFirstAccount())
      keys.push_back("account:" + account->UniqueId());
  }
  const std::int64_t wait = TLoginTurns::Instance().Reserve(keys, SteadyMilliseconds());
  if (wait <= 0) {
    JudgeInTurn(keys, line);
    return;
  }
  // The client waits for the reply, not we for the client: no idle count.
  SetPaused(true);
  StopIdleTimer();
  FLoginTurn = std::make_unique<platform::Timer>([this, keys, line] {
    FLoginTurn->Stop();
    if (!StillConnected() || FState != ssAwaitPassword) return;
    try {
      JudgeInTurn(keys, line);
    } catch (const std::exception& e) {
      Log(std::string("Internal error. Disconnecting (") + e.what() + ")", 10, true);
      SignOff("421 Sorry, Internal error. Disconnecting");
      return;
    }
    // A web-mail log-on pauses the session itself until it ends.
    if (StillConnected() && FState != ssAwaitPassword) {
      StartIdleTimer();
      SetPaused(false);
    }
  });
  FLoginTurn->Start(static_cast<int>(wait));
}

void TESMTPServerSpawnedSocket::JudgeInTurn(const std::vector<std::string>& keys,
                                            const std::string& line) {
  HandlePassword(line);
  if (FAuthenticated) {
    TLoginTurns::Instance().Succeeded(keys);
  } else if (FState == ssGreeted) {
    // Refused (a web-mail log-on still running is judged by the service).
    if (TLoginTurns::Instance().Failed(keys, SteadyMilliseconds()))
      Log("Failed logins: the next attempts of " + FPeerKey +
              " wait their turn, longer with every failure",
          10, true);
  }
}

void TESMTPServerSpawnedSocket::HandlePassword(const std::string& line) {
  const bool ownProgram = OwnProgram();
  TLocalAccounts& accounts = GlobalLocalAccounts();
  // A marker is looked for only in a name that is none of the accounts' own.
  const bool marked = !accounts.IsOwnName(FUserName) && !accounts.IsOwnName(FLookupName);
  const bool msn =
      FTargetIP == kMsnMarkerAddress || (marked && PosCI("_msn", FLookupName) > 0);
  const bool webmail = GetProcessingOptions(kSingleUserName).NumSecsDelay <= 0 &&
                       (IsWebmailMarkerAddress(FTargetIP) || msn ||
                        (marked && PosCI("_hotmail", FLookupName) > 0));
  // A web-mail login is the service's to judge; any other names an account,
  // or none. With one account, a name that is not its own still means it for
  // this user's own programs; with several it means none of them: their
  // servers and logins are never lent to mail that names no account.
  TLocalAccountRef account =
      webmail ? accounts.FindByUserId(FLookupName) : AccountOfLogin(FUserName, FLookupName);
  FLoginNamesNoAccount = false;
  if (!account) {
    if (accounts.Count() == 1 && (ownProgram || PeerIsOwnUser())) {
      account = accounts.GetFirstAccount();
      if (ownProgram)
        Log("Got password for bad UserId " + QuotedForLog(FLookupName) +
                " but accepted because from LocalHost. Using account: " + account->UserId(),
            10, false);
    } else if (ownProgram && accounts.Count() > 1) {
      // The user's own program is let in, as ever; its mail goes only where
      // the reader sent it, through no account.
      FPassword = Base64Decode(TrimText(line));
      FLocalAccount.reset();
      FLoginNamesNoAccount = true;
      Log("Got password for UserId " + QuotedForLog(FLookupName) +
              ", which names none of the accounts, but accepted because from LocalHost: its mail "
              "goes through no account's server or login",
          10, false);
      FAuthenticated = true;
      FState = ssReady;
      Reply("235 LOGIN authentication successful");
      return;
    } else {
      Log("Auth Login attempted but name " + QuotedForLog(FLookupName) + " not recognised.", 10,
          true);
      FState = ssGreeted;
      Reply(kSmtpAuthFailed);
      return;
    }
  }
  // Kept as the reader sent it: an intercepted session's send logs in with it.
  FPassword = Base64Decode(TrimText(line));
  if (webmail) {
    // A web-mail log-on: the service judges the password, and the session's
    // mail goes out through it.
    std::string name = FLookupName;
    for (const char* marker : {"_hotmail", "_msn"})
      if (const int at = PosCI(marker, name); marked && at > 0)
        name.resize(static_cast<std::size_t>(at - 1));
    WebmailLogOn(name, FPassword, msn, [this, name, account](const std::string& error) {
      if (!error.empty()) {
        SignOff("535 Failed to log on to webmail with " + error);
        return;
      }
      if (!FLocalAccount) FLocalAccount = GlobalLocalAccounts().FindByRemoteUserId(name);
      if (!FLocalAccount) FLocalAccount = account;
      Log("User " + QuotedForLog(FLookupName) + " authenticated", 5, false);
      FAuthenticated = true;
      FState = ssReady;
      Reply("235 LOGIN authentication successful");
    });
    return;
  }
  bool right = FPassword == account->Password();
  if (!right && ownProgram) {
    Log("Got bad password but accepted because from LocalHost", 10, false);
    right = true;
  }
  if (!right) {
    FAuthenticated = false;
    Log("User " + QuotedForLog(FLookupName) + " recognized but bad password given.", 10, true);
    ++account->BadSmtpPasswordCount;
    FLocalAccount.reset();
    FState = ssGreeted;
    Reply(kSmtpAuthFailed);
    return;
  }
  if (!account->Enabled && !ownProgram) {
    FLocalAccount.reset();
    FAuthenticated = false;
    Log("User " + QuotedForLog(FLookupName) + " recognized and password correct but account disabled.", 8, true);
    FState = ssGreeted;
    Reply("535 Account has been disabled");
    return;
  }
  FLocalAccount = account;
  if (!FTargetIP.empty() && !IsWebmailMarkerAddress(FTargetIP)) LearnSmtpServer(account);
  // The reader's login to this server is the local one: it never becomes the
  // account's login at the provider, which only the user gives.
  Log("User " + QuotedForLog(FLookupName) + " authenticated", 5, false);
  FAuthenticated = true;
  FState = ssReady;
  Reply("235 LOGIN authentication successful");
}

void TESMTPServerSpawnedSocket::LearnSmtpServer(const TLocalAccountRef& account) {
  // The reader's destination fills only what the account leaves open: a
  // server where it names none, or a name for the very address it holds.
  // Another server never takes the place of the account's: its provider
  // login goes there with every message the account sends.
  const std::string current = TrimText(account->SMTPServer());
  std::uint32_t held = 0;
  std::uint32_t target = 0;
  if (!ParseIPAddress(FTargetIP, target) || target == 0) return;
  if (!current.empty() && !(ParseIPAddress(current, held) && held == target)) return;
  const auto learn = [account, current, destination = FTargetIP](const std::string& found) {
    // Only while the account still holds what the session found there.
    if (found.empty() || TrimText(account->SMTPServer()) != current) return;
    if (!current.empty() && IsIPAddress(found)) return;
    account->SetSMTPServer(found);
    halvorn::Log(kSmtpLogSource,
        current.empty()
            ? "Account " + DoubleQuoted(account->UserId()) + " had no SMTP server: it is now " +
                  found + ", the server a mail program sent its mail to (" + destination + ")"
            : "The SMTP server " + current + " of account " + DoubleQuoted(account->UserId()) +
                  " is now named " + found,
        10, false);
  };
  const std::string name = GlobalLocalAccounts().GetHostNameForIP(FTargetIP);
  if (!name.empty() && !IsIPAddress(name)) return learn(name);
  // The mail host behind the address needs DNS: on a helper.
  FSmtpServer->RunHelper([learn, target = FTargetIP] {
    std::string host;
    FindMailHost(target, kFindMailHostMs, nullptr, host);
    learn(host.empty() ? target : host);
  });
}

void TESMTPServerSpawnedSocket::HandleMailFrom(const std::string& argument) {
  Log("Received Request MAIL FROM with " + QuotedForLog(argument), 5, false);
  if (FState != ssGreeted && FState != ssReady) {
    if (FPeerLocal)
      Reply("503 \"Mail From\" command inappropriate at this time.");
    else
      Reply("535 Authentication requrired.");
    return;
  }
  // A null reverse-path from this machine is a delivery report: a mail
  // reader never sends one, and a local delivery agent's bounce (fetchmail's
  // of mail it could not deliver here) must not go out through the user's
  // provider to whoever sent the mail.
  if (FPeerLocal && EnvelopePath(argument, nullptr) == "<>") {
    Log("Refused MAIL FROM with an empty reverse-path from this machine", 5, true);
    Reply("550 5.7.1 Halvorn sends no delivery reports for local programs: a message with an "
          "empty sender (MAIL FROM:<>) is not taken from this machine");
    return;
  }
  if (RefusedParameters(argument, true) || RefusedNonAsciiAddress(argument)) return;
  // AUTH=, the one parameter taken, says who submitted the message to us;
  // it is not passed on.
  FMailFrom = EnvelopePath(argument, nullptr);
  FRecipients.clear();
  TLocalAccounts& accounts = GlobalLocalAccounts();
  const std::string address = EnvelopeAddress(argument);
  const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  // Without a login each message names its account by its sender: the whole
  // address, never its local part (another provider's "r3@..." is not the
  // account whose login is "r3").
  if (!FAuthenticated) FLocalAccount.reset();
  TRemoteAccountRef remote;
  const TLocalAccountRef owner = FAuthenticated ? nullptr : AccountOfAddress(address, &remote);
  if (!FAuthenticated && FPeerLocal && options.NumSecsDelay <= 0) {
    // A web-mail marker in the sender ("joe_hotmail") names the web-mail
    // account by its user id; else the address names the account, and a
    // web-mail account's mail goes through its session. A marker that the
    // address does not bear out (the reader addressed the web-mail service,
    // the sender is another account's or nobody's) is refused: neither
    // account's route is taken on a guess.
    bool namesWebmail = false;
    std::string userName;
    const std::size_t atSign = address.find('@');
    const bool ownName =
        accounts.IsOwnName(address) ||
        (atSign != std::string::npos && accounts.IsOwnName(address.substr(0, atSign)));
    for (const char* marker : {"_hotmail", "_msn"}) {
      const int at = ownName ? 0 : PosCI(marker, argument);
      if (at > 0) {
        namesWebmail = true;
        userName = TrimText(argument.substr(0, static_cast<std::size_t>(at - 1)));
        userName = EnvelopeAddress(userName);
      }
    }
    if (namesWebmail) {
      remote.reset();
      for (const TLocalAccountRef& local : accounts.Snapshot()) {
        const TRemoteAccountRef found = local->RemoteAccounts->FindByUserId(userName);
        if (found && found->IsWebmail()) {
          remote = found;
          FLocalAccount = local;
          break;
        }
      }
    } else if (remote && remote->IsWebmail()) {
      FLocalAccount = owner;
    }
    if (remote && remote->IsWebmail()) {
      WebmailLogOn(remote->UserId(), remote->Password(), remote->IsMsn(),
                   [this, argument](const std::string& error) {
                     if (!error.empty()) {
                       SignOff("535 Failed to log on to Webmail with " + error);
                       return;
                     }
                     FState = ssSender;
                     Reply("250 OK - mail from " + DoubleQuoted(EchoedPart(argument)));
                   });
      return;
    }
    if (namesWebmail || IsWebmailMarkerAddress(FTargetIP)) {
      SignOff(
          "535 could not find webmail account, Please modify your account settings to use "
          "authentication");
      return;
    }
  }
  // A login that named no account keeps naming none (its mail goes only to
  // the reader's own server).
  if (!FLocalAccount && !FLoginNamesNoAccount) {
    FLocalAccount = owner;
    if (!FLocalAccount && accounts.Count() == 1) FLocalAccount = accounts.GetFirstAccount();
    if (!FLocalAccount) {
      // This sender is refused, not the session: the program may log in and
      // give its MAIL again. (A 421 would only tell it to try the same
      // later, for ever.)
      FMailFrom.clear();
      Reply("530 5.7.0 Sorry, I cannot match an account to \"mail from\" address " +
            DoubleQuoted(EchoedPart(argument)) + " please use authenticated logon.");
      return;
    }
  }
  FState = ssSender;
  Reply("250 OK - mail from " + DoubleQuoted(EchoedPart(argument)));
}

void TESMTPServerSpawnedSocket::HandleRcptTo(const std::string& argument) {
  if (FState != ssSender && FState != ssRecipient) {
    Log("Received RCPT TO for " + QuotedForLog(argument) + " - bad timing", 3, true);
    Reply("503 \"Rcpt To\" command inappropriate at this time.");
    return;
  }
  if (RefusedParameters(argument, false) || RefusedNonAsciiAddress(argument)) return;
  // Mail for a user of this machine that no local mailbox takes would go out
  // through the provider and never come back here: refused, whoever asks.
  if (RecipientAtThisMachine(argument) &&
      FSmtpServer->GetLocalMailboxMsgList(argument) == nullptr) {
    Log("Refused RCPT TO for " + QuotedForLog(argument) + ": an address at this machine", 5, true);
    Reply("550 5.1.1 " + DoubleQuoted(EchoedPart(EnvelopeAddress(argument))) +
          " is an address at this machine: Halvorn delivers no mail here and will not send it "
          "out through a provider");
    return;
  }
  if (!FWebmailOn && !FAuthenticated && !OwnProgram() &&
      FSmtpServer->GetLocalMailboxMsgList(argument) == nullptr) {
    Log("Relay Request for " + QuotedForLog(argument) + " rejected", 10, true);
    Reply("550 Relaying prohibited");
    return;
  }
  Log("Received RCPT TO for " + QuotedForLog(argument), 5, false);
  // A recipient named again, in whatever spelling, is taken once: the
  // repeat is answered as taken, and its owner gets the message once.
  const std::string key = RecipientKey(argument);
  if (std::none_of(FRecipients.begin(), FRecipients.end(),
                   [&](const std::string& kept) { return RecipientKey(kept) == key; }))
    FRecipients.push_back(argument);
  FState = ssRecipient;
  Reply("250 OK - Rcpt To " + DoubleQuoted(EchoedPart(argument)), SelectiveOpenRelay.load() ? 10000 : 0);
}

bool TESMTPServerSpawnedSocket::RefusedNonAsciiAddress(const std::string& argument) {
  // This server offers no SMTPUTF8: an address outside ASCII is refused as
  // RFC 6531 3.7.4.1 asks, rather than taken and handed to a provider that
  // was never told what it holds.
  const std::string address = EnvelopePath(argument, nullptr);
  if (std::all_of(address.begin(), address.end(),
                  [](char c) { return IsAsciiChar(static_cast<unsigned char>(c)); }))
    return false;
  Log("Refused the address " + QuotedForLog(argument) + ": it holds characters outside ASCII", 5,
      true);
  Reply("553 5.6.7 Addresses outside ASCII need SMTPUTF8, which this server does not offer");
  return true;
}

bool TESMTPServerSpawnedSocket::RefusedParameters(const std::string& argument, bool mail) {
  std::vector<std::string> parameters;
  EnvelopePath(argument, &parameters);
  for (const std::string& parameter : parameters) {
    const std::string keyword = UpperCase1252(parameter.substr(0, parameter.find('=')));
    // Only what the EHLO reply offered: AUTH, on MAIL FROM (RFC 4954).
    if (mail && FExtended && keyword == "AUTH") continue;
    Log("Refused the parameter " + QuotedForLog(parameter) + " of " +
            (mail ? "MAIL FROM" : "RCPT TO") + ": no extension of this server offers it",
        5, true);
    Reply("555 5.5.4 MAIL FROM/RCPT TO parameters not recognized or not implemented");
    return true;
  }
  return false;
}

void TESMTPServerSpawnedSocket::HandleData() {
  if (FState != ssRecipient) {
    Log("Received DATA command - bad timing", 3, true);
    Reply("503 \"Data\" command inappropriate at this time.");
    return;
  }
  FLines.clear();
  FByteCount = 0;
  FOverCap = false;
  if (FRecipients.empty()) {
    Log("Received DATA command before approving any RCPT TOs", 3, true);
    Reply(
        "501 I did not approve any RctpTo addresses sending the body at this point is "
        "pointless.");
    return;
  }
  Log("Received DATA command", 4, false);
  FState = ssData;
  // A message's lines are bounded by its size, not by the command line's.
  SetLineLimit(TLineBuffer::kDefaultMaxLineLength);
  Reply("354 OK - Waiting for message text");
}

void TESMTPServerSpawnedSocket::HandleDataLine(const std::string& line) {
  std::string unstuffed = DotUnstuffed(line);
  FByteCount += static_cast<std::int64_t>(unstuffed.size());
  const std::int64_t maximum = FSmtpServer->MaxMessageSize();
  if (FByteCount > maximum && !FPeerLocal && !FWebmailOn) {
    Log("Message size of " + std::to_string(FByteCount) + " exceeds maximum of " +
            std::to_string(maximum) + ". Rejecting",
        10, true);
    SignOff("500 Sorry message size exceded maximum of " + std::to_string(maximum));
    return;
  }
  if (FByteCount > FSmtpServer->HardSizeCap()) {
    // Read on to the final "." without keeping anything.
    if (!FOverCap) {
      Log("Message size exceeds " + std::to_string(FSmtpServer->HardSizeCap()) +
              "; the rest is read and dropped",
          10, true);
      FOverCap = true;
      std::vector<std::string>().swap(FLines);
    }
  } else {
    FLines.push_back(std::move(unstuffed));
  }
  ResetIdleTime();
}

std::int64_t TESMTPServerSpawnedSocket::KeptBytes() const {
  std::int64_t bytes = 0;
  for (const std::string& line : FLines) bytes += static_cast<std::int64_t>(line.size());
  return bytes;
}

void TESMTPServerSpawnedSocket::EndMessage() {
  // The greeting and the login belong to the session: the next message of
  // it carries them too.
  FMailFrom.clear();
  FRecipients.clear();
  std::vector<std::string>().swap(FLines);
  FByteCount = 0;
  FOverCap = false;
}

void TESMTPServerSpawnedSocket::ResetSession() {
  // The commands the client sent behind the RSET are its next ones (RFC
  // 2920): they stay, each to be answered.
  EndMessage();
  FBadCommands = 0;
}

void TESMTPServerSpawnedSocket::HandleEndOfData() {
  ++FMessagesReceived;
  if (!FPassThrough) SetLineLimit(kCommandLineLimit);
  if (FState != ssData) {
    Reply(kSmtpInternalError);
    return;
  }
  if (FOverCap) {
    const std::string cap = std::to_string(FSmtpServer->HardSizeCap());
    EndMessage();
    FState = ssReady;
    Reply("552 Sorry message size exceded maximum of " + cap);
    return;
  }
  if (FWebmailOn) {
    SendThroughWebmail();
    return;
  }
  TMailStore::TSubmission submission;
  for (std::string& line : FLines) submission.Lines.Add(std::move(line));
  std::vector<std::string>().swap(FLines);
  if (HasOwnReceivedId(submission.Lines)) {
    // It has passed through this server before: the process that sent it
    // again is let through from now on.
    if (FProcessId != 0) IgnoredProcessIds().Add(FProcessId);
    Log("Message has passed this server before; its sender is no longer redirected", 6, false);
  } else {
    submission.Lines.Insert(0, MakeReceivedLine());
  }
  TStringList all;
  for (const std::string& recipient : FRecipients) all.Add(recipient);
  submission.Properties.Add("MailFrom=" + FMailFrom);
  submission.Properties.Add("TargetIP=" + FTargetIP);
  submission.Properties.Add("HeloName=" + FHeloName);
  // The login goes with the message only to the server the reader
  // addressed (an intercepted session), which it was meant for; to the
  // account's server the message goes with the login the user gave there.
  if (!FTargetIP.empty() && !IsWebmailMarkerAddress(FTargetIP)) {
    submission.Properties.Add("AuthName=" + FUserName);
    submission.Properties.Add("AuthPassword=" + ScrambleText(FPassword));
  }
  if (FLocalAccount)
    submission.Properties.Add(std::string(kPropSendingAccount) + "=" + FLocalAccount->UniqueId());
  submission.Properties.Add(std::string("UserAuthenticated=") + (FAuthenticated ? "1" : "0"));
  submission.Properties.Add("RcptTo=" + all.CommaText());
  // One local copy for the local recipients (the last one names its
  // mailbox); the others go out.
  TStringList outside;
  for (const std::string& recipient : FRecipients) {
    if (FSmtpServer->GetLocalMailboxMsgList(recipient) == nullptr)
      outside.Add(recipient);
    else
      submission.LocalRecipients.assign(1, recipient);
  }
  if (outside.Count() > 0) submission.OutgoingRecipients = outside.CommaText();
  const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  // The send time is stored in two-second steps, rounded down: a hold counts
  // one step more, so the message never becomes due before its hold is over
  // (a hold of 2 s could otherwise shrink to nothing).
  const double hold = options.NumSecsDelay > 0 ? options.NumSecsDelay + kSendTimeStepSeconds : 0.0;
  submission.SendTime =
      FirstTimeRun.load() && UiMode.load() != kUiModePowerUser ? Now() : Now() + hold / 86400.0;
  StopIdleTimer();
  // Waiting from now on: the commit's start asks who is still sending.
  FWaitingForCommit = true;
  if (!FSmtpServer->Submit(this, submission)) {
    FWaitingForCommit = false;
    Log("The message could not be stored", 10, true);
    EndMessage();
    FState = ssReady;
    Reply(kSmtpInternalError);
    StartIdleTimer();
    return;
  }
  FPendingOutside = outside.Count();
  SetPaused(true);
}

void TESMTPServerSpawnedSocket::MessageCommitted(bool stored,
                                                 const TMailStore::TSubmitted& copies) {
  FWaitingForCommit = false;
  if (stored) {
    for (const TEmailMsgRef& copy : copies.Local) {
      ++FLocalCopies;
      Log("Delivering msg with Uidl " + copy->GetUidl() +
              " to local mailbox. RcptTo=" + copy->GetInfoValue(TEmailInfoKey::MailBox),
          6, false);
    }
    FOutsideCopies += FPendingOutside;
    if (copies.Outgoing)
      Log("Queueing msg with Uidl " + copies.Outgoing->GetUidl() +
              " for delivery through external server. RcptTos=" +
              copies.Outgoing->GetProperty("RcptTo"),
          6, false);
  }
  FPendingOutside = 0;
  EndMessage();
  if (!StillConnected()) return;
  FState = ssReady;
  if (stored) {
    // For the durability recording: the reply that tells the sender its
    // message is safe, with the file names of its copies.
    std::string note = "250";
    std::vector<TEmailMsgRef> all = copies.Local;
    if (copies.Outgoing) all.push_back(copies.Outgoing);
    for (const TEmailMsgRef& copy : all)
      note += " " + std::filesystem::path(copy->GetFileName()).filename().string();
    RecordDurabilityEvent(note);
  }
  Reply(stored ? "250 OK - message Received." : kSmtpInternalError);
  StartIdleTimer();
  SetPaused(false);
}

void TESMTPServerSpawnedSocket::WebmailLogOn(const std::string& userId,
                                             const std::string& password, bool msn,
                                             std::function<void(const std::string&)> then) {
  if (!FWebmail) FWebmail = std::make_unique<TWebmailSmtpSession>();
  FWebmailOn = false;
  SetPaused(true);
  FWebmail->Login(userId, password, msn, [this, then = std::move(then)](const std::string& error) {
    if (!StillConnected()) return;
    FWebmailOn = error.empty();
    then(error);
    if (StillConnected()) SetPaused(false);
  });
}

void TESMTPServerSpawnedSocket::SendThroughWebmail() {
  SetPaused(true);
  StopIdleTimer();
  LearnRelayedMessage();
  std::vector<std::string> lines = std::move(FLines);
  std::vector<std::string> recipients = FRecipients;
  const std::string mailFrom = FMailFrom;
  EndMessage();
  FState = ssReady;
  FWebmail->Send(mailFrom, std::move(lines), std::move(recipients),
                 [this](const std::string& error) {
                   if (!StillConnected()) return;
                   if (error.empty()) {
                     ++FOutsideCopies;
                     Reply("250 OK - message Received.");
                   } else {
                     Reply("451 hotmail send failed with: " + error);
                   }
                   StartIdleTimer();
                   SetPaused(false);
                 });
}

std::string TESMTPServerSpawnedSocket::MakeReceivedLine() {
  try {
    const std::string host = GetHostNameOrLocal();
    std::string line = "Received: from " + FHeloName;
    if (!PeerIP().empty()) {
      if (FPeerLocal) {
        line += " (" + host + ")";
      } else {
        std::string name;
        if (FPeerName) {
          std::lock_guard<std::mutex> guard(FPeerName->Lock);
          name = FPeerName->Name;
        }
        line += name.empty() ? " (unverified [" + PeerIP() + "])"
                             : " (" + name + " [" + PeerIP() + "])";
      }
    }
    line += " by " + host;
    if (!FTargetIP.empty()) line += " for " + FTargetIP;
    line += " with ESMTP (Quorvantis Omnivale E-Mail Protection " + GetVersionText() + ")";
    // Another id in every message, which only this installation knows for
    // its own (own_trace.h).
    line += " id " + MakeOwnTraceId();
    line += "; " + DateTimeToRfc822(LocalTimeZoneBias(), Now());
    return line;
  } catch (...) {
    return "Received: with ESMTP (Quorvantis Omnivale E-Mail Protection - error occured while "
           "creating received tag)";
  }
}

}  // namespace halvorn
