// The mail store's verbs for the incoming road: the incoming processing
// thread's turns on a message (its pre-processing and its run), how a run
// ends, how a message that cannot be analysed goes on, and the mail the
// selective open relay took in. See mail_store.h.
#include <exception>
#include <stdexcept>

#include "foundation/app/log.h"
#include "foundation/files/file_helpers.h"
#include "message/accounts.h"
#include "message/email_info.h"
#include "message/store/email_msg_list.h"
#include "message/store/held_row.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "message/store/store_files.h"

namespace halvorn {

namespace {

constexpr const char* kIncomingStoreLog = "MailStore";
// Why a message of an account whose mail is not processed goes.
constexpr const char* kNotProcessedReason = "Process incomming asked not to process";

// Changes an abandoned turn left (it marked them never to be saved) are
// dropped before anyone works on the message again.
void DropAbandonedTurnChanges(TEmailMsg& msg) {
  if (msg.GetSaveChanges()) return;
  msg.DropChanges();
  msg.SetSaveChanges(true);
}

// A mark of an earlier run or of the exception path: the message goes on as
// it is, and its pre-processing leaves it alone.
bool CarriesIncomingMark(TEmailMsg& msg) {
  return !msg.GetProperty(kPropStartedProcessing).empty() ||
         !msg.GetProperty(kPropExceptedProcessing).empty();
}

// The viewer's row of a held message, made again from what it holds now.
void RenewHeldRow(TEmailMsg& msg) {
  msg.SetProperty(kPropHeldRow, HeldRowText(MakeHeldRow(msg)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Turns

TMailStore::TIncomingTurn::~TIncomingTurn() {
  if (!FMsg) return;
  if (std::uncaught_exceptions() > FUncaught) {
    FMsg->SetSaveChanges(false);
    return;
  }
  if (FKept) return;
  try {
    FMsg->Unlock(FOwner, FText);
  } catch (...) {
    // The claim counts as free once its owner's token goes.
  }
}

void TMailStore::TIncomingTurn::Claimed(const TEmailMsgRef& msg, TClaimOwner owner,
                                         const std::string& text, bool kept) {
  FMsg = msg;
  FOwner = owner;
  FText = text;
  FKept = kept;
  FUncaught = std::uncaught_exceptions();
}

TMailStore::TIncomingStart TMailStore::Begin(TBatch& batch, TIncomingTurn& turn,
                                             const TEmailMsgRef& msg, TClaimOwner owner,
                                             const std::string& claimText) {
  if (!msg || !msg->Lock(owner, claimText)) return TIncomingStart::Taken;
  turn.Claimed(msg, owner, claimText, true);
  batch.KeepClaimed(msg, owner, claimText);
  TMessageRepository& repo = Repository();
  TEmailMsgList* incoming = repo.UnProcessedIncoming();
  if (repo.OwnQueueOf(*msg) != incoming) return TIncomingStart::Taken;
  DropAbandonedTurnChanges(*msg);
  if (!msg->EnsureLoaded()) {
    if (FileExists(msg->GetFileName())) return TIncomingStart::Unreadable;
    incoming->Remove(msg);
    return TIncomingStart::Gone;
  }
  if (const TRemoteAccountRef account = msg->GetSourceRemoteAccount()) {
    // Downloaded before its account's processing was switched off: the
    // server's copy comes again, and goes to the reader as it stands there.
    if (!account->ProcessUsingQuor.load() &&
        GiveBackToServer(batch, {msg}, kNotProcessedReason, owner) > 0)
      return TIncomingStart::NotProcessed;
  }
  const std::string started = msg->GetProperty(kPropStartedProcessing);
  if (started == kMarkFinished || !msg->GetProperty(kPropExceptedProcessing).empty()) {
    // What lies in the file goes on; nothing of this run is added to it.
    msg->DropChanges();
    PassOnMarked(batch, msg, owner, claimText);
    return TIncomingStart::PassedOn;
  }
  if (!started.empty()) return TIncomingStart::Unfinished;
  if (IsProcessedDuplicate(*msg, msg->GetUidl(),
                           msg->GetInfoValue(TEmailInfoKey::RemoteAccountId))) {
    msg->FSetFlaggedDeleted(true);
    // Every message of the queue flagged deleted goes with it, in the run's
    // batch.
    for (const TEmailMsgRef& flagged : incoming->Snapshot())
      if (flagged->IsFlaggedDeleted()) batch.Open(flagged);
    incoming->ObliterateFlagged(false, claimText);
    return TIncomingStart::Duplicate;
  }
  msg->SetProperty(kPropStartedProcessing, kMarkProcessing);
  return TIncomingStart::Run;
}

bool TMailStore::Begin(TIncomingTurn& turn, TPreProcessing, const TEmailMsgRef& msg,
                       TClaimOwner owner, const std::string& claimText) {
  if (!msg || !msg->Lock(owner, claimText)) return false;
  turn.Claimed(msg, owner, claimText, false);
  DropAbandonedTurnChanges(*msg);
  // A marked message goes on as it is: its mark is what its run reads.
  if (CarriesIncomingMark(*msg)) return false;
  turn.FWasChanged = msg->IsChanged();
  msg->SetProperty(kPropStartedProcessing, kMarkPreProcessing);
  return true;
}

void TMailStore::EndPreProcessing(TIncomingTurn& turn, bool changed) {
  if (!turn.FMsg) return;
  turn.FMsg->SetProperty(kPropStartedProcessing, "");
  // Setting and removing the mark changed nothing that is kept.
  if (!turn.FWasChanged && !changed) turn.FMsg->SetChanged(false);
}

// ---------------------------------------------------------------------------
// Ends

bool TMailStore::MoveRetrying(const TEmailMsgRef& msg, TEmailMsgList* from, TEmailMsgList* to,
                              const TMoveRetry& retry) {
  TMessageRepository& repo = Repository();
  for (int failed = 1;; ++failed) {
    if (repo.MoveMailMessage(msg, from, to)) return true;
    if (!retry || !retry(failed)) return false;
  }
}

TMailStore::TIncomingEnd TMailStore::CommitProcessed(TBatch& batch, const TEmailMsgRef& msg,
                                                     TClaimOwner owner,
                                                     const std::string& claimText,
                                                     bool analysed) {
  TMessageRepository& repo = Repository();
  TEmailMsgList* incoming = repo.UnProcessedIncoming();
  TEmailMsgList* processed = repo.ProcessedIncoming();
  TEmailMsgList* own = repo.OwnQueueOf(*msg);
  // Obliterated by an action during the run.
  if (own == nullptr) return TIncomingEnd::Obliterated;
  batch.Open(msg);
  if (own == repo.Trash()) {
    msg->Obliterate(msg->DeleteCode() != 0, msg->DeleteReason());
    return TIncomingEnd::Obliterated;
  }
  batch.KeepClaimed(msg, owner, claimText);
  if (own != incoming) {
    // An action moved it (held, or sent on): it is saved where it lies.
    msg->SetProperty(kPropStartedProcessing, "");
    // The hold made the viewer's row before the run wrote its category
    // headers and findings: the row shows what the file holds now.
    if (own == repo.Pendhold()) RenewHeldRow(*msg);
    msg->SaveToFile();
    return TIncomingEnd::Kept;
  }
  if (!analysed) {
    // The file keeps what it holds.
    msg->DropChanges();
    return TIncomingEnd::Dropped;
  }
  msg->SetProperty(kPropStartedProcessing, "");
  if (!repo.MoveMailMessage(msg, incoming, processed)) {
    msg->DropChanges();
    return TIncomingEnd::Dropped;
  }
  if (msg->SaveToFile()) return TIncomingEnd::Processed;
  // Unsaved, the move would deliver the text as it arrived: it is taken
  // back, and the next run starts again.
  Log(kIncomingStoreLog, "Could not save " + msg->GetFileName() + " for processed-incoming", 5,
      true);
  repo.MoveMailMessage(msg, processed, incoming);
  msg->DropChanges();
  return TIncomingEnd::Dropped;
}

bool TMailStore::PassOnMarked(TBatch& batch, const TEmailMsgRef& msg, TClaimOwner owner,
                              const std::string& claimText) {
  TMessageRepository& repo = Repository();
  TEmailMsgList* incoming = repo.UnProcessedIncoming();
  if (!msg->EnsureLoaded()) return false;
  batch.Open(msg);
  const bool finished = msg->GetProperty(kPropStartedProcessing) == kMarkFinished;
  if (!repo.MoveMailMessage(msg, incoming, repo.ProcessedIncoming())) return false;
  batch.KeepClaimed(msg, owner, claimText);
  if (finished) {
    msg->SetProperty(kPropStartedProcessing, "");
    if (!msg->SaveToFile()) {
      // Unsaved, it goes on with its mark: what it holds is finished.
      Log(kIncomingStoreLog, "Could not remove the mark of " + msg->GetFileName(), 5, true);
      msg->DropChanges();
    }
  }
  return true;
}

bool TMailStore::PassOn(TBatch& batch, const TEmailMsgRef& msg, TClaimOwner owner,
                        const std::string& claimText, const TMoveRetry& retry) {
  TMessageRepository& repo = Repository();
  TEmailMsgList* incoming = repo.UnProcessedIncoming();
  TEmailMsgList* processed = repo.ProcessedIncoming();
  TEmailMsgList* own = repo.OwnQueueOf(*msg);
  // Obliterated already: nothing goes on.
  if (own == nullptr) return true;
  batch.Open(msg);
  if (own == repo.Trash()) {
    msg->Obliterate(msg->DeleteCode() != 0, msg->DeleteReason());
    return true;
  }
  batch.KeepClaimed(msg, owner, claimText);
  // Nothing can be read, so nothing can be marked: it goes on as it is.
  if (own == incoming && !msg->EnsureLoaded())
    return MoveRetrying(msg, incoming, processed, retry);
  // The message goes on as it arrived; a held one keeps its hold.
  if (own == incoming) msg->DropChanges();
  msg->SetProperty(kPropStartedProcessing, "");
  msg->SetProperty(kPropExceptedProcessing, "1");
  if (own == repo.Pendhold()) RenewHeldRow(*msg);
  if (own == incoming && !MoveRetrying(msg, incoming, processed, retry)) {
    msg->DropChanges();
    return false;
  }
  if (msg->SaveToFile()) return true;
  // Unsaved, the mark would not travel with the file: it stays in
  // unprocessed-incoming as it arrived, for the next run.
  if (own == incoming) repo.MoveMailMessage(msg, processed, incoming);
  msg->DropChanges();
  return false;
}

// ---------------------------------------------------------------------------
// The selective open relay

bool TMailStore::Relay(TBatch& batch, const TEmailMsgRef& msg, TRelayed kind,
                       std::string& copyPath, const TMoveRetry& retry) {
  copyPath.clear();
  batch.Open(msg);
  // The copy shows the message as it arrived and what its run found, not
  // the run's mark.
  msg->SetProperty(kPropStartedProcessing, "");
  if (kind == TRelayed::Spam) {
    msg->SaveCopyAs(RelaySpamFolder(kSingleUserName), copyPath);
    return true;
  }
  msg->SaveCopyAs(RelayProbesFolder(kSingleUserName), copyPath);
  msg->SetProperty(kPropDirectToMX, "1");
  // Saved before the move: in the outgoing queue a probe without the mark
  // would go through the user's own server.
  if (!msg->SaveToFile()) throw std::runtime_error("the relayed probe could not be saved");
  TMessageRepository& repo = Repository();
  return MoveRetrying(msg, repo.UnProcessedIncoming(), repo.ProcessedOutGoing(), retry);
}

}  // namespace halvorn
