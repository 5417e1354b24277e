// The download's UIDL states and accounts, and the messages the program
// makes itself (notices). Storing a downloaded message is StoreDownloaded,
// the messages of culled UIDLs FlagCulled (mail_store.cpp).
#include "foundation/files/file_helpers.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"

namespace halvorn {

bool TMailStore::RecordDownloaded(TBatch& batch, const TRemoteAccountRef& account,
                                  const std::string& uidl) {
  if (!account || uidl.empty() || !HoldsUidl(account->UniqueId(), uidl)) return false;
  // Recorded once what the batch holds is durable, and only when the
  // message is still held then: one stored in this batch and lost with it
  // is fetched again.
  const std::string accountId = account->UniqueId();
  batch.AfterCommit([this, account, accountId, uidl] {
    if (HoldsUidl(accountId, uidl)) account->SetUidlStatus(uidl, us_Downloaded);
  });
  return true;
}

bool TMailStore::Forget(TBatch& /*batch*/, const TRemoteAccountRef& account,
                        const std::string& uidl, TForget /*why*/) {
  if (!account || uidl.empty()) return false;
  if (HoldsUidl(account->UniqueId(), uidl)) return false;
  account->SetUidlStatus(uidl, us_NonExistant);
  return true;
}

int TMailStore::CullUidls(TBatch& /*batch*/, const TRemoteAccountRef& account,
                          const TStringList& listed, TStringList& removed) {
  if (!account) return 0;
  const int before = removed.Count();
  account->CullUidls(listed, removed);
  // Taken mail whose state an earlier listing forgot goes too: the mark,
  // not the state, says the reader has it.
  FlagCulled(account->UniqueId(), listed);
  // A removal told stays told while a copy here may bring its state back;
  // after that the record has no use.
  for (const std::string& uidl : account->UidlsToldGone())
    if (account->GetUidlStatus(uidl) == us_NonExistant && !HoldsUidl(account->UniqueId(), uidl))
      account->ForgetToldGone(uidl);
  return removed.Count() - before;
}

int TMailStore::GiveBackToServer(TBatch& batch, const std::vector<TEmailMsgRef>& msgs,
                                 const std::string& reason, TClaimOwner except) {
  struct TGiven {
    TRemoteAccountRef Account;
    std::string Uidl;
    std::string File;
  };
  std::vector<TGiven> given;
  for (const TEmailMsgRef& msg : msgs) {
    if (!msg) continue;
    TRemoteAccountRef account = msg->GetSourceRemoteAccount();
    const std::string uidl = msg->KnownIndexEntry().Uidl;
    if (!account || uidl.empty()) continue;
    const std::string file = msg->GetFileName();
    // Removing records us_DeletedLocal, which the download leaves alone;
    // the state forgotten after the commit undoes that.
    if (!Remove(batch, msg, reason, except)) continue;
    given.push_back({std::move(account), uidl, file});
  }
  if (given.empty()) return 0;
  batch.AfterCommit([given] {
    // A failed commit left the file: the message comes back with the
    // queue's next load, so its state stays.
    for (const TGiven& one : given)
      if (!FileExists(one.File)) one.Account->SetUidlStatus(one.Uidl, us_NonExistant);
  });
  return static_cast<int>(given.size());
}

bool TMailStore::ReassignAccount(TBatch& /*batch*/, TRemoteAccountRef& absorbed,
                                 const TRemoteAccountRef& successor, bool checkPassword) {
  if (!absorbed || !successor) return false;
  const std::string oldId = absorbed->UniqueId();
  if (!successor->MergeDuplicate(absorbed, checkPassword)) return false;
  Repository().ReassignRemoteAccount(oldId, successor);
  return true;
}

bool TMailStore::StoreNotice(TBatch& batch, const TEmailMsgRef& msg, TEmailMsgList* queue) {
  if (!msg || queue == nullptr) return false;
  return StoreNew(batch, msg, queue, msg->GetSubject(), "a notice");
}

bool TMailStore::StoreNotice(const TEmailMsgRef& msg, TEmailMsgList* queue) {
  TBatch batch(*this);
  return StoreNotice(batch, msg, queue) && batch.Commit().empty();
}

int TMailStore::NoteRefusal(const TRemoteAccountRef& account, const std::string& uidl) {
  return account ? account->NoteUidlRefusal(uidl) : 0;
}

int TMailStore::Refusals(const TRemoteAccountRef& account, const std::string& uidl) {
  return account ? account->UidlRefusals(uidl) : 0;
}

bool TMailStore::ClearRefusals(const TRemoteAccountRef& account, const std::string& uidl) {
  if (!account || account->UidlRefusals(uidl) == 0) return false;
  account->ClearUidlRefusals(uidl);
  return true;
}

void TMailStore::DeletionTaken(const TRemoteAccountRef& account, const std::string& uidl,
                               int size) {
  if (!account || uidl.empty()) return;
  // Still us_Deleted: a later listing that holds it neither fetches it nor
  // deletes it again.
  account->SetUidlStatus(uidl, us_Deleted);
  account->ForgetUidlDeletion(uidl);
  account->NoteUidlDeleteTaken(uidl);
  account->SetUidlDeletedSize(uidl, size);
}

int TMailStore::StillListedAfterDeletion(const TRemoteAccountRef& account,
                                         const std::string& uidl) {
  return account && !uidl.empty() ? account->NoteUidlDeleteTaken(uidl) : 0;
}

int TMailStore::DeletionsTaken(const TRemoteAccountRef& account, const std::string& uidl) {
  return account ? account->UidlDeletesTaken(uidl) : 0;
}

int TMailStore::DeletedSize(const TRemoteAccountRef& account, const std::string& uidl) {
  return account ? account->UidlDeletedSize(uidl) : 0;
}

std::vector<std::string> TMailStore::ListedPastDeletion(const TRemoteAccountRef& account,
                                                         int count) {
  return account ? account->UidlsDeletesTakenAbove(count) : std::vector<std::string>{};
}

void TMailStore::KeptDeletionsUntold(const TRemoteAccountRef& account,
                                     const std::vector<std::string>& uidls, int count) {
  if (!account) return;
  for (const std::string& uidl : uidls) account->SetUidlDeletesTaken(uidl, count);
}

void TMailStore::NoteListedSize(const TRemoteAccountRef& account, const std::string& uidl,
                                int size) {
  if (account && !uidl.empty() && size > 0) account->SetUidlDeletedSize(uidl, size);
}

void TMailStore::ForgetDeletion(const TRemoteAccountRef& account, const std::string& uidl) {
  if (!account || uidl.empty()) return;
  account->ForgetUidlDeletion(uidl);
  account->SetUidlStatus(uidl, us_NonExistant);
}

std::map<std::string, TMailStore::TFetchedNumbered> TMailStore::FetchedNumberedSizes(
    const TRemoteAccountRef& account) {
  std::map<std::string, TFetchedNumbered> sizes;
  if (!account) return sizes;
  for (const auto& [uidl, state] : account->Uidls()) {
    // Digits without a leading zero: the form a message number takes.
    if (uidl.empty() || uidl.size() > 9 || uidl[0] == '0' ||
        uidl.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const int size = account->UidlDeletedSize(uidl);
    if (size <= 0) continue;
    sizes[uidl] = {size, state == us_Deleted ? account->UidlDeletesTaken(uidl) : 0};
  }
  return sizes;
}

void TMailStore::DeletionMoved(const TRemoteAccountRef& account, const std::string& uidl, int size,
                               int deletesTaken) {
  if (!account || uidl.empty() || deletesTaken <= 0) return;
  account->SetUidlStatus(uidl, us_Deleted);
  account->ForgetUidlDeletion(uidl);
  account->SetUidlDeletesTaken(uidl, deletesTaken);
  account->SetUidlDeletedSize(uidl, size);
}

void TMailStore::KeepMovedOnServer(const TRemoteAccountRef& account, const std::string& uidl,
                                   int size) {
  if (!account || uidl.empty()) return;
  account->ForgetUidlDeletion(uidl);
  account->SetUidlStatus(uidl, us_DeletedLocal);
  if (size > 0) account->SetUidlDeletedSize(uidl, size);
}

int TMailStore::NumberWaited(const TRemoteAccountRef& account, const std::string& uidl) {
  return account && !uidl.empty() ? account->NoteUidlNumberWait(uidl) : 0;
}

std::vector<std::string> TMailStore::NumbersWaitingPast(const TRemoteAccountRef& account,
                                                        int count) {
  return account ? account->UidlsNumberWaitAbove(count) : std::vector<std::string>{};
}

void TMailStore::NumbersTold(const TRemoteAccountRef& account, const std::set<std::string>& uidls,
                             int count) {
  if (!account) return;
  for (const std::string& uidl : uidls) account->RaiseUidlNumberWait(uidl, count);
}

void TMailStore::NumbersUntold(const TRemoteAccountRef& account,
                               const std::vector<std::string>& uidls, int count) {
  if (!account) return;
  for (const std::string& uidl : uidls) account->SetUidlNumberWait(uidl, count);
}

bool TMailStore::KeepNumberWaitsOf(const TRemoteAccountRef& account,
                                   const std::set<std::string>& waiting) {
  if (!account) return false;
  TStringList kept;
  for (const std::string& uidl : waiting) kept.Add(uidl);
  return account->KeepUidlNumberWaitsOf(kept);
}

void TMailStore::KeepRefusalsOf(const TRemoteAccountRef& account, const TStringList& listed) {
  if (account) account->KeepUidlRefusalsOf(listed);
}

}  // namespace halvorn
