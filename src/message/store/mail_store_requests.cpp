// The mail store's verbs for the windows' commands and the workers' upkeep:
// a worker's removal of its own message, an account's mail given back, the
// retry queue, the send options, a held message's release time, old reports
// and the reading of a raw backup. See mail_store.h.
#include "foundation/app/log.h"
#include "foundation/files/file_helpers.h"
#include "foundation/time/clock.h"
#include "message/processing_options.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "message/store/store_files.h"

namespace halvorn {

namespace {

constexpr const char* kRequestsStoreLog = "MailStore";

}  // namespace

bool TMailStore::Remove(TBatch& batch, const TEmailMsgRef& msg, const std::string& reason,
                        TClaimOwner owner) {
  if (!msg || msg->GetList() == nullptr || ClaimedByLiveOwner(*msg, owner)) return false;
  batch.Open(msg);
  return msg->Obliterate(false, reason);
}

TMailStore::TAccountMail TMailStore::CountAccountMail(const std::string& accountId) {
  TMessageRepository& repo = Repository();
  std::vector<TEmailMsgRef> unprocessed;
  std::vector<TEmailMsgRef> local;
  repo.UnProcessedIncoming()->CollectByRemoteAccount(accountId, unprocessed);
  repo.ProcessedIncoming()->CollectByRemoteAccount(accountId, local);
  repo.Pendhold()->CollectByRemoteAccount(accountId, local);
  return {static_cast<int>(unprocessed.size()), static_cast<int>(local.size())};
}

int TMailStore::GiveBackAccountMail(TBatch& batch, const std::string& accountId,
                                    const std::string& reason) {
  TMessageRepository& repo = Repository();
  // Each queue answers its messages last first.
  std::vector<TEmailMsgRef> collected;
  repo.ProcessedIncoming()->CollectByRemoteAccount(accountId, collected);
  repo.Pendhold()->CollectByRemoteAccount(accountId, collected);
  const std::vector<TEmailMsgRef> going(collected.rbegin(), collected.rend());
  return GiveBackToServer(batch, going, reason);
}

std::vector<TEmailMsgRef> TMailStore::WaitingForRetry(TDateTime now) {
  std::vector<TEmailMsgRef> waiting;
  for (const TEmailMsgRef& msg : Repository().ProcessedOutGoing()->Snapshot()) {
    if (!msg || msg->IsFlaggedDeleted()) continue;
    TDateTime sendTime = 0;
    if (msg->TryGetSendTime(sendTime) && sendTime >= now) waiting.push_back(msg);
  }
  return waiting;
}

int TMailStore::CancelSends(TBatch& batch, const std::vector<TEmailMsgRef>& msgs,
                            const std::string& reason) {
  int cancelled = 0;
  for (const TEmailMsgRef& msg : msgs)
    if (CancelSend(batch, msg, reason)) ++cancelled;
  return cancelled;
}

bool TMailStore::SetSendOptions(TBatch& batch, const TEmailMsgRef& msg,
                                const TSendOptions& options) {
  if (!msg || !WaitsToBeSent(*msg)) return false;
  batch.Open(msg);
  if (options.SendTime) msg->FSetSendTime(*options.SendTime);
  if (options.RemoveQuorInfo) msg->SetRemoveQuorInfoOnSend(*options.RemoveQuorInfo);
  if (options.Anonymous) msg->FSetSendAnon(*options.Anonymous);
  if (!msg->IsChanged()) return true;
  if (msg->SaveToFile()) return true;
  Log(kRequestsStoreLog,
      "The send options of \"" + msg->GetSubject() + "\" were not written to its file", 5, true);
  return false;
}

bool TMailStore::GiveReleaseTime(TBatch& batch, const TEmailMsgRef& msg) {
  if (!msg || msg->GetList() != Repository().Pendhold() || msg->IsFlaggedDeleted() ||
      ClaimedByLiveOwner(*msg))
    return false;
  TDateTime releaseTime = 0;
  if (msg->TryGetSendTime(releaseTime)) return false;
  std::string user;
  msg->GetUserId(user);
  batch.Open(msg);
  msg->FSetSendTime(Now() + GetGlobalProcessingOptions(user)->PendholdTime);
  if (msg->SaveToFile()) return true;
  Log(kRequestsStoreLog, "Could not give " + msg->GetFileName() + " its release time", 3, true);
  return false;
}

int TMailStore::DeleteUnusedReports(TDateTime unusedSince) {
  return DeleteFilesOlderThan(StoreReportsFolder(kSingleUserName),
                              std::string("*") + kReportFileExtension, unusedSince,
                              TFileAge::LastUse);
}

bool TMailStore::ReadBackup(TEmailMsg& msg, TStringList& lines) {
  std::string path;
  msg.GetBackupFileName(path);
  lines.Clear();
  if (path.empty() || !FileExists(path)) return false;
  return lines.LoadFromFile(path);
}

}  // namespace halvorn
