// The incoming processing thread: takes every downloaded message from the
// unprocessed-incoming queue through the rules of both phases into the
// processed-incoming queue, the Pendhold queue or the trash.
//
// The main window creates the thread suspended (CreateQuorThread with
// createSuspended), resumes it while unprocessed incoming mail exists,
// pauses it around a change of the user-interface mode and stops it at
// shut-down. The thread suspends itself when nothing waits; mail the
// download stores wakes it at once (the mail store's waker): a wake-up that
// comes before it has suspended itself is kept, never lost, and the status
// tick still resumes it as before. When its main loop fails it posts
// WM_INCOMING_THREAD_FAILED and ends.
//
// Batches. The thread works in batches of up to 50 messages (fewer when the
// queue runs empty), through a batch of the mail store (mail_store.h): each
// message is analysed in memory, its new text and place are staged, and one
// commit writes every text beside the old ones, flushes once, renames them
// into place and flushes again. The commit runs on a helper thread while the
// thread fills the next batch (one commit at a time); the files' contents,
// the message texts among them, are put together and written there. Until
// its commit each message keeps the thread's claim (renewed, with its time,
// at every stop check), so no POP3 session lists it and nobody clears the
// claim as stale; a message whose file was not placed goes back to the
// queue its file lies in, as the file has it and unclaimed. The thread
// waits for the last commit before it rests, pauses or ends. The thread
// never holds a message lock across a move between queues. After a commit
// that failed (a full disk) the thread takes mail again only after a wait
// that doubles with each failure in a row (kCommitRetryFirstMs up to
// kCommitRetryMostMs) and ends with the next commit that goes well: mail
// that cannot be stored is not judged again and again meanwhile.
//
// What a kill or a power cut at any moment leaves: each message once and
// whole, in unprocessed-incoming as it arrived, or finished where its rules
// send it (processed-incoming, the Pendhold queue), never an unanalysed one
// in processed-incoming. A message that an action sent to the trash is
// obliterated at its run's end. A run that ends any other way with the
// message still in unprocessed-incoming (a stop, a failed move) drops the
// message's changes and reads its file again; an abandoned run leaves the
// message marked so that its changes are never saved and the next run drops
// them. The processing marks stay as they were: "Started ProcessingInc" is
// set while a message is pre-processed or run (in memory) and removed
// before the commit; "Excepted Processing" = "1" goes with a message that
// raised (it goes on unanalysed); "DirectToMX" = "1" with a relayed probe.
// A message met with "3" (finished, from a file of an earlier version) or
// "Excepted Processing" goes on as it is, before any rule; one with any
// other "Started ProcessingInc" mark takes the exception path. A split
// message (message/partial) is taken by the store (TMailStore::TakePiece);
// Recover finishes a join a crash left half done.
//
// A message an action sent on (forwarded, bounced: it lies in
// processed-outgoing after its rules) gets none of the reader's additions:
// no links, notice, danger line, added alternative or category headers.
//
// The thread touches no message file, mark or queue itself: each message's
// pre-processing and run are turns of the store's incoming road
// (TMailStore::Begin, EndPreProcessing, CommitProcessed, PassOn, Relay),
// staged in the thread's batch.
//
// While it runs a message, the look-ahead (processing_look_ahead.h) reads,
// parses and works out the checksums of the next messages on other cores;
// it changes nothing, and the thread takes each message back from it before
// looking at it.
//
// After its batch commits a message frees its text and parse, and the
// duplicate check reads only the store's index, so memory does not grow with
// the mail processed.
//
// Threads: the stop and pause flags may be set from any thread; everything
// else runs on the thread itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/threads/quor_thread.h"
#include "message/email_msg.h"
#include "message/processing_options.h"
#include "message/simple_html.h"
#include "message/store/mail_store.h"
#include "platform/thread_identity.h"
#include "processing/message_analysis.h"
#include "processing/notice_links.h"

namespace halvorn {

class TEmailMsgList;
class TFileExtensionList;
class TQCHClientSocket;
class TMessageRepository;
class TProcessingLookAhead;

// The processing marks kept as message properties (kPropStartedProcessing,
// kPropExceptedProcessing, their values kMarkPreProcessing ... and
// kPropPartialId) are the message's (email_msg.h); the store sets and
// removes them, and the relayed probe's "DirectToMX"
// (TMailStore::kPropDirectToMX). Other properties the thread reads:
inline constexpr const char* kPropUserAuthenticated = "UserAuthenticated";
inline constexpr const char* kPropRcptTo = "RcptTo";

// The log service of the thread, and the text of its claims.
inline constexpr const char* kProcessIncomingName = "ProcessIncoming";
// The most messages one batch takes.
inline constexpr int kProcessingBatchSize = 50;
// The waits after failed commits (see the top).
inline constexpr int kCommitRetryFirstMs = 2000;
inline constexpr int kCommitRetryMostMs = 60000;
// How far from the front of the queue the messages lie that the next runs
// reach: those each run's pre-processing looks at (11) and the look-ahead's
// window beyond them. Their texts are kept prepared.
inline constexpr int kLookAheadReach = 20;

// The id of the incoming processing thread, stored when it starts; 0 before.
extern std::atomic<platform::ThreadId> ProcessingThreadId;
// The daily limit of relayed probes is RelayedProbeLimit (heartbeat.h).
// The maker's own user-mail domain: mail to it is never relayed.
inline constexpr const char* kMakerUserMailDomain = "users.halvorn.example";

// Holds the pieces of split messages that are not whole within the
// held-mail time (PendholdTime) as they came; a failure is logged. Any
// thread.
void HoldUnfinishedSplitMessages();
// The status tick's share of the incoming side's upkeep, so that it comes
// on time while no mail arrives (the thread does it at its rests after
// work): the unfinished split messages are held as above, and backups older
// than DeleteMsgBackupsAfter days go. At most once a minute by the
// program's clock (a clock set back counts as due); a failure is logged.
// Main thread.
void IncomingUpkeepTick();

class TProcessIncomingThread : public TQuorThread {
 public:
  // Flags clear, priority one step below normal. Make it with
  // CreateQuorThread<TProcessIncomingThread>(true).
  TProcessIncomingThread();

  // The stop request: ends the loop, ends waits between move attempts, and
  // is the abort flag the rules and tests of the current message receive.
  // Safe from any thread; the caller resumes a suspended thread.
  void SetStopRequested(bool stop);
  bool StopRequested() const { return FStop.load(); }
  // The pause request: while set the thread processes nothing and suspends
  // itself. Safe from any thread.
  void SetPauseRequested(bool pause) { FPause.store(pause); }
  bool PauseRequested() const { return FPause.load(); }
  // The file-extension table the attachment analysis reads. Main thread,
  // before the first Resume.
  void SetFileExtensionList(std::shared_ptr<TFileExtensionList> table) {
    FFileExtensions = std::move(table);
  }

  // How long the thread waits between two attempts of a move that failed
  // (1000 ms); tests shorten it. Before the first Resume.
  void SetMoveRetryDelayMs(int ms) { FMoveRetryDelayMs = ms; }
  // The first wait after a failed commit (kCommitRetryFirstMs); tests
  // shorten it. Before the first Resume.
  void SetCommitRetryFirstMs(int ms) { FCommitRetryFirstMs = ms; }

 protected:
  ~TProcessIncomingThread() override;
  void Execute() override;

 private:
  // ---- The pipeline (process_incoming_thread.cpp)

  // One batch: messages until 50 or none is left, then the commit (on a
  // helper, while the next batch is filled). Answers how many runs it made.
  int FProcessBatch();
  // Commits the batch on a helper thread once the previous one's commit has
  // ended; an empty batch at once.
  void FCommitAside(std::unique_ptr<TMailStore::TBatch> batch);
  // Waits for the commit on the helper, if one runs, and logs its error.
  void FWaitCommitAside();
  // The answer of a commit (`committed`: one was made): an error is logged
  // and puts the next batch off (FRetryAtMs); a success ends the failures.
  void FNoteCommit(bool committed, const std::string& error);
  // Waits until FRetryAtMs unless a stop or a pause comes first (false).
  bool FWaitForRetry();
  // One message: true when one was found, whatever became of it.
  bool FProcessNextMessage();
  // Steps of one run of the message once the store has begun it (a message
  // whose earlier run ended unfinished raises at once); the exception path
  // takes over when one raises.
  void FProcessMessage(const TEmailMsgRef& msg, bool unfinished);
  // The analysis after the phase-0 rules, its commit and the cleanup.
  void FMainProcessing(const TEmailMsgRef& msg, bool consumed, const TProcessingOptions& options);
  // The message goes on unanalysed (see the top).
  void FExceptionPath(const TEmailMsgRef& msg, const std::string& what);
  // The run's end through the batch, wherever the message lies
  // (TMailStore::CommitProcessed); `analysed`: the run reached its end.
  TMailStore::TIncomingEnd FEndRun(const TEmailMsgRef& msg, bool analysed);
  // The thread's stop check: renews the current message's claim and
  // answers the stop request, the terminate flag or the global shut-down.
  bool FStopCheck();
  // Waits the retry delay unless a stop comes first (false then).
  bool FWaitUnlessStopped(int ms);
  // How the store tries a move of the message again: up to `attempts`
  // tries, the retry delay between two unless a stop comes first; logged
  // when the tries run out.
  TMailStore::TMoveRetry FMoveRetry(const TEmailMsgRef& msg, TEmailMsgList* from,
                                    TEmailMsgList* to, int attempts);
  // Pre-processing of the next messages of every unprocessed-incoming queue.
  void FPreProcessMessages();
  // Hands the look-ahead the next messages after `current` that are not
  // prepared yet; takes one back before the thread looks at it.
  void FOfferLookAhead(const TEmailMsgRef& current);
  void FReleaseFromLookAhead(const TEmailMsgRef& msg);
  // Removes the notices of an earlier analysis, noting it in GeneralInfo.
  static void FRemoveOlderNotice(TEmailMsg& msg);
  // Deletes the report files nobody used for DeleteReportAfter days, and
  // holds the pieces of split messages not whole within PendholdTime days
  // (at the first rest, then at most once a minute).
  void FDeleteOldReports();

  // ---- Mail of the selective open relay
  void FHandleRelayedMessage(const TEmailMsgRef& msg);
  bool FShouldRelayProbe(TEmailMsg& msg);

  // ---- Steps other units own (process_incoming_handoffs.cpp): the
  // notice's links and lines, the black and white lists, the attachment
  // analysis and the central service's information. Each hands the message
  // to its unit with what the thread keeps for it.
  void FAskExternalAddress();
  void FStartQchMatchQuery(TEmailMsg& msg);
  void FProduceQchInfo(TEmailMsg& msg);
  void FSubmitTests(TEmailMsg& msg);
  // The message's match-query id (qch_information.h), and its end with the
  // message's run: a later run asks again.
  std::int32_t& FQchQueryId(TEmailMsg& msg);
  void FForgetQchQuery(TEmailMsg& msg);
  bool FSubmitRelayedMessage(TEmailMsg& msg, const std::string& copyPath);
  void FCheckAttachedFiles(TEmailMsg& msg);
  void FAddReportLink(TEmailMsg& msg);
  void FAddBackupLink(TEmailMsg& msg);
  void FAddSenderLinks(TEmailMsg& msg);
  void FAddSubjectLinks(TEmailMsg& msg);
  void FAddCategorizeLinks(TEmailMsg& msg);
  void FAddDangerLine(TEmailMsg& msg);
  void FTestMessageSteps(TEmailMsg& msg);
  void FReorderIncomming();
  void FCheckBlackWhite();
  // Hands the look-ahead the next messages the check pass reaches after
  // `current` (an index of `queued`); answers the index at which to hand it
  // the next ones.
  std::size_t FOfferForCheck(const std::vector<TEmailMsgRef>& queued, std::size_t current);
  // Lets the texts of the messages go (in the look-ahead's background when it
  // has workers) and empties the list.
  void FFreeTexts(std::vector<TEmailMsgRef>& messages);
  // Checks one claimed message and keeps what the check wrote for its runs.
  void FCheckOne(const TEmailMsgRef& msg, const TQueueFingerprints* queueMail);
  // After a run has cleared GeneralInfo: the check's main reason (and its
  // extra fragment, when a dropped run lost it) back on the message; an
  // unchecked message is checked now.
  void FRestoreCheckNotes(const TEmailMsgRef& msg);
  void FPerformWhitelistedOptions(TEmailMsg& msg);
  void FPerformSpecialBlackWhiteProcessing(TEmailMsg& msg, bool analysed);

  std::atomic<bool> FStop{false};
  std::atomic<bool> FPause{false};
  int FMoveRetryDelayMs = 1000;
  int FCommitRetryFirstMs = kCommitRetryFirstMs;
  // Failed commits in a row, and the SteadyMilliseconds before which no
  // batch is taken (0: none waits). Thread only.
  int FCommitFailures = 0;
  std::int64_t FRetryAtMs = 0;
  std::shared_ptr<TFileExtensionList> FFileExtensions;
  // The claim owner of the thread's runs; its claims count as free once the
  // thread object is gone.
  TScopedClaimOwner FClaimOwner;
  // The message of the current run; null between runs. Thread only.
  TEmailMsgRef FCurrent;
  // The look-ahead of Execute; null outside it. Thread only.
  TProcessingLookAhead* FLookAhead = nullptr;
  // The messages the offers of the current batch found prepared (only
  // compared, never followed). Thread only.
  std::unordered_set<const TEmailMsg*> FSeenPrepared;
  // The batch being filled; null between batches. Thread only.
  TMailStore::TBatch* FBatch = nullptr;
  // The batch being committed on a helper thread. Thread only; the helper
  // touches nothing else of the thread.
  TMailStore::TAsideCommit FAsideCommit;
  // The DCC FUZ2 checksums (hexadecimal) of the relayed messages saved,
  // sorted.
  std::vector<std::string> FRelayedChecksums;
  // The categorisation link of the current message's preset category; empty
  // when it has none.
  std::string FPresetCategoryLink;
  // The test messages (a preset category) numbered by this thread, and the
  // running sums of their percentages by test name ("Combined" too).
  int FTestMessageCount = 0;
  struct TTestAverage {
    std::int64_t Spam = 0;
    std::int64_t Personal = 0;
    std::int64_t Count = 0;
  };
  std::map<std::string, TTestAverage> FTestAverages;
  // The preset links of the batch being filled: sent once its commit is
  // durable (FSendPresetLinks), with no lock held.
  std::vector<std::string> FPresetLinksToSend;
  void FSendPresetLinks();
  // What the black and white check wrote that a run would clear, by message.
  struct TCheckNotes {
    std::weak_ptr<TEmailMsg> Msg;
    TSimpleHtml Main;
    TSimpleHtml Extra;
  };
  std::map<const TEmailMsg*, TCheckNotes> FCheckNotes;
  // The central service's client, made by Execute and freed at its end;
  // null outside it. Its waits end when the stop flag is set.
  std::unique_ptr<TQCHClientSocket> FQchSocket;
  // The match-query id of each message pre-processed or in its run.
  struct TQchQuery {
    std::weak_ptr<TEmailMsg> Msg;
    std::int32_t Id = 0;
  };
  std::map<const TEmailMsg*, TQchQuery> FQchQueries;
  // SteadyMilliseconds of the last failed external-address request; 0 none.
  std::int64_t FExternalIpFailedAt = 0;
  // SteadyMilliseconds of the last look through the reports folder; 0 none.
  std::int64_t FReportsSweptAt = 0;
};

}  // namespace halvorn
