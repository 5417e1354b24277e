#include "processing/process_incoming_thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "classify/framework/test_list.h"
#include "foundation/app/developer_mode.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"
#include "lists/qch/qch_client_socket.h"
#include "message/dcc_checksums.h"
#include "message/email_address.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "message/store/store_files.h"
#include "processing/processing_look_ahead.h"
#include "processing/rule_list.h"

namespace halvorn {

std::atomic<platform::ThreadId> ProcessingThreadId{0};

namespace {

constexpr const char* kProcessIncQchSocketName = "ProcessIncQchSocket";
// Tries of a move out of unprocessed-incoming: a relayed probe, an unreadable message.
constexpr int kRelayMoveAttempts = 11;
constexpr int kUnreadableMoveAttempts = 51;
constexpr int kPreProcessLimit = 10;  // a pass ends once more than this were pre-processed
constexpr std::int64_t kReportSweepIntervalMs = 60 * 1000;
constexpr const char* kOlderNoticeNote =
    "  Note: There may be some partial Halvorn information attached to this message from a "
    "previous analysis.";

// Serialises the daily count of relayed probes with its day.
std::mutex relayCountMutex;

void LogThread(const std::string& text, int detail, bool error) {
  Log(kProcessIncomingName, text, static_cast<std::uint8_t>(detail), error);
}

std::string Describe(TEmailMsg& msg) {
  std::string name = msg.GetFileName();
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return "\"" + name + "\"";
}

// The message of the current run, whose claim the thread's stop checks
// renew, until the run's scope ends.
struct TCurrentRun {
  TCurrentRun(TEmailMsgRef& current, const TEmailMsgRef& msg) : Current(current) {
    Current = msg;
  }
  ~TCurrentRun() { Current = nullptr; }
  TCurrentRun(const TCurrentRun&) = delete;
  TCurrentRun& operator=(const TCurrentRun&) = delete;
  TEmailMsgRef& Current;
};

// Clears a member pointer to a local object when the local's scope ends.
template <typename T>
struct TClearOnExit {
  T*& Pointer;
  ~TClearOnExit() { Pointer = nullptr; }
};

TMessageRepository* Repository() {
  return GetMessageRepository(kSingleUserName);
}

// An action sent the message on (forwarded, bounced): it is in
// processed-outgoing, for the send thread.
bool SentOn(const TEmailMsg& msg) {
  return msg.GetList() != nullptr && msg.GetList() == Repository()->ProcessedOutGoing();
}

void ClearSections(TEmailMsg& msg, std::initializer_list<TSimpleHtml*> sections) {
  TCriticalSectionGuard guard(msg.MessageLock());
  for (TSimpleHtml* section : sections) section->Clear();
}

}  // namespace

TProcessIncomingThread::TProcessIncomingThread() {
  SetPriority(TThreadPriority::tpLower);
}

TProcessIncomingThread::~TProcessIncomingThread() = default;

void TProcessIncomingThread::SetStopRequested(bool stop) {
  FStop.store(stop);
}

// ---------------------------------------------------------------------------
// The loop

void TProcessIncomingThread::Execute() {
  ProcessingThreadId.store(ThreadId());
  // Mail the download stores wakes the thread at once.
  const TMailStore::TWakerScope waker(GetMailStore(), TMailStore::TWaker::Incoming,
                                      [handle = Handle()] { WakeThread(handle); });
  // The central service's client lives as long as the loop; its waits end
  // with a stop request.
  FQchSocket = std::make_unique<TQCHClientSocket>(kProcessIncQchSocketName);
  FQchSocket->UserName = kSingleUserName;
  FQchSocket->SetTerminatedFlag([this] { return FStop.load() || Terminated(); });
  struct TSocketGuard {
    std::unique_ptr<TQCHClientSocket>& Socket;
    ~TSocketGuard() { Socket.reset(); }
  } socketGuard{FQchSocket};
  // The last batch's commit ends before the thread does, however it ends.
  struct TCommitGuard {
    TProcessIncomingThread& Thread;
    ~TCommitGuard() {
      try {
        Thread.FWaitCommitAside();
      } catch (...) {
        // Logged where it can be; what is left is put right by Recover.
      }
    }
  } commitGuard{*this};
  CatchAllButAbandonment([&] {
    // The user's queues, loaded now unless the main window already did.
    TProcessingLookAhead lookAhead(LookAheadWorkerCount(), Repository()->UnProcessedIncoming());
    FLookAhead = &lookAhead;
    const TClearOnExit<TProcessingLookAhead> clearLookAhead{FLookAhead};
    while (!FStop.load() && !CheckTerminated()) {
      FReorderIncomming();
      // After a failed commit: what waits is judged again only once the wait
      // is over (a stop or a pause ends the wait early; it is owed still).
      if (!FPause.load() && !FWaitForRetry()) continue;
      if (!FPause.load() && FProcessBatch() > 0) {
        std::this_thread::yield();
        continue;
      }
      if (!FPause.load() && !BackgroundTrainNNs.load()) {
        if (TrainNeuralNets.load()) {
          if (std::shared_ptr<TTestList> tests = GlobalTestList()) tests->Train();
        }
        FDeleteOldReports();
      }
      while (BackgroundTrainNNs.load() && !FStop.load() && !CheckTerminated() && !FPause.load()) {
        if (std::shared_ptr<TTestList> tests = GlobalTestList()) tests->Train();
        std::this_thread::yield();
      }
      if (FStop.load() || CheckTerminated()) break;
      // Nothing rests unfinished while the thread does.
      FWaitCommitAside();
      // A wake-up that came since the last look for work is not lost.
      SuspendUnlessWoken();
      StampAlive();
    }
  }, [](const std::string& error) {
    LogThread("The incoming processing thread failed: " + error, 3, true);
    PostToMainWindow(WM_INCOMING_THREAD_FAILED, 0, 0);
  });
}

bool TProcessIncomingThread::FStopCheck() {
  if (FCurrent) FCurrent->RenewClaim(FClaimOwner.Token());
  return FStop.load() || CheckTerminated();
}

bool TProcessIncomingThread::FWaitUnlessStopped(int ms) {
  const std::int64_t end = SteadyMilliseconds() + ms;
  for (;;) {
    if (FStopCheck()) return false;
    const std::int64_t left = end - SteadyMilliseconds();
    if (left <= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 50)));
  }
}

TMailStore::TMoveRetry TProcessIncomingThread::FMoveRetry(const TEmailMsgRef& msg,
                                                         TEmailMsgList* from, TEmailMsgList* to,
                                                         int attempts) {
  return [this, msg, from, to, attempts](int failed) {
    if (failed >= attempts) {
      LogThread("Could not move " + Describe(*msg) + " from " + from->Name() + " to " + to->Name(),
                3, true);
      return false;
    }
    return FWaitUnlessStopped(FMoveRetryDelayMs);
  };
}

// ---------------------------------------------------------------------------
// Batches

int TProcessIncomingThread::FProcessBatch() {
  auto batch = std::make_unique<TMailStore::TBatch>(GetMailStore());
  // Its files are written by the commit, which runs beside the next batch.
  batch->DeferWrites();
  FSeenPrepared.clear();
  int runs = 0;
  {
    FBatch = batch.get();
    const TClearOnExit<TMailStore::TBatch> clear{FBatch};
    // Each run asks for the same few folders (queues, reports, side records)
    // dozens of times: the disk is asked once per batch. The batch's files
    // are written by its commit, after the scope: one whose folder was
    // removed meanwhile is not placed, its message is taken again, and the
    // next batch makes the folder again.
    const TFolderCheckScope folders;
    while (runs < kProcessingBatchSize && !FStop.load() && !CheckTerminated() &&
           !FPause.load()) {
      if (!FProcessNextMessage()) break;
      ++runs;
    }
  }
  FCommitAside(std::move(batch));
  if (!FPresetLinksToSend.empty()) {
    // The link server reads what the commit made durable.
    FWaitCommitAside();
    FSendPresetLinks();
  }
  return runs;
}

void TProcessIncomingThread::FCommitAside(std::unique_ptr<TMailStore::TBatch> batch) {
  if (batch->Empty()) {
    // One commit at a time, in the order of the batches.
    FWaitCommitAside();
    const std::string error = batch->Commit();
    if (!error.empty()) FNoteCommit(true, error);
    return;
  }
  // The texts written beside the old ones, one flush, the renames, one
  // flush; then the claims go and POP3 sessions may list the messages. None
  // of the batch's messages is in the queue this thread takes mail from.
  const bool earlier = FAsideCommit.Running();
  const std::string error = FAsideCommit.Start(std::move(batch));
  FNoteCommit(earlier, error);
}

void TProcessIncomingThread::FWaitCommitAside() {
  const bool running = FAsideCommit.Running();
  const std::string error = FAsideCommit.Wait();
  FNoteCommit(running, error);
}

void TProcessIncomingThread::FNoteCommit(bool committed, const std::string& error) {
  if (error.empty()) {
    if (committed) {
      FCommitFailures = 0;
      FRetryAtMs = 0;
    }
    return;
  }
  ++FCommitFailures;
  const int waitMs = static_cast<int>(std::min<std::int64_t>(
      static_cast<std::int64_t>(FCommitRetryFirstMs) << std::min(FCommitFailures - 1, 20),
      kCommitRetryMostMs));
  FRetryAtMs = SteadyMilliseconds() + waitMs;
  LogThread("A batch of processed mail did not commit: " + error + "; the mail waits " +
                std::to_string((waitMs + 999) / 1000) + " s before it is taken again",
            3, true);
}

bool TProcessIncomingThread::FWaitForRetry() {
  for (;;) {
    const std::int64_t left = FRetryAtMs - SteadyMilliseconds();
    if (FRetryAtMs == 0 || left <= 0) return true;
    if (FStopCheck() || FPause.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 50)));
  }
}

// ---------------------------------------------------------------------------
// One message

bool TProcessIncomingThread::FProcessNextMessage() {
  FAskExternalAddress();
  FPreProcessMessages();
  TEmailMsgRef msg = GetNextIncomingToProcess();
  if (!msg) return false;
  FReleaseFromLookAhead(msg);
  TMailStore& store = GetMailStore();
  TMailStore::TIncomingTurn turn;
  const TCurrentRun current(FCurrent, msg);
  using TStart = TMailStore::TIncomingStart;
  const TStart start = store.Begin(*FBatch, turn, msg, FClaimOwner.Token(), kProcessIncomingName);
  // Another owner took it, or it left the queue, since it was found.
  if (start == TStart::Taken) return true;
  FOfferLookAhead(msg);
  switch (start) {
    case TStart::Gone:
      LogThread("The file of " + Describe(*msg) + " has gone; it leaves the queue", 3, true);
      return true;
    case TStart::Unreadable: {
      // Nothing can be read, so nothing can be analysed or marked: it goes
      // on as it is.
      LogThread(Describe(*msg) + " cannot be read; it goes on unanalysed", 3, true);
      TMessageRepository* repo = Repository();
      const TMailStore::TMoveRetry retry = FMoveRetry(msg, repo->UnProcessedIncoming(),
                                                      repo->ProcessedIncoming(),
                                                      kUnreadableMoveAttempts);
      CatchAllButAbandonment(
          [&] { store.PassOn(*FBatch, msg, FClaimOwner.Token(), kProcessIncomingName, retry); },
          [&](const std::string& error) {
            LogThread("Moving " + Describe(*msg) + " failed: " + error, 5, true);
          });
      return true;
    }
    case TStart::Run:
    case TStart::Unfinished:
      break;
    default:  // passed on as marked, a duplicate, an account not processed
      return true;
  }
  CatchAllButAbandonment([&] { FProcessMessage(msg, start == TStart::Unfinished); },
                         [&](const std::string& error) { FExceptionPath(msg, error); });
  return true;
}

void TProcessIncomingThread::FProcessMessage(const TEmailMsgRef& msg, bool unfinished) {
  // A mark of a run that never ended: the message goes on unanalysed.
  if (unfinished)
    throw std::runtime_error("a run of the message ended unfinished (\"" +
                             std::string(kPropStartedProcessing) + "\" = \"" +
                             msg->GetProperty(kPropStartedProcessing) + "\")");
  if (GetMailStore().TakePiece(msg)) return;
  if (FStopCheck()) {
    FEndRun(msg, false);
    return;
  }
  if (SelectiveOpenRelay.load() && !msg->GetProperty(kPropUserAuthenticated).empty()) {
    FHandleRelayedMessage(msg);
    return;
  }

  {
    TCriticalSectionGuard guard(msg->MessageLock());
    msg->Probabilities().Clear();
    msg->GeneralInfo().Clear();
    msg->AttachmentInfo().Clear();
    msg->MessageInfo().Clear();
    msg->LinkInfo().Clear();
  }
  FRestoreCheckNotes(msg);
  // A run after a dropped one meets the notices again.
  if (!msg->InfoRemoved.load()) FRemoveOlderNotice(*msg);
  AnalyzeMessageText(*msg);

  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  bool consumed = false;
  if (rules) {
    CatchAllButAbandonment(
        [&] { consumed = rules->ApplyRules(*msg, Rt_ReceiveBeforeProcessing, &FStop); },
        [&](const std::string& error) {
          LogThread("The rules before processing raised: " + error, 5, true);
          consumed = false;
        });
  }
  if (consumed && msg->IsInTrash()) {
    FEndRun(msg, false);
    return;
  }
  const TProcessingOptions options = GetProcessingOptions(kSingleUserName);
  FMainProcessing(msg, consumed, options);
}

void TProcessIncomingThread::FMainProcessing(const TEmailMsgRef& msg, bool consumed,
                                             const TProcessingOptions& options) {
  bool analysed = false;
  do {
    if (FStopCheck()) break;
    if (!consumed) FProduceQchInfo(*msg);
    if (FStopCheck()) break;
    FCheckAttachedFiles(*msg);
    if (FStopCheck()) break;
    FAddReportLink(*msg);
    if (FStopCheck()) break;
    FAddBackupLink(*msg);
    if (FStopCheck()) break;
    if (!consumed) {
      if (std::shared_ptr<TRuleList> rules = GlobalRuleList()) {
        CatchAllButAbandonment(
            [&] { rules->ApplyRules(*msg, Rt_ReceiveAfterProcessing, &FStop); },
            [](const std::string& error) {
              LogThread("The rules after processing raised: " + error, 5, true);
            });
      }
    }
    if (FStopCheck()) break;
    FPerformWhitelistedOptions(*msg);
    if (FStopCheck()) break;
    // Mail an action sent on leaves as the action made it: the notice, its
    // links, the danger line and the category headers are the reader's,
    // never for the recipients of a forward or the sender of a bounce.
    const bool sentOn = SentOn(*msg);
    if (!msg->HasMailingListHeaders() && !msg->IsInTrash() && !sentOn) {
      FAddSenderLinks(*msg);
      FAddSubjectLinks(*msg);
    }
    if (std::shared_ptr<TTestList> tests = GlobalTestList())
      msg->SetInfoValue(TEmailInfoKey::StatData, tests->CollectResultCodes(msg->GetContentId()));
    if (FStopCheck()) break;
    FSubmitTests(*msg);
    if (!sentOn) {
      FAddCategorizeLinks(*msg);
      msg->WriteCategoryHeaders();
    }
    if (msg->GetQuorCategory() != 0) FTestMessageSteps(*msg);
    if (!msg->IsInTrash() && !sentOn) FAddDangerLine(*msg);
    if (FStopCheck()) break;
    if (options.AddMultipartAlternative && !msg->IsInTrash() && !sentOn)
      msg->AddMissingAlternative();
    if (FStopCheck()) break;
    if (!msg->IsInTrash() && !sentOn) {
      const std::string error = msg->BuildSummaryReportAndInfo();
      if (!error.empty()) LogThread("The report of " + Describe(*msg) + ": " + error, 5, true);
      msg->ClearCaches();
    }
    // Mail no step changed reaches the reader as the server sent it.
    if (msg->WasBodyEdited()) RepairAttachmentNames(*msg);
    analysed = true;
  } while (false);

  // The run's end. A later run of the message asks the service again.
  FForgetQchQuery(*msg);
  FPerformSpecialBlackWhiteProcessing(*msg, analysed);
  if (FEndRun(msg, analysed) == TMailStore::TIncomingEnd::Obliterated) return;
  ClearSections(*msg, {&msg->GeneralInfo(), &msg->AttachmentInfo(), &msg->MessageInfo(),
                       &msg->QchInfo()});
  msg->GetDnsrblLookup().Clear();
}

TMailStore::TIncomingEnd TProcessIncomingThread::FEndRun(const TEmailMsgRef& msg, bool analysed) {
  using TEnd = TMailStore::TIncomingEnd;
  const TEnd end = GetMailStore().CommitProcessed(*FBatch, msg, FClaimOwner.Token(),
                                                  kProcessIncomingName, analysed);
  if (end == TEnd::Dropped && analysed)
    LogThread("Could not commit " + Describe(*msg) + "; it stays for another run", 3, true);
  return end;
}

void TProcessIncomingThread::FExceptionPath(const TEmailMsgRef& msg, const std::string& what) {
  LogThread("Processing " + Describe(*msg) + " raised: " + what + "; it goes on unanalysed", 3,
            true);
  // One obliterated during its run is in no queue: PassOn leaves it alone.
  GetMailStore().PassOn(*FBatch, msg, FClaimOwner.Token(), kProcessIncomingName);
}

// ---------------------------------------------------------------------------
// Pre-processing

void TProcessIncomingThread::FRemoveOlderNotice(TEmailMsg& msg) {
  if (!msg.DoRemoveQuorInfo()) return;
  TCriticalSectionGuard guard(msg.MessageLock());
  msg.GeneralInfo().AddLine(kOlderNoticeNote, 1, kHtmlKindAll, true);
}

void TProcessIncomingThread::FPreProcessMessages() {
  std::shared_ptr<TRuleList> rules = GlobalRuleList();
  for (TMessageRepository* repo : GlobalMsgReposList().Repositories()) {
    int count = 0;
    bool stopped = false;
    // Only the front of the queue is looked at: the pass ends after a few.
    repo->UnProcessedIncoming()->WalkInOrder([&](const TEmailMsgRef& msg) {
      FReleaseFromLookAhead(msg);
      if (msg->IsFlaggedDeleted() || msg->IsLocked() || msg->IsLockedByOther()) return true;
      if (FStopCheck()) {
        stopped = true;
        return false;
      }
      // A turn of a message whose pre-processing is done repeats nothing
      // but the count and the early match query (itself once per run):
      // its mark would be set and removed in memory only.
      if (count >= 2 && msg->PrefetchDone.load() && msg->InfoRemoved.load() &&
          msg->GetSaveChanges())
        return ++count <= kPreProcessLimit;
      TMailStore& store = GetMailStore();
      TMailStore::TIncomingTurn turn;
      CatchAllButAbandonment(
          [&] {
            // Taken by another owner, or marked: its run passes it on as it is.
            if (!store.Begin(turn, TMailStore::kPreProcessing, msg, FClaimOwner.Token(),
                             kProcessIncomingName))
              return;
            bool removed = false;
            try {
              removed = msg->DoRemoveQuorInfo();
              if (removed) {
                TCriticalSectionGuard guard(msg->MessageLock());
                msg->GeneralInfo().AddLine(kOlderNoticeNote, 1, kHtmlKindAll, true);
              }
              ++count;
              if (count <= 2) FStartQchMatchQuery(*msg);
              if (!msg->PrefetchChecksums() && rules) rules->PreEvaluateTests(*msg);
            } catch (...) {
              store.EndPreProcessing(turn, true);
              throw;
            }
            store.EndPreProcessing(turn, removed);
          },
          [&](const std::string& error) {
            LogThread("Pre-processing " + Describe(*msg) + " raised: " + error, 5, true);
          });
      return count <= kPreProcessLimit;
    });
    if (stopped) return;
  }
}

void TProcessIncomingThread::FReleaseFromLookAhead(const TEmailMsgRef& msg) {
  if (FLookAhead != nullptr && FLookAhead->HasWorkers()) FLookAhead->Release(msg);
}

void TProcessIncomingThread::FOfferLookAhead(const TEmailMsgRef& current) {
  if (FLookAhead == nullptr || !FLookAhead->HasWorkers()) return;
  const bool sums = !IsDeveloperMode();
  // The messages the next turns reach (kLookAheadReach). Only that front of
  // the queue is looked at, so the look-ahead never runs far ahead of the
  // thread (nor loads the whole queue).
  static_assert(kLookAheadReach >= kPreProcessLimit + 1 + kLookAheadWindow);
  std::vector<TEmailMsgRef> next;
  const std::vector<TEmailMsgRef> front =
      Repository()->UnProcessedIncoming()->Front(kLookAheadReach + 1);
  bool soon = false;  // one the next run's pre-processing reaches is not prepared
  for (std::size_t i = 0; i < front.size(); ++i) {
    const TEmailMsgRef& msg = front[i];
    // Found prepared at an earlier turn of this batch: not looked at again.
    if (msg == current || FSeenPrepared.count(msg.get()) != 0) continue;
    if (msg->IsFlaggedDeleted() || msg->IsLockedByOther()) continue;
    // Held by someone (a worker preparing it): not waited for here.
    TTryEnterGuard guard(msg->MessageLock());
    if (!guard.Taken()) continue;
    if (msg->IsLoaded() && (!sums || msg->CheckSumCount.load() > 0)) {
      FSeenPrepared.insert(msg.get());
      continue;
    }
    next.push_back(msg);
    if (i <= static_cast<std::size_t>(kPreProcessLimit + 1)) soon = true;
  }
  // Each run brings one new message into reach, far ahead: the workers are
  // woken for a few at a time, not for each one.
  const bool queueEnds = front.size() <= static_cast<std::size_t>(kLookAheadReach);
  if (soon || (queueEnds && !next.empty()) ||
      static_cast<int>(next.size()) >= kLookAheadWindow / 2)
    FLookAhead->Offer(std::move(next));
}

void TProcessIncomingThread::FDeleteOldReports() {
  // Reports age in days, and the folder holds thousands of them: it is
  // looked through at the first rest and then at most once a minute, not at
  // every rest (a rest may follow every downloaded message).
  const std::int64_t now = SteadyMilliseconds();
  if (FReportsSweptAt != 0 && now - FReportsSweptAt < kReportSweepIntervalMs) return;
  FReportsSweptAt = now == 0 ? 1 : now;
  const std::shared_ptr<const TProcessingOptions> options =
      GetGlobalProcessingOptions(kSingleUserName);
  const int days = options ? options->DeleteReportAfter : 0;
  GetMailStore().DeleteUnusedReports(Now() - days);
  HoldUnfinishedSplitMessages();
}

void HoldUnfinishedSplitMessages() {
  const std::shared_ptr<const TProcessingOptions> options =
      GetGlobalProcessingOptions(kSingleUserName);
  const double holdDays = options ? options->PendholdTime : 10;
  CatchAllButAbandonment(
      [&] { GetMailStore().HoldUnfinishedSplits(Now() - holdDays, holdDays); },
      [](const std::string& error) {
        Log(kProcessIncomingName, "Holding unfinished split messages failed: " + error, 3, true);
      });
}

void IncomingUpkeepTick() {
  // Both walk a folder: once a minute is on time for limits counted in days.
  static TDateTime last = 0;
  const TDateTime now = Now();
  if (last != 0 && now >= last && (now - last) * 24 * 60 < 1) return;
  last = now;
  HoldUnfinishedSplitMessages();
  CatchAllButAbandonment(
      [] {
        for (TMessageRepository* repository : GlobalMsgReposList().Repositories())
          PurgeMessageBackups(repository);
      },
      [](const std::string& error) {
        Log(kProcessIncomingName, "Deleting old backups failed: " + error, 3, true);
      });
}

// ---------------------------------------------------------------------------
// Mail of the selective open relay

bool TProcessIncomingThread::FShouldRelayProbe(TEmailMsg& msg) {
  std::lock_guard<std::mutex> lock(relayCountMutex);
  const TDateTime now = Now();
  if (std::floor(now) != std::floor(RelayedProbeDay.load())) {
    RelayedProbeCount.store(0);
    RelayedProbeDay.store(now);
  }
  if (RelayedProbeCount.load() >= RelayedProbeLimit.load()) return false;
  if (msg.GetSize() > 2000 || msg.CountAttachments() != 0) return false;
  TStringList plain;
  msg.GetPlainText(plain, false);
  std::size_t characters = 0;
  for (int i = 0; i < plain.Count(); ++i) characters += plain[i].size();
  if (plain.Count() >= 6 || characters > 500) return false;
  std::string recipients = msg.GetProperty(kPropRcptTo);
  int count = 0;
  if (!recipients.empty()) {
    TStringList list;
    list.SetCommaText(recipients);
    count = list.Count();
  } else {
    TCriticalSectionGuard guard(msg.MessageLock());
    std::string to;
    if (msg.GetHeader()->GetValue("To", to)) {
      TEmailAddress address;
      address.Parse(to);
      if (address.IsValid() && !address.Address.empty()) {
        recipients = address.Address;
        count = 1;
      }
    }
  }
  if (count >= 2 || PosCI(kMakerUserMailDomain, recipients) > 0) return false;
  RelayedProbeCount.store(RelayedProbeCount.load() + 1);
  return true;
}

void TProcessIncomingThread::FHandleRelayedMessage(const TEmailMsgRef& msg) {
  TMessageRepository* repo = Repository();
  TMailStore& store = GetMailStore();
  if (FShouldRelayProbe(*msg)) {
    LogThread("Relaying Msg with subject line: " + msg->GetReadableSubject(true), 11, false);
    std::string copy;
    store.Relay(*FBatch, msg, TMailStore::TRelayed::Probe, copy,
                FMoveRetry(msg, repo->UnProcessedIncoming(), repo->ProcessedOutGoing(),
                           kRelayMoveAttempts));
    return;
  }
  TDigest16 fuzz2{};
  msg->GetDccFuz2Sum(fuzz2);
  const std::string checksum = DigestToHex(fuzz2);
  const auto place =
      std::lower_bound(FRelayedChecksums.begin(), FRelayedChecksums.end(), checksum);
  if (place != FRelayedChecksums.end() && *place == checksum) {
    LogThread("Not saving dup relayed msg: " + checksum, 11, false);
    store.Remove(*FBatch, msg, kProcessIncomingName, FClaimOwner.Token());
    return;
  }
  FRelayedChecksums.insert(place, checksum);
  std::string copy;
  store.Relay(*FBatch, msg, TMailStore::TRelayed::Spam, copy);
  LogThread("New relayed msg: " + checksum + " path = " + msg->GetFileName(), 11, false);
  TCheckSumArray sums;
  if (msg->GetCheckSums(sums, false) > 0) {
    CatchAllButAbandonment(
        [&] {
          if (FSubmitRelayedMessage(*msg, copy))
            LogThread("Msg submitted", 11, false);
          else
            LogThread("Failed to submit Msg", 11, true);
        },
        [](const std::string& error) {
          LogThread("SubmitMessage excepted with " + error, 11, true);
        });
  }
  store.Remove(*FBatch, msg, "ProcessIncomingThread", FClaimOwner.Token());
}

}  // namespace halvorn
