// The local ESMTP server to which the mail reader hands its outgoing mail.
//
// A mail reader on this machine sends through it, logged in with AUTH LOGIN
// as the local account or, from the user's own programs, without. Mail for
// the local domains becomes a copy in unprocessed-incoming (the reader fetches
// it through the POP3 server once processed); mail for everyone else waits in
// unprocessed-outgoing with the session's X-SMTP properties for the outgoing
// processing and the send thread.
//
// Threads. Sessions live on the main thread, driven by the event loop like
// the line-server base (quor_server.h), and never wait there on the disk or
// the network. A finished message is staged on the main thread into the
// server's open batch (TMailStore::StoreSubmitted) and committed on one
// helper thread, one commit at a time; messages whose "." arrived while a
// commit ran share the next one. The session waits paused meanwhile and is
// answered "250" only once its message is durable: as soon as the commit's
// journal and contents are flushed and its files placed (the start-up replay
// would finish it); their new names ride on the next flush. The server writes no file
// itself. The reverse look-up of a remote peer's name for the Received line
// runs on a helper thread of its own, started with the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/quor_server.h"
#include "foundation/text/string_list.h"
#include "message/accounts.h"
#include "message/own_trace.h"
#include "message/store/mail_store.h"
#include "platform/window_messages.h"

namespace halvorn {

namespace platform {
class Timer;
}

class TESMTPServer;
class TESMTPServerSpawnedSocket;
class TEmailMsgList;
class TSmtpRelay;
class TWebmailSmtpSession;

// The banner the server starts with; the installation's identifier text
// follows it directly.
inline constexpr const char* kSmtpBanner = "220 Halvorn ESMTP server ready";
// A commit starts at the earliest this long after the one before started,
// while another session is in the middle of a message: on a fast disk the
// messages of a burst then still share a commit (and its flushes) instead of
// going one or two at a time. With none, it starts at once.
inline constexpr int kSmtpCommitSpacingMs = 20;
// Every peer's hard limit of a message's size is the configured maximum or
// this, whichever is larger.
inline constexpr std::int64_t kSmtpHardSizeCap = 50000000;

// Command codes of ParseSmtpCommand.
enum TSmtpCommand : int {
  scHelo = 0,
  scMailFrom = 1,
  scRcptTo = 2,
  scQuit = 3,
  scData = 4,
  scNoop = 5,
  scEhlo = 6,
  scAuthEquals = 7,  // "AUTH=LOGIN": answered with nothing
  scAuthLogin = 8,
  scHelp = 9,
  scRset = 10,
  scEndOfData = 11,
  scDataLine = 12,
  scUserName = 13,
  scPassword = 14,
  scUnknown = 15,
  scXexch50 = 16,
  scEtrn = 17,
  scDsn = 18,
  scTurn = 19,
  scSize = 20,
  scVrfy = 21,
  scOnex = 23,
  scXusr = 24,
  scAuthOther = 25,  // "AUTH " with a mechanism other than LOGIN
};

// Session states.
enum : std::uint8_t {
  ssNoBanner = 0,
  ssBannerSent = 1,
  ssGreeted = 2,
  ssAwaitPassword = 3,
  ssAwaitUserName = 4,
  ssReady = 5,  // authenticated, or a message done
  ssSender = 6,
  ssRecipient = 7,
  ssData = 8,
  ssPassThroughQuit = 9,
};

// The command word of a line outside the message text: the trimmed line,
// upper-cased, is matched by its beginning against "HELO ", "MAIL FROM:",
// "RCPT TO:", "QUIT", "DATA", "NOOP", "EHLO", "AUTH=LOGIN", "AUTH LOGIN",
// "HELP", "RSET", "XEXCH50", "ETRN", "DSN", "TURN", "SIZE", "VRFY", "ONEX",
// "XUSR", "AUTH " in that order ("HELO" without its blank is unknown; "AUTH "
// is any mechanism but LOGIN, the argument naming it). The argument is
// the rest of the trimmed line in its own case, trimmed; for an unknown
// command the whole trimmed line.
TSmtpCommand MatchSmtpCommand(const std::string& line, std::string& argument);

// The code of a line in the session's state: in the message text "." ends it
// when it stands between two CR LF line ends (`betweenCrLfs`: its own end
// and the one before it, the text's start counting as one), and every other
// line is data (the argument is the line); the line awaited after AUTH
// LOGIN is the password or the user name (the argument is the line);
// otherwise MatchSmtpCommand.
TSmtpCommand ParseSmtpCommand(std::uint8_t state, const std::string& line, std::string& argument,
                              bool betweenCrLfs);

// The RCPT TO argument names an address at this machine: its domain is
// "localhost" (or a name under it), "localhost.localdomain", this machine's
// host name or full name, or an address literal of a loopback address
// ("[127.0.0.1]", "[IPv6:::1]"). The server refuses such a recipient unless
// a local mailbox takes it.
bool RecipientAtThisMachine(const std::string& recipient);


// The server. Main thread only; needs the event loop.
class TESMTPServer : public TQuorServer {
 public:
  // Port 25, TimeOut 60000, MaxConnections 10, the banner and the
  // installation's identifier text, the log source "SmtpServer".
  TESMTPServer();
  // Waits for the commit in flight and answers nobody; a batch not yet
  // started is dropped (no peer was told its message was taken).
  ~TESMTPServer() override;

  // The configured maximum of a message's size in bytes (remote peers).
  std::int64_t MaxMessageSize() const { return FMaxMessageSize; }
  void SetMaxMessageSize(std::int64_t bytes) { FMaxMessageSize = bytes; }
  // What every peer meets: the maximum or kSmtpHardSizeCap, the larger.
  std::int64_t HardSizeCap() const;
  // Puts a smaller size in place of kSmtpHardSizeCap, so that a test can
  // reach the cap with small messages.
  void SetHardSizeFloorForTests(std::int64_t bytes) { FHardSizeFloor = bytes; }
  // Any connection of this user's programs may relay without AUTH, log in
  // with any name or a wrong password.
  bool AnyLocalHost() const { return FAnyLocalHost; }
  void SetAnyLocalHost(bool on) { FAnyLocalHost = on; }
  // Patterns of the domains delivered locally ("*" is every one); none: no
  // local delivery.
  const std::vector<std::string>& LocalDomains() const { return FLocalDomains; }
  void SetLocalDomains(std::vector<std::string> domains) { FLocalDomains = std::move(domains); }
  bool ValidUsersOnly() const { return FValidUsersOnly; }
  void SetValidUsersOnly(bool on) { FValidUsersOnly = on; }
  bool CheckDestination() const { return FCheckDestination; }
  void SetCheckDestination(bool on) { FCheckDestination = on; }
  // The identifier text of the banner (the Received lines carry a trace id
  // of their own each, own_trace.h).
  const std::string& IdentifierText() const { return FIdentifier; }

  // The unprocessed-incoming queue that receives mail for the recipient, or
  // null when it is not delivered locally.
  TEmailMsgList* GetLocalMailboxMsgList(const std::string& recipient) const;

  // The sessions now alive, oldest first.
  std::vector<TESMTPServerSpawnedSocket*> Sessions() const;
  // Sessions of other users (and of peers whose owner is unknown) that were
  // let in and have not logged in yet.
  int OtherUsersWaiting() const;

  // Commits started so far (for tests and the log).
  int CommitCount() const { return FCommitCount; }
  // Received mail is being committed, or waits for the next commit; its
  // senders have not been answered yet.
  bool CommitPending() const { return FCommit.Running() || !FOpenWaiters.empty(); }

 protected:
  std::unique_ptr<TQuorServerSpawnedSocket> CreateConnection(
      std::unique_ptr<platform::TcpConnection> socket) override;
  std::string ScreenPeer(const platform::TcpPeer& peer) override;
  std::string OutsiderRefusal() const override;

 private:
  friend class TESMTPServerSpawnedSocket;
  // Stages the session's message into the open batch; false (nothing staged)
  // when the store refused it. The session is answered through
  // MessageCommitted once the batch holding it has committed.
  bool Submit(TESMTPServerSpawnedSocket* session, const TMailStore::TSubmission& submission);
  // Starts the open batch's commit unless one runs, or once
  // kSmtpCommitSpacingMs have passed since the last one started.
  void StartCommit();
  // From the event loop, once the helper thread's commit has made its
  // mail safe (the senders are answered), and once it has ended.
  void CommitDurable();
  void CommitEnded();
  void AnswerCommitWaiters(bool stored);
  // Runs a wait of a session (a look-up, a test connection) on a thread of
  // its own, which the server joins once it has ended, at the latest when
  // the server goes. The work keeps what it uses alive itself.
  void RunHelper(std::function<void()> work);
  void JoinEndedHelpers();

  struct TWaiter {
    std::weak_ptr<TESMTPServerSpawnedSocket*> Session;
    TMailStore::TSubmitted Stored;
  };

  std::int64_t FMaxMessageSize = 10000000;
  std::int64_t FHardSizeFloor = kSmtpHardSizeCap;
  bool FAnyLocalHost = false;
  std::vector<std::string> FLocalDomains;
  bool FValidUsersOnly = true;
  bool FCheckDestination = true;
  std::string FIdentifier;
  int FCommitCount = 0;
  std::unique_ptr<TMailStore::TBatch> FOpenBatch;
  std::vector<TWaiter> FOpenWaiters;
  std::vector<TWaiter> FCommitWaiters;
  TMailStore::TAsideCommit FCommit;
  std::int64_t FLastCommitStart = 0;  // steady ms; 0: none yet
  std::unique_ptr<platform::Timer> FCommitTimer;
  platform::WindowHandle FNotifyWindow = 0;
  struct THelper {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Ended;
  };
  std::vector<THelper> FHelpers;
};

// One connection of the server.
class TESMTPServerSpawnedSocket : public TQuorServerSpawnedSocket {
 public:
  TESMTPServerSpawnedSocket(TESMTPServer* server, std::unique_ptr<platform::TcpConnection> socket);
  // Logs the session's summary.
  ~TESMTPServerSpawnedSocket() override;

  // --- Overridden base operations ---
  // Refuses before the banner, before any line is read, a peer from another
  // machine beyond MaxConnections and one not of this machine while the
  // server is restricted to local peers.
  bool AcceptPeer() override;
  // Held while the check of an intercepted connection's destination runs.
  bool CanSendBanner() override;
  void AfterBanner() override;
  void ProcessLine(const std::string& line) override;
  void TickTimer() override;
  // A text without a leading number gets "421 - " in front; sends it with
  // " Halvorn ESMTP server signing off" and disconnects; state 0.
  void SignOff(const std::string& text) override;
  // Answers "500 Sorry, command line too long" and closes.
  void LineTooLong() override;

  // --- The protocol ---
  void HandleCommand(TSmtpCommand code, const std::string& line, const std::string& argument);
  // The Received line this server puts first in a message it stores.
  std::string MakeReceivedLine();

  // The peer is on this machine and owned by this program's user (looked up
  // once, at the start).
  bool PeerIsOwnUser();
  // The peer is this machine's (any user).
  bool PeerIsLocal() const { return FPeerLocal; }

  // --- State, for tests ---
  std::uint8_t State() const { return FState; }
  bool Authenticated() const { return FAuthenticated; }
  const std::string& TargetIP() const { return FTargetIP; }
  int MessagesReceived() const { return FMessagesReceived; }
  int LocalCopies() const { return FLocalCopies; }
  int OutsideCopies() const { return FOutsideCopies; }
  bool WaitingForCommit() const { return FWaitingForCommit; }
  // The session is relayed to the server the reader addressed.
  bool PassThrough() const { return FPassThrough; }
  // The session sends through a web-mail account it logged in to.
  bool SendsThroughWebmail() const { return FWebmailOn; }
  // Bytes of the message text held in memory now.
  std::int64_t KeptBytes() const;

  // Logs the session's summary once. Called by the destructor, and by the
  // server before it goes.
  void EndSession();

 private:
  friend class TESMTPServer;
  void Reply(const std::string& text, int delayMs = 0);
  bool StillConnected() const;
  // The exemptions of the user's own programs apply: a local peer owned by
  // this program's user, while the any-local-host option is on.
  bool OwnProgram();
  void HandleAuthLogin(const std::string& argument);
  void HandleUserName(const std::string& line);
  // Takes the login's turn (login_turns.h), then HandlePassword and notes
  // its outcome.
  void TakeLoginTurn(const std::string& line);
  void JudgeInTurn(const std::vector<std::string>& keys, const std::string& line);
  void HandlePassword(const std::string& line);
  void HandleMailFrom(const std::string& argument);
  // Answers 555 and true when the MAIL FROM (`mail`) or RCPT TO argument
  // carries a parameter of an extension this server did not offer: mail
  // passed on with it would promise the provider what nobody checked (a
  // size, 8-bit text, delivery notices).
  bool RefusedParameters(const std::string& argument, bool mail);
  // An address of MAIL FROM or RCPT TO outside ASCII: refused with 553
  // 5.6.7 (no SMTPUTF8 here); true then.
  bool RefusedNonAsciiAddress(const std::string& argument);
  void HandleRcptTo(const std::string& argument);
  void HandleData();
  void HandleDataLine(const std::string& line);
  void HandleEndOfData();
  void ResetSession();
  // Forgets the message and its envelope after it was stored or refused.
  void EndMessage();
  // The commit of the batch with this session's message ended.
  void MessageCommitted(bool stored, const TMailStore::TSubmitted& copies);
  // An intercepted session's accepted login fills the account's empty SMTP
  // server with the original destination (by its name when one is found),
  // or names the address the account holds when it is the destination's;
  // a server the account names otherwise stays. Each change is logged. A
  // web-mail marker destination is no server and teaches nothing.
  void LearnSmtpServer(const TLocalAccountRef& account);
  // The user name's decoding, cut before "@" for the account's look-up.
  void TakeUserName(const std::string& base64);

  // --- Sending through web-mail ---
  // Logs in to the web-mail service on the session's worker, paused
  // meanwhile; `then` runs with the error (empty: logged in) once the
  // outcome is back and the peer is still there.
  void WebmailLogOn(const std::string& userId, const std::string& password, bool msn,
                    std::function<void(const std::string& error)> then);
  // The end of data of a web-mail session: posts the message through the
  // service and answers "250" only after its 2xx.
  void SendThroughWebmail();

  // --- The pass-through relay (esmtp_relay.cpp) ---
  // Connects to TargetIP port 25 on the relay's helper thread; the real
  // server's banner becomes this session's.
  void OpenRelay();
  // Sends the real server's banner once it has come; false while it has not.
  bool SendRelayBanner();
  // Relays a command of a pass-through session by its code.
  void HandleRelayedCommand(TSmtpCommand code, const std::string& line, const std::string& argument);
  // Sends the line on and the reply back, paused meanwhile; `then` learns
  // whether the reply was a success, before the session goes on.
  void RelaySmtpCommand(const std::string& line, std::function<void(bool)> then);
  // Sends the collected message and its final "."; the reply goes back.
  void RelayMessageLines();
  // Removes Halvorn's notice (when the user asks for that) and learns from
  // the collected message as from any sent mail.
  void LearnRelayedMessage();

  TESMTPServer* FSmtpServer;
  std::uint8_t FState = ssNoBanner;
  TLocalAccountRef FLocalAccount;
  std::vector<std::string> FLines;
  std::int64_t FByteCount = 0;
  bool FOverCap = false;
  std::vector<std::string> FRecipients;
  std::string FHeloName;
  bool FExtended = false;  // greeted with EHLO: its extensions apply
  std::string FMailFrom;
  std::string FTargetIP;
  std::uint32_t FProcessId = 0;
  std::string FUserName;    // as the reader sent it
  std::string FLookupName;  // cut before "@": the local account's look-up
  std::string FPassword;
  bool FAuthenticated = false;
  // Logged in (the user's own program) with a name that is no account's.
  bool FLoginNamesNoAccount = false;
  bool FPeerLocal = false;
  int FPeerOwnUser = -1;  // -1 not yet looked up
  std::string FPeerKey;
  // The wait of a password line for its turn.
  std::unique_ptr<platform::Timer> FLoginTurn;
  int FMessagesReceived = 0;
  int FLocalCopies = 0;
  int FOutsideCopies = 0;
  int FBadCommands = 0;
  // The last line was a line of the text not ended by CR LF: a "." line
  // after it is text.
  bool FTextLineOpen = false;
  int FPendingOutside = 0;  // outside recipients of the message being committed
  bool FWaitingForCommit = false;
  bool FAccepted = false;
  bool FEnded = false;
  // The destination check of an intercepted connection.
  struct TDestinationCheck;
  std::shared_ptr<TDestinationCheck> FDestinationCheck;
  // The reverse look-up of a remote peer's name.
  struct TPeerName;
  std::shared_ptr<TPeerName> FPeerName;
  std::shared_ptr<TESMTPServerSpawnedSocket*> FSelf;
  std::unique_ptr<TSmtpRelay> FRelay;
  // Made at the first web-mail log-on; lives as long as the connection, so
  // that no outcome of it is ever handled by a freed session.
  std::unique_ptr<TWebmailSmtpSession> FWebmail;
  bool FWebmailOn = false;  // logged in: the messages go through it
  bool FPassThrough = false;
  bool FRelayOpening = false;
  bool FRelayBannerReady = false;
  std::string FRelayBanner;
};

}  // namespace halvorn
