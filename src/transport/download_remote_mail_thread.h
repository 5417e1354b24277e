// The worker that fetches the user's mail from the remote POP3 accounts into
// the unprocessed-incoming queue.
//
// For every account it selects it logs in, lists the messages by UIDL,
// deletes on the server what the reader deleted through the local POP3
// server, downloads what it has not seen, stores each message with a
// Received line of its own and a raw backup, and logs off. The mail of an
// account whose processing is switched off ("Process using Halvorn") is
// fetched too and stored as the server has it, straight into the
// processed-incoming queue: the local account's reader gets it so. Login
// failures are counted and, at a threshold, reported to the user as a
// message in the processed-incoming queue. Web-mail accounts go to the
// web-mail download.
//
// The window creates the thread suspended (CreateQuorThread<...>(true)), sets
// its time-out and starts it with a selection mode; the thread suspends itself
// when the selection takes nothing. It reports progress by posting
// WM_POP_STATUS and an escaped error with WM_DOWNLOAD_THREAD_FAILED.
//
// What must survive a crash and a power cut: the messages of a connection
// are stored through batches of the mail store (mail_store.h) of at most 100
// messages each. A full batch is committed on a helper thread while the
// connection fills the next one (one such commit at a time); before the
// connection sends any DELE or its QUIT, and at its end, it waits for that
// commit and commits the batch it was filling. A message's UIDL is recorded
// as downloaded only once its batch has committed, and the accounts are
// saved (accounts_saver.h) after each connection that changed a UIDL state.
// A message of the account and UIDL found in the store is recorded rather
// than fetched again.
//
// A server that lists PIPELINING in its answer to CAPA (RFC 2449) is sent
// the RETRs of up to 16 messages ahead, several in one write, so that it
// sends while the thread stores; a DELE or the QUIT goes out only once
// every RETR before it has been answered and stored, and the batch holding
// those messages committed. Any other server gets one command at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/app/main_window_notifications.h"
#include "foundation/net/quor_client_socket.h"
#include "foundation/text/string_list.h"
#include "foundation/threads/quor_thread.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "message/store/mail_store.h"

namespace halvorn {

class TEmailHeader;
class TEmailMsgList;
class TMessageRepository;

// The "LimitDownloadCount" switch of the registry section "Download": on
// unless the registry says otherwise; read once, on first use. While on, one
// connection stores at most 100 messages of an account and nothing is
// fetched while more than the queue cap wait unprocessed. Any thread.
bool LimitDownloadCount();
// Overrides the switch (the benchmark, tests).
void SetLimitDownloadCount(bool on);
// Test seam: the messages of one batch (100 unless set; 0 restores it), so
// that a few messages exercise the commits made aside.
void SetDownloadBatchSizeForTests(int messages);
// Test seam: the bytes of a message held in memory before the rest of it
// goes on into a spool file (4 MiB unless set; 0 restores it), so that small
// messages take the large messages' road.
void SetDownloadSpoolBytesForTests(std::int64_t bytes);

// The last error text of a web-mail download. Any thread.
std::string LastWebmailError();

// Account selection modes of StartWithMode.
enum TDownloadMode : std::uint8_t {
  dmAny = 0,           // any other trigger: every account
  dmCheckNow = 1,      // the "Check for Mail Now" button, the window: every account
  dmTimer = 2,         // timers and the Status tab: used in this run or the last
  dmStartup = 3,       // the check at start-up: used in the last run
  dmReaderWaiting = 4, // a POP3 session waits: used in this run
  dmShutDown = 5,      // shut-down: none
  dmOneAccount = 6,    // a menu item for one account: the waiting ones
  dmPendhold = 7,      // the Pendhold view: used in this run or the last
};

class TDownloadRemoteMailThread : public TQuorThread {
 public:
  // Frees itself when it ends. Make it with CreateQuorThread<...>(true).
  TDownloadRemoteMailThread();
  ~TDownloadRemoteMailThread() override;

  // Sets the mode, then resumes the thread. Any thread.
  void StartWithMode(std::uint8_t mode);
  // The line time-out (60000 ms unless set); also applied to a live client.
  // Any thread.
  void SetTimeOut(int ms);
  int TimeOut() const { return FTimeOut.load(); }

  // The window's request to stop the thread (shut-down): set it, then start
  // the thread with mode 5. The client's waits end at once.
  std::atomic<bool> FStopRequested{false};
  // The window's cancel (its button, WM_CANCEL_DOWNLOAD): the connection
  // ends as at a stop, with QUIT where the dialogue allows, and the thread
  // takes no further account until the next StartWithMode.
  void CancelDownload() { FCancelRequested.store(true); }
  bool CancelRequested() const { return FCancelRequested.load(); }

  // Execute has ended.
  bool Finished() const { return FFinished.load(); }

  // The most messages stored from one account in one connection, and the
  // most that may wait unprocessed (1000 in developer mode, else 100).
  int MaxPerAccount() const { return FMaxPerAccount; }
  int QueueCap() const { return FQueueCap; }

  // The checks in a row at which a server refuses one message (its RETR or
  // DELE) before the user is told, once, in a notice.
  static constexpr int kTellAfterChecks = 3;
  // The checks after its deletion was taken that may still list a message
  // (a provider that shows deletions a session or two late) before the
  // user is told, once, that the provider keeps deleted mail. Such a
  // message is neither fetched nor deleted again: a second DELE helps no
  // provider that took the first, and would remove whatever message the
  // server may have given the UIDL since.
  static constexpr int kKeptChecks = 3;
  // The connections one check may make to an account beyond its first,
  // each to commit the reader's deletions, or to fetch the mail after a
  // message that failed, without that message.
  static constexpr int kMoreSessions = 8;
  // The connections of one check that may break before they stored any
  // message and still be followed by another for the mail after it: a
  // provider that cuts every RETR gets this many a check, not one per
  // message (deletions waiting still get theirs, up to kMoreSessions).
  static constexpr int kFruitlessSessions = 2;

 protected:
  void Execute() override;

 private:
  // The client states.
  enum : std::uint8_t {
    csIdle = 0,
    csConnecting = 1,
    csBanner = 2,
    csUser = 3,
    csPass = 4,
    csUidl = 5,
    csUidlListing = 6,
    csList = 7,
    csListListing = 8,
    csRetr = 9,
    csMessage = 10,
    csDele = 11,
    csQuit = 12,
  };

  bool StopHolds();
  bool ConnectAccount();
  // The login dialogue on the connected client (pop3_protocol.h); on
  // success the UIDL listing is asked for.
  void Login();
  // The server refused the login at the step (TPop3LoginOutcome::TStep)
  // with the reply: busy (RFC 2449/3206 codes) ends the account until the
  // next check, anything else is a login failure in the server's words.
  void LoginRefused(int step, const std::string& line, const std::string& banner);
  // The server refused the password (its reply): a login failure, or the
  // account merged into another of the same login at the same server.
  void PasswordRefused(const std::string& line);
  // CAPA after the login: notes whether the server takes pipelined
  // commands. False when the account ended (no reply).
  bool AskCapabilities();
  bool SelectNextAccount();
  bool ModeAllows(const TRemoteAccount& account) const;
  void ReadReply();
  // Handles one reply line; may take its text.
  void HandleReply(std::string& line);
  // The UIDL a listing line gives the message `number`: the server's, or for
  // a UIDL it listed before in this listing a form of its own.
  std::string TakeListedUidl(std::int32_t number, const std::string& uidl);
  // Decides the messages after the last one decided: sends the RETRs (with
  // a pipelining server several in one write, up to the window), or, once
  // no reply is under way, a DELE or the QUIT.
  void ProcessNextMessage();
  // Sends the RETR lines gathered (each ending in CR LF), if any.
  void FlushRetrCommands(std::string& commands);
  void StoreMessage();
  // Takes the next line of the message being received.
  void AddMessageLine(std::string line);
  // Moves the message into a spool once it is past the spool size; false
  // when no spool could be made (the message then stays in memory).
  bool StartSpool();
  void AppendToSpool(const std::string& line);
  void WriteSpoolBuffer();
  // Forgets the message being received (its lines and its spool).
  void ClearMessage();
  // Waits for the commit under way on the helper thread, then commits the
  // batch being filled; false (logged) when either failed.
  bool CommitBatch();
  // Hands the full batch being filled to the helper thread for its commit
  // (after waiting for the one before) and starts a new one; false (logged)
  // when the commit before failed.
  bool CommitBatchAside();
  // Waits for the commit on the helper thread, if any; false (logged) when
  // it failed.
  bool WaitCommitAside();
  void SendQuit();
  // The server would not give (RETR) or delete (DELE, QUIT) the message of
  // the UIDL, in its words: logged with them, counted for the UIDL across
  // checks (the store keeps the count), and told to the user once the
  // count reaches kTellAfterChecks. The message is tried again next check.
  void MessageRefused(const TRemoteAccountRef& account, const std::string& uidl,
                      const std::string& command, const std::string& words);
  // After a message of `bytes` could not be stored: when the disk refused
  // it for want of room, the user is told once (while this thread lives)
  // that it waits on the server for room.
  void TellUserNoRoom(const std::string& uidl, std::int64_t bytes);
  // The notice that tells the user of a message the server keeps refusing.
  void TellUserOfRefusal(const TRemoteAccountRef& account, const std::string& uidl,
                         const std::string& command, const std::string& words, int checks);
  // The UIDL whose reply was awaited when the line failed: the message being
  // received or asked for, or the one being deleted. Empty when none.
  std::string AwaitedUidl() const;
  std::string AwaitedCommand() const;
  // The line failed while a reply was awaited (a time-out, a closed line):
  // logged, and counted against the message asked for.
  void LineFailed();
  // A message failed in a way that ends the connection without QUIT (the
  // line cut or stalled while its RETR or DELE was answered, a reply
  // neither good nor an error), which undoes this connection's deletions:
  // the message is left out for the rest of the check, and a new
  // connection commits the other deletions without it.
  // `notStored`: the message came whole but could not be stored (the disk
  // had no room), where otherwise the server broke the connection.
  void MessageBrokeConnection(const std::string& uidl, bool notStored = false);
  // The listing holds a message the reader deleted that this check has not
  // yet had deleted.
  bool DeletionsWaiting() const;
  // Listed mail still new to this check: not stored, not failed, not under
  // way, and the check's download limit not reached.
  bool NewMailWaiting();
  // What becomes of listed message `number` of state us_Deleted: its DELE
  // is sent (none was taken yet); it is left alone (its deletion was taken:
  // the user is told once when the server lists it past kKeptChecks
  // checks; or NumberedDeletionUnsized); or it is new mail (listed at
  // another size than the message deleted under its UIDL: the server gave
  // the UIDL anew).
  enum class TDeleted { Dele, Leave, New };
  TDeleted DecideDeleted(std::int32_t number, const std::string& uidl);
  // The reader deleted the message fetched under the UIDL that is message
  // `number`'s number, and no size of that message is noted (the listing
  // that no longer held the number forgot it while the reader kept its
  // copy): the number may name any message now, so no DELE goes for it.
  bool NumberedDeletionUnsized(std::int32_t number, const std::string& uidl) const;
  // Once UIDL and LIST are both in: the states of UIDLs the server no
  // longer lists go, and FFetchedNumbered holds what was fetched under the
  // numbers among them.
  void CullListedUidls();
  // The server lists message `number` under the UIDL that is its number, at
  // another size than the message fetched, or deleted in the reader, under
  // that UIDL had: its UIDLs are message numbers that moved when an earlier
  // message went, and which message it names cannot be told. Logged; the
  // message is neither fetched nor deleted in this check.
  bool NumberedUidlMoved(std::int32_t number, const std::string& uidl);
  // Message `number` waits on the server under a UIDL that is its number
  // and names no message Halvorn can tell (NumberedUidlMoved,
  // NumberedDeletionUnsized): counted once a check; the user is told at
  // the end of the connection once it has waited kKeptChecks checks.
  void NumberWaits(std::int32_t number, const std::string& uidl);
  // One notice, naming every number that waits in this check, when one has
  // waited kKeptChecks checks, unless the user was told of others that
  // still wait (then only the log says it).
  void TellUserNumbersWait();
  // The server lists message `number` under the UIDL that is its number, at
  // another size than its own record holds, and at the size of a message
  // Halvorn fetched under a higher number and no longer finds there: it is
  // that message, moved down when earlier mail went, not new mail. Logged;
  // the number is kept on the server (neither fetched nor deleted) while
  // the server lists it; or, when that message's deletion was taken (a
  // server that carries deletions out late), the number takes over the
  // pending deletion, and the late deletion removes it.
  bool FetchedMessageMovedHere(std::int32_t number, const std::string& uidl);
  // FetchedMessageMovedHere for each listed message that may be one
  // Halvorn fetched under a higher number, as soon as the LIST is in.
  void TellMovedMessages();
  // One notice for the messages of this check that the server still lists
  // kKeptChecks checks after their deletion was taken, unless the user was
  // told of others that it still lists (then only the log says it).
  void TellUserProviderKeepsDeleted();
  // What befell the line (FLineError) in the log's words: a time-out, a
  // line the server closed, or the socket's own error.
  std::string LineFaultWords() const;
  void WriteLine(const std::string& line);
  void SetState(std::uint8_t state);
  void FinishAccount();
  void Abort();
  // A login failure, told in a notice at the warning count; `noLoginHelps`
  // (a provider that demands TLS) leaves out the account form.
  void ReportLoginFailure(const std::string& error, bool noLoginHelps = false);
  void DownloadWebmailAccount();
  void OnClientDisconnect();
  void OnClientError(const std::string& text);
  // The account's mailbox address: its EmailAddress, else the first To or
  // CC address of the header that belongs to the account (learnt).
  std::string MailboxAddress(TEmailHeader& header);
  bool AddressBelongsToAccount(const std::string& domain);
  // The repository of the local account being worked on.
  TMessageRepository* Repository() const;
  // This connection's batch (made when there is none).
  TMailStore::TBatch& Batch();
  std::string ReceivedLine();
  // The UIDLs of this account's messages in the six queues, built once per
  // connection (a miss is the store's to confirm).
  bool AccountHoldsUidlIndexed(const std::string& uidl);
  void BuildUidlIndex(std::set<std::string>& index);
  std::string UserId() const;

  std::atomic<std::uint8_t> FMode{0};
  std::atomic<bool> FCancelRequested{false};
  std::atomic<bool> FFinished{false};
  std::atomic<int> FTimeOut{60000};
  TLocalAccountRef FLocalAccount;
  TRemoteAccountRef FRemoteAccount;
  std::unique_ptr<TQuorClientSocket> FClient;
  std::uint8_t FState = csIdle;
  // UIDLs by message number, from the UIDL listing.
  std::map<std::int32_t, std::string> FUidls;
  // The message numbers of the LIST listing, in order; the sizes it gave,
  // by number, then by UIDL.
  std::vector<std::int32_t> FNumbers;
  std::map<std::int32_t, int> FSizeOfNumber;
  std::map<std::string, int> FListedSizes;
  // UIDLs of this session that the server gave anew to new mail (TDeleted::
  // New): a reader may hold them for the messages deleted.
  std::set<std::string> FGivenAnew;
  // The account's fetched messages under UIDLs that are message numbers,
  // with their sizes at the fetch and their deletions taken, as they were
  // before this session's cull (FetchedNumberedSizes); one that moved is
  // taken off once matched.
  std::map<std::string, TMailStore::TFetchedNumbered> FFetchedNumbered;
  // This connection's UIDL listing is whole: its cull waits for the LIST.
  bool FUidlsComplete = false;
  TStringList FLines;
  // A message past the spool size goes on, whole, into an unnamed temporary
  // file: only its header lines stay in FLines (the name, the mailbox). The
  // text of the lines in FLines, then the spool's, in bytes with their
  // CR LFs; FSpoolBuffer gathers its next piece.
  std::int64_t FMessageBytes = 0;
  int FSpool = -1;
  std::string FSpoolBuffer;
  std::string FSpoolError;
  // The message being received is of an account whose mail is not
  // processed: taken when its RETR is answered, so that its lines and its
  // storing agree.
  bool FMessageUnprocessed = false;
  // The line end of the RETR's "+OK": the server's own. Only a "." line
  // between two of them ends the message; after another end the line before
  // was left open and a "." is text.
  TLineEnd FServerLineEnd = TLineEnd::CrLf;
  bool FMessageLineOpen = false;
  std::int32_t FMessageCount = 0;
  std::int32_t FCurrent = 0;  // entry of FOrder of the last message decided, 1-based
  // The positions in FNumbers (1-based) in the order they are decided: a
  // message the server refused at an earlier check comes after the others,
  // so that it holds none of them back.
  std::vector<std::int32_t> FOrder;
  // UIDLs the server listed for more than one message in this connection
  // (and the forms the later ones are fetched under): none of those
  // messages is deleted while it does. FUidlsSeen: how often each UIDL was
  // listed so far.
  std::set<std::string> FListedTwice;
  std::map<std::string, int> FUidlsSeen;
  // ReadReply waits for a line; the client's error text while it did.
  bool FAwaitingReply = false;
  std::string FLineError;
  // The connection ended with the server's good reply to QUIT.
  bool FQuitConfirmed = false;
  // Per check of an account (kept across the connections one check makes):
  // UIDLs not to ask for again in this check (a message that broke a
  // connection; a deletion a QUIT committed), and the connections made
  // beyond the first.
  std::set<std::string> FDoneThisCheck;
  int FMoreSessions = 0;
  // Of this check: the connections that broke on a message before storing
  // one, and the messages the connections before this one fetched (the
  // download limit is the check's, not each connection's).
  int FFruitlessSessions = 0;
  std::int32_t FFetchedThisCheck = 0;
  // The connection ending now is to be followed at once by another to the
  // same account (FAgainAfterQuit: once its QUIT is answered "+OK"); the
  // account that SelectNextAccount takes next, before any other.
  bool FAgain = false;
  bool FAgainAfterQuit = false;
  TLocalAccountRef FAgainLocal;
  TRemoteAccountRef FAgainRemote;
  bool FSessionAgain = false;
  // UIDLs whose message the server kept kKeptChecks checks after their
  // deletion, to be told at the end of the connection.
  std::vector<std::string> FKeptAfterDelete;
  // Per check: the UIDLs (message numbers) whose message waits on the
  // server (NumberWaits), with the sizes listed. Of this connection: those
  // that reached kKeptChecks, to be told at its end.
  std::map<std::string, int> FNumbersWaiting;
  std::vector<std::string> FNumbersToTell;
  // Account id and UIDL of each message the user was told has no room.
  std::set<std::string> FToldNoRoom;
  // The positions whose RETR was sent and whose message has not been
  // stored, in order: the first is the one being received.
  std::deque<std::int32_t> FInFlight;
  // The server listed PIPELINING in its capabilities.
  bool FPipelining = false;
  std::string FDeletingUidl;
  TStringList FDeletedUidls;
  std::int32_t FDownloaded = 0;
  std::int32_t FDeleted = 0;
  std::string FLastCommand;
  const std::int32_t FMaxPerAccount = 100;
  std::int32_t FQueueCap = 100;
  bool FFinishing = false;
  bool FStatesChanged = false;
  std::string FServerAddress;
  // Per connection: the UIDL index and when it was built, the mailbox
  // address of each domain looked up, and the owner of the claim on a
  // message being stored.
  bool FIndexBuilt = false;
  std::set<std::string> FUidlIndex;
  std::map<std::string, bool> FDomainChecks;
  TClaimOwner FClaimOwner;
  // The store's batch of the connection being filled, and the UIDLs stored
  // through it since its last commit.
  std::unique_ptr<TMailStore::TBatch> FBatch;
  std::vector<std::string> FStoredUidls;
  // The batch committed on the helper thread. Declared last so that it is
  // destroyed (waiting for the commit) before anything the commit's actions
  // may touch.
  TMailStore::TAsideCommit FAsideCommit;
};

}  // namespace halvorn
