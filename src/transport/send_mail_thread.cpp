#include "transport/send_mail_thread.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/crypto/sha256.h"
#include "foundation/net/connection_checks.h"
#include "foundation/net/host_names.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/random_texts.h"
#include "foundation/text/scrambled_texts.h"
#include "foundation/text/text_compression.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/email_address.h"
#include "message/email_header.h"
#include "message/processing_options.h"
#include "message/quor_url.h"
#include "message/readable_texts.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "lists/learn_from_sent_mail.h"
#include "transport/pop3_server.h"
#include "transport/smtp/dot_stuffing.h"
#include "transport/smtp/smtp_reply.h"
#include "transport/webmail_download.h"

namespace halvorn {

namespace {

constexpr const char* kSendLogSource = "SMTPClient";
constexpr const char* kSendClaimText = "Sending";
constexpr const char* kNoticeBoundary = "------------C75EC3259D447137F566CF9D";
constexpr const char* kMaskedAuthLine = "********";
constexpr double kSendMsPerDay = 86400000.0;
// The recipients a server refused for good while others of the message are
// still to go, each followed by the server's words (a comma text): named in
// the message's last notice.
constexpr const char* kPropRcptRefused = "RcptRefused";

std::atomic<int> gRetryDelayMs{120000};
// The reply to the final "." may take the server 10 minutes (RFC 5321
// 4.5.3.2.6: it stores the text first); every other reply waits T.
std::atomic<int> gDotReplyMs{600000};
// While a reply is awaited the thread shows life and keeps the message's
// claim this often: the watchdog ends a worker silent for 120 s, and a claim
// lapses after kClaimExpirySeconds.
std::atomic<int> gAliveEveryMs{30000};

std::mutex& DirectDeliveryLock() {
  static std::mutex lock;
  return lock;
}
TDirectToMXDelivery& DirectDeliverySlot() {
  static TDirectToMXDelivery delivery;
  return delivery;
}

std::mutex& ClientFactoryLock() {
  static std::mutex lock;
  return lock;
}
TSendClientFactory& ClientFactorySlot() {
  static TSendClientFactory factory;
  return factory;
}


std::string NoticeEscaped(const std::string& text) {
  std::string copy = text;
  HtmlEscape(copy);
  return copy;
}

// An address as it goes into MAIL FROM and RCPT TO: inside angle brackets,
// without the parameters a reader may have given with it ("SIZE=...",
// "BODY=8BITMIME", "NOTIFY=..."). Those were meant for another server's
// extensions: this one may offer none of them, and a size is stale once the
// message has been changed on its way.
std::string InAngleBrackets(const std::string& address) {
  return "<" + RecipientAddress(address) + ">";
}

// The server an intercepted reader addressed, when the message goes there:
// its "TargetIP", unless that is this machine's (the account's server takes
// the message) or a web-mail marker, an address of somebody else's that the
// interception layer reports for web-mail connections: mail and login sent
// there would reach a stranger.
std::string ReadersServer(TEmailMsg& msg) {
  const std::string target = TrimText(msg.GetProperty("TargetIP"));
  if (target.empty() || IsLocalHostAddress(target) || IsWebmailMarkerAddress(target)) return {};
  return target;
}

// Bytes outside ASCII: an address that needs SMTPUTF8 (RFC 6531), a text
// that needs 8BITMIME (RFC 6152).
bool HoldsNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return !IsAsciiChar(static_cast<unsigned char>(c)); });
}

bool HoldsEightBit(const TStringList& lines) {
  for (int i = 0; i < lines.Count(); ++i)
    if (HoldsNonAscii(lines[i])) return true;
  return false;
}

// The words a notice gives a recipient the thread did not offer to a server
// without SMTPUTF8.
constexpr const char* kNotOfferedNonAscii =
    "not offered: the address holds characters outside ASCII, and the server offers no SMTPUTF8 "
    "(RFC 6531), so it would refuse it";

std::string RecipientCommaText(const std::vector<std::string>& items) {
  TStringList list;
  for (const std::string& item : items) list.Add(item);
  return list.CommaText();
}

// A line client's error in the program's own words: "TIndyClientSocket.Connect
// excepted with Connection refused" becomes "Connecting failed: Connection
// refused".
std::string PlainSocketError(std::string text) {
  for (const char* name : {"TIndyClientSocket.", "TQuorClientSocket."})
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name))
      text.erase(at, std::string(name).size());
  static const struct {
    const char* From;
    const char* To;
  } kWords[] = {{"Connect excepted with", "Connecting failed:"},
                {"Close excepted with", "Closing failed:"},
                {"Readln excepted with", "Reading failed:"},
                {"WriteLn excepted with", "Writing failed:"},
                {"ReadData excepted with:", "Reading failed:"},
                {"WriteData excepted with", "Writing failed:"}};
  for (const auto& word : kWords)
    if (text.rfind(word.From, 0) == 0) {
      std::string rest = TrimText(text.substr(std::string(word.From).size()));
      text = std::string(word.To) + " " + rest;
      break;
    }
  return TrimText(text);
}

// A name a server may be greeted with: a domain name of two labels or more
// (letters, digits, "-"). "localhost" and a bare host name name nobody
// outside this machine, and a reader's address literal is the reader's end
// of its connection to us ("[127.0.0.1]"), not ours to the server.
bool UsableGreetingName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.find('.') == std::string::npos) return false;
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
    return false;
  for (const char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  const std::string lower = LowerCase1252(name);
  return lower != "localhost.localdomain" && lower.rfind("localhost.", 0) != 0;
}

// A reply that says the server wants a login before it takes mail (RFC 4954:
// 530; many servers say so in other codes' texts).
bool AsksForLogin(const TSmtpReply& reply) {
  if (reply.Code == 530) return true;
  const std::string lower = LowerCase1252(reply.Text);
  return lower.find("auth") != std::string::npos;
}

// A reply that says the server takes mail only over TLS (RFC 3207: "530
// Must issue a STARTTLS command first"), whatever its code.
bool AsksForTls(const TSmtpReply& reply) {
  const std::string lower = LowerCase1252(reply.Text);
  if (lower.find("starttls") != std::string::npos) return true;
  // "TLS" as a word of its own ("TLS required first"), not inside another.
  const auto letter = [&](std::size_t at) {
    return at < lower.size() && std::isalpha(static_cast<unsigned char>(lower[at])) != 0;
  };
  for (std::size_t at = lower.find("tls"); at != std::string::npos; at = lower.find("tls", at + 1))
    if ((at == 0 || !letter(at - 1)) && !letter(at + 3)) return true;
  return false;
}

// A reply on one line, for a notice's list of recipients and for
// "RcptRefused".
std::string OneLineReply(const std::string& text) {
  std::string line;
  for (const char c : text) {
    if (c == '\r') continue;
    line += c == '\n' || c == '\t' ? ' ' : c;
  }
  return TrimText(line);
}

// The enhanced status code (RFC 3463) after a reply's code, "5.7.11";
// empty when the reply has none.
std::string EnhancedCode(const std::string& text) {
  if (text.size() < 9) return {};
  std::size_t end = text.find_first_of(" \r\n", 4);
  if (end == std::string::npos) end = text.size();
  const std::string code = text.substr(4, end - 4);
  if (code.size() < 5 || (code[0] != '2' && code[0] != '4' && code[0] != '5') || code[1] != '.')
    return {};
  int dots = 0;
  std::size_t digits = 0;
  for (std::size_t i = 2; i < code.size(); ++i) {
    if (code[i] == '.') {
      if (digits == 0) return {};
      ++dots;
      digits = 0;
    } else if (std::isdigit(static_cast<unsigned char>(code[i])) != 0 && digits < 3) {
      ++digits;
    } else {
      return {};
    }
  }
  return dots == 1 && digits > 0 ? code : std::string();
}

// The subject and detail of a reply's enhanced code: "7.11" of "5.7.11".
std::string EnhancedDetail(const TSmtpReply& reply) {
  const std::string code = EnhancedCode(reply.Text);
  return code.empty() ? code : code.substr(2);
}

// A reply to a login step that asks for TLS first: RFC 4954's 538 (5.7.11,
// encryption required for the mechanism), or words asking for STARTTLS or
// TLS (RFC 3207's "530 Must issue a STARTTLS command first").
bool DemandsTls(const TSmtpReply& reply) {
  return reply.Code == 538 || EnhancedDetail(reply) == "7.11" || AsksForTls(reply);
}

// A refusal for the message's size: 552 to MAIL FROM (RFC 1870) or to the
// text (storage exceeded), the enhanced code X.3.4 ("message too big for
// system"), or words that say so. A 552 to RCPT TO is no such refusal
// (RFC 5321 4.5.3.1.10: too many recipients).
bool RefusesForSize(const TSmtpReply& reply, std::uint8_t state) {
  if (state == SmtpSentRcptTo) return false;
  if (reply.Code == 552 || EnhancedDetail(reply) == "3.4") return true;
  const std::string lower = LowerCase1252(reply.Text);
  return lower.find("too large") != std::string::npos || lower.find("too big") != std::string::npos;
}

}  // namespace

const char* SmtpStateName(std::uint8_t state) {
  static const char* const names[] = {
      "SmtpDisconnected",     "SmtpConnecting",     "SmtpAwaitingBanner",
      "SmtpSentEhlo",         "SmtpSentHelo",       "SmtpSentAuthNoUserId",
      "SmtpSentUserId",       "SmtpSentPass",       "SmtpSentAuthUserId",
      "SmtpSentAuthUserIdPass", "SmtpSentRset",     "SmtpSentMailFrom",
      "SmtpSentRcptTo",       "SmtpSentData",       "SmtpSentBody",
      "SmtpSentQUIT"};
  return state < 16 ? names[state] : "";
}

int SmtpRetryDelayMs() {
  return gRetryDelayMs.load();
}

void SetSmtpRetryDelayMs(int ms) {
  gRetryDelayMs.store(ms > 0 ? ms : 120000);
}

void SetSendWaitsForTests(int dotReplyMs, int aliveEveryMs) {
  gDotReplyMs.store(dotReplyMs > 0 ? dotReplyMs : 600000);
  gAliveEveryMs.store(aliveEveryMs > 0 ? aliveEveryMs : 30000);
}

void SetSendClientFactoryForTests(TSendClientFactory factory) {
  std::lock_guard<std::mutex> lock(ClientFactoryLock());
  ClientFactorySlot() = std::move(factory);
}

void SetDirectDelivery(TDirectToMXDelivery delivery) {
  std::lock_guard<std::mutex> lock(DirectDeliveryLock());
  DirectDeliverySlot() = std::move(delivery);
}

// ---------------------------------------------------------------------------

TSendMailThread::TSendMailThread() : FClaimOwner(RegisterClaimOwner()) {
  SetFreeOnTerminate(true);
}

TSendMailThread::~TSendMailThread() {
  UnregisterClaimOwner(FClaimOwner);
}

bool TSendMailThread::StopHolds() {
  return CheckTerminated() || FStopRequested.load();
}

void TSendMailThread::Execute() {
  struct TFinished {
    std::atomic<bool>& Flag;
    ~TFinished() { Flag = true; }
  } finished{FFinished};
  // Mail that joins processed-outgoing wakes the thread once it is durable.
  const TMailStore::TWakerScope waker(GetMailStore(), TMailStore::TWaker::Sending,
                                      [handle = Handle()] { WakeThread(handle); });
  CatchAllButAbandonment(
      [&] {
        {
          std::lock_guard<std::mutex> lock(ClientFactoryLock());
          if (ClientFactorySlot()) FClient = ClientFactorySlot()();
        }
        if (!FClient) FClient = std::make_unique<TQuorClientSocket>(kSendLogSource);
        FClient->ConnectRetries = 1;
        FClient->SetTerminatedFlag([this] { return Terminated() || ShuttingDown.load(); });
        // The stop request ends a wait only before the message text is on
        // its way: from DATA on, its reply is waited for.
        FClient->SetStopFlag(
            [this] { return FStopRequested.load() && FState.load() < SmtpSentData; });
        FClient->SetOnError(
            [this](TQuorAbstractClientSocket*, const std::string& text) { FLastSocketError = text; });
        while (!CheckTerminated() && !FStopRequested.load()) {
          if (FState.load() == SmtpDisconnected) {
            if (!SendNextMessage()) {
              if (CheckTerminated() || FStopRequested.load()) break;
              SuspendUnlessWoken();
              StampAlive();
              continue;
            }
          }
          FReadLine();
        }
        // A message text on its way is finished first.
        while (!CheckTerminated() && FState.load() >= SmtpSentData &&
               FState.load() != SmtpSentQUIT)
          FReadLine();
        Reset();
      },
      [&](const std::string& error) {
        Log(kSendLogSource, "The send thread failed: " + error, 9, true);
        PostMainMessage(WM_SEND_THREAD_FAILED);
      });
  FBatch.reset();
  FClient.reset();
}

// ---------------------------------------------------------------------------
// Taking a message and choosing its route

std::unique_ptr<TMailStore::TBatch> TSendMailThread::NewBatch() {
  auto batch = std::make_unique<TMailStore::TBatch>(GetMailStore());
  // The next line on the connection waits for each commit of the thread:
  // what other commits left to ride on the next flush (folders of names
  // placed, their journals) is safe already and waits for one of theirs.
  batch->LeaveRiders();
  return batch;
}

TEmailMsgRef TSendMailThread::ScanQueue(const TEmailMsgRef& from) {
  auto batch = NewBatch();
  TEmailMsgRef msg = GetMailStore().TakeForSending(*batch, FClaimOwner, kSendClaimText, from);
  if (!msg) {
    // What the take obliterated on the way (cancelled messages) is made
    // durable.
    if (!batch->Empty()) batch->Commit();
    return nullptr;
  }
  if (!msg->EnsureLoaded()) {
    Log(kSendLogSource, "Cannot read the outgoing message " + msg->GetFileName(), 9, true);
    return nullptr;
  }
  FBatch = std::move(batch);
  return msg;
}

std::vector<std::string> TSendMailThread::HeaderRecipients() {
  std::vector<std::string> found;
  TCriticalSectionGuard guard(FMsg->MessageLock());
  TEmailHeader* header = FMsg->GetHeader();
  if (header == nullptr) return found;
  for (const char* name : {"To", "CC"}) {
    TEmailAddressCollection addresses;
    header->GetAddresses(name, addresses);
    for (int i = 0; i < addresses.Count(); ++i)
      if (!TrimText(addresses.Items(i).Address).empty())
        found.push_back(TrimText(addresses.Items(i).Address));
  }
  return found;
}

bool TSendMailThread::Confirmation() {
  TStringList recipients;
  recipients.SetCommaText(FMsg->GetProperty("RcptTo"));
  std::vector<std::string> all;
  for (int i = 0; i < recipients.Count(); ++i) all.push_back(recipients[i]);
  const bool fromHeader = all.empty();
  if (fromHeader) all = HeaderRecipients();
  TStringList others;
  for (const std::string& recipient : all)
    if (!IsConfirmationAddress(recipient)) others.Add(recipient);
  if (others.Count() == static_cast<int>(all.size())) return false;
  if (others.Count() > 0) {
    // Beside real recipients the test address is only left out: the
    // message goes to the others.
    FMsg->SetProperty("RcptTo", others.CommaText());
    Log(kSendLogSource,
        "The message with Uidl " + FMsg->GetUidl() +
            " names the confirmation address beside other recipients: it goes to the others",
        6, false);
    return false;
  }
  Log(kSendLogSource, "The mail program's test message reached Halvorn: the route is confirmed", 6,
      false);
  PostToMainWindow(WM_INTERCEPT_CONFIRMED, 0, 0);
  GetMailStore().GiveUp(*FBatch, FMsg, {});
  CommitBatch("removing the test message");
  return true;
}

TLocalAccountRef OwnSendingAccountOf(TEmailMsg& msg, const std::vector<TLocalAccountRef>& locals) {
  const std::string id = TrimText(msg.GetProperty(kPropSendingAccount));
  if (!id.empty()) {
    for (const TLocalAccountRef& local : locals)
      if (local->UniqueId() == id) return local;
    // Its account is gone: no other one takes its place.
    return nullptr;
  }
  // A forward or bounce of an earlier version: the account whose mail it is.
  if (const TRemoteAccountRef source = msg.GetSourceRemoteAccount())
    if (TLocalAccountRef owner = GlobalLocalAccounts().FindOwner(source.get())) return owner;
  // Naming none (a login that was no account's): the one account, if only
  // one; among several, none of them.
  return locals.size() == 1 ? locals.front() : nullptr;
}

TLocalAccountRef SendingAccountOf(TEmailMsg& msg, const std::vector<TLocalAccountRef>& locals) {
  if (TLocalAccountRef own = OwnSendingAccountOf(msg, locals)) return own;
  return locals.empty() ? nullptr : locals.front();
}

std::string NoOwnAccountText(TEmailMsg& msg) {
  const std::string rule =
      "Halvorn sends mail only through the account it belongs to, and no other account's server "
      "or login is used for this message: ";
  if (!TrimText(msg.GetProperty(kPropSendingAccount)).empty())
    return rule + "the account it was sent from has been removed from Halvorn since. Send it "
                  "again from your mail program.<br>";
  const std::string login = TrimText(msg.GetProperty("AuthName"));
  return rule + "the login your mail program gave Halvorn" +
         (login.empty() ? std::string() : " (" + DoubleQuoted(NoticeEscaped(login)) + ")") +
         " names none of your accounts. Log in from your mail program with the user id of the "
         "account the mail is from, and send it again.<br>";
}

bool TSendMailThread::SendNextMessage() {
  if (StopHolds()) {
    Reset();
    return false;
  }
  const std::vector<TLocalAccountRef> locals = GlobalLocalAccounts().Snapshot();
  if (locals.empty()) return false;
  FTranscript.Clear();
  FMsg = ScanQueue(nullptr);
  if (!FMsg) {
    FBatch.reset();
    return false;
  }
  // All local accounts share one repository: the message names its own.
  FAccount = SendingAccountOf(*FMsg, locals);
  if (Confirmation()) {
    Reset();
    return true;
  }

  if (FMsg->GetProperty(TMailStore::kPropDirectToMX) == "1") {
    DeliverDirect();
    Reset();
    return true;
  }

  const std::string target = ReadersServer(*FMsg);
  if (!target.empty()) {
    // The server the reader addressed, on the port the interception
    // catches, with the login the reader gave it.
    FHost = target;
    FPort = 25;
    FAuthName = FMsg->GetProperty("AuthName");
    FAuthPassword = UnscrambleText(FMsg->GetProperty("AuthPassword"));
  } else {
    if (!TrimText(FMsg->GetProperty("TargetIP")).empty()) FMsg->SetProperty("TargetIP", "");
    if (!OwnSendingAccountOf(*FMsg, locals)) {
      FDealWithOurRejection(NoOwnAccountText(*FMsg), true);
      Reset();
      return true;
    }
    const std::string server = FAccount->SMTPServer();
    if (TrimText(server).empty()) {
      SendThroughWebmail();
      Reset();
      return true;
    }
    // The provider's login is only what the user gave for it; without one
    // the message goes without AUTH.
    FHost = server;
    FPort = FAccount->SMTPPort.load();
    FAuthName = FAccount->SMTPUserId();
    FAuthPassword = FAccount->SMTPPassword();
  }
  FMailFrom = EnvelopeSender();
  if (RefuseWithoutSender() || RefuseLoginRefusedBefore()) {
    Reset();
    return true;
  }

  FTranscript.Clear();
  if (FClient->Connected()) FClient->Close();
  FClient->SetHost(FHost);
  FClient->SetPort(FPort);
  FClient->SetTimeOut(FTimeOut.load());
  FLastSocketError.clear();
  SetState(SmtpConnecting);
  if (FClient->Connect()) {
    SetState(SmtpAwaitingBanner);
    // The account's server given by number is remembered with the account,
    // so that the address can be named after the account's server later. A
    // reader's server is not the account's: its address stands for no name
    // of the account's.
    std::uint32_t address = 0;
    if (target.empty() && ParseIPAddress(TrimText(FHost), address) && address != 0)
      FAccount->SmtpServerAddress = address;
    FAccount->SmtpServerConnected = true;
    return true;
  }
  if (CheckTerminated() || FStopRequested.load()) {
    Reset();
    return true;
  }
  FTranscript.Add("Connection error: " + PlainSocketError(FLastSocketError));
  if (!PingInternet(60)) {
    // The network is down: the message only waits.
    Log(kSendLogSource, "No network: the message with Uidl " + FMsg->GetUidl() + " waits", 5, false);
    Reschedule();
    Reset();
    return true;
  }
  FDealWithOurRejection("Failed to connect to " + NoticeEscaped(FHost) + "<br>", false, true);
  Reset();
  return true;
}

bool TSendMailThread::DeliverDirect() {
  TDirectToMXDelivery delivery;
  {
    std::lock_guard<std::mutex> lock(DirectDeliveryLock());
    delivery = DirectDeliverySlot();
  }
  std::string error;
  bool permanent = false;
  bool delivered = false;
  // The thread's own terminate flag: the delivery's waits end with it.
  const std::atomic<bool> notTerminated{false};
  const std::atomic<bool>& terminated =
      TerminatedFlag() != nullptr ? *TerminatedFlag() : notTerminated;
  const TEmailMsgRef msg = FMsg;
  // Each domain's accepted recipients leave "RcptTo" durably before the
  // next domain is tried; the message stays claimed in between.
  auto record = [this, msg](const std::string& left) {
    TMailStore::TSendFailure step;
    step.SendTime = msg->GetSendTime();
    step.Counted = false;
    step.Recipients = left;
    if (!FBatch || GetMailStore().Requeue(*FBatch, msg, step) < 0) return false;
    if (!CommitBatch("recording the recipients reached")) return false;
    FBatch = NewBatch();
    if (!msg->Lock(FClaimOwner, kSendClaimText)) return false;
    FBatch->KeepClaimed(msg, FClaimOwner, kSendClaimText);
    return msg->GetList() == GetMailStore().Repository().ProcessedOutGoing() &&
           !msg->IsFlaggedDeleted();
  };
  try {
    if (!delivery) {
      error = "Direct delivery is not available";
    } else {
      delivered = delivery(*msg, SelectiveOpenRelay.load(), error, terminated, permanent, record);
    }
  } catch (const std::exception& e) {
    delivered = false;
    permanent = false;
    error = "Error: " + DoubleQuoted(e.what()) + " encountered while trying to send message";
  }
  if (delivered) {
    GetMailStore().CommitSent(*FBatch, msg);
    if (CommitBatch("removing the message sent"))
      Log(kSendLogSource, "Successfully sent message with Uidl " + msg->GetUidl() + " direct to MX", 6,
          false);
    return true;
  }
  if (Terminated()) return false;
  FDealWithOurRejection(NoticeEscaped(error), permanent);
  return false;
}

void TSendMailThread::SendThroughWebmail() {
  for (const TRemoteAccountRef& remote : FAccount->RemoteAccounts->Snapshot()) {
    if (remote->IsWebmail()) {
      FWebmailAccount = remote;
      break;
    }
  }
  if (!FWebmailAccount) {
    FDealWithOurRejection("No valid SMTP account could be found.", true);
    return;
  }
  const std::atomic<bool>* terminated = TerminatedFlag();
  const std::string error = SendViaWebmail(
      FWebmailAccount, *FMsg, [terminated] { return terminated != nullptr && terminated->load(); },
      [this] { return FStopRequested.load(); });
  if (!error.empty()) {
    const int warnAt = GetProcessingOptions(kSingleUserName).SMTPFailureWarningCount;
    // The text is escaped already, its "<br>" kept.
    FDealWithOurRejection(error, GetMailStore().SendFailures(*FMsg) > warnAt - 2);
    return;
  }
  GetMailStore().CommitSent(*FBatch, FMsg);
  if (CommitBatch("removing the message sent"))
    Log(kSendLogSource,
        "Successfully sent message with Uidl " + FMsg->GetUidl() + " through hotmail account " +
            FWebmailAccount->GetEmailAddress(),
        6, false);
}

// ---------------------------------------------------------------------------
// The dialogue

void TSendMailThread::SetState(std::uint8_t state) {
  if (state == FState.load()) return;
  FState.store(state);
  PostProgressKind(state);
}

bool TSendMailThread::AuthLine() const {
  const std::uint8_t state = FState.load();
  return state >= SmtpSentUserId && state <= SmtpSentAuthUserIdPass;
}

bool TSendMailThread::WriteLine(const std::string& text) {
  const std::string line = TrimText(text);
  // The login's lines carry the name and the password: neither the log nor
  // the transcript (which a notice prints) gets them.
  std::string shown = line;
  if (AuthLine()) {
    shown = kMaskedAuthLine;
    for (const char* command : {"AUTH LOGIN", "AUTH PLAIN"})
      if (StartsText1252(line, command)) shown = std::string(command) + " " + kMaskedAuthLine;
  }
  Log(kSendLogSource, "Write: " + shown, 3, false);
  FLastCommand = shown;
  FTranscript.Add("Halvorn said:  " + DoubleQuoted(shown));
  FClient->SetTimeOut(FTimeOut.load());
  if (FClient->WriteLn(line)) return true;
  if (CheckTerminated() || FState.load() == SmtpSentQUIT) {
    Reset();
    return false;
  }
  FTranscript.Add("Connection error: " + PlainSocketError(FLastSocketError));
  FDealWithOurRejection("The connection to " + NoticeEscaped(FHost) + " failed while sending " +
                            NoticeEscaped(shown) + "<br>",
                        false);
  Reset();
  return false;
}

void TSendMailThread::FReadLine() {
  if (FState.load() == SmtpDisconnected) return;
  if (FMsg) FMsg->RenewClaim(FClaimOwner);
  const std::int64_t limit = FState.load() == SmtpSentBody
                                 ? std::max(FTimeOut.load(), gDotReplyMs.load())
                                 : FTimeOut.load();
  const TSmtpReply reply = ReadSmtpReply([this, limit](std::string& line) {
    // The wait for each line is cut into slices: between them the thread
    // shows life and renews its claims; only a slice that ran out, on a
    // line still open, goes on waiting.
    const std::int64_t start = SteadyMilliseconds();
    for (;;) {
      const std::int64_t left = limit - (SteadyMilliseconds() - start);
      const std::int64_t slice =
          std::max<std::int64_t>(1, std::min<std::int64_t>(left, gAliveEveryMs.load()));
      FClient->SetTimeOut(static_cast<int>(slice));
      FLastSocketError.clear();
      const bool read = FClient->ReadLn(line);
      StampAlive();
      if (FMsg) FMsg->RenewClaim(FClaimOwner);
      if (FNextMsg) FNextMsg->RenewClaim(FClaimOwner);
      if (read) return true;
      const bool sliceRanOut = FLastSocketError == "Readln Timed Out." && FClient->Connected();
      if (!sliceRanOut || left <= slice || CheckTerminated() ||
          (FStopRequested.load() && FState.load() < SmtpSentData))
        return false;
    }
  });
  FClient->SetTimeOut(FTimeOut.load());
  if (CheckTerminated() || (FStopRequested.load() && FState.load() < SmtpSentData)) {
    Reset();
    return;
  }
  if (reply.End == TSmtpReply::ReadFailed) {
    if (FState.load() == SmtpSentQUIT || !FMsg) {
      Reset();
      return;
    }
    // A reply that never came, or a line the peer dropped: the message
    // goes again after the delay; the peer may hold it already when this
    // was the reply to its text.
    FTranscript.Add("Connection error: " + PlainSocketError(FLastSocketError));
    const std::string what = FLastCommand.empty() ? std::string("the greeting")
                                                  : DoubleQuoted(FLastCommand);
    FDealWithOurRejection("No reply from " + NoticeEscaped(FHost) + " to " + NoticeEscaped(what) + " (" +
                              NoticeEscaped(FLastSocketError.empty() ? std::string("connection closed")
                                                               : PlainSocketError(FLastSocketError)) +
                              ")<br>",
                          false, FState.load() == SmtpAwaitingBanner);
    Reset();
    return;
  }
  // A reply past the limits is no SMTP reply: HandleReply reports it as
  // such (its code is 0).
  HandleReply(reply);
}

void TSendMailThread::HandleReply(const TSmtpReply& answer) {
  const std::string& reply = answer.Text;
  Log(kSendLogSource, "Read:  " + reply, 3, false);
  FTranscript.Add("Your Server said: " + DoubleQuoted(reply));
  const int code = answer.IsWhole() ? answer.Code : 0;
  const std::uint8_t state = FState.load();
  if (state == SmtpSentQUIT) return Reset();
  if (code < 200 || code > 599) {
    // Not an SMTP reply (a POP3 greeting, a line of noise): a wrong server
    // or a broken one, reported like any failure to send.
    const std::string what = state == SmtpAwaitingBanner ? std::string("the connection")
                                                         : FLastCommand;
    FDealWithOurRejection("Server at " + NoticeEscaped(FHost) + " answered " + NoticeEscaped(what) +
                              " with " + DoubleQuoted(NoticeEscaped(reply)) +
                              ", which is not an SMTP reply<br>",
                          false, state == SmtpAwaitingBanner);
    return;
  }
  const bool ok = code < 400;
  const bool perm = code > 499;
  // A server that wants TLS before a login is no reason to try another
  // form of it, nor a refusal of the login.
  if (!ok && state >= SmtpSentAuthNoUserId && state <= SmtpSentAuthUserIdPass &&
      DemandsTls(answer))
    return TlsDemanded(reply);
  if (state == SmtpAwaitingBanner) {
    // A server that answers with its own refusal (RFC 5321 3.1: 554) was
    // reached on the right port: its words say why, and no port would help.
    if (!ok)
      return FDealWithOurRejection("The server at " + NoticeEscaped(FHost) +
                                       " refused the connection: " +
                                       DoubleQuoted(NoticeEscaped(reply)) + "<br>",
                                   perm);
    // EHLO whether or not a login follows (RFC 5321 4.1.1.1): its reply
    // names the extensions the message may use. HELO only where EHLO is
    // refused.
    SetState(SmtpSentEhlo);
    WriteLine("Ehlo " + GreetingName());
    return;
  }
  const bool loginState = state == SmtpSentEhlo || state == SmtpSentUserId ||
                          state == SmtpSentPass || state == SmtpSentAuthUserId ||
                          state == SmtpSentAuthUserIdPass;
  // A server that asks for STARTTLS before anything (RFC 3207) may say so
  // to RSET already: its one answer, which no fresh connection and no
  // login changes.
  if (perm && state == SmtpSentRset)
    return DemandsTls(answer) ? TlsDemanded(reply) : RsetRefused(reply);
  // A 5xx to one recipient refuses that recipient alone (RFC 5321 3.3).
  if (perm && !loginState && state != SmtpSentRcptTo) {
    const std::string hint = LoginHint(answer, state);
    TAdvice advice = AdviceWithHint(hint, TAdvice::Settings);
    if (RefusesForSize(answer, state))
      advice = TAdvice::Size;
    else if ((state == SmtpSentData || state == SmtpSentBody) && hint.empty())
      advice = TAdvice::Message;
    return FDealWithOurRejection("Server rejected " + NoticeEscaped(FLastCommand) + " with " +
                                     DoubleQuoted(NoticeEscaped(reply)) + "<br>" + hint,
                                 true, false, advice);
  }
  if (CheckTerminated()) return Reset();
  switch (state) {
    case SmtpSentEhlo:
    case SmtpSentHelo:
    case SmtpSentAuthNoUserId:
    case SmtpSentUserId:
    case SmtpSentPass:
    case SmtpSentAuthUserId:
    case SmtpSentAuthUserIdPass:
      return HandleLoginReply(reply, code);
    case SmtpSentRset:
      return SendMailFrom();
    case SmtpSentMailFrom: {
      if (!ok) {
        const std::string hint = LoginHint(answer, state);
        return FDealWithOurRejection("Server rejected sender (Mail From command) with " +
                                         DoubleQuoted(NoticeEscaped(reply)) + "<br>" + hint,
                                     perm, false,
                                     RefusesForSize(answer, state)
                                         ? TAdvice::Size
                                         : AdviceWithHint(hint, TAdvice::Settings));
      }
      FRefused.clear();
      FRefusedForGood.clear();
      FRefusedForNow.clear();
      FAccepted = 0;
      FTooMany = 0;
      FRcpt = TransactionRecipients();
      if (FRcpt.empty() && !FRefusedForGood.empty())
        return FDealWithOurRejection(RefusedRecipientsText(), true, false, TAdvice::Recipients);
      if (FRcpt.empty())
        return FDealWithOurRejection("No recipients specified for mail message.<br>", true);
      SetState(SmtpSentRcptTo);
      WriteLine("RCPT TO:" + InAngleBrackets(FRcpt.front()));
      return;
    }
    case SmtpSentRcptTo:
      return RecipientReplied(answer, ok, perm);
    case SmtpSentData:
      if (!ok)
        return FDealWithOurRejection("Server refused DATA with " + DoubleQuoted(NoticeEscaped(reply)) + "<br>",
                                     false, false, TAdvice::Message);
      if (FStopRequested.load()) return SendQuit();
      return SendText();
    case SmtpSentBody:
      return BodyReplied(answer);
    default:
      return Reset();
  }
}

void TSendMailThread::HandleLoginReply(const std::string& reply, int code) {
  const bool ok = code < 400;
  switch (FState.load()) {
    case SmtpSentEhlo:
      // 421 closes the session (RFC 5321 3.8): HELO would go to a server
      // that has hung up or is about to.
      if (code == 421)
        return FDealWithOurRejection("The server at " + NoticeEscaped(FHost) +
                                         " ended the session in answer to EHLO: " +
                                         DoubleQuoted(NoticeEscaped(reply)) + "<br>",
                                     false);
      if (!ok) {
        SetState(SmtpSentHelo);
        WriteLine("Helo " + GreetingName());
        return;
      }
      FOffers8BitMime = EhloOffers(reply, "8BITMIME");
      FOffersSmtpUtf8 = EhloOffers(reply, "SMTPUTF8");
      if (FAuthName.empty() || FAuthPassword.empty()) {
        SetState(SmtpSentRset);
        WriteLine("RSET");
        return;
      }
      return StartLogin(reply);
    case SmtpSentHelo:
      if (!ok)
        return FDealWithOurRejection(
            "Server rejected Helo with message " + DoubleQuoted(NoticeEscaped(reply)) + "<br>", false);
      SetState(SmtpSentRset);
      WriteLine("RSET");
      return;
    case SmtpSentAuthNoUserId:
      if (ok) {
        SetState(SmtpSentUserId);
        WriteLine(Base64Encode(FAuthName));
      } else {
        SetState(SmtpSentAuthUserId);
        WriteLine("AUTH LOGIN " + Base64Encode(FAuthName));
      }
      return;
    case SmtpSentUserId:
    case SmtpSentAuthUserId:
      if (ok) {
        SetState(FState.load() == SmtpSentUserId ? SmtpSentPass : SmtpSentAuthUserIdPass);
        WriteLine(Base64Encode(FAuthPassword));
        return;
      }
      return LoginRefused(reply, code > 499);
    case SmtpSentPass:
    case SmtpSentAuthUserIdPass:
    default:
      // Only a 2xx says the login was taken; a 334 here would have the
      // server read the next command as more of the login.
      if (code >= 300) return LoginRefused(reply, code > 499);
      FLoggedIn = true;
      SetState(SmtpSentRset);
      WriteLine("RSET");
      return;
  }
}

void TSendMailThread::StartLogin(const std::string& ehloReply) {
  const std::vector<std::string> offered = EhloKeywordParameters(ehloReply, "AUTH");
  FOfferedAuth.clear();
  for (const std::string& mechanism : offered)
    FOfferedAuth += (FOfferedAuth.empty() ? "" : " ") + mechanism;
  const auto offers = [&](const char* mechanism) {
    return std::find(offered.begin(), offered.end(), mechanism) != offered.end();
  };
  // PLAIN, the standard one, in one round trip; LOGIN for servers that know
  // only that. Neither: the mail goes without a login, and the server's
  // answer to it decides (the notice then says why no login was given).
  if (offers("PLAIN")) {
    SetState(SmtpSentAuthUserIdPass);
    WriteLine("AUTH PLAIN " + Base64Encode(std::string(1, '\0') + FAuthName + '\0' + FAuthPassword));
    return;
  }
  if (offers("LOGIN")) {
    SetState(SmtpSentAuthNoUserId);
    WriteLine("AUTH LOGIN");
    return;
  }
  Log(kSendLogSource,
      "The server at " + FHost + " offers no login Halvorn uses (AUTH PLAIN or LOGIN)" +
          (FOfferedAuth.empty() ? std::string() : "; it offers " + FOfferedAuth) +
          ": the message goes without one",
      5, false);
  SetState(SmtpSentRset);
  WriteLine("RSET");
}

std::string TSendMailThread::RefusedLoginKey() const {
  const TSha256Digest digest = Sha256(FAuthPassword);
  return LowerCase1252(TrimText(FHost)) + '\n' + std::to_string(FPort) + '\n' + FAuthName + '\n' +
         std::string(digest.begin(), digest.end());
}

bool TSendMailThread::RefuseLoginRefusedBefore() {
  if (FAuthName.empty() || FAuthPassword.empty()) return false;
  const auto refused = FRefusedLogins.find(RefusedLoginKey());
  if (refused == FRefusedLogins.end()) return false;
  Log(kSendLogSource,
      "The server at " + FHost + " refused this login before: the message with Uidl " +
          FMsg->GetUidl() + " is not sent with it again",
      5, true);
  LoginRefused(refused->second, true, true);
  return true;
}

void TSendMailThread::LoginRefused(const std::string& reply, bool permanent, bool earlier) {
  // Never tried again, on this connection or for the next message, nor sent
  // on without the login: each refusal counts against the account at the
  // provider, and mail sent without it would only be refused for want of
  // one.
  if (permanent && !earlier) FRefusedLogins[RefusedLoginKey()] = reply;
  const std::string quoted = DoubleQuoted(NoticeEscaped(reply));
  const std::string verb = !permanent ? " could not check" : earlier ? " had refused" : " refused";
  std::string text;
  if (!ReadersServer(*FMsg).empty()) {
    text = "The server at " + NoticeEscaped(FHost) + verb +
           " the login your mail program gave for it: " + quoted + "<br>";
    if (permanent)
      text += "Correct that login in your mail program's settings for this server and send the "
              "message again.<br>";
  } else {
    text = "The server at " + NoticeEscaped(FHost) + verb + " the login given for account " +
           DoubleQuoted(NoticeEscaped(FAccount->UserId())) + " (SMTP user id " +
           DoubleQuoted(NoticeEscaped(FAuthName)) + "): " + quoted + "<br>";
    if (permanent)
      text += "Halvorn does not try a refused login again. Correct the SMTP user id and password "
              "of account " +
              DoubleQuoted(NoticeEscaped(FAccount->UserId())) +
              " (your provider's login, not the one your mail program gives Halvorn) on the "
              "<i>SMTP Account</i> page of the <i>Accounts</i> tab of Halvorn or below, and send "
              "the message again.<br>";
  }
  FDealWithOurRejection(text, permanent);
}

void TSendMailThread::RecipientReplied(const TSmtpReply& reply, bool ok, bool perm) {
  const std::string recipient = FRcpt.front();
  if (ok) {
    ++FAccepted;
  } else if (perm && reply.Code != 552) {
    // Never offered again: not on this connection, not at the retry.
    FRefusedForGood.emplace_back(recipient, OneLineReply(reply.Text));
  } else {
    FRefused.push_back(recipient);
    FRefusedForNow.emplace_back(recipient, OneLineReply(reply.Text));
    if (reply.Code == 452 || reply.Code == 552) ++FTooMany;
  }
  if (!ok && FLoginHint.empty()) FLoginHint = LoginHint(reply, SmtpSentRcptTo);
  FRcpt.erase(FRcpt.begin());
  if (!FRcpt.empty()) {
    WriteLine("RCPT TO:" + InAngleBrackets(FRcpt.front()));
    return;
  }
  if (FAccepted == 0 && FTextsOnConnection > 0 && !FRefused.empty() &&
      FTooMany == static_cast<int>(FRefused.size())) {
    // Too many recipients for this connection (a server that counts them
    // per connection refuses every later transaction): the rest go on a
    // fresh connection at once, and no failure is counted, since the
    // server took what it could here.
    KeepRefusedForGood();
    TMailStore::TSendFailure left;
    left.SendTime = FMsg->GetSendTime();
    left.Counted = false;
    left.Recipients = RecipientCommaText(FRefused);
    if (GetMailStore().Requeue(*FBatch, FMsg, left) >= 0)
      CommitBatch("the recipients left for a fresh connection");
    Log(kSendLogSource,
        "The server at " + FHost + " takes no more recipients on this connection: the message with "
        "Uidl " + FMsg->GetUidl() + " goes on a fresh one to " + left.Recipients.value(),
        5, false);
    FMsg.reset();
    FBatch.reset();
    return SendQuit();
  }
  if (FAccepted == 0) {
    // Refused for want of a login: the account's settings are the cause.
    const TAdvice advice =
        FLoginHint.empty() ? TAdvice::Recipients : AdviceWithHint(FLoginHint, TAdvice::Settings);
    const std::string text = RefusedRecipientsText() + FLoginHint;
    if (FRefused.empty()) return FDealWithOurRejection(text, true, false, advice);
    // Those refused for now are tried again, alone.
    FRecipientsLeft = RecipientCommaText(FRefused);
    return FDealWithOurRejection(text, false, false, advice);
  }
  SetState(SmtpSentData);
  WriteLine("DATA");
}

void TSendMailThread::SendMailFrom() {
  std::string parameters;
  bool nonAscii = HoldsNonAscii(RecipientAddress(FMailFrom));
  if (nonAscii && !FOffersSmtpUtf8)
    return FDealWithOurRejection(
        "The sender's address " + DoubleQuoted(Utf8HtmlEscaped(RecipientAddress(FMailFrom))) +
            " holds characters outside ASCII, and the server at " + NoticeEscaped(FHost) +
            " offers no SMTPUTF8 (RFC 6531), so it takes no such address. Send the message "
            "from an address of plain ASCII letters.<br>",
        true, false, TAdvice::Message);
  std::vector<std::string> recipients = SplitRecipients(FMsg->GetProperty("RcptTo"));
  if (recipients.empty()) recipients = HeaderRecipients();
  for (const std::string& recipient : recipients)
    nonAscii = nonAscii || HoldsNonAscii(RecipientAddress(recipient));
  if (nonAscii && FOffersSmtpUtf8) parameters += " SMTPUTF8";
  // BODY=8BITMIME only where offered (RFC 6152). Elsewhere the text goes
  // as it is: most servers take it, and one that does not says so, which
  // the notice then explains.
  FText.Clear();
  if (FOffers8BitMime && FMsg->GetRawText(FText, true) && HoldsEightBit(FText))
    parameters += " BODY=8BITMIME";
  SetState(SmtpSentMailFrom);
  WriteLine("Mail From:" + InAngleBrackets(FMailFrom) + parameters);
}

std::vector<std::string> TSendMailThread::TransactionRecipients() {
  std::vector<std::string> listed;
  TStringList kept;
  kept.SetCommaText(FMsg->GetProperty("RcptTo"));
  for (int i = 0; i < kept.Count(); ++i) listed.push_back(kept[i]);
  if (listed.empty()) {
    listed = HeaderRecipients();
    FMsg->SetProperty("RcptTo", RecipientCommaText(listed));
  }
  std::unordered_set<std::string> seen;
  for (const auto& refused : RefusedForGood()) seen.insert(RecipientKey(refused.first));
  std::vector<std::string> recipients;
  for (const std::string& recipient : listed) {
    if (TrimText(recipient).empty()) continue;
    // A repeat, whatever its spelling, is offered once; one refused for
    // good before is never offered again.
    if (!seen.insert(RecipientKey(recipient)).second) continue;
    if (!FOffersSmtpUtf8 && HoldsNonAscii(RecipientAddress(recipient))) {
      FRefusedForGood.emplace_back(recipient, kNotOfferedNonAscii);
      continue;
    }
    recipients.push_back(recipient);
  }
  return recipients;
}

void TSendMailThread::RsetRefused(const std::string& reply) {
  // Every server must take RSET (RFC 5321 4.5.1): a refusal says this
  // connection is in a state it should not be in, not that the message or
  // the account is wrong. A fresh connection goes on at once; a refusal
  // there too is counted, and the retries bound it.
  const std::string uidl = FMsg ? FMsg->GetUidl() : std::string();
  if (FReconnectedAfterRset != uidl) {
    FReconnectedAfterRset = uidl;
    Log(kSendLogSource,
        "The server at " + FHost + " refused RSET with " + DoubleQuoted(reply) +
            ": the message with Uidl " + uidl + " goes on a fresh connection",
        5, true);
    // Its claim let go, the message stays due and is taken again first.
    FMsg.reset();
    FBatch.reset();
    return SendQuit();
  }
  FReconnectedAfterRset.clear();
  FDealWithOurRejection("The server at " + NoticeEscaped(FHost) +
                            " refused RSET, a command every SMTP server takes, with " +
                            DoubleQuoted(NoticeEscaped(reply)) +
                            ", on a fresh connection too. Halvorn tries again later.<br>",
                        false);
}

void TSendMailThread::TlsDemanded(const std::string& reply) {
  const std::string what = State() == SmtpSentRset ? "RSET" : "the login";
  FDealWithOurRejection("The server at " + NoticeEscaped(FHost) + " answered " + what + " with " +
                            DoubleQuoted(NoticeEscaped(reply)) + "<br>" + TlsOnlyText(),
                        true, false, TAdvice::Encryption);
}

std::string TSendMailThread::TlsOnlyText() const {
  return "The server " + NoticeEscaped(FHost) +
         " takes mail only over an encrypted connection (STARTTLS), and Halvorn sends in plain "
         "text only: no login set in Halvorn gets mail through it.<br>";
}

TSendMailThread::TAdvice TSendMailThread::AdviceWithHint(const std::string& hint,
                                                         TAdvice otherwise) const {
  // The notice must not go on to ask for the settings it just said no
  // setting would mend.
  return !hint.empty() && hint == TlsOnlyText() ? TAdvice::Encryption : otherwise;
}

std::vector<std::pair<std::string, std::string>> TSendMailThread::RefusedForGood() const {
  std::vector<std::pair<std::string, std::string>> all;
  if (FMsg) {
    TStringList kept;
    kept.SetCommaText(FMsg->GetProperty(kPropRcptRefused));
    for (int i = 0; i + 1 < kept.Count(); i += 2) all.emplace_back(kept[i], kept[i + 1]);
  }
  for (const auto& refused : FRefusedForGood)
    if (std::none_of(all.begin(), all.end(),
                     [&](const auto& known) { return SameText1252(known.first, refused.first); }))
      all.push_back(refused);
  return all;
}

void TSendMailThread::KeepRefusedForGood() {
  if (!FMsg || FRefusedForGood.empty()) return;
  TStringList kept;
  for (const auto& [address, words] : RefusedForGood()) {
    kept.Add(address);
    kept.Add(words);
  }
  FMsg->SetProperty(kPropRcptRefused, kept.CommaText());
}

std::string TSendMailThread::RefusedRecipientsText() const {
  std::string text;
  const auto list = [&](const std::vector<std::pair<std::string, std::string>>& refused,
                        const char* heading) {
    if (refused.empty()) return;
    text += "The server at " + NoticeEscaped(FHost) + heading + "<br>";
    for (const auto& [address, words] : refused)
      text += " " + Utf8HtmlEscaped(RecipientAddress(address)) + ": " +
              DoubleQuoted(NoticeEscaped(words)) + "<br>";
  };
  list(RefusedForGood(), " refused these recipients:");
  list(FRefusedForNow, " refused these recipients for now (Halvorn tries them again):");
  return text;
}

std::string TSendMailThread::RecipientsNotRefused() const {
  std::unordered_set<std::string> keys;
  for (const auto& refused : RefusedForGood()) keys.insert(RecipientKey(refused.first));
  std::vector<std::string> left;
  for (const std::string& recipient : SplitRecipients(FMsg->GetProperty("RcptTo")))
    if (keys.insert(RecipientKey(recipient)).second) left.push_back(recipient);
  return RecipientCommaText(left);
}

void TSendMailThread::GiveUpTheRefused(const std::string& uidl) {
  std::vector<std::string> refused;
  for (const auto& entry : RefusedForGood()) refused.push_back(entry.first);
  FNotReached = refused;
  const TStringList notice =
      PermanentNotice(RefusedRecipientsText() + FLoginHint, false, TAdvice::Recipients);
  const std::string names = RecipientCommaText(refused);
  if (!notice.Empty() && GetMailStore().GiveUp(*FBatch, FMsg, notice)) {
    if (CommitBatch("the message sent and its refused recipients"))
      Log(kSendLogSource,
          "Sent message with Uidl " + uidl + " through server at " + FHost +
              "; refused for good: " + names + ". Sending permanent failure notice back to user.",
          5, true);
    return;
  }
  // Without its notice the message is still sent: what the server took
  // must not go again.
  GetMailStore().CommitSent(*FBatch, FMsg);
  if (CommitBatch("removing the message sent"))
    Log(kSendLogSource,
        "Sent message with Uidl " + uidl + " through server at " + FHost +
            "; refused for good, without a notice: " + names,
        5, true);
}

void TSendMailThread::SendText() {
  // The whole message, every attachment in it. One whose text cannot be
  // read whole is not sent: the peer hears nothing but QUIT.
  TStringList lines;
  std::swap(lines, FText);
  if (lines.Empty() && !FMsg->GetRawText(lines, true)) {
    FTranscript.Add("Halvorn could not read the message whole.");
    FDealWithOurRejection("Halvorn could not read the message from its file, so it was not sent.<br>",
                          false);
    return;
  }
  FEightBitUnannounced = !FOffers8BitMime && HoldsEightBit(lines);
  const std::string text = DotStuffedText(lines);
  lines.Clear();
  const auto size = static_cast<std::int64_t>(text.size());
  const bool written = FClient->WriteStream(
      text, [this](const std::string&, std::int64_t sent, std::int64_t total) {
        PostProgressPercent(static_cast<std::int32_t>(sent / 1024),
                            static_cast<std::int32_t>(std::max<std::int64_t>(1, total / 1024)));
        StampAlive();
      });
  if (!written) {
    if (CheckTerminated()) return Reset();
    FTranscript.Add("Halvorn failed to send message text.");
    FDealWithOurRejection("Failed to send message text (Communications error)", false);
    return Reset();
  }
  FTranscript.Add("Halvorn sent " + std::to_string(size) + " bytes of message text.");
  FLastCommand = ".";
  SetState(SmtpSentBody);
  TakeNextAhead();
  Tidy();
}

void TSendMailThread::Tidy() {
  std::vector<std::function<void()>> actions;
  actions.swap(FTidying);
  for (const auto& action : actions) action();
}

void TSendMailThread::TakeNextAhead() {
  // The server reads and stores the text before it replies: the next
  // message is taken and read meanwhile, so that it goes out as soon as
  // this one's removal is durable. Nothing more is said on the connection.
  if (StopHolds() || FNextMsg || !FMsg) return;
  std::unique_ptr<TMailStore::TBatch> current = std::move(FBatch);
  FNextMsg = ScanQueue(FMsg);
  FNextBatch = std::move(FBatch);
  FBatch = std::move(current);
  if (!FNextMsg) FNextBatch.reset();
}

void TSendMailThread::BodyReplied(const TSmtpReply& answer) {
  const std::string& reply = answer.Text;
  const int code = answer.IsWhole() ? answer.Code : 0;
  if (code < 200 || code > 299)
    return FDealWithOurRejection(
        "Server did not accept the message text: " + DoubleQuoted(NoticeEscaped(reply)) + "<br>", false,
        false, RefusesForSize(answer, SmtpSentBody) ? TAdvice::Size : TAdvice::Message);
  ++FTextsOnConnection;
  const std::string uidl = FMsg->GetUidl();
  if (FRefused.empty() && RefusedForGood().empty()) {
    // Made durable before anything more is said on the connection; its
    // tidying waits for the next text.
    FBatch->TidyInto(&FTidying);
    GetMailStore().CommitSent(*FBatch, FMsg);
    if (CommitBatch("removing the message sent"))
      Log(kSendLogSource, "Successfully sent message with Uidl " + uidl + " through server at " + FHost,
          6, false);
  } else if (FRefused.empty()) {
    GiveUpTheRefused(uidl);
  } else {
    // The recipients refused for now alone are tried again at once; those
    // refused for good are named in the message's last notice.
    KeepRefusedForGood();
    TMailStore::TSendFailure left;
    left.SendTime = FMsg->GetSendTime();
    left.Counted = false;
    left.Recipients = RecipientCommaText(FRefused);
    if (GetMailStore().Requeue(*FBatch, FMsg, left) < 0 ||
        !CommitBatch("recording the recipients reached")) {
      // Unrecorded, the accepted recipients would get it again at once.
      return SendQuit();
    }
    Log(kSendLogSource,
        "Sent message with Uidl " + uidl + " through server at " + FHost +
            "; recipients left: " + left.Recipients.value(),
        6, false);
  }
  NextMessageOnConnection();
}

void TSendMailThread::NextMessageOnConnection() {
  const TEmailMsgRef from = FMsg;
  FMsg.reset();
  FBatch.reset();
  if (StopHolds()) return SendQuit();
  TEmailMsgRef next = std::move(FNextMsg);
  FNextMsg.reset();
  if (next && (next->IsFlaggedDeleted() ||
               next->GetList() != GetMailStore().Repository().ProcessedOutGoing())) {
    // Cancelled while it waited its turn: let go; the next scan removes it.
    next.reset();
    FNextBatch.reset();
  }
  if (next)
    FBatch = std::move(FNextBatch);
  else
    next = ScanQueue(from);
  if (!next) return SendQuit();
  // Only a message of the same account, for the same server and login,
  // goes on this connection.
  // (Each reader's server is judged once: it asks the network interfaces.)
  const TLocalAccountRef nextAccount =
      SendingAccountOf(*next, GlobalLocalAccounts().Snapshot());
  const std::string nextReaders = ReadersServer(*next);
  const std::string nextHost =
      !nextReaders.empty() ? nextReaders : nextAccount ? nextAccount->SMTPServer() : std::string();
  const bool sameRoute = next->GetProperty(TMailStore::kPropDirectToMX) != "1" &&
                         nextAccount == FAccount && SameText1252(nextHost, FHost) &&
                         (!nextReaders.empty() ||
                          OwnSendingAccountOf(*next, GlobalLocalAccounts().Snapshot())) &&
                         nextReaders.empty() == ReadersServer(*from).empty() &&
                         (nextReaders.empty() ||
                          (next->GetProperty("AuthName") == from->GetProperty("AuthName") &&
                           next->GetProperty("AuthPassword") == from->GetProperty("AuthPassword")));
  if (!sameRoute) {
    FBatch.reset();
    return SendQuit();
  }
  FMsg = next;
  if (Confirmation()) {
    FMsg.reset();
    FBatch.reset();
    return SendQuit();
  }
  FMailFrom = EnvelopeSender();
  FTranscript.Clear();
  FRcpt.clear();
  FRefused.clear();
  FRefusedForGood.clear();
  FRefusedForNow.clear();
  FRecipientsLeft.reset();
  FNotReached.reset();
  FAccepted = 0;
  FTooMany = 0;
  FText.Clear();
  FEightBitUnannounced = false;
  FLoginHint.clear();
  // Its failure ends the connection (QUIT).
  if (RefuseWithoutSender()) return;
  // The reply to "." ended the last transaction: the next one begins at
  // once, without a RSET that would only cost the server a round trip.
  SendMailFrom();
}

std::string TSendMailThread::EnvelopeSender() {
  const std::string stored = FMsg->GetProperty("MailFrom");
  if (!TrimText(stored).empty()) return stored;
  // Mail sent on the user's behalf without a sender of its own (a rule's
  // forward or bounce queued by an earlier version) goes from the address
  // of the account it came through; one made of the login and the server's
  // name would be nobody's, and another account's would be someone else's.
  const TRemoteAccountRef source = FMsg->GetSourceRemoteAccount();
  return source ? source->SendingAddress() : std::string();
}

bool TSendMailThread::RefuseWithoutSender() {
  if (!TrimText(FMailFrom).empty()) return false;
  const TRemoteAccountRef source = FMsg->GetSourceRemoteAccount();
  FDealWithOurRejection(
      "No address to send the message from: " +
          NoticeEscaped(TRemoteAccount::NoSendingAddressText(source.get())) + "<br>",
      true);
  return true;
}

std::string TSendMailThread::GreetingName() {
  // The reader's name when a server can make something of it; else this
  // machine's full name; else this end of the connection as an address
  // literal (RFC 5321, 4.1.4).
  const std::string readers = FMsg ? TrimText(FMsg->GetProperty("HeloName")) : std::string();
  if (UsableGreetingName(readers)) return readers;
  const std::string own = GetFullyQualifiedHostName();
  if (UsableGreetingName(own)) return own;
  if (const std::uint32_t address = FClient->GetLocalIP(); address != 0)
    return "[" + IPToStr(address) + "]";
  return GetHostNameOrLocal();
}

std::string TSendMailThread::LoginHint(const TSmtpReply& reply, std::uint8_t state) const {
  if (FWebmailAccount || !FAccount) return {};
  if (state != SmtpSentMailFrom && state != SmtpSentRcptTo && state != SmtpSentData) return {};
  // A server that wants TLS first is helped by no login: its 530 is no
  // call for one.
  if (AsksForTls(reply)) return TlsOnlyText();
  // Only a server the program did not log in to, asking for a login.
  if (FLoggedIn || !AsksForLogin(reply)) return {};
  if (!FAuthName.empty() && !FAuthPassword.empty())
    return "The server " + NoticeEscaped(FHost) +
           " wants a login, but offered no way of logging in that Halvorn uses (AUTH PLAIN or "
           "AUTH LOGIN" +
           (FOfferedAuth.empty() ? std::string("; it offered none")
                                 : "; it offered " + NoticeEscaped(FOfferedAuth)) +
           "), so the message went without one.<br>";
  if (!ReadersServer(*FMsg).empty())
    return "The server " + NoticeEscaped(FHost) +
           " wants a login, and your mail program gave Halvorn none for it.<br>";
  return "The server " + NoticeEscaped(FHost) + " wants a login. Halvorn logs in to it only with "
         "the SMTP user id and password you give for account " +
         DoubleQuoted(NoticeEscaped(FAccount->UserId())) +
         " (your provider's login, not the one of your mail program to Halvorn): set them on the "
         "<i>Accounts</i> tab of Halvorn or below.<br>";
}

// ---------------------------------------------------------------------------
// Outcomes

bool TSendMailThread::CommitBatch(const char* what) {
  if (!FBatch) return false;
  const std::string error = FBatch->Commit();
  if (error.empty()) return true;
  Log(kSendLogSource, std::string("Could not commit ") + what + ": " + error, 9, true);
  return false;
}

void TSendMailThread::SendQuit() {
  if (!FClient->Connected()) return Reset();
  SetState(SmtpSentQUIT);
  WriteLine("QUIT");
  Tidy();
}

void TSendMailThread::Reset() {
  if (FClient && FClient->Connected()) FClient->Close();
  Tidy();
  SetState(SmtpDisconnected);
  FTranscript.Clear();
  FRcpt.clear();
  FRefused.clear();
  FRefusedForGood.clear();
  FRefusedForNow.clear();
  FRecipientsLeft.reset();
  FNotReached.reset();
  FAccepted = 0;
  FTooMany = 0;
  FOffers8BitMime = false;
  FOffersSmtpUtf8 = false;
  FText.Clear();
  FEightBitUnannounced = false;
  FTextsOnConnection = 0;
  FLastCommand.clear();
  FLoggedIn = false;
  FOfferedAuth.clear();
  FLoginHint.clear();
  FAuthName.clear();
  FAuthPassword.clear();
  FMsg.reset();
  FWebmailAccount.reset();
  // A batch without an outcome lets the claim go; the message stays as its
  // file has it.
  FBatch.reset();
  FNextMsg.reset();
  FNextBatch.reset();
}

void TSendMailThread::Reschedule() {
  if (!FMsg || !FBatch) return;
  TMailStore::TSendFailure later;
  later.SendTime = Now() + SmtpRetryDelayMs() / kSendMsPerDay;
  later.Counted = false;
  if (GetMailStore().Requeue(*FBatch, FMsg, later) >= 0) CommitBatch("the new send time");
}

void TSendMailThread::FDealWithOurRejection(std::string text, bool permanent,
                                            bool whileConnecting, TAdvice advice) {
  for (const char* name : {"TIndyClientSocket.", "TQuorClientSocket."}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name))
      text.erase(at, std::string(name).size());
  }
  if (!FMsg || !FAccount || !FBatch) return SendQuit();
  const std::string uidl = FMsg->GetUidl();
  TMailStore& store = GetMailStore();

  if (SelectiveOpenRelay.load()) {
    Log(kSendLogSource, "FDealWithOurRejection called with " + text, 11, true);
    store.GiveUp(*FBatch, FMsg, {});
    CommitBatch("removing a relayed probe");
    return SendQuit();
  }

  const std::string target = TrimText(FMsg->GetProperty("TargetIP"));
  const std::string server = FAccount->SMTPServer();
  // After three failures at the reader's server its account's server takes
  // over; mail that has no account of its own stops here instead.
  if (store.SendFailures(*FMsg) > 2 && !target.empty() &&
      !OwnSendingAccountOf(*FMsg, GlobalLocalAccounts().Snapshot())) {
    text += "<br>It failed three times at the server your mail program addressed. " +
            NoOwnAccountText(*FMsg);
    permanent = true;
  } else if (store.SendFailures(*FMsg) > 2 && !TrimText(server).empty() && !target.empty()) {
    Log(kSendLogSource,
        "Failed to send message with Uidl " + uidl + " through server " + target +
            " now trying default SMTP server " + server,
        5, true);
    FMsg->SetProperty("TargetIP", "");
    TMailStore::TSendFailure next;
    next.SendTime = Now() + SmtpRetryDelayMs() / kSendMsPerDay;
    next.Counted = false;
    next.Recipients = FRecipientsLeft;
    KeepRefusedForGood();
    if (store.Requeue(*FBatch, FMsg, next) >= 0) CommitBatch("the route to the account's server");
    return SendQuit();
  }

  const int warnAt = GetProcessingOptions(kSingleUserName).SMTPFailureWarningCount;
  const int count = store.SendFailures(*FMsg) + 1;
  // The retry limit holds whether or not a notice waits unread.
  if (!permanent && FMaxRetrys.load() < count) {
    text += "<br> Retrys exausted.";
    permanent = true;
  }
  TMailStore::TSendFailure failure;
  failure.SendTime = Now() + SmtpRetryDelayMs() / kSendMsPerDay;
  failure.Counted = true;
  failure.Recipients = FRecipientsLeft;
  // Those refused for good in this transaction leave "RcptTo" (a failure of
  // the text after their refusal included): never offered again.
  if (!failure.Recipients && !FRefusedForGood.empty()) failure.Recipients = RecipientsNotRefused();
  KeepRefusedForGood();
  std::string via = " (no SMTP server to send it through)";
  if (FWebmailAccount)
    via = " through hotmail account " + FWebmailAccount->GetEmailAddress();
  else if (FMsg->GetProperty(TMailStore::kPropDirectToMX) == "1")
    via = " direct to MX";
  else if (!FHost.empty())
    via = " through SMTP server at " + FHost;
  if (permanent) {
    Log(kSendLogSource,
        "Failed to send message with Uidl " + uidl + via +
            " Sending permanent failure notice back to user.",
        5, true);
    const TStringList notice = PermanentNotice(text, whileConnecting, advice);
    // Without its notice (the message could not be read whole) a message
    // is never given up: it stays queued, counted.
    if (notice.Empty() || !store.GiveUp(*FBatch, FMsg, notice)) {
      // Not staged: the message stays queued and is counted.
      store.Requeue(*FBatch, FMsg, failure);
    }
    CommitBatch("the permanent failure");
  } else if (count < warnAt) {
    Log(kSendLogSource, "Failed to send message with Uidl " + uidl + " for the " +
                     std::to_string(count) + "th time.",
        1, true);
    store.Requeue(*FBatch, FMsg, failure);
    CommitBatch("the failure");
  } else if (!store.Repository().HasSmtpFailureNotice(uidl)) {
    Log(kSendLogSource,
        "Failed to send message with Uidl " + uidl + via +
            " Sending NON-permanent failure notice back to user.",
        5, true);
    failure.Notice = TemporaryNotice(text, whileConnecting, warnAt, advice);
    store.Requeue(*FBatch, FMsg, failure);
    CommitBatch("the failure and its notice");
  } else {
    Log(kSendLogSource,
        "Failed to send message with Uidl " + uidl +
            " but unread failure notice already delivered to user.",
        1, true);
    store.Requeue(*FBatch, FMsg, failure);
    CommitBatch("the failure");
  }
  FMsg.reset();
  FBatch.reset();
  SendQuit();
}

// ---------------------------------------------------------------------------
// The notices

namespace {

// What names a failed message in its notices: its Date and subject,
// escaped: "Sent DATE with subject "SUBJECT"".
std::string NoticeSentLine(TEmailMsg& msg) {
  std::string date;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    if (TEmailHeader* header = msg.GetHeader()) header->GetValue("Date", date);
  }
  return "Sent " + NoticeEscaped(date) + " with subject " + DoubleQuoted(NoticeEscaped(msg.GetSubject()));
}

// The advice of a notice about a failure that the account's settings did
// not cause (`host` escaped already).
std::string FailureAdvice(TSendMailThread::TAdvice advice, const std::string& host, bool permanent) {
  switch (advice) {
    case TSendMailThread::TAdvice::Recipients:
      return permanent ? "The server refused the recipients named above, each for the reason it "
                         "gave; your SMTP server settings are not the cause. Check those addresses "
                         "and send the message to them again.<br>"
                       : "The server refused the recipients named above for now, each for the "
                         "reason it gave; your SMTP server settings are not the cause.<br>";
    case TSendMailThread::TAdvice::Size:
      return "The message is too large for the server at " + host +
             (permanent ? ". Send it with smaller attachments, or in several messages.<br>"
                        : ", or the server has no room for it now.<br>");
    case TSendMailThread::TAdvice::Encryption:
      // The text above said it all: no setting of Halvorn's helps.
      return {};
    case TSendMailThread::TAdvice::Message:
    case TSendMailThread::TAdvice::Settings:
      break;
  }
  return "The server at " + host + (permanent ? " refused" : " did not take") +
         " the message itself; its reply above says why. Your SMTP server settings are not the "
         "cause.<br>";
}

}  // namespace

void TSendMailThread::AddNoticeBody(TStringList& lines, const std::string& text,
                                    bool whileConnecting) {
  lines.Add(text);
  if (FEightBitUnannounced)
    lines.Add("<b>Note:</b> The message holds 8-bit text, and the server at " +
              NoticeEscaped(FHost) +
              " does not offer 8BITMIME: Halvorn sent the text as it is, unconverted and without "
              "BODY=8BITMIME. Where the server refuses such text, send the message with its text "
              "encoded by your mail program (quoted-printable or base64).<br>");
  // Only the account's own server has a port the user chose.
  if (whileConnecting && FPort != 25 && !FWebmailAccount && ReadersServer(*FMsg).empty())
    lines.Add("<b>Note:</b> Port 25 is the usual SMTP port.  You might try changing the port "
              "from " +
              std::to_string(FPort) + " to 25.<br>");
}

void TSendMailThread::AddNoticeHeader(TStringList& lines, const std::string& subject) {
  lines.Add("Date: " + DateTimeToRfc822(LocalTimeZoneBias(), Now()));
  lines.Add(FWebmailAccount ? "From: Halvorn Hotmail Client <sending@halvorn.invalid>"
                            : "From: Halvorn SMTP Client <sending@halvorn.invalid>");
  lines.Add("Subject: " + subject);
  // The user, by the failed message's own sender: the reader shows the
  // notice as mail to its owner.
  std::string address = RecipientAddress(FMsg->GetProperty("MailFrom"));
  if (!IsValidEmailAddress(address)) {
    TCriticalSectionGuard guard(FMsg->MessageLock());
    std::string from;
    if (TEmailHeader* header = FMsg->GetHeader(); header != nullptr && header->GetValue("From", from))
      address = NormalizeEmailAddress(from);
  }
  const std::string name = FAccount->UserId();
  if (IsValidEmailAddress(address))
    lines.Add("To: " + DoubleQuoted(name) + " <" + address + ">");
  else
    lines.Add("To: " + DoubleQuoted(name) + ":;");
  lines.Add("Auto-Submitted: auto-generated");
  lines.Add("MIME-Version: 1.0");
}

TStringList TSendMailThread::PermanentNotice(const std::string& text, bool whileConnecting,
                                             TAdvice advice) {
  // The user's last copy of the message goes with it, whole; without it
  // there is no notice (the caller keeps the message queued).
  TStringList failed;
  if (!FMsg->GetRawText(failed, true)) return {};
  std::string boundary = kNoticeBoundary;
  bool eightBit = false;
  for (int i = 0; i < failed.Count(); ++i) {
    const std::string& line = failed[i];
    if (!eightBit)
      for (const unsigned char c : line)
        if (c >= 0x80) {
          eightBit = true;
          break;
        }
    // A message that holds our boundary (a notice about a notice) gets
    // another one.
    if (line.find(boundary) != std::string::npos) boundary += "_" + RandomPrintable(8);
  }
  TStringList lines;
  AddNoticeHeader(lines, "Message Failure Notice.");
  lines.Add("Content-Type: multipart/mixed; boundary=" + DoubleQuoted(boundary));
  lines.Add("");
  lines.Add("This is a multi-part message in MIME format.");
  lines.Add("--" + boundary);
  lines.Add("Content-Type: text/html; charset=us-ascii");
  lines.Add("Content-Transfer-Encoding: 7bit");
  lines.Add("");
  lines.Add("<b>Permanent error encountered while sending mail.</b><br><br>");
  AddNoticeBody(lines, text, whileConnecting);
  lines.Add("The attached message:<br> " + NoticeSentLine(*FMsg));
  TStringList recipients;
  if (FNotReached) {
    for (const std::string& recipient : *FNotReached) recipients.Add(recipient);
  } else {
    // Each once, whatever its spellings.
    std::vector<std::string> named;
    TStringList listed;
    listed.SetCommaText(FMsg->GetProperty("RcptTo"));
    for (int i = 0; i < listed.Count(); ++i) named.push_back(listed[i]);
    for (const auto& refused : RefusedForGood()) named.push_back(refused.first);
    std::unordered_set<std::string> keys;
    for (const std::string& recipient : named)
      if (!TrimText(recipient).empty() && keys.insert(RecipientKey(recipient)).second)
        recipients.Add(recipient);
  }
  if (recipients.Count() == 0) {
    lines.Add("encountered fatal delivery problems.");
  } else {
    lines.Add("Did not reach the following recipients:");
    for (int i = 0; i < recipients.Count(); ++i) lines.Add(" " + Utf8HtmlEscaped(recipients[i]));
  }
  lines.Add("<br>");
  if (!FWebmailAccount && advice == TAdvice::Settings &&
      !OwnSendingAccountOf(*FMsg, GlobalLocalAccounts().Snapshot())) {
    // No account of its own: the text says why and what to do, and no
    // account's settings are the cause (nor its form the place to mend).
  } else if (FWebmailAccount || advice == TAdvice::Settings) {
    if (FWebmailAccount) {
      lines.Add("Please recheck your hotmail account information and resend your message.<br>");
    } else {
      lines.Add("Please recheck your default SMTP server information and resend your message.<br>");
    }
    lines.Add("You will find it on the <i>Accounts</i> tab of Halvorn <b>or</b> you can enter the "
              "correct information below.<br>");
    lines.Add(FWebmailAccount ? FWebmailAccount->WebmailInfoForm() : FAccount->SmtpInfoForm());
  } else {
    lines.Add(FailureAdvice(advice, NoticeEscaped(FHost), true));
  }
  lines.Add("<br>");
  for (int i = 0; i < FTranscript.Count(); ++i) lines.Add(NoticeEscaped(FTranscript[i]) + "<br>");
  lines.Add("");
  lines.Add("--" + boundary);
  lines.Add("Content-Type: message/rfc822; name=" + DoubleQuoted("Failed message.eml"));
  lines.Add(eightBit ? "Content-Transfer-Encoding: 8bit" : "Content-Transfer-Encoding: 7bit");
  lines.Add("Content-Disposition: attachment; filename=" + DoubleQuoted("Failed message.eml"));
  lines.Add("");
  lines.AddStrings(failed);
  lines.Add("--" + boundary + "--");
  return lines;
}

TStringList TSendMailThread::TemporaryNotice(const std::string& text, bool whileConnecting,
                                             int warnAt, TAdvice advice) {
  TStringList lines;
  AddNoticeHeader(lines, "Halvorn temporarily failed to send message.");
  lines.Add("Content-Type: text/html; charset=us-ascii");
  lines.Add("Content-Transfer-Encoding: 7bit");
  lines.Add("");
  lines.Add("<b>Temporary error encountered while sending mail.</b><br><br>");
  // Which message: the user may have several waiting, and this is the one
  // notice about it while it is unread.
  lines.Add("The message:<br> " + NoticeSentLine(*FMsg) + "<br>");
  std::string named;
  TStringList waiting;
  waiting.SetCommaText(RecipientsNotRefused());
  for (int i = 0; i < waiting.Count(); ++i)
    named += (named.empty() ? "" : ", ") + Utf8HtmlEscaped(RecipientAddress(waiting[i]));
  if (!named.empty()) lines.Add("Not yet delivered to: " + named + "<br><br>");
  TQuorUrl link;
  link.Document = "CancelSend";
  std::string userId;
  FMsg->GetUserId(userId);
  link.SetValue("UserId", userId);
  link.SetValue("UIDL", FMsg->GetUidl());
  lines.Add("To <b>cancel</b> this message click <a href=" + link.GetUrl() + ">here</a>.<br>");
  AddNoticeBody(lines, text, whileConnecting);
  lines.Add("<br>");
  if (FWebmailAccount) {
    lines.Add("Please recheck your hotmail account information.<br>");
    lines.Add("You will find it on the <i>Accounts</i> tab of Halvorn <b>or</b> you can enter the "
              "correct information below.<br>");
    lines.Add("We will continue to attempt to send the message.<br>");
    lines.Add(FWebmailAccount->WebmailInfoForm());
  } else {
    if (advice == TAdvice::Settings && !OwnSendingAccountOf(*FMsg, GlobalLocalAccounts().Snapshot())) {
      // No account's settings are the cause: the reader's server, with the
      // reader's login, failed.
      lines.Add("The server your mail program addressed did not take the message; no account of "
                "yours is used for it.<br>");
    } else if (advice == TAdvice::Settings) {
      lines.Add("Please recheck your SMTP server information.  You will find it on the "
                "<i>Accounts</i> tab of Halvorn <b>or</b> you can enter the correct information "
                "below.<br>");
      lines.Add(FAccount->SmtpInfoForm());
    } else {
      lines.Add(FailureAdvice(advice, NoticeEscaped(FHost), false));
    }
    lines.Add("We will continue to attempt to send the message.<br>");
    lines.Add("<b>Note:</b> According to the current settings, notification of failure will be "
              "sent after " +
              std::to_string(warnAt) + " failed attempts.<br>");
  }
  lines.Add("<br>");
  for (int i = 0; i < FTranscript.Count(); ++i) lines.Add(NoticeEscaped(FTranscript[i]) + "<br>");
  return lines;
}

}  // namespace halvorn
