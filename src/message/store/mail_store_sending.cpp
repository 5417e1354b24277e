// The mail store's verbs for outgoing mail: the outgoing processing's road,
// the local ESMTP server's submissions, and the send thread's take and
// outcomes (sent, requeued, given up, cancelled). See mail_store.h.
#include "foundation/app/log.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/file_helpers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/time/clock.h"
#include "message/accounts_saver.h"
#include "message/email_info.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"

namespace halvorn {

namespace {

constexpr const char* kSendingStoreLog = "MailStore";

// A new message (in no queue, without a file) of the lines with the
// name=value properties; its UIDL is drawn now, so its side record holds it
// from its first save.
TEmailMsgRef NewSubmittedCopy(const TStringList& lines, const TStringList& properties) {
  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  TStringList copy = lines;
  msg->SetRawMail(copy);
  for (int i = 0; i < properties.Count(); ++i)
    if (!properties.Names(i).empty())
      msg->SetProperty(properties.Names(i), properties.ValueFromIndex(i));
  msg->GetUidl();
  return msg;
}

// A message a rule sent on (a forward, a bounce) carries the UIDL of the
// mail it came as: once sent or given up it stays handled at its account,
// us_DeletedLocal, or the next download would fetch it, and the rule send it,
// again. The state is saved before the caller's commit: a crash after the
// commit must not find the message gone and its server copy unhandled
// (before it, the message is still queued, and its sending or cancelling
// sets the state all the same).
void KeepHandledAtItsAccount(TEmailMsg& msg, const std::string& what) {
  TUidlStatus state = us_NonExistant;
  if (!msg.GetRemoteState(state) || state == us_DeletedLocal) return;
  msg.SetRemoteState(us_DeletedLocal);
  const std::string error = SaveAccountsNow();
  if (!error.empty())
    Log(kSendingStoreLog,
        "Could not save the accounts before " + what + " " + msg.GetFileName() + ": " + error, 9,
        true);
}

// The failure notice about `failed`, as a new message in no queue, marked
// with its kind.
TEmailMsgRef NoticeAbout(TEmailMsg& failed, const TStringList& notice, const char* kind) {
  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  TStringList copy = notice;
  msg->SetRawMail(copy);
  msg->SetProperty(kPropFailureNotice, TMailStore::kSmtpFailureNotice);
  msg->SetProperty(TMailStore::kPropFailedUidl, failed.GetUidl());
  msg->SetProperty(kPropFailureKind, kind);
  msg->GetUidl();
  return msg;
}

// The notices an earlier try of the message left in the user's mailbox (a
// temporary failure: "Halvorn tries again") are removed in the batch once
// the message is sent or given up: that try is over, and its notice would
// contradict the outcome. They are found by the index: the user's mailbox
// may hold thousands of messages, and no file of theirs is read for each
// message sent. A notice another owner holds (a reader has it open) stays.
template <class Claimed>
void DropNoticesAbout(TMailStore::TBatch& batch, TEmailMsgList& inbox, const std::string& uidl,
                      Claimed claimed) {
  std::vector<TEmailMsgRef> notices = inbox.Snapshot();
  for (auto it = notices.rbegin(); it != notices.rend(); ++it) {
    TEmailMsg& notice = **it;
    if (notice.IsFlaggedDeleted() || claimed(notice)) continue;
    if (notice.KnownIndexEntry().FailedUidl != uidl) continue;
    batch.Open(*it);
    notice.Obliterate(false, {});
  }
}

// The message would be written byte for byte as its file holds it (its
// side record, when changed, is staged into the batch the message is open
// in, as a save stages it). Compared by the bytes, not by the change flag:
// a step that edited the text without saying so is written all the same.
bool SavesAsStored(TEmailMsg& msg) {
  const std::string path = msg.GetFileName();
  if (path.empty()) return false;
  const bool wasChanged = msg.IsChanged();
  std::string bytes;
  std::string stored;
  const bool same = msg.SaveToStream(bytes) &&
                    ReadFileBytes(path, bytes.size(), stored).empty() && stored == bytes;
  // Still to be written: a save that follows knows the message as changed.
  if (!same && wasChanged) msg.SetChanged(true);
  return same;
}

}  // namespace

void TMailStore::TakeBackCopy(TBatch& batch, const TEmailMsgRef& msg) {
  if (!msg) return;
  // Unstages its file; the message never writes again.
  msg->DiskDelete();
  msg->FSetFlaggedDeleted(true);
  // Its side record, staged with it, names no message once the batch has
  // committed (a dropped batch wrote none).
  batch.AfterCommit([msg] {
    msg->WithInfo([](TEmailInfo& info) {
      if (info.RefCount() <= 1) DeleteRecordForGood(info);
    });
  });
}

// ---------------------------------------------------------------------------
// The outgoing road

TEmailMsgRef TMailStore::Begin(TBatch& batch, TOutgoingRoad, TClaimOwner owner,
                               const std::string& claimText) {
  TEmailMsgList* queue = Repository().UnprocessedOutGoing();
  const TDateTime now = Now();
  for (const TEmailMsgRef& msg : queue->Snapshot()) {
    if (msg->IsFlaggedDeleted() || ClaimedByLiveOwner(*msg)) continue;
    if (msg->GetSendTime() > now) continue;
    if (!msg->Lock(owner, claimText)) continue;
    // Moved, cancelled or unreadable meanwhile: not this one.
    if (msg->GetList() != queue || msg->IsFlaggedDeleted()) {
      msg->Unlock(owner, claimText);
      continue;
    }
    if (!msg->EnsureLoaded()) {
      Log(kSendingStoreLog, "Cannot read the outgoing message " + msg->GetFileName(), 5, true);
      msg->Unlock(owner, claimText);
      continue;
    }
    batch.KeepClaimed(msg, owner, claimText);
    return msg;
  }
  return nullptr;
}

bool TMailStore::CommitProcessed(TBatch& batch, TOutgoingRoad, const TEmailMsgRef& msg,
                                 TClaimOwner owner, const std::string& claimText) {
  if (!msg || msg->IsFlaggedDeleted()) return false;
  TMessageRepository& repo = Repository();
  TEmailMsgList* unprocessed = repo.UnprocessedOutGoing();
  TEmailMsgList* processed = repo.ProcessedOutGoing();
  batch.Open(msg);
  const bool asStored = SavesAsStored(*msg);
  if (!repo.MoveMailMessage(msg, unprocessed, processed)) return false;
  batch.KeepClaimed(msg, owner, claimText);
  // A message the processing left as it was stored moves as it lies: one
  // rename, durable with its two folders, where a new copy would cost its
  // content, a journal and the removal of the old file, each flushed.
  if (asStored || msg->SaveToFile()) {
    WakeAfterCommit(batch, msg, processed, TWaker::Sending);
    return true;
  }
  // Unsaved, the move would send the text as the mail reader wrote it, with
  // what was to be removed: it is taken back.
  Log(kSendingStoreLog, "Could not save " + msg->GetFileName() + " for processed-outgoing", 5,
      true);
  repo.MoveMailMessage(msg, processed, unprocessed);
  msg->DropChanges();
  return false;
}

bool TMailStore::SendOn(TBatch& batch, const TEmailMsgRef& msg) {
  if (!msg || msg->IsFlaggedDeleted()) return false;
  TMessageRepository& repo = Repository();
  TEmailMsgList* from = repo.OwnQueueOf(*msg);
  TEmailMsgList* processed = repo.ProcessedOutGoing();
  if (from == nullptr || from == processed) return false;
  batch.Open(msg);
  if (!repo.MoveMailMessage(msg, from, processed)) return false;
  if (msg->SaveToFile()) {
    WakeAfterCommit(batch, msg, processed, TWaker::Sending);
    return true;
  }
  // Unsaved, the send thread would find the message without its envelope.
  Log(kSendingStoreLog, "Could not save " + msg->GetFileName() + " to send it on", 5, true);
  repo.MoveMailMessage(msg, processed, from);
  return false;
}

// ---------------------------------------------------------------------------
// The ESMTP server

bool TMailStore::StoreSubmitted(TBatch& batch, const TSubmission& submission,
                                TSubmitted& stored) {
  stored = TSubmitted();
  TMessageRepository& repo = Repository();
  const std::string subject = SubjectOfLines(submission.Lines);
  std::vector<TEmailMsgRef> staged;
  bool whole = true;
  for (const std::string& recipient : submission.LocalRecipients) {
    TEmailMsgRef copy = NewSubmittedCopy(submission.Lines, submission.Properties);
    copy->SetInfoValue(TEmailInfoKey::MailBox, recipient);
    if (!StoreNew(batch, copy, repo.UnProcessedIncoming(), subject, "a local copy")) {
      whole = false;
      break;
    }
    staged.push_back(copy);
    stored.Local.push_back(copy);
  }
  if (whole && !submission.OutgoingRecipients.empty()) {
    TStringList properties = submission.Properties;
    properties.SetValue("RcptTo", submission.OutgoingRecipients);
    TEmailMsgRef copy = NewSubmittedCopy(submission.Lines, properties);
    copy->FSetSendTime(submission.SendTime);
    if (StoreNew(batch, copy, repo.UnprocessedOutGoing(), subject, "an outgoing copy")) {
      staged.push_back(copy);
      stored.Outgoing = copy;
    } else {
      whole = false;
    }
  }
  if (!whole) {
    // Nothing of it is placed: the server answers with a temporary failure
    // and the mail program sends it again.
    for (const TEmailMsgRef& copy : staged) TakeBackCopy(batch, copy);
    stored = TSubmitted();
    return false;
  }
  // The raw backups only once every copy is staged: a submission not kept
  // leaves none. Each copy's side record is staged again with its name.
  for (const TEmailMsgRef& copy : stored.Local) {
    const std::string backup = SaveMessageBackup(&repo, submission.Lines, &batch.FDurability);
    if (backup.empty()) continue;
    copy->SetInfoValue(TEmailInfoKey::BackupFile, backup.substr(backup.rfind('/') + 1));
    copy->SetInfoValue(TEmailInfoKey::BackupLength, MessageBackupLength(submission.Lines));
    std::string error;
    copy->WithInfo([&](TEmailInfo& info) { error = info.Save(&batch.FDurability); });
    if (!error.empty()) Log(kSendingStoreLog, "Side record not saved: " + error, 5, true);
  }
  if (stored.Outgoing)
    WakeAfterCommit(batch, stored.Outgoing, repo.UnprocessedOutGoing(), TWaker::Outgoing);
  if (!stored.Local.empty()) {
    TEmailMsgList* incoming = repo.UnProcessedIncoming();
    batch.AfterCommit([this, incoming, local = stored.Local] {
      // Only once a copy has joined its queue (a dropped batch placed none).
      for (const TEmailMsgRef& copy : local)
        if (copy->GetList() == incoming) return Wake(TWaker::Incoming);
    });
  }
  return true;
}

// ---------------------------------------------------------------------------
// The send thread

TEmailMsgRef TMailStore::TakeForSending(TBatch& batch, TClaimOwner owner,
                                        const std::string& claimText, const TEmailMsgRef& from) {
  TEmailMsgList* queue = Repository().ProcessedOutGoing();
  const std::vector<TEmailMsgRef> messages = queue->Snapshot();
  std::size_t start = 0;
  if (from)
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i] == from) start = i;
  // Cancelled messages nobody holds go first.
  for (const TEmailMsgRef& msg : messages) {
    if (!msg->IsFlaggedDeleted() || ClaimedByLiveOwner(*msg)) continue;
    batch.Open(msg);
    msg->Obliterate(false, {});
  }
  const TDateTime now = Now();
  for (std::size_t i = start; i < messages.size(); ++i) {
    const TEmailMsgRef& msg = messages[i];
    if (msg->IsFlaggedDeleted() || msg->GetList() != queue || ClaimedByLiveOwner(*msg)) continue;
    if (msg->GetSendTime() > now) continue;
    if (!msg->Lock(owner, claimText)) continue;
    if (msg->GetList() != queue || msg->IsFlaggedDeleted()) {
      msg->Unlock(owner, claimText);
      continue;
    }
    batch.KeepClaimed(msg, owner, claimText);
    return msg;
  }
  return nullptr;
}

bool TMailStore::CommitSent(TBatch& batch, const TEmailMsgRef& msg) {
  if (!msg || msg->GetList() == nullptr) return false;
  DropNoticesAbout(batch, *Repository().ProcessedIncoming(), msg->GetUidl(),
                   [](TEmailMsg& notice) { return ClaimedByLiveOwner(notice); });
  KeepHandledAtItsAccount(*msg, "removing the sent");
  batch.Open(msg);
  if (!msg->Obliterate(false, {})) return false;
  // The commit flushes the removal and nothing else. The side record of a
  // message that is gone is not written again: let go with a change (a
  // UIDL drawn for the log line), it would be, atomically, two more flushes
  // before the next message on the connection. Its file goes once the
  // removal is durable, unflushed, as a deleted held message's does, as
  // tidying (the sender may do it while its server stores the next
  // message); one that another message still shares stays.
  batch.TidyAfterCommit([msg] {
    msg->WithInfo([](TEmailInfo& info) {
      if (info.RefCount() <= 1) DeleteRecordForGood(info);
    });
  });
  return true;
}

int TMailStore::Requeue(TBatch& batch, const TEmailMsgRef& msg, const TSendFailure& failure) {
  if (!msg || msg->GetList() == nullptr) return -1;
  batch.Open(msg);
  msg->FSetSendTime(failure.SendTime);
  if (failure.Recipients) msg->SetProperty("RcptTo", *failure.Recipients);
  // Kept with the message, as its send time is: the retry limit holds across
  // restarts.
  const int count = SendFailures(*msg) + (failure.Counted ? 1 : 0);
  if (failure.Counted) msg->SetProperty(kPropSendFailures, std::to_string(count));
  if (!msg->SaveToFile()) {
    Log(kSendingStoreLog, "Could not requeue " + msg->GetFileName(), 5, true);
    msg->DropChanges();
    return -1;
  }
  if (failure.Notice.Count() > 0) {
    const TEmailMsgRef notice = NoticeAbout(*msg, failure.Notice, kTemporaryFailureKind);
    // A notice not stored is logged; the message is requeued all the same.
    StoreNew(batch, notice, Repository().ProcessedIncoming(), notice->GetSubject(),
             "a failure notice");
  }
  return count;
}

int TMailStore::SendFailures(TEmailMsg& msg) {
  const std::string text = TrimText(msg.GetProperty(kPropSendFailures));
  int count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || count > 100000) return count;
    count = count * 10 + (c - '0');
  }
  return count;
}

bool TMailStore::GiveUp(TBatch& batch, const TEmailMsgRef& msg, const TStringList& notice) {
  TEmailMsgList* queue = msg ? dynamic_cast<TEmailMsgList*>(msg->GetList()) : nullptr;
  if (queue == nullptr) return false;
  batch.Open(msg);
  if (notice.Count() == 0) {
    KeepHandledAtItsAccount(*msg, "giving up");
    const std::string uidl = msg->GetUidl();
    if (!msg->Obliterate(false, {})) return false;
    DropNoticesAbout(batch, *Repository().ProcessedIncoming(), uidl,
                     [](TEmailMsg& notice) { return ClaimedByLiveOwner(notice); });
    return true;
  }
  // What this run changed goes: the notice replaces the file as it lies.
  msg->DropChanges();
  const std::string failedFile = msg->GetFileName();
  if (failedFile.empty() || !FileExists(failedFile)) return false;
  TEmailMsgList* inbox = Repository().ProcessedIncoming();
  KeepHandledAtItsAccount(*msg, "giving up");
  TEmailMsgRef maker = NoticeAbout(*msg, notice, kPermanentFailureKind);
  batch.Open(maker);
  // Its side record rides on the batch; the bytes go into a staged file of
  // their own that supersedes the failed message's: the journal of the
  // commit makes the two one step.
  std::string bytes;
  const bool made = maker->SaveToStream(bytes);
  // The object only made the bytes: the file placed is read by a message
  // of its own.
  maker->FSetFlaggedDeleted(true);
  if (!made) {
    Log(kSendingStoreLog, "Could not make the failure notice of " + failedFile, 5, true);
    return false;
  }
  const std::string subject = maker->GetSubject();
  maker.reset();
  std::string error;
  auto placed = std::make_shared<std::string>();
  const TStagedFileRef staged = batch.FDurability.StageWrite(
      inbox->NewFileNameForSubject(subject), bytes, 0600, false,
      [inbox, subject] { return inbox->NewFileNameForSubject(subject); }, error, failedFile);
  if (!staged) {
    Log(kSendingStoreLog, "Could not stage the failure notice of " + failedFile + ": " + error, 5,
        true);
    return false;
  }
  staged->OnPlaced = [placed](const std::string& path) { *placed = path; };
  ++batch.FMessageCount;
  // The new notice is placed at the commit, so it is not among these.
  DropNoticesAbout(batch, *inbox, msg->GetUidl(),
                   [](TEmailMsg& notice) { return ClaimedByLiveOwner(notice); });
  batch.AfterCommit([msg, queue, inbox, placed, failedFile] {
    if (placed->empty()) {
      // The notice was not placed: the message stays queued for its next
      // try.
      Log(kSendingStoreLog, "The failure notice of " + failedFile + " was not stored", 5, true);
      return;
    }
    TEmailMsgRef stored = TEmailMsg::Create(nullptr);
    stored->SetFileName(*placed);
    inbox->Adopt(stored);
    // The file is gone with the commit; its name is free for other writers.
    msg->SetNewFileName(failedFile);
    queue->Remove(msg);
    msg->FSetFlaggedDeleted(true);
  });
  return true;
}

bool TMailStore::WaitsToBeSent(TEmailMsg& msg) {
  TMessageRepository& repo = Repository();
  TEmailMsgListBase* list = msg.GetList();
  if (list != repo.UnprocessedOutGoing() && list != repo.ProcessedOutGoing()) return false;
  return !msg.IsFlaggedDeleted() && !ClaimedByLiveOwner(msg);
}

bool TMailStore::CancelSend(TBatch& batch, const TEmailMsgRef& msg, const std::string& reason) {
  if (!msg || !WaitsToBeSent(*msg)) return false;
  batch.Open(msg);
  return msg->Obliterate(false, reason);
}

}  // namespace halvorn
