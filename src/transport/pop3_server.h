// The local POP3 server from which the mail reader fetches its mail.
//
// It serves the user's processed-incoming queue. A session reaches it in one
// of three ways, which the login tells apart:
//   - a direct session: the reader is set up to use this server;
//   - an intercepted session: the interception layer redirected the reader's
//     connection to one of its real POP3 servers; the session finds the
//     original destination in the connection-mapping table (ip_mapping.h) by
//     the address the connection came from, and is tied to the remote account
//     of that server and user, created on first use after a test login;
//   - a web-mail session: the user name carries a web-mail suffix, or the
//     original destination is one of two marker addresses.
// An intercepted session whose account has processing switched off is relayed
// unchanged to the real server (the pass-through relay).
//
// When no new mail waits, the window may ask the server to hold back the login
// reply until a download has run (the held login). The server keeps the UIDL
// states of the remote accounts in step with what the reader retrieves and
// deletes, and sends to the held-mail queue the messages a reader took when it
// drops the line without QUIT.
//
// Everything here runs on the main thread, driven by the event loop, like the
// line-server base (quor_server.h). The waits of the test login and of the
// relay keep the event loop running; the waiting session pauses its input
// meanwhile and touches nothing afterwards when it was closed. Only the naming
// of an intercepted account's server, a DNS look-up, runs on a worker of the
// server's own (account_host_namer.h): a login never waits for DNS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/net/quor_client_socket.h"
#include "foundation/net/quor_server.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "message/store/mail_store.h"
#include "transport/account_host_namer.h"

namespace halvorn {

class TPop3Server;
class TPop3ServerSpawnedSocket;
class TEmailMsgList;

// The option bits of a web-mail account, kept in its Port.
inline constexpr std::int32_t kWebmailUnreadOnly = 1;
inline constexpr std::int32_t kWebmailMarkRead = 2;

// The banner the window gives the server (the server starts with it too).
inline constexpr const char* kPop3Banner = "+OK Halvorn POP3 server ready";

// The two original destinations the interception layer reports for web-mail
// connections.
inline constexpr const char* kHotmailMarkerAddress = "223.235.145.123";
inline constexpr const char* kMsnMarkerAddress = "223.235.145.124";
// One of the two: somebody else's address that names no mail server, so
// nothing ever connects to it or learns it as a server.
inline bool IsWebmailMarkerAddress(const std::string& address) {
  return address == kHotmailMarkerAddress || address == kMsnMarkerAddress;
}

// Command codes of ParsePop3Command.
enum TPop3Command : int {
  pcUser = 0,
  pcPass = 1,
  pcApop = 2,
  pcQuit = 3,
  pcUnknown = 4,
  pcStat = 5,
  pcList = 6,
  pcRetr = 7,
  pcTop = 8,
  pcDele = 9,
  pcNoop = 10,
  pcLast = 11,
  pcRset = 12,
  pcAuth = 13,
  pcUidl = 14,
  pcCapa = 15,
};

// The command of a client line: the line is trimmed and compared, upper-cased,
// with "USER ", "PASS ", "APOP", "QUIT", "STAT", "LIST", "RETR", "TOP",
// "DELE", "NOOP", "LAST", "RSET", "AUTH", "UIDL", "CAPA" in that order; the first
// that begins the line wins (a prefix test: "LISTX" is LIST, "USER" without a
// blank is unknown). The argument is the rest after the word, trimmed, in
// the line's own case; for an unknown command the whole trimmed line.
TPop3Command ParsePop3Command(const std::string& line, std::string& argument);

// A reference to a session that reads empty once the session is gone: how
// the window keeps the session whose login it holds. Main thread only.
class TPop3SessionHandle {
 public:
  TPop3SessionHandle() = default;
  // The session, or null when it has ended (or the handle is empty).
  TPop3ServerSpawnedSocket* Get() const;
  explicit operator bool() const { return Get() != nullptr; }

 private:
  friend class TPop3ServerSpawnedSocket;
  explicit TPop3SessionHandle(std::weak_ptr<TPop3ServerSpawnedSocket*> session)
      : FSession(std::move(session)) {}
  std::weak_ptr<TPop3ServerSpawnedSocket*> FSession;
};

// The window's answer to a login: set `waitForPopClient` to hold the login
// reply back until it calls ReleaseWaitingLogin. `waitForPopClient` is false
// on entry.
using TOnUserConnectedButNoWaitingMailEvent =
    std::function<void(TPop3ServerSpawnedSocket* session, bool& waitForPopClient)>;

// Test seam: the bytes of a message file RETR reads and sends at a time
// (1 MiB unless set; 0 restores it), so that a few bytes cross many pieces.
void SetRetrPieceBytesForTests(std::size_t bytes);

// The server. Main thread only; needs the event loop.
class TPop3Server : public TQuorServer {
 public:
  // Port 110, MaxConnections 10, TimeOut 60000, the banner above; the log
  // source "TPop3Server". Remembers FirstTimeRun (heartbeat.h) as it stands
  // now: the welcome message is added on the first run only.
  TPop3Server();
  // Commits the QUITs still waiting and answers them, ends every session
  // (each runs its end while the server is whole), then the host naming
  // worker (TAccountHostNamer::Stop).
  ~TPop3Server() override;

  // Making the server inactive also stops its host naming worker; a later
  // intercepted login starts it again.
  std::string SetActive(bool active) override;

  // The worker that names the servers of intercepted sessions' accounts.
  TAccountHostNamer& HostNamer() { return FHostNamer; }

  // The any-local-host option ("AcceptAnyLocal"): a wrong password is
  // accepted from a peer of this machine owned by this program's user, and
  // a direct session from this machine gets all mail of the queue.
  bool AcceptAnyLocal() const { return FAcceptAnyLocal; }
  void SetAcceptAnyLocal(bool on) { FAcceptAnyLocal = on; }

  // Keeps the messages whose source account no longer exists (set while the
  // accounts could not be read at start-up: every account is missing then,
  // and its mail must not go as orphaned). Off by default.
  bool KeepOrphans() const { return FKeepOrphans; }
  void SetKeepOrphans(bool on) { FKeepOrphans = on; }

  // Raised after every successful login that is not the first-run welcome
  // (see TOnUserConnectedButNoWaitingMailEvent).
  TOnUserConnectedButNoWaitingMailEvent OnUserConnectedButNoWaitingMail;
  // Raised after the first-run welcome's login, which is answered at once:
  // the window starts the mail check the reader asked for, so that the mail
  // is there at its next login.
  std::function<void(TPop3ServerSpawnedSocket* session)> OnFirstRunLogin;

  // The first-run welcome message has been queued (once per server).
  bool WelcomeAdded() const { return FWelcomeAdded; }
  bool FirstRunAtCreation() const { return FFirstRun; }

  // The sessions now alive, oldest first.
  std::vector<TPop3ServerSpawnedSocket*> Sessions() const;
  // Sessions of other users (and of peers whose owner is unknown) that were
  // let in and have not logged in yet.
  int OtherUsersWaiting() const;
  // The peer of the socket is no client of this machine: neither a loopback
  // address nor one of the machine's own addresses reaching it.
  static bool RemotePeer(int handle, std::uint32_t address, const std::string& text);

 protected:
  std::unique_ptr<TQuorServerSpawnedSocket> CreateConnection(
      std::unique_ptr<platform::TcpConnection> socket) override;
  std::string ScreenPeer(const platform::TcpPeer& peer) override;
  std::string OutsiderRefusal() const override;

 private:
  friend class TPop3ServerSpawnedSocket;
  // The QUITs handled in one turn of the event loop stage their removals in
  // one batch (QuitBatch), committed once when the turn has ended
  // (CommitQuits): one flush for them all, then each session is answered
  // (AnswerQuit) if it is still there. A flush may take a tenth of a second
  // on a busy disk, and many readers QUIT at about the same time.
  TMailStore::TBatch& QuitBatch();
  void AnswerQuitAfterCommit(TPop3ServerSpawnedSocket* session);
  void CommitQuits();

  std::unique_ptr<TMailStore::TBatch> FQuitBatch;
  std::vector<TPop3SessionHandle> FQuitsWaiting;
  std::unique_ptr<platform::Timer> FQuitTimer;
  bool FWelcomeAdded = false;
  bool FAcceptAnyLocal = false;
  bool FFirstRun = false;
  bool FKeepOrphans = false;
  TAccountHostNamer FHostNamer;
};

// One connection of the server.
class TPop3ServerSpawnedSocket : public TQuorServerSpawnedSocket {
 public:
  TPop3ServerSpawnedSocket(TPop3Server* server, std::unique_ptr<platform::TcpConnection> socket);
  // The end of the session (see EndSession), unless it ran already.
  ~TPop3ServerSpawnedSocket() override;

  // --- Overridden base operations ---
  // Refuses, before the banner and before any line is read, a peer that
  // is not this machine while the server is restricted to local peers, and
  // one from another machine beyond MaxConnections.
  bool AcceptPeer() override;
  void AfterBanner() override;
  // Logs the line (unless it is the password) and handles it.
  void ProcessLine(const std::string& line) override;
  // A relayed session never times out; another signs off and ends at once
  // (EndSession), whatever its close still waits for.
  void TimedOut() override;
  // Also drops the held reply.
  void ResetInput() override;
  // Sends the text, then the line "Halvorn POP3 server signing off", and
  // disconnects; the session goes back to state 0.
  void SignOff(const std::string& text) override;
  // Also keeps the claims of the mailbox fresh.
  void TickTimer() override;

  // --- The protocol ---
  void HandleCommand(TPop3Command code, const std::string& line, const std::string& argument);

  // The window's release of a held login: sends the held reply, fills the
  // mailbox again and lets the input that waited be handled.
  void ReleaseWaitingLogin();
  // Fills the mailbox from the queue; false when the session gets none.
  // When what the filling removed could not be made durable the mailbox
  // stays empty and `openError` (when given) says why.
  bool LoadMailbox(std::string* openError = nullptr);

  // The original destination of an intercepted connection (dotted), taken
  // from the mapping table once and kept; empty for a direct connection.
  std::string GetOriginalDestination();
  bool IsIntercepted() { return !GetOriginalDestination().empty(); }
  bool AnyLocalHostAllowed() const;
  // Queues the first-run welcome message in the processed-incoming queue.
  void AddWelcomeMessage();

  // The relay to the real server of a session whose account is not
  // processed.
  void ConnectPassThrough();
  void RelayPop3Command(const std::string& line, bool multiLine);

  // The peer is on this machine and its socket is owned by this program's
  // user (looked up once). Only such peers get the password exemptions and
  // the adoption of login data into the local account.
  bool PeerIsOwnUser();
  // Answers "-ERR Sorry, command line too long" and closes.
  void LineTooLong() override;

  // The handle the window keeps for a held session.
  TPop3SessionHandle Handle() const { return TPop3SessionHandle(FSelf); }

  // --- State, for the window and tests ---
  std::uint8_t State() const { return FState; }
  const std::string& UserName() const { return FUserName; }
  TLocalAccountRef LocalAccount() const { return FLocalAccount; }
  TRemoteAccountRef RemoteAccount() const { return FRemoteAccount; }
  int MailboxCount() const { return static_cast<int>(FMessages.size()); }
  bool LoginHeld() const { return FLoginHeld; }
  bool Relayed() const { return FPassThrough != nullptr; }
  TClaimOwner ClaimOwnerToken() const { return FClaimOwner; }
  // The server's log source + "(" + connection number + ")".
  const std::string& ClaimText() const { return FClaimText; }

  // Runs the end of the session once: the messages a reader took without
  // QUIT go to the held-mail queue, flags and claims are released. Called by
  // the destructor, by the server before it goes, and when the session times
  // out (its close may then wait long for replies the reader does not take).
  void EndSession();

 private:
  // CAPA, in any state after the banner: the capability list.
  void HandleCapa(const std::string& line);
  void HandleUser(const std::string& argument);
  // Takes the login's turn (login_turns.h) and judges the password then.
  void HandlePass(const std::string& argument);
  void JudgePass(const std::string& argument);
  // The login turns' keys of this session's attempt.
  std::vector<std::string> LoginKeys();
  // Notes the outcome of the password's judgement in the login turns.
  void LoginFailed();
  // Finds or creates the web-mail account of the login; false (replied)
  // when the service refuses it.
  bool WebmailLogin(const std::string& baseName, bool hotmail);
  // The reply to a wrong password (`why` is logged); the session awaits USER
  // again.
  void RefuseLogin(const std::string& baseName,
                   const std::string& why = "Bad password given for valid user.");
  void Reply(const std::string& text);
  // Input waits while the session waits on something else (a test login, the
  // relay, a held login); resuming inside a command takes effect once the
  // command has ended.
  void PauseInput();
  void ResumeInput();
  void HandleTransaction(TPop3Command code, const std::string& line, const std::string& argument);
  void HandleQuit(const std::string& line);
  // The QUIT's removals have ended (`error` empty when they went well):
  // "+OK ", and the sign-off. An error in staging them (the deletions could
  // not be recorded: nothing was removed) answers "-ERR some deleted messages
  // not removed"; an error of the commit that followed (`committing`: the
  // deletions are recorded, the messages gone from the mailbox, only the
  // files wait for the start-up) answers kPop3DeletionsFinishedLater.
  void AnswerQuit(const std::string& error, bool committing = false);
  void SendRetr(const std::string& argument);
  void SendTop(const std::string& argument);
  // The message's whole text for RETR or TOP. False, after the reply
  // kPop3UnreadableMessage and a log line that says why, when its file
  // cannot be read whole now: nothing is then marked read or taken. Without
  // `keep`, text read from the file now is not kept in the message.
  bool ReadForReader(TEmailMsg& msg, const char* command, const std::string& argument,
                     TStringList& text, bool keep = true);
  // RETR's reply from the message's file as it lies on the disk: read,
  // dot-stuffed and queued a piece at a time, with the lines a load would
  // give it, so that a large message is never whole in memory beside the
  // queue. False, after the reply kPop3UnreadableMessage and a log line, when
  // the file cannot be read whole; a file that changes under it ends the
  // connection before the closing ".": the reader never takes a cut message
  // for a whole one.
  bool SendFileText(const std::string& path, const std::string& argument);
  void SendListing(TPop3Command code, const std::string& argument);
  // Enters the transaction state and fills the mailbox, unless another
  // session reads an overlapping one (MailboxInUse): then "[IN-USE]" and the
  // session awaits USER again.
  void FinishLogin();
  // Another session of the server in the transaction state (a held login
  // too) holds a mailbox overlapping the one this login would get: the same
  // local account's, and either the same remote account's or one of the two
  // is the local account's whole mailbox. Readers of different remote
  // accounts go side by side; relayed and intercepted sessions without an
  // account hold no mailbox.
  bool MailboxInUse();
  void ReleaseMailbox();
  // The mailbox could not be opened: "-ERR [SYS/TEMP]", and the session
  // awaits USER again.
  void RefuseMailbox();
  // What the store needs to fill and end this session's mailbox (the queue
  // and, without a remote account, whether it gets every message are the
  // filling's own).
  TMailStore::TMailboxSession MailboxSession() const;
  // Sends the lines and the terminating "."; false when closed.
  bool SendBlock(std::vector<std::string> lines);
  // After a wait that ran the event loop: the session is still there for
  // the peer.
  bool StillConnected() const;
  // The processed-incoming queue of the account's repository.
  TEmailMsgList* Queue(const TLocalAccountRef& account) const;
  // Notes that the reader took the last RETR reply whole.
  void ConfirmPendingRetr();

  TPop3Server* FPop3Server;
  std::uint8_t FState = 0;
  std::string FUserName;
  std::string FPassword;
  TLocalAccountRef FLocalAccount;
  TRemoteAccountRef FRemoteAccount;
  std::vector<TEmailMsgRef> FMessages;
  // Per mailbox position: the reader took a RETR reply of it whole.
  std::vector<bool> FTaken;
  // Per mailbox position: the side record's UIDL and source account as they
  // were when it was listed (RecordKey).
  std::vector<std::string> FRecordKeys;
  // The last RETR reply (mailbox index, the send count at its end) until its
  // taking is confirmed; index -1 when none.
  int FPendingRetr = -1;
  std::int64_t FPendingRetrEnd = 0;
  std::int32_t FLastAccessed = 0;
  std::int32_t FRetrievedCount = 0;
  // For the session's summary: TOP replies sent, and the deletions its QUIT
  // committed.
  std::int32_t FTopCount = 0;
  std::int32_t FDeletedCount = 0;
  std::int32_t FQuitDeletions = 0;  // what the QUIT staged, counted once durable
  std::string FHeldReply;
  bool FLoginHeld = false;
  bool FQuitReceived = false;
  bool FDestinationLooked = false;
  std::string FOriginalDestination;
  int FPeerOwnUser = -1;  // -1 not yet looked up
  bool FAccepted = false;  // let in by AcceptPeer
  std::string FPeerKey;
  // The keys of the login being judged; empty outside a PASS.
  std::vector<std::string> FLoginKeys;
  // The wait of a PASS for its turn.
  std::unique_ptr<platform::Timer> FLoginTurn;
  std::unique_ptr<TQuorClientSocket> FPassThrough;
  TClaimOwner FClaimOwner;
  std::string FClaimText;
  std::int64_t FLastClaimRenewal = 0;
  bool FEnded = false;
  bool FInCommand = false;
  bool FResumeAfterCommand = false;
  std::shared_ptr<TPop3ServerSpawnedSocket*> FSelf;

  friend class TPop3Server;
};

}  // namespace halvorn
