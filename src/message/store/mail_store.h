// The mail store: the one owner of what makes a message safe.
//
// A message lives in several places on the disk: its message file in the
// folder of its queue (with the processing marks in its property line), its
// side record (EmailInfo/<Id>.dat), its raw backup and report files, and the
// UIDL state its source account keeps in the accounts file (where each file
// lies: store_files.h). Every transition that changes more than one of them
// goes through here, and one Recover at start-up finishes or undoes whatever
// a crash interrupted:
//
//   transition             who asks                  made safe by
//   store a download       the download thread       its batch's commit, before
//                                                    the UIDL is recorded
//   begin, end pre-        the incoming processing   the claim; the marks stay in
//     processing                                     memory (no file holds them)
//   begin a run            the incoming processing   the claim, kept in the run's
//     (incoming road)                                batch until its commit
//   commit a processed     the incoming processing   its batch's commit, before
//     one, pass on, relay                            the claim is let go
//   hold, trash, move      actions, the window       the batch the message is
//                                                    open in (or at once in none)
//   obliterate             the queues                the same
//   expunge on QUIT        the local POP3 server     states saved, files removed,
//                                                    one commit, then "+OK"
//   open, close a mailbox  the local POP3 server     the session's batch, committed
//                                                    before the login reply / as
//                                                    the session ends
//   record, forget a UIDL  the download thread       a record once its batch has
//                                                    committed; a forgotten state
//                                                    at once
//   cull UIDLs             the download thread       the states go at once (the
//                                                    caller saves the accounts);
//                                                    only messages a reader took
//                                                    (their "Taken" mark) flagged
//   store a notice         the download, the POP3    its batch's commit, before
//                          server, the lists         the caller goes on
//   join split messages    the incoming processing   each step durable in turn
//   begin, commit          the outgoing processing   the claim; its batch's
//     (outgoing road)                                commit before the claim goes
//   store a submission     the ESMTP server          its batch's commit, before
//                                                    the reply to the message text
//   take for sending       the send thread           the claim, kept until the
//                                                    batch of its outcome commits
//   sent                   the send thread           its batch's commit, after
//                                                    the peer's acceptance
//   requeue                the send thread           its batch's commit (message
//                                                    and temporary notice)
//   give up                the send thread           the notice replaces the
//                                                    message at the commit: one
//                                                    or the other, never neither
//   send on                the forward and bounce    the run's batch's commit
//                          actions
//   cancel a send          the cancel link, the      its batch's commit; a message
//                          send options              taken for sending is refused
//   store a copy           rule actions              the run's batch's commit
//   release held mail      the held-mail viewer      its batch's commit
//   delete, expire held    the held-mail viewer,     the UIDL states saved first,
//     mail                 the held-mail expiry      then the files; side records
//                                                    and reports once the removal
//                                                    is durable (a commit that
//                                                    went well)
//   remove one message     a worker (its own), a     its batch's commit
//                          link's command
//   give an account's      the Accounts tab          its batch's commit, then
//     mail back                                      its UIDLs forgotten
//   change send options,   the send options, the     its batch's commit
//     give a release time  held-mail expiry
//
// The message operations (TEmailMsg::SaveToFile,
// SendToPendhold, MoveToTrash, Obliterate, SetUidl; the queues' and the
// repository's members) keep their interfaces and file formats; underneath
// they stage their writes and moves in the batch the message is open in
// (TEmailMsg::OpenBatch), and write at once when it is open in
// none. Every verb here takes the TBatch it stages into and opens there the
// messages it takes or stores; the batch belongs to the messages, never to a
// thread. Workers, windows and the POP3 server call the operations here and
// touch no message file, mark, side-record file or UIDL state themselves.
//
// The record. Every stored message has one (message_record.h), in the
// store's table for as long as the message lives: its file's path and
// staged write, its queue, its index entry, its claim, its deleted flag and
// the batch it is open in. The message keeps only its content; its verbs
// that store, move, claim or index are each one call into its record. A
// message with no record is content only and writes nothing.
//
// The index. Every queued message's record keeps, apart from its text, what
// the look-ups need (TEmailMsg::IndexEntry: UIDL, source account, size,
// marks), read once when its queue loads it or set when it is stored. The store
// keeps one table of them keyed by account and UIDL (store_index.h), staged
// messages included; presence by UIDL, the duplicate check and the mailbox
// of a POP3 session read only that table. A queued message nobody works on keeps only that: its text is
// released once its batch has committed or its reader has it.
//
// What a crash or a power cut leaves. Every message once and whole: in its
// old form and queue, or in its new form and queue, never empty, truncated
// or twice. A downloaded message whose batch did not commit is not in the
// store, and its UIDL was not recorded, so the server still has it and the
// next download fetches it. A QUIT whose "+OK" was not sent may or may not
// have removed the reader's deletions; their UIDL states are saved first, so
// Recover removes any left and the download deletes them on the server.
//
// Threads. Any thread may use the store; a TBatch belongs to the thread that
// fills it (it may be handed whole to another thread for its commit, see
// TAsideCommit). Lock order as for the repository (repository, queue,
// message, accounts); the store takes no lock of its own around them. A
// record's index and claim locks come after the message's; the index's lock
// ("StoreIndex_CS") and the table of records' ("MessageRecords_CS") come
// last, after all of them, and are never held while the store calls out or
// touches the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/files/durability_batch.h"
#include "foundation/text/string_list.h"
#include "message/accounts.h"
#include "message/email_msg.h"
#include "message/store/held_row.h"
#include "message/store/store_files.h"

namespace halvorn {

class TEmailHeader;
class TEmailInfo;
class TEmailMsgList;
class TMessageRepository;

// Why Recover removed a message the reader had deleted before a restart.
inline constexpr const char* kInterruptedQuitReason = "Deleted by the mail reader before a restart";
// Why Recover moved a second copy of one message (same account, same UIDL)
// out of a queue into the trash.
inline constexpr const char* kRepeatedCopyReason =
    "Another copy of this message (same account and unique identifier) is in the same queue";

// A downloaded message as the download thread hands it to the store.
struct TDownloadedMessage {
  TStringList Lines;         // the message as received (dot-stuffing undone)
  std::string ReceivedLine;  // the program's own Received line, put first
  // Its account's mail is not processed: it goes straight to the
  // processed-incoming queue, without a Received line or a backup, so the
  // reader gets the server's bytes.
  bool Unprocessed = false;
  std::string Uidl;
  // The provider listed Uidl before for a message since deleted there: a
  // reader may still know that message by it, so this one lists a form of
  // its own (listed_uidls.h).
  bool UidlGivenAnew = false;
  TRemoteAccountRef Account;
  std::string Mailbox;   // the account's mailbox address ("MailBox")
  std::string SourceIP;  // the server's address ("SourceIP")
  // What its file is named after (SubjectForFileName of its header); empty:
  // read from Lines.
  std::string Subject;
  // Mail too large to be held whole: its text (CR LF lines, as the file
  // keeps it) is the first SpoolBytes of this open file, copied into the
  // message's file and its backup in pieces; Lines then holds only its
  // header lines (from the first line on). The caller closes it.
  int Spool = -1;
  std::int64_t SpoolBytes = 0;
};

// What TEmailMsg::GetSubject gives for a message with this header: the
// decoded Subject, else the Message-ID, else "No subject". A new message's
// file is named after it.
std::string SubjectForFileName(TEmailHeader& header);
// SubjectForFileName of the header of a message's lines (read after an mbox
// separator line, when one comes first).
std::string SubjectOfLines(const TStringList& lines);
// The first line is an mbox separator ("From " and the envelope sender).
bool IsMboxSeparatorLine(const TStringList& lines);

// The held-mail reason of what was left of a damaged message file
// (TMailStore::SetAsideDamaged): what was wrong, and the name the file was
// kept under.
std::string DamagedHoldReason(const std::string& damage, const std::string& setAsideName);

class TMailStore {
 public:
  class TAsideCommit;
  // A batch of transitions: the verbs handed it stage their writes and
  // moves in it, and so do the messages open in it (their files, side
  // records, reports and backups: TEmailMsg::OpenBatch), whichever thread works on
  // them; Commit makes it all durable together. Messages kept claimed stay
  // claimed until then, so nobody serves or takes a message whose file is
  // not in place yet.
  class TBatch {
   public:
    explicit TBatch(TMailStore& store);
    // Drops what was not committed (logged when anything was staged): the
    // files stay as they were; messages kept are put back where their files
    // lie, with their unsaved changes dropped, and their claims let go.
    ~TBatch();
    TBatch(const TBatch&) = delete;
    TBatch& operator=(const TBatch&) = delete;

    // Opens the message in the batch until the batch has committed or is
    // dropped: the message's own writes stage here meanwhile. Opened in
    // another batch before, it is open in this one from now on.
    void Open(const TEmailMsgRef& msg);
    // The message is open in the batch (Open) and stays claimed by `owner`
    // until the batch has committed (or gone); then its claim goes and,
    // when its file holds it, its text (after a commit also what its
    // analysis found: its reports are written).
    void KeepClaimed(const TEmailMsgRef& msg, TClaimOwner owner, const std::string& text);
    // Runs after the commit (also a failed one), in the order given.
    void AfterCommit(std::function<void()> action);
    // Tidying that nothing waits for, run only after a commit that went well
    // (a file that may go unflushed once the removal of what it served is
    // durable): at the end of the commit, after the AfterCommit actions,
    // unless the batch hands it on (TidyInto). Dropped when the commit fails.
    void TidyAfterCommit(std::function<void()> action);
    // The tidying of the batch's commits that went well is appended to
    // `sink` instead of run: its maker runs it while it would wait anyway
    // (the send thread: while the server stores the next message). `sink`
    // outlives the batch's commits.
    void TidyInto(std::vector<std::function<void()>>* sink) { FTidySink = sink; }
    // Runs once, on the committing thread, as soon as the next commit's
    // files are safe from a power cut, which may be before the commit ends
    // (TDurabilityBatch::SetOnDurable); not when it fails. The messages
    // join their queues only at the commit's end (AfterCommit): this only
    // tells that they will.
    void OnDurable(std::function<void()> action) { FDurability.SetOnDurable(std::move(action)); }
    // The contents staged from now on are written by Commit, on whichever
    // thread commits, not when they are staged (TDurabilityBatch
    // SetDeferWrites): for a maker that hands its batch to another thread
    // for the commit (TAsideCommit).
    void DeferWrites();
    // Its commits flush only what it holds, leaving what earlier commits
    // left to ride to another batch (TDurabilityBatch SetLeavesRiders): for
    // a committer whose next step waits on the commit.
    void LeaveRiders() { FDurability.SetLeavesRiders(true); }
    // Commits, then lets the kept messages go, closes the open ones and runs
    // the actions. Answers the commit's error (empty on success). The batch
    // may be used again.
    std::string Commit();
    // Nothing staged, open, kept or waiting to run.
    bool Empty() const;
    // Messages kept or stored in the batch.
    int MessageCount() const { return FMessageCount; }
    // The batch of a store the message is open in (Open), while that batch
    // lives; null when the message is open in none or only in a durability
    // batch of its own. For a step that stages beside the message's own
    // writes without being handed the batch (a rule action that stores a
    // copy in its run's batch). Any thread; the caller's batch must not go
    // while it uses the answer.
    static TBatch* Of(const TEmailMsg& msg);

   private:
    friend class TMailStore;
    friend class TAsideCommit;
    void LetGo(bool committed);
    // Handed over for its commit elsewhere: its messages stage nothing more
    // here (they stay held until the commit).
    void CloseMessages();
    // Closes the messages opened here (see the destructor for the order).
    void CloseOpened(bool committed);

    TMailStore& FStore;
    TDurabilityBatch FDurability;
    // The messages open in the batch, held until it has committed or gone.
    std::vector<TEmailMsgRef> FOpened;
    struct TKept {
      TEmailMsgRef Msg;
      TClaimOwner Owner;
      std::string Text;
    };
    std::vector<TKept> FKept;
    std::vector<std::function<void()>> FAfter;
    // The tidying of the next commit, and where it goes (null: run there).
    std::vector<std::function<void()>> FTidyNext;
    std::vector<std::function<void()>>* FTidySink = nullptr;
    int FMessageCount = 0;
    // While the actions of a commit that went well run (AfterCommit): a
    // step that may only follow a durable commit asks it.
    bool FCommitted = false;
  };

  // A batch's commit on a helper thread while its maker fills the next
  // batch: one commit at a time, in the order they were started. The maker
  // hands over the batch whole and stages nothing into it afterwards; the
  // messages open in it stay so until its commit, and the maker leaves them
  // alone meanwhile (they are claimed, or new and in no queue yet).
  // Belongs to the maker's thread. The helper thread is made at the first
  // Start and kept until the object goes: a thread made for each commit may
  // start milliseconds late on a loaded machine, and a maker that waits for
  // every commit (the ESMTP server's reply) would pay that each time.
  class TAsideCommit {
   public:
    TAsideCommit() = default;
    // Waits for the commit still running, then ends the helper thread.
    ~TAsideCommit();
    TAsideCommit(const TAsideCommit&) = delete;
    TAsideCommit& operator=(const TAsideCommit&) = delete;

    // Waits for the commit still running, closes the messages open in the
    // batch (what they write from now on does not go into it), then starts
    // the batch's commit on a helper thread. Answers the earlier commit's
    // error (empty when it went well or there was none).
    std::string Start(std::unique_ptr<TBatch> batch);
    // Waits for the commit still running, if any, and frees its batch.
    // Answers its error (empty when it went well or there was none).
    std::string Wait();
    // A commit was started and not waited for.
    bool Running() const { return FRunning; }

   private:
    // The helper thread: commits each batch handed to it in turn.
    void Serve();

    std::unique_ptr<TBatch> FBatch;
    bool FRunning = false;  // the maker's own view: started, not waited for
    // Between the maker and the helper: the batch to commit (null: none
    // handed), the answer of the last commit, whether it has ended, and the
    // request to end.
    std::mutex FLock;
    std::condition_variable FChanged;
    TBatch* FHanded = nullptr;
    std::string FAnswer;
    bool FEnded = false;
    bool FStop = false;
    std::thread FHelper;  // last: ends before the rest goes
  };

  TMailStore() = default;
  TMailStore(const TMailStore&) = delete;
  TMailStore& operator=(const TMailStore&) = delete;

  // The user's repository (loaded on first use).
  TMessageRepository& Repository();

  // ---- Look-ups (the index; no message file is read)

  // A message of the account with the UIDL lies in one of the six queues,
  // or is stored in a batch not yet committed.
  bool HoldsUidl(const std::string& accountId, const std::string& uidl);
  // The UIDLs of the account's queued messages.
  std::set<std::string> UidlsOfAccount(const std::string& accountId);
  // The processed-incoming queue holds another message with the UIDL from
  // the account (the duplicate check of the incoming processing).
  bool IsProcessedDuplicate(const TEmailMsg& msg, const std::string& uidl,
                            const std::string& accountId);
  // The message's UIDL is recorded us_Deleted at its source account: the
  // reader deleted it and the removal of its file did not happen.
  bool IsExpunged(TEmailMsg& msg);

  // ---- The index (store_index.h): one table keyed by account and UIDL of
  // the six queues' messages and of those staged in batches not yet
  // committed. The look-ups above read it; it changes inside each
  // transition, so a message moving between queues is present throughout.

  // Each message of the queue, in order, with its UIDL and account as the
  // index has them: OpenMailbox lists a POP3 mailbox so, reading no message.
  struct TListedMessage {
    TEmailMsgRef Msg;
    std::string Uidl;
    std::string AccountId;
  };
  std::vector<TListedMessage> ListQueue(TEmailMsgList& queue);
  // ListQueue of only the messages whose account id `takes` ("" for those
  // of no account; asked once per account id), found through the index: a
  // mailbox of one account costs what that account holds, not a walk of
  // the queue's keys.
  std::vector<TListedMessage> ListQueueOf(TEmailMsgList& queue,
                                          const std::function<bool(const std::string&)>& takes);

  // ---- Transitions

  // Stores a downloaded message in the unprocessed-incoming folder through
  // the batch (message file, side record and raw backup staged; a UIDL that
  // a message of another account has gets the message a listed form of its
  // own, listed_uidls.h); at the
  // batch's commit it joins the queue, its UIDL is recorded us_Downloaded at
  // its account, its text is released and the incoming processing is woken.
  // An Unprocessed one goes to the processed-incoming folder instead, as it
  // came, and wakes nothing.
  // Until then HoldsUidl counts it. Null when it could not be staged
  // (logged).
  TEmailMsgRef StoreDownloaded(TBatch& batch, TDownloadedMessage message);
  // Stores a copy of a message's raw backup (its lines) as a new message
  // in the processed-incoming folder through the batch, in a file of its
  // own; at the batch's commit it joins the queue, so the mail reader gets
  // it at its next retrieval. The backup itself is not touched. Null when
  // it could not be staged (logged).
  TEmailMsgRef StoreReleased(TBatch& batch, const TStringList& lines);
  // Stores a new message the caller made (in no queue, without a file) in
  // the processed-outgoing folder through the batch, in a file of its own;
  // at the batch's commit it joins the queue, from which the send thread
  // sends it. False when it could not be staged (logged).
  bool StoreOutgoing(TBatch& batch, const TEmailMsgRef& msg);
  // The local POP3 server's QUIT: the UIDLs of the messages deleted become
  // us_Deleted and the accounts are saved; then the side records that
  // changed are saved and the deleted messages obliterated through the
  // batch, which is committed before the call returns (the caller replies
  // "+OK" then). Answers the first error (logged), empty when all went well.
  // When the accounts could not be saved nothing else is done: the states
  // are as they were and the deleted messages stay queued (their flags and
  // claims are the caller's). When the commit fails the messages are gone
  // from their queue, but their removal may not be durable: their states
  // say deleted, so Recover and the download finish it. The messages of
  // `taken` that stay (the reader retrieved them whole in the session and
  // did not delete them) are marked taken in their side records ("Taken"),
  // saved with the same commit: only a message so marked may go when its
  // provider lists it no more (CullUidls). A commit that fails takes the
  // marks back (a crash before it serves them once more).
  std::string ExpungeOnQuit(TBatch& batch, const std::vector<TEmailMsgRef>& deleted,
                            const std::vector<TEmailMsgRef>& recordsChanged,
                            const std::string& reason,
                            const std::vector<TEmailMsgRef>& taken = {});
  // ExpungeOnQuit without the commit: the states are saved (answers the
  // error when they could not be, and nothing else is done) and the rest is
  // staged in the batch, whose commit the caller makes before it replies
  // "+OK": the QUITs of several sessions share one commit so.
  std::string StageQuit(TBatch& batch, const std::vector<TEmailMsgRef>& deleted,
                        const std::vector<TEmailMsgRef>& recordsChanged, const std::string& reason,
                        const std::vector<TEmailMsgRef>& taken = {});
  // The account's provider lists `listed` and no more: of its messages in
  // processed-incoming, those a mail reader took ("Taken"), whose UIDL is a
  // provider's (not the program's own) that the listing lacks, are flagged
  // deleted unless another owner holds them; the next mailbox opening
  // removes them (their UIDL us_DeletedLocal: the reader has them, so a
  // provider that lists them again is not asked for a second copy). Mail
  // no reader took, held mail and every other queue stay. Answers how many.
  int FlagCulled(const std::string& accountId, const TStringList& listed);

  // ---- The incoming road (mail_store_incoming.cpp): the verbs of the
  // incoming processing thread, which takes each message of
  // unprocessed-incoming through its rules. A message's pre-processing (the
  // look at the next few messages before each run) and its run are turns:
  // Begin claims the message and sets the mark "Started ProcessingInc" in
  // memory ("1" for the pre-processing, "2" for the run);
  // EndPreProcessing, CommitProcessed and PassOn end them, and no file
  // ever holds the mark "1" or "2" from them. A run's message stays
  // claimed in its batch until the batch has committed (or gone).

  // One message's turn, filled by Begin. While it lasts the message is
  // claimed by the turn's owner; when it goes, a pre-processing turn lets
  // the claim go (a run's claim is its batch's). Gone by an unwinding
  // exception (an abandoned worker), it leaves the message so that its
  // changes are never saved: no lock can be taken on that way out, and the
  // next Begin drops them.
  class TIncomingTurn {
   public:
    TIncomingTurn() = default;
    ~TIncomingTurn();
    TIncomingTurn(const TIncomingTurn&) = delete;
    TIncomingTurn& operator=(const TIncomingTurn&) = delete;

   private:
    friend class TMailStore;
    // Begin has claimed the message for `owner`.
    void Claimed(const TEmailMsgRef& msg, TClaimOwner owner, const std::string& text, bool kept);

    TEmailMsgRef FMsg;  // null until Begin has claimed it
    TClaimOwner FOwner = kNoClaimOwner;
    std::string FText;
    bool FKept = false;        // a batch keeps the claim (a run)
    bool FWasChanged = false;  // the message was changed before its mark "1"
    int FUncaught = 0;
  };
  // What Begin found for a run.
  enum class TIncomingStart {
    Run,           // claimed and marked "2": the run goes on
    PassedOn,      // marked "3" (finished) or "Excepted Processing": it went on to
                   // processed-incoming as its file has it (a "3" removed)
    Gone,          // its file has gone: it left the queue
    Unreadable,    // its file cannot be read: the caller passes it on (PassOn)
    Duplicate,     // processed-incoming holds its UIDL from its account: obliterated
    NotProcessed,  // its account's mail is not processed: given back to the
                   // server (GiveBackToServer), which the next download asks
                   // for it again
    Unfinished,    // another mark: a run of it ended unfinished; nothing set, the
                   // caller passes it on unanalysed (PassOn)
    Taken,         // another owner claims it, or it left unprocessed-incoming
  };
  // The run of a message of unprocessed-incoming: claimed by `owner` and
  // kept in the batch; its queue and file checked; changes an abandoned
  // turn left dropped; then, in this order, an account that does not
  // process its mail, the marks of an earlier run and a duplicate end it
  // (the answer says how), or it is marked "2" and runs.
  TIncomingStart Begin(TBatch& batch, TIncomingTurn& turn, const TEmailMsgRef& msg,
                       TClaimOwner owner, const std::string& claimText);
  // The pre-processing of a message ahead of its run (a form of Begin).
  struct TPreProcessing {};
  static constexpr TPreProcessing kPreProcessing{};
  // Claims the message for the pre-processing turn, drops what an abandoned
  // turn left and marks it "1". False when another owner claims it or it
  // carries a mark (its run passes it on as it is): nothing to pre-process.
  bool Begin(TIncomingTurn& turn, TPreProcessing, const TEmailMsgRef& msg, TClaimOwner owner,
             const std::string& claimText);
  // The pre-processing is over: the mark "1" goes again; the message counts
  // as changed only when it was before its turn or `changed` (the turn
  // changed what its file is to keep). The claim goes with the turn.
  void EndPreProcessing(TIncomingTurn& turn, bool changed);

  // How a run ended (CommitProcessed).
  enum class TIncomingEnd {
    Processed,    // left unprocessed-incoming for processed-incoming
    Kept,         // an action moved it (held, sent on): saved where it lies
    Obliterated,  // in the trash: obliterated (or an action did)
    Dropped,      // still in unprocessed-incoming: its changes dropped, its file
                  // as it arrived, for another run
  };
  // The run's end, wherever the message lies now, through the batch (which
  // keeps it claimed by `owner`), its mark "2" removed. In
  // unprocessed-incoming when `analysed` (the run reached its end): it
  // leaves for processed-incoming with its new text; Dropped when that move
  // or save fails, or when the run did not reach its end (a stop). In the
  // trash it is obliterated with its own deletion flag and reason; held
  // or sent on by an action it is saved there.
  TIncomingEnd CommitProcessed(TBatch& batch, const TEmailMsgRef& msg, TClaimOwner owner,
                               const std::string& claimText, bool analysed = true);
  // Asked after the `failed`-th try of a move failed: true to try again
  // (the caller has waited), false to give up. Empty: one try.
  using TMoveRetry = std::function<bool(int failed)>;
  // A message whose run failed (or whose file cannot be read) goes on
  // unanalysed, through the batch, which keeps it claimed by `owner`. In
  // unprocessed-incoming its changes are dropped and it goes to
  // processed-incoming; held elsewhere it stays held; either way with
  // "Excepted Processing" = "1" and without "Started ProcessingInc". One
  // whose file cannot be read moves as it is, unmarked. One in the trash is
  // obliterated. False when its move failed (tried again as `retry` says)
  // or it could not be saved: it stays in unprocessed-incoming as it arrived.
  bool PassOn(TBatch& batch, const TEmailMsgRef& msg, TClaimOwner owner,
              const std::string& claimText, const TMoveRetry& retry = {});
  // Mail the selective open relay took in (a run's message).
  enum class TRelayed {
    Probe,  // relayed: straight to the recipient's mail exchanger
    Spam,   // kept as a sample only
  };
  // A copy of the message, as it arrived plus what its run did, in the
  // relay folder of its kind; `copyPath` receives its path (empty when it
  // could not be written). A probe is then marked "DirectToMX" = "1" and
  // saved (so the send thread never sends it through the user's own
  // server) and moves to processed-outgoing through the batch (tried again
  // as `retry` says); false when the move failed. Raises when the probe
  // cannot be saved. A sample is left as it is: the caller obliterates it.
  bool Relay(TBatch& batch, const TEmailMsgRef& msg, TRelayed kind, std::string& copyPath,
             const TMoveRetry& retry = {});
  // The mark of a relayed probe.
  static constexpr const char* kPropDirectToMX = "DirectToMX";
  // The failures counted for a queued message (a decimal number).
  static constexpr const char* kPropSendFailures = "SendFailures";

  // ---- The coming writers: the outgoing processing, the ESMTP server, the
  // send thread and its cancel link, the rule actions' copies and held mail
  // (mail_store_sending.cpp, mail_store_held.cpp). Each stages into the
  // batch it is handed; its caller commits that batch before it tells
  // anyone the mail is safe (the ESMTP server before its "250", the send
  // thread before it moves on).

  // The outgoing road (unprocessed-outgoing to processed-outgoing), for the
  // forms of Begin and CommitProcessed below.
  struct TOutgoingRoad {};
  static constexpr TOutgoingRoad kOutgoingRoad{};
  // The outgoing processing takes its next message: the first of
  // unprocessed-outgoing, in queue order, that is not flagged deleted, whose
  // send time has come, that nobody else claims and whose file can be read.
  // It is claimed by `owner` and kept in the batch (claimed until the
  // batch's commit or drop). Null when none is due.
  TEmailMsgRef Begin(TBatch& batch, TOutgoingRoad, TClaimOwner owner,
                     const std::string& claimText);
  // The prepared message leaves unprocessed-outgoing for processed-outgoing
  // with its new text, staged in the batch, which keeps it claimed by
  // `owner`; the send thread sees it once the batch has committed. False
  // (nothing staged, the message where it was) when it is no longer in
  // unprocessed-outgoing, was flagged deleted meanwhile, or cannot be saved
  // (its changes then dropped).
  bool CommitProcessed(TBatch& batch, TOutgoingRoad, const TEmailMsgRef& msg, TClaimOwner owner,
                       const std::string& claimText);

  // A message the local ESMTP server received.
  struct TSubmission {
    TStringList Lines;  // the message (the Received line in place)
    // The session's X-SMTP properties as name=value lines, in order; "RcptTo"
    // names every recipient.
    TStringList Properties;
    // One local copy each, into unprocessed-incoming, with "MailBox" = the
    // recipient and a raw backup of its own.
    std::vector<std::string> LocalRecipients;
    // The recipients left for outside delivery as a comma text: the
    // outgoing copy's "RcptTo"; empty: no outgoing copy.
    std::string OutgoingRecipients;
    TDateTime SendTime = 0;  // the outgoing copy's send time
  };
  // The copies stored, each with its own UIDL.
  struct TSubmitted {
    std::vector<TEmailMsgRef> Local;
    TEmailMsgRef Outgoing;
  };
  // Stages every copy of the submission in the batch: the local copies with
  // their raw backups and the outgoing copy. At the commit they join their
  // queues (the incoming processing is woken for local copies). All or
  // nothing: false (logged, nothing left to place) when any copy cannot be
  // staged; the server then answers with a temporary failure.
  bool StoreSubmitted(TBatch& batch, const TSubmission& submission, TSubmitted& stored);

  // The send thread takes the next message to send: the first of
  // processed-outgoing from `from` on (that one included; from the start
  // when `from` is null or no longer queued) that is not flagged deleted,
  // whose send time has come and that nobody else claims. It is claimed by
  // `owner` and kept in the batch until the batch of its outcome (CommitSent,
  // Requeue, GiveUp) commits. Messages flagged deleted that nobody claims are
  // obliterated on the way. Null when none is due.
  TEmailMsgRef TakeForSending(TBatch& batch, TClaimOwner owner, const std::string& claimText,
                              const TEmailMsgRef& from = nullptr);
  // After the peer accepted the message: the failure notices about it
  // (processed-incoming messages whose "FailedUidl" is its UIDL, unless a
  // mail reader's session claims them) and the message itself are removed,
  // through the batch: its commit makes the removals durable with one
  // flush, and once it has, the message's side record goes as the batch's
  // tidying (TidyAfterCommit; unflushed: a power cut may leave it, never the
  // message without it). A message with a source account (a rule's forward
  // or bounce of downloaded mail) has its UIDL recorded us_DeletedLocal
  // there and the accounts saved before anything is staged, so that no
  // download after a crash fetches it, and the rule sends it, again. False
  // when the message is in no queue.
  bool CommitSent(TBatch& batch, const TEmailMsgRef& msg);
  // A failed try that leaves the message queued.
  struct TSendFailure {
    TDateTime SendTime = 0;  // the next try
    bool Counted = true;     // adds one to the message's failure count
    // The recipients still to reach ("RcptTo" from now on); none: unchanged.
    std::optional<std::string> Recipients;
    // A temporary failure notice for the user's mailbox (processed-incoming,
    // marked "FailureNotice" = "SMTP", "FailedUidl" = the message's UIDL and
    // "FailureKind" = "Temporary"); empty: none.
    TStringList Notice;
  };
  // Stages in the batch the message's new send time and recipients and the
  // notice; at the commit both are durable together. Answers the failure
  // count afterwards, or -1 (nothing staged, logged) when the message is in
  // no queue or cannot be saved.
  int Requeue(TBatch& batch, const TEmailMsgRef& msg, const TSendFailure& failure);
  // The failures counted for the message ("SendFailures", kept with it).
  static int SendFailures(TEmailMsg& msg);
  // A permanent failure: the notice (which carries the failed message) goes
  // into processed-incoming marked as Requeue marks it (but "FailureKind" =
  // "Permanent"), and replaces the message at the batch's commit: a crash
  // leaves the message queued and no notice, or the notice and no message.
  // Without a notice the message is only removed. Either way a message with
  // a source account (a rule's forward or bounce of downloaded mail) has its
  // UIDL recorded us_DeletedLocal there, as a sent one has, so the download
  // does not fetch it again; with a notice the accounts are saved before
  // anything is staged. Either way, as for a sent one, the temporary
  // notices of its earlier tries leave the mailbox with the commit. False
  // (nothing staged) when the message is in no queue or the notice cannot
  // be staged.
  bool GiveUp(TBatch& batch, const TEmailMsgRef& msg, const TStringList& notice);
  // A rule action sends the message on (a forward, a bounce): it leaves its
  // queue for processed-outgoing with its new envelope and text, staged in
  // the batch (the run's batch, which keeps it claimed); the send thread sees
  // it once the batch has committed. False (nothing staged, the message where
  // it was) when it is in no queue or in processed-outgoing already, is
  // flagged deleted, or cannot be saved.
  bool SendOn(TBatch& batch, const TEmailMsgRef& msg);
  // The user cancels a message that waits in unprocessed-outgoing or
  // processed-outgoing: it is removed through the batch. False when it is in
  // neither queue or someone claims it (the send thread has it in hand).
  bool CancelSend(TBatch& batch, const TEmailMsgRef& msg, const std::string& reason);

  // Stores a new message with the raw text of `original` (read from its
  // file when needed; the original is not changed) in the queue through the
  // batch: a fresh side record and its own UIDL, the properties given
  // (name=value lines). Into the Pendhold it comes held: `holdReason`'s
  // non-empty lines as its "PendholdText" and the release time now +
  // PendholdTime days. It joins the queue at the commit. Null when it could
  // not be staged (logged).
  TEmailMsgRef StoreCopy(TBatch& batch, const TEmailMsgRef& original, TEmailMsgList* queue,
                         const TStringList& properties, const std::string& holdReason);
  // A copy StoreCopy staged in the batch that its maker does not place
  // after all (what the copy was kept with could not be done): before the
  // batch commits, its file is unstaged and it never joins its queue; its
  // side record goes once the batch has committed. Nothing for null.
  void TakeBackCopy(TBatch& batch, const TEmailMsgRef& copy);
  // A held message goes to processed-incoming with its side record, through
  // the batch (its file moves at the commit; a dropped batch leaves it held).
  // False when it is not held or someone claims it.
  bool Release(TBatch& batch, const TEmailMsgRef& msg);
  // What a deletion of held mail did: how many messages it removed, or why
  // it removed none.
  struct THeldRemoval {
    int Removed = 0;
    std::string Error;  // empty unless nothing could be removed
  };
  // Deletes held messages, those of `msgs` and those of `keepRecordsOf`:
  // their UIDL states (us_Deleted with `removeFromServer`, else
  // us_DeletedLocal) are saved in the accounts file first, all in one save;
  // then the messages are obliterated through the batch; their side records
  // and report files go once the batch has committed, and only after a
  // commit that went well (after a failed one a power cut may still bring a
  // message back, and it comes back whole; what stays is removed by the
  // age-based culls of side records and reports). Messages not held or
  // claimed by someone are left alone. Answers how many were removed. When
  // the accounts could not be saved nothing is removed, the states are as
  // they were, and the answer's Error says why (logged). The side records
  // of `keepRecordsOf` stay: a categorisation queued for training still
  // needs them, and DropKeptRecord removes each once that is applied.
  THeldRemoval DeleteHeld(TBatch& batch, const std::vector<TEmailMsgRef>& msgs,
                          bool removeFromServer, const std::string& reason,
                          const std::vector<TEmailMsgRef>& keepRecordsOf = {});
  // The held-mail expiry: as DeleteHeld with removal from the server, the
  // report files kept; answers how many were removed. With `keepRecords`
  // the side records stay too: their categorisation still needs them, and
  // DropKeptRecord removes each once that is applied.
  int Expire(TBatch& batch, const std::vector<TEmailMsgRef>& msgs, const std::string& reason,
             bool keepRecords = false);
  // Removes the side record of the Id that an expiry kept (its message is
  // gone); false when there was no file. Any thread; the removal is as
  // durable as the folder is.
  bool DropKeptRecord(std::int32_t id);
  // The held message's row for the viewer (held_row.h), from its index: no
  // file is read. A message held by an earlier build, which has none, gets
  // it now, once: it is read, its row made and kept in its property line
  // through a batch of its own, and its text let go. Nothing when it is not
  // held or its row cannot be made (logged).
  std::optional<THeldRow> HeldRowOf(const TEmailMsgRef& msg);
  // As above, but a row made now is staged in `batch`, and the text read
  // for it goes after the batch's commit: an opening over many messages of
  // an earlier build commits their rows together, not one batch each.
  std::optional<THeldRow> HeldRowOf(TBatch& batch, const TEmailMsgRef& msg);
  // The user's category for a held message: its side record's
  // "PendholdCategory" and its row, staged in the batch (the message is
  // read for it). False when it is not held or someone claims it.
  bool SetHeldCategory(TBatch& batch, const TEmailMsgRef& msg, std::int32_t category);
  // The user's verdict on a held message about to be released (`wanted`)
  // or deleted, as its side record's "UserWanted" (the message is read for
  // it); the Release that follows saves it with the message, a DeleteHeld
  // that keeps the record keeps it as it is. A verdict of yes the user gave
  // before stays. False when it is not held or someone
  // claims it.
  bool MarkHeldVerdict(const TEmailMsgRef& msg, bool wanted);

  // ---- The local POP3 server's mailbox, the download's UIDL states and the
  // program's own notices (mail_store_mailbox.cpp, mail_store_download.cpp).
  // Each stages what it writes into the batch it is handed; a verb that
  // changes only UIDL states (kept in the accounts file, which its caller
  // saves) stages nothing.

  // What a POP3 session's mailbox is filled from, and how it ends.
  struct TMailboxSession {
    TEmailMsgList* Queue = nullptr;  // the processed-incoming queue it serves
    // The session's remote account (an intercepted or web-mail session);
    // null: the local account's mailbox.
    TRemoteAccountRef Remote;
    // Without a remote account: every message of the queue; else only the
    // messages of no existing account.
    bool Everything = false;
    // Messages whose account no longer exists stay (the accounts could not
    // be read at start-up).
    bool KeepOrphans = false;
    TClaimOwner Owner = kNoClaimOwner;
    std::string ClaimText;
    // The reasons the queues log: a message the reader had flagged deleted,
    // one whose account is gone; and the held-mail reasons of a session
    // that dropped the line: a message deleted, one taken whole.
    std::string FlaggedReason;
    std::string OrphanReason;
    std::string DroppedDeletedReason;
    std::string DroppedRetrievedReason;
  };
  // Fills a POP3 session's mailbox from its queue: with a remote account the
  // newest message first, a message of no account given to it first (which
  // records its UIDL there), and only that account's messages listed; else
  // in queue order. On the way, with the batch, among the messages the
  // mailbox may hold (only those are looked at closely): one whose UIDL its
  // account records as deleted (IsExpunged: a QUIT that could not remove
  // it) is obliterated and its state kept; one flagged deleted is
  // obliterated (us_DeletedLocal) and never listed, so STAT, LIST and UIDL
  // agree from the start; with a remote account a message whose account is
  // gone is obliterated too (unless KeepOrphans), and a listed message whose
  // UIDL its account does not know is recorded us_Downloaded again.
  // Messages another owner claims are neither listed nor removed. What each
  // message lists is unique among all it could list (ListedUidls): a form
  // made for it, and a UIDL made up for a message without one, are staged
  // in its side record; one whose record cannot be staged is left out.
  // Answers the mailbox: every message claimed by the session's owner.
  std::vector<TEmailMsgRef> OpenMailbox(TBatch& batch, const TMailboxSession& session);
  // A POP3 session ends (QUIT takes ExpungeOnQuit instead). When the reader
  // dropped the line (`dropped`), what it deleted or took whole (`taken`, by
  // mailbox position) goes to the Pendhold through the batch, marked
  // "POPDuplicate" = "1", failure notices excepted; an error stops that
  // walk (`error`). Every message left stays queued with its deletion flag
  // undone and a us_Deleted state back to us_Read; all the owner's claims
  // go. The mailbox is emptied.
  struct TMailboxEnd {
    int Held = 0;
    std::string Error;
  };
  TMailboxEnd CloseMailbox(TBatch& batch, const TMailboxSession& session,
                           std::vector<TEmailMsgRef>& mailbox, const std::vector<bool>& taken,
                           bool dropped);

  // The download finds a UIDL unknown to the account (or a second listing
  // of one under way) that the store holds: true, and the UIDL is recorded
  // us_Downloaded at the account once the batch has committed (or gone), if
  // the store holds it still. False (and nothing recorded) when the store
  // holds no such message.
  bool RecordDownloaded(TBatch& batch, const TRemoteAccountRef& account, const std::string& uidl);
  // Why the download lets a UIDL go.
  enum class TForget {
    HeldNowhere,  // the user removed every copy: fetch it again
  };
  // The UIDL's state at the account becomes us_NonExistant, at once. The
  // store's index is asked first: false (no change) when a message of the
  // account with the UIDL is held. The two are not one step; the caller is
  // the download, the one writer of the account's new mail.
  bool Forget(TBatch& batch, const TRemoteAccountRef& account, const std::string& uidl,
              TForget why);
  // Local copies of mail given back to the server: processing was switched
  // off for their account (its reader gets the server's own bytes), or a
  // message of such an account was found waiting to be processed. Each
  // message of `msgs` that belongs to a remote account and that no live
  // owner but `except` claims is obliterated through the batch, without a
  // deletion on the server; once the batch has committed its UIDL is
  // forgotten at its account (us_NonExistant, not us_DeletedLocal), so the
  // next download fetches it again, processed or not as the account then
  // says. The caller saves the accounts after the commit; until then (a
  // crash) the state still names a message the store no longer holds, and
  // the download forgets it all the same (TForget::HeldNowhere). Answers how
  // many were given back.
  int GiveBackToServer(TBatch& batch, const std::vector<TEmailMsgRef>& msgs,
                       const std::string& reason, TClaimOwner except = kNoClaimOwner);
  // One account turns out to be another under a second name: `successor`
  // takes `absorbed` over (its UIDL states, hosts; `absorbed` leaves its
  // collection and is reset), and the store's messages of the absorbed
  // account become the successor's. False (nothing changed) when the
  // accounts do not match (user ids; the passwords too with
  // `checkPassword`).
  bool ReassignAccount(TBatch& batch, TRemoteAccountRef& absorbed,
                       const TRemoteAccountRef& successor, bool checkPassword);
  // A message the program made (a notice, the welcome message, a review),
  // in no queue and without a file, stored into the queue through the
  // batch; it joins the queue at the commit, which its caller makes before
  // it goes on. False when it could not be staged (logged).
  bool StoreNotice(TBatch& batch, const TEmailMsgRef& msg, TEmailMsgList* queue);
  // The same in a batch of its own, committed before the call returns:
  // false when the notice could not be staged or the commit failed (logged).
  bool StoreNotice(const TEmailMsgRef& msg, TEmailMsgList* queue);

  // The marks of a failure notice.
  static constexpr const char* kPropFailedUidl = halvorn::kPropFailedUidl;
  static constexpr const char* kSmtpFailureNotice = "SMTP";

  // ---- A provider that will not give or delete one message
  // (mail_store_download.cpp). Each check that failed on a message (its
  // RETR or DELE refused, the line lost or stalled while it was asked for)
  // counts once; the count lives with the account's UIDL states, so a
  // restart keeps it, and the caller saves the accounts.

  // The check failed on the UIDL: the count of checks in a row so far.
  int NoteRefusal(const TRemoteAccountRef& account, const std::string& uidl);
  // The checks in a row that failed on the UIDL (0: none).
  int Refusals(const TRemoteAccountRef& account, const std::string& uidl);
  // The message was served or deleted at last. True when a count went.
  bool ClearRefusals(const TRemoteAccountRef& account, const std::string& uidl);
  // The whole listing came in: the counts of UIDLs it no longer holds go.
  void KeepRefusalsOf(const TRemoteAccountRef& account, const TStringList& listed);

  // ---- Deletions the server took (mail_store_download.cpp). A server's
  // good reply to QUIT after a DELE does not mean the message has left its
  // listing: some providers keep deleted mail, others show the deletion a
  // session or two late. The UIDL therefore stays us_Deleted (never
  // fetched again) until a listing no longer holds it (the cull forgets it
  // then); the count of connections that listed it since its deletion was
  // taken, and the size its message had then, are kept with the account's
  // UIDL states. The caller saves the accounts.

  // The connection's QUIT committed the DELE of the UIDL, whose message the
  // LIST gave `size` octets (0: not known): its count becomes 1.
  void DeletionTaken(const TRemoteAccountRef& account, const std::string& uidl, int size);
  // A later connection lists the UIDL still: its count after this one.
  int StillListedAfterDeletion(const TRemoteAccountRef& account, const std::string& uidl);
  // The count (0: no deletion taken), and the size noted with it.
  int DeletionsTaken(const TRemoteAccountRef& account, const std::string& uidl);
  int DeletedSize(const TRemoteAccountRef& account, const std::string& uidl);
  // The UIDLs whose count is above `count`: still listed, since the cull
  // forgets the counts of UIDLs no longer listed.
  std::vector<std::string> ListedPastDeletion(const TRemoteAccountRef& account, int count);
  // The notice naming the UIDLs as kept could not be stored: each count
  // becomes `count` again, so that the next connection that lists them
  // brings the notice once more rather than taking the user as told.
  void KeptDeletionsUntold(const TRemoteAccountRef& account,
                           const std::vector<std::string>& uidls, int count);
  // The LIST gave the message fetched under the UIDL `size` octets: kept
  // where DeletedSize reads it until a deletion is taken, so that a UIDL
  // that comes to name another message can be told by its size.
  void NoteListedSize(const TRemoteAccountRef& account, const std::string& uidl, int size);
  // The UIDL names another message now (the server gave it anew): its state
  // and deletion record go, and the message is new mail.
  void ForgetDeletion(const TRemoteAccountRef& account, const std::string& uidl);
  // A message fetched under a UIDL that is a message number: the size the
  // LIST gave it when it was fetched, and the count of its deletion taken
  // (0: none; above 0 the server still lists it while the deletion is
  // pending, or has carried it out).
  struct TFetchedNumbered {
    int Size = 0;
    int DeletesTaken = 0;
  };
  // The UIDLs that are message numbers ("1", "27") whose message was
  // fetched, with their sizes; those without a known size are left out.
  // Read before a listing's cull, which forgets the numbers the messages
  // moved from.
  std::map<std::string, TFetchedNumbered> FetchedNumberedSizes(const TRemoteAccountRef& account);
  // The UIDL, a message number, now names the message whose deletion was
  // taken under another number (`deletesTaken` its count there), moved down
  // with the deletion pending: it keeps that deletion record (us_Deleted,
  // the count, `size`), so it is neither fetched nor deleted again.
  void DeletionMoved(const TRemoteAccountRef& account, const std::string& uidl, int size,
                     int deletesTaken);
  // The UIDL, a message number, now names a message of `size` octets that
  // moved there from another number: it stays on the server, neither
  // fetched nor deleted (us_DeletedLocal), and the size noted with it tells
  // whether a later listing still gives the number to that message.
  void KeepMovedOnServer(const TRemoteAccountRef& account, const std::string& uidl, int size);
  // The server lists, under the UIDL that is a message number, a message
  // that cannot be told from the one fetched or deleted under that number,
  // so that it waits there: the count of checks in a row it has, after
  // this one. Kept with the account's UIDL states (a restart keeps it);
  // the caller saves the accounts.
  int NumberWaited(const TRemoteAccountRef& account, const std::string& uidl);
  // The UIDLs whose count is above `count`: still waiting at the last
  // check that walked the whole listing.
  std::vector<std::string> NumbersWaitingPast(const TRemoteAccountRef& account, int count);
  // The user was told of the UIDLs: each count becomes at least `count`,
  // so that none of them is told again while it waits.
  void NumbersTold(const TRemoteAccountRef& account, const std::set<std::string>& uidls, int count);
  // The notice naming the UIDLs could not be stored: each count becomes
  // `count`, so that the check that raises it to the notice's count again
  // brings the notice once more.
  void NumbersUntold(const TRemoteAccountRef& account, const std::vector<std::string>& uidls,
                     int count);
  // A check walked the whole listing and found `waiting` still waiting:
  // the counts of the rest go. True when one went.
  bool KeepNumberWaitsOf(const TRemoteAccountRef& account, const std::set<std::string>& waiting);

  // ---- The download's cull (mail_store_download.cpp)

  // The server's whole UIDL listing for the account came in (`listed`):
  // the account's UIDL states that it no longer lists go, at once, each
  // added to `removed` and logged (a message still held that the provider
  // lists again is recorded, not fetched: RecordDownloaded); then the
  // account's messages that a reader took and the listing lacks are flagged
  // deleted (FlagCulled). No message a reader has not taken, no held
  // message and none of the program's own goes, and no UIDL is marked so
  // that its provider's copy is never fetched. Stages nothing: the states
  // live in the accounts file, which the caller saves. Answers how many
  // states went.
  int CullUidls(TBatch& batch, const TRemoteAccountRef& account, const TStringList& listed,
                TStringList& removed);

  // A piece of a split message (message/partial): stored in the partials
  // folder; once the set is complete the joined message is written beside
  // the pieces, the piece messages and pieces go, and the joined message
  // joins unprocessed-incoming. Each step is durable before the next
  // begins, so a crash leaves the pieces or the joined file, which Recover
  // adopts. False when the message is no piece (nothing done); true when it
  // was taken (it is gone from its queue). Raises on a failed write of the
  // joined message (the pieces stay).
  bool TakePiece(const TEmailMsgRef& msg);
  // The sets of split messages whose first piece arrived before
  // `arrivedBefore` and that are still not whole go to the Pendhold as their
  // pieces, each held with a note (`days` is the wait they had, for the
  // note), and leave the partials folder once that is durable (a piece held
  // before a crash stopped its removal is not held twice). Answers how many
  // pieces were held.
  int HoldUnfinishedSplits(TDateTime arrivedBefore, double days);

  // ---- The windows' commands and the workers' upkeep
  // (mail_store_requests.cpp). A window or worker asks here instead of
  // walking the queues, saving or removing a message itself; each verb that
  // changes a message stages into the batch it is handed.

  // Removes the message from its queue through the batch (it is opened
  // there): flagged deleted, its UIDL state us_DeletedLocal at its account
  // (the accounts' next save keeps it), its file removed, durably once the
  // batch has committed. Its side record and reports stay (links
  // in mail the reader has may still name them). For a worker's own message
  // (`owner` its claim owner), a link's command and GiveBackToServer. False
  // when it is in no queue or another living owner claims it.
  bool Remove(TBatch& batch, const TEmailMsgRef& msg, const std::string& reason,
              TClaimOwner owner = kNoClaimOwner);

  // The account's mail the store holds, by where it is: waiting to be
  // processed, and processed or held (the local copies a give-back takes).
  struct TAccountMail {
    int Unprocessed = 0;
    int Local = 0;
  };
  TAccountMail CountAccountMail(const std::string& accountId);
  // The user stops processing the account's mail: its processed and held
  // messages are given back to the server (GiveBackToServer, the queue's
  // last first). Those still waiting to be processed stay: the incoming
  // processing gives them back when it meets them. Answers how many went.
  int GiveBackAccountMail(TBatch& batch, const std::string& accountId,
                          const std::string& reason);

  // The retry queue: the messages of processed-outgoing that wait for a
  // later try (send time not before `now`), not flagged deleted, in queue
  // order. What is due now is being sent and is not among them.
  std::vector<TEmailMsgRef> WaitingForRetry(TDateTime now);
  // The user cancels the messages (CancelSend each, through the batch).
  // Answers how many were cancelled; the rest someone claims (the send
  // thread has them in hand) or no longer wait.
  int CancelSends(TBatch& batch, const std::vector<TEmailMsgRef>& msgs,
                  const std::string& reason);

  // The send options the user changes for a message waiting to be sent; an
  // option left empty stays as it is.
  struct TSendOptions {
    std::optional<TDateTime> SendTime;
    std::optional<bool> RemoveQuorInfo;  // the program's own information goes when sent
    std::optional<bool> Anonymous;
  };
  // Sets the options and, when that changed the message, saves it through
  // the batch. False (nothing set) when it is in neither outgoing queue,
  // flagged deleted or claimed by someone (it is being processed or sent),
  // or when it could not be saved (logged; its changes stay in memory for
  // the next save).
  bool SetSendOptions(TBatch& batch, const TEmailMsgRef& msg, const TSendOptions& options);

  // A held message that has no release time (held by an earlier build) gets
  // now + its user's PendholdTime days, saved through the batch. False when
  // it is not held, has one already, someone claims it, or it could not be
  // saved (logged).
  bool GiveReleaseTime(TBatch& batch, const TEmailMsgRef& msg);

  // Removes the report files of the reports folder that nobody used since
  // `unusedSince` (their last use: a report that is read stays). At once:
  // a report is made again from its message's analysis, never the only copy
  // of anything. Answers how many went (-1 without a folder). Any thread.
  int DeleteUnusedReports(TDateTime unusedSince);

  // The lines of the message's raw backup (the message as it arrived,
  // before processing changed it): false when it has none, its file is gone
  // or cannot be read. Reads no queue; any thread.
  bool ReadBackup(TEmailMsg& msg, TStringList& lines);

  // Start-up, with no worker running: replays the commit journals, removes
  // the temporary files of batches that never committed, loads the queues
  // (dropping messages whose files are gone), adopts joined split messages
  // a crash left beside their pieces, passes marked messages on (finished
  // "3" and "Excepted Processing" ones to processed-incoming, the "3"
  // removed), obliterates the messages whose UIDL the reader deleted and
  // moves the extra copies of one message in one queue to the trash.
  // Answers how many files and messages it put right.
  int Recover();

  // The wakers of the workers that wait for mail to become durable, each
  // called once the commit that placed the mail has ended: the incoming
  // processing's hears of mail that joined unprocessed-incoming (downloaded,
  // or local copies the ESMTP server took), the outgoing processing's of
  // mail that joined unprocessed-outgoing (the ESMTP server's), the send
  // thread's of mail that joined processed-outgoing (the outgoing
  // processing's, a rule action's). So a message goes on as soon as it is
  // durable, while the reader sends the next; the status tick still resumes
  // the threads. Each thread installs its own for as long as it runs
  // (TWakerScope). Any thread.
  enum class TWaker { Incoming = 0, Outgoing = 1, Sending = 2 };
  void SetWaker(TWaker which, std::function<void()> waker, const void* owner);
  // Removes the waker only when `owner` installed it: a later thread's stays.
  void RemoveWaker(TWaker which, const void* owner);
  void Wake(TWaker which);
  // A thread's waker, installed for as long as the scope lives.
  class TWakerScope {
   public:
    TWakerScope(TMailStore& store, TWaker which, std::function<void()> waker)
        : FStore(store), FWhich(which) {
      FStore.SetWaker(which, std::move(waker), this);
    }
    ~TWakerScope() { FStore.RemoveWaker(FWhich, this); }
    TWakerScope(const TWakerScope&) = delete;
    TWakerScope& operator=(const TWakerScope&) = delete;

   private:
    TMailStore& FStore;
    const TWaker FWhich;
  };

 private:
  // A new message into the queue's folder through the batch; it joins the
  // queue at the commit, and then `placed` runs. `what` names it in the log
  // when it cannot be staged.
  bool StoreNew(TBatch& batch, const TEmailMsgRef& msg, TEmailMsgList* queue,
                const std::string& subject, const std::string& what,
                std::function<void()> placed = {},
                const std::function<bool(TEmailMsg&)>& save = {});
  int AdoptJoined(const std::string& joinedPath);
  // Recover's step for copies of one message (same account and UIDL) in one
  // queue, which an older version's re-fetching left: all but the first in
  // name order go to the trash, each logged. Answers how many moved.
  int TrashRepeatedCopies(TBatch& batch, TMessageRepository& repo);
  // Recover's step for the message files the queues found damaged when they
  // loaded (TEmailMsgList::TakeDamagedFiles): each is set aside under its
  // name + kDamagedFileSuffix and mended, both through the batch (so a
  // crash leaves neither done, and the next start does both). A message of
  // an incoming queue whose raw backup is whole is processed again from it
  // (into unprocessed-incoming, with its UIDL and account); otherwise what
  // is left of it, or a note, is held in the Pendhold (DamagedHoldReason),
  // without its UIDL, so that a message its server still has is fetched
  // again. Nothing is mended for one in the trash or one of which another
  // copy is stored. Answers how many were set aside.
  int SetAsideDamaged(TBatch& batch, TMessageRepository& repo);
  void ObliteratePiecesOf(const std::string& id);
  // A living owner (another worker, a reader) other than `except` claims
  // the message.
  static bool ClaimedByLiveOwner(TEmailMsg& msg, TClaimOwner except = kNoClaimOwner);
  // The message waits in unprocessed-outgoing or processed-outgoing, not
  // flagged deleted and claimed by nobody: the user may still change or
  // cancel it.
  bool WaitsToBeSent(TEmailMsg& msg);
  // A message met with the mark "3" (finished) or "Excepted Processing"
  // goes on to processed-incoming as its file has it (a "3" removed),
  // through the batch, which keeps it claimed by `owner`.
  bool PassOnMarked(TBatch& batch, const TEmailMsgRef& msg, TClaimOwner owner,
                    const std::string& claimText);
  // Moves the message, trying again as `retry` says.
  bool MoveRetrying(const TEmailMsgRef& msg, TEmailMsgList* from, TEmailMsgList* to,
                    const TMoveRetry& retry);
  // The coming writers' helpers.
  // DeleteHeld and Expire: the side records of `msgs` go, those of
  // `keepRecordsOf` stay; the report files go with `reports`.
  THeldRemoval RemoveHeld(TBatch& batch, const std::vector<TEmailMsgRef>& msgs,
                          const std::vector<TEmailMsgRef>& keepRecordsOf, bool removeFromServer,
                          const std::string& reason, bool reports);
  // Removes the side record's file of a message that is gone for good (at
  // once, unflushed); emptied, the record writes none again when it is let
  // go. True when there was a file.
  static bool DeleteRecordForGood(TEmailInfo& info);

  // Wakes the worker once the batch has committed, when the message then
  // lies in `queue` (a dropped batch placed nothing).
  void WakeAfterCommit(TBatch& batch, const TEmailMsgRef& msg, TEmailMsgListBase* queue,
                       TWaker which);

  struct TWakerSlot {
    std::function<void()> Waker;
    const void* Owner = nullptr;
  };
  std::mutex FWakerLock;
  TWakerSlot FWakers[3];  // by TWaker; guarded by FWakerLock

  // The listed forms of damaged messages that SetAsideDamaged held without
  // their UIDL, by (account id, UIDL), as the records of what the incoming
  // queues and the Pendhold hold in their place say ("DamagedUidl" ...):
  // read again at each start (LearnDamagedForms, from Recover). The message
  // fetched again under such a UIDL (StoreDownloaded) lists the form the
  // reader knew it by.
  void LearnDamagedForms(TMessageRepository& repo);
  std::string DamagedForm(const std::string& accountId, const std::string& uidl);
  std::mutex FDamagedFormsLock;
  std::map<std::pair<std::string, std::string>, std::string> FDamagedForms;  // guarded by it

  // One join or sweep of the partials folder at a time: the incoming thread
  // joins and sweeps, the status tick sweeps too, and two sweeps (or a
  // sweep and a join) of one set would hold or join its pieces twice.
  std::mutex FPartialsLock;
};

// The store of the program's one user. Never null; lives as long as the
// program.
TMailStore& GetMailStore();

}  // namespace halvorn
