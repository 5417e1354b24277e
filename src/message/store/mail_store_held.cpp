// The mail store's verbs for held mail and the rule actions' copies:
// release, deletion and expiry of held messages, and a new message made from
// another's raw text. See mail_store.h.
#include <unordered_set>

#include "foundation/app/log.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/time/clock.h"
#include "message/accounts_saver.h"
#include "message/email_info.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "message/processing_options.h"
#include "message/store/store_files.h"

namespace halvorn {

namespace {

constexpr const char* kHeldStoreLog = "MailStore";

// The report files the side record names (bare names in the reports
// folder).
std::vector<std::string> ReportFilesOf(TEmailMsg& msg) {
  std::vector<std::string> paths;
  for (TEmailInfoKey key : {TEmailInfoKey::ReportFile, TEmailInfoKey::SummaryReport}) {
    const std::string name = msg.GetInfoValue(key);
    const std::string path = StoreFilePath(TStoreFileKind::Report, kSingleUserName, name);
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

}  // namespace

TEmailMsgRef TMailStore::StoreCopy(TBatch& batch, const TEmailMsgRef& original,
                                   TEmailMsgList* queue, const TStringList& properties,
                                   const std::string& holdReason) {
  if (!original || queue == nullptr) return nullptr;
  TStringList lines;
  {
    TCriticalSectionGuard guard(original->MessageLock());
    if (!original->GetRawText(lines, true)) {
      Log(kHeldStoreLog, "Could not read " + original->GetFileName() + " for a copy", 5, true);
      return nullptr;
    }
  }
  // A fresh message: a side record of its own, so the copy shares no UIDL
  // and no account binding with the original.
  TEmailMsgRef copy = TEmailMsg::Create(nullptr);
  copy->SetRawMail(lines);
  for (int i = 0; i < properties.Count(); ++i)
    if (!properties.Names(i).empty())
      copy->SetProperty(properties.Names(i), properties.ValueFromIndex(i));
  copy->GetUidl();
  if (queue == Repository().Pendhold()) {
    TStringList reason;
    reason.SetText(holdReason);
    for (int i = reason.Count() - 1; i >= 0; --i)
      if (reason[i].empty()) reason.Delete(i);
    copy->SetInfoValue(TEmailInfoKey::PendholdText, reason.CommaText());
    copy->FSetSendTime(Now() + GetGlobalProcessingOptions(kSingleUserName)->PendholdTime);
  }
  if (!StoreNew(batch, copy, queue, copy->GetSubject(), "a copy of a message")) return nullptr;
  return copy;
}

bool TMailStore::DeleteRecordForGood(TEmailInfo& info) {
  const bool deleted = info.Delete();
  info.Clear();
  return deleted;
}

bool TMailStore::Release(TBatch& batch, const TEmailMsgRef& msg) {
  TMessageRepository& repo = Repository();
  if (!msg || msg->GetList() != repo.Pendhold() || msg->IsFlaggedDeleted() ||
      ClaimedByLiveOwner(*msg))
    return false;
  batch.Open(msg);
  if (!repo.MoveMailMessage(msg, repo.Pendhold(), repo.ProcessedIncoming())) return false;
  // Kept: a dropped batch puts it back where its file lies, in the
  // Pendhold.
  batch.KeepClaimed(msg, kNoClaimOwner, {});
  // Released, it is no held mail any more: the viewer's row goes with it.
  msg->SetProperty(kPropHeldRow, "");
  std::string error;
  msg->WithInfo([&](TEmailInfo& info) { error = info.Save(&batch.FDurability); });
  if (!error.empty()) Log(kHeldStoreLog, "Side record not saved: " + error, 5, true);
  if (!msg->SaveToFile()) {
    Log(kHeldStoreLog, "Could not save " + msg->GetFileName() + " on its release", 5, true);
    repo.MoveMailMessage(msg, repo.ProcessedIncoming(), repo.Pendhold());
    msg->DropChanges();
    return false;
  }
  return true;
}

std::optional<THeldRow> TMailStore::HeldRowOf(const TEmailMsgRef& msg) {
  TBatch batch(*this);
  std::optional<THeldRow> row = HeldRowOf(batch, msg);
  if (!batch.Empty()) {
    const std::string error = batch.Commit();
    if (!error.empty())
      Log(kHeldStoreLog, "Could not keep the held row of " + msg->GetFileName() + ": " + error, 5,
          true);
  }
  return row;
}

std::optional<THeldRow> TMailStore::HeldRowOf(TBatch& batch, const TEmailMsgRef& msg) {
  if (!msg || msg->GetList() != Repository().Pendhold()) return std::nullopt;
  if (std::optional<THeldRow> row = ParseHeldRow(msg->KnownIndexEntry().HeldRow)) return row;
  // Held by an earlier build: made once and kept, so the next opening reads
  // it from the index.
  const bool wasLoaded = msg->IsLoaded();
  if (!msg->EnsureLoaded()) {
    Log(kHeldStoreLog, "Could not read " + msg->GetFileName() + " for its held row", 5, true);
    return std::nullopt;
  }
  const THeldRow row = MakeHeldRow(*msg);
  if (ClaimedByLiveOwner(*msg)) return row;
  batch.Open(msg);
  msg->SetProperty(kPropHeldRow, HeldRowText(row));
  if (!msg->SaveToFile()) {
    Log(kHeldStoreLog, "Could not keep the held row of " + msg->GetFileName(), 5, true);
    msg->DropChanges();
    return row;
  }
  // Read only for its row: its text goes after the commit.
  if (!wasLoaded) batch.AfterCommit([msg] { msg->ReleaseText(); });
  return row;
}

bool TMailStore::SetHeldCategory(TBatch& batch, const TEmailMsgRef& msg, std::int32_t category) {
  if (!msg || msg->GetList() != Repository().Pendhold() || ClaimedByLiveOwner(*msg)) return false;
  // Its side record comes with its file.
  if (!msg->EnsureLoaded()) {
    Log(kHeldStoreLog, "Could not read " + msg->GetFileName() + " for its category", 5, true);
    return false;
  }
  // A message held by an earlier build has no row yet: made from the loaded
  // message, it is kept by the save below, in the caller's batch.
  std::optional<THeldRow> row = ParseHeldRow(msg->KnownIndexEntry().HeldRow);
  if (!row) row = MakeHeldRow(*msg);
  row->UserCategory = category & 0x7F;
  batch.Open(msg);
  batch.KeepClaimed(msg, kNoClaimOwner, {});
  msg->WithInfo([&](TEmailInfo& info) { info.SetPendholdCategory(row->UserCategory); });
  msg->SetProperty(kPropHeldRow, HeldRowText(*row));
  std::string error;
  msg->WithInfo([&](TEmailInfo& info) { error = info.Save(&batch.FDurability); });
  if (!error.empty()) {
    Log(kHeldStoreLog, "Side record not saved: " + error, 5, true);
    return false;
  }
  if (!msg->SaveToFile()) {
    Log(kHeldStoreLog, "Could not save " + msg->GetFileName() + " with its category", 5, true);
    return false;
  }
  return true;
}

bool TMailStore::MarkHeldVerdict(const TEmailMsgRef& msg, bool wanted) {
  if (!msg || msg->GetList() != Repository().Pendhold() || ClaimedByLiveOwner(*msg)) return false;
  if (!msg->EnsureLoaded()) {
    Log(kHeldStoreLog, "Could not read " + msg->GetFileName() + " for its verdict", 5, true);
    return false;
  }
  msg->SetUserWanted(wanted ? kTriteYes : kTriteNo, false);
  return true;
}

TMailStore::THeldRemoval TMailStore::DeleteHeld(TBatch& batch,
                                                const std::vector<TEmailMsgRef>& msgs,
                                                bool removeFromServer, const std::string& reason,
                                                const std::vector<TEmailMsgRef>& keepRecordsOf) {
  return RemoveHeld(batch, msgs, keepRecordsOf, removeFromServer, reason, true);
}

int TMailStore::Expire(TBatch& batch, const std::vector<TEmailMsgRef>& msgs,
                       const std::string& reason, bool keepRecords) {
  return RemoveHeld(batch, keepRecords ? std::vector<TEmailMsgRef>() : msgs,
                    keepRecords ? msgs : std::vector<TEmailMsgRef>(), true, reason, false)
      .Removed;
}

bool TMailStore::DropKeptRecord(std::int32_t id) {
  if (id == 0) return false;
  TBorrowedEmailInfo record;
  if (!AcquireEmailInfo(id, record.Ref())) return false;
  return DeleteRecordForGood(*record.Get());
}

TMailStore::THeldRemoval TMailStore::RemoveHeld(TBatch& batch,
                                                const std::vector<TEmailMsgRef>& msgs,
                                                const std::vector<TEmailMsgRef>& keepRecordsOf,
                                                bool removeFromServer, const std::string& reason,
                                                bool reports) {
  TEmailMsgList* held = Repository().Pendhold();
  struct TGoing {
    TEmailMsgRef Msg;
    bool Record = false;  // its side record goes
  };
  std::vector<TGoing> going;
  std::unordered_set<const TEmailMsg*> listed;
  for (const auto* list : {&msgs, &keepRecordsOf})
    for (const TEmailMsgRef& msg : *list)
      if (msg && msg->GetList() == held && !msg->IsFlaggedDeleted() && !ClaimedByLiveOwner(*msg) &&
          listed.insert(msg.get()).second)
        going.push_back({msg, list == &msgs});
  if (going.empty()) return {};
  // The UIDL states first, and durable: a crash before the files go leaves
  // messages whose state says deleted, which Recover removes (and the
  // download deletes on the server); never a message gone whose server copy
  // would be fetched again.
  const TUidlStatus state = removeFromServer ? us_Deleted : us_DeletedLocal;
  std::vector<std::pair<TEmailMsgRef, TUidlStatus>> before;
  for (const TGoing& one : going) {
    TUidlStatus was = us_NonExistant;
    if (!one.Msg->GetRemoteState(was)) continue;
    before.emplace_back(one.Msg, was);
    one.Msg->SetRemoteState(state);
  }
  if (!before.empty()) {
    const std::string error = SaveAccountsNow();
    if (!error.empty()) {
      // Nothing goes, and the states are as they were: the next save of the
      // accounts would record a deletion that never happened, and then
      // Recover would remove the held message and the download its server
      // copy.
      for (const auto& [msg, was] : before) msg->SetRemoteState(was);
      Log(kHeldStoreLog,
          "Could not save the accounts before deleting held mail: " + error +
              "; nothing was deleted",
          9, true);
      return {0, "the accounts could not be saved: " + error};
    }
  }
  THeldRemoval removal;
  struct TTidy {
    TEmailMsgRef Msg;
    bool Record = false;
    std::vector<std::string> Reports;
  };
  std::vector<TTidy> tidy;
  for (const TGoing& one : going) {
    std::vector<std::string> files = reports ? ReportFilesOf(*one.Msg) : std::vector<std::string>();
    batch.Open(one.Msg);
    if (!one.Msg->Obliterate(removeFromServer, reason)) continue;
    ++removal.Removed;
    tidy.push_back({one.Msg, one.Record, std::move(files)});
  }
  // The side records and reports only once the removals are durable: until
  // then a power cut may bring a message back, and it must come back whole.
  // A failed commit leaves them, as a crash before the tidying would.
  batch.TidyAfterCommit([tidy] {
    // Removed at once: the messages are closed in the batch by now.
    for (const TTidy& one : tidy) {
      if (one.Record) one.Msg->WithInfo([](TEmailInfo& info) { DeleteRecordForGood(info); });
      for (const std::string& file : one.Reports) RemoveFileInBatch(file, nullptr);
    }
  });
  return removal;
}

}  // namespace halvorn
