#include "message/store/mail_store.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "foundation/app/log.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/abandonment.h"
#include "foundation/time/date_time.h"
#include "message/accounts_saver.h"
#include "message/email_header.h"
#include "message/email_info.h"
#include "message/mime_words.h"
#include "message/store/email_msg_list.h"
#include "message/store/listed_uidls.h"
#include "message/store/message_repository.h"
#include "message/store/partial_messages.h"
#include "message/store/store_index.h"

namespace halvorn {

namespace {

constexpr const char* kMailStoreLog = "MailStore";
constexpr const char* kPieceReason = "Partial message";
// The name of the piece file a held piece of an unfinished split message was
// made from.
constexpr const char* kPropHeldPiece = "HeldPiece";
// A piece file is never read beyond this (the message files' own limit).
constexpr std::size_t kMaxHeldPieceBytes = static_cast<std::size_t>(INT32_MAX);

}  // namespace

bool TMailStore::ClaimedByLiveOwner(TEmailMsg& msg, TClaimOwner except) {
  const TClaimOwner owner = msg.ClaimOwner();
  return owner != kNoClaimOwner && owner != except && IsClaimOwnerValid(owner);
}

namespace {

// The queue of the repository whose folder holds the file; null when none.
TEmailMsgList* QueueOfFile(TMessageRepository& repo, const std::string& path) {
  const std::string folder = FolderOfPath(path);
  for (TEmailMsgList* queue : repo.Queues())
    if (queue->Folder() == folder) return queue;
  return nullptr;
}

// The set id of a piece of a split message (Content-Type message/partial
// with an "id" parameter), read under the message's lock; false when the
// message is no such piece.
bool PieceIdOf(TEmailMsg& msg, std::string& id) {
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailHeader* header = msg.GetHeader();
  std::string type;
  return header->GetValueUpToSemicolon("Content-Type", type) &&
         SameText1252(type, "message/partial") && header->GetDecodedParam("Content-Type", "id", id);
}

// Removes the piece message in a batch of its own: gone for good when the
// call returns, before the join takes its next step.
void ObliteratePieceMessage(TEmailMsg& msg) {
  TDurabilityBatch removal;
  {
    const TOpenDuring open(msg, &removal);
    msg.Obliterate(true, kPieceReason);
  }
  removal.Commit();
}

}  // namespace

TMailStore& GetMailStore() {
  // Never destroyed: workers may still use it while the program ends.
  static auto* store = new TMailStore;
  return *store;
}

TMessageRepository& TMailStore::Repository() {
  return *GetMessageRepository(kSingleUserName);
}

// ---------------------------------------------------------------------------
// Batches

namespace {

// The living batches, for TBatch::Of.
std::mutex liveBatchesLock;
std::vector<TMailStore::TBatch*> liveBatches;

}  // namespace

TMailStore::TBatch::TBatch(TMailStore& store) : FStore(store) {
  FDurability.SetJournalFolder(StoreJournalFolder(kSingleUserName), GetInstallDir());
  std::lock_guard<std::mutex> lock(liveBatchesLock);
  liveBatches.push_back(this);
}

TMailStore::TBatch* TMailStore::TBatch::Of(const TEmailMsg& msg) {
  const TDurabilityBatch* open = msg.OpenBatch();
  if (open == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(liveBatchesLock);
  for (TBatch* batch : liveBatches)
    if (&batch->FDurability == open) return batch;
  return nullptr;
}

TMailStore::TBatch::~TBatch() {
  {
    std::lock_guard<std::mutex> lock(liveBatchesLock);
    std::erase(liveBatches, this);
  }
  try {
    if (!FDurability.Empty())
      Log(kMailStoreLog,
          "A batch of " + std::to_string(FMessageCount) +
              " messages ended without its commit; its files stay as they were",
          5, true);
    FDurability.Discard();
    LetGo(false);
    for (const auto& action : FAfter) action();
    FTidyNext.clear();
    // What the actions held goes while its messages are still open here:
    // a message that ends now stages its last writes into this dropped
    // batch, which leaves them unplaced, as it leaves the rest.
    FAfter.clear();
    CloseOpened(false);
  } catch (...) {
    // An abandoned worker unwinds through here: what is left is put right
    // by Recover at the next start.
  }
}

void TMailStore::TBatch::Open(const TEmailMsgRef& msg) {
  if (!msg) return;
  msg->OpenInBatch(&FDurability);
  for (const TEmailMsgRef& open : FOpened)
    if (open == msg) return;
  FOpened.push_back(msg);
}

void TMailStore::TBatch::CloseOpened(bool committed) {
  std::vector<TEmailMsgRef> opened;
  opened.swap(FOpened);
  if (committed) {
    // Committed: what a message writes from now on is written at once.
    for (const TEmailMsgRef& msg : opened) msg->CloseBatch(&FDurability);
    return;
  }
  // Dropped: the messages that end with the batch end open in it, so what
  // they would write on their way out stays unplaced with the rest; the
  // others are closed.
  std::vector<std::weak_ptr<TEmailMsg>> left(opened.begin(), opened.end());
  opened.clear();
  for (const std::weak_ptr<TEmailMsg>& weak : left)
    if (const TEmailMsgRef msg = weak.lock()) msg->CloseBatch(&FDurability);
}

void TMailStore::TBatch::CloseMessages() {
  for (const TEmailMsgRef& msg : FOpened) msg->CloseBatch(&FDurability);
}

void TMailStore::TBatch::KeepClaimed(const TEmailMsgRef& msg, TClaimOwner owner,
                                     const std::string& text) {
  if (!msg) return;
  Open(msg);
  // Without an owner there is no claim to keep; the text goes after the
  // commit all the same.
  for (const TKept& kept : FKept)
    if (kept.Msg == msg) return;
  FKept.push_back({msg, owner, text});
  ++FMessageCount;
}

void TMailStore::TBatch::AfterCommit(std::function<void()> action) {
  FAfter.push_back(std::move(action));
}

void TMailStore::TBatch::TidyAfterCommit(std::function<void()> action) {
  FTidyNext.push_back(std::move(action));
}

void TMailStore::TBatch::DeferWrites() {
  FDurability.SetDeferWrites(true);
}

bool TMailStore::TBatch::Empty() const {
  return FDurability.Empty() && FOpened.empty() && FKept.empty() && FAfter.empty() &&
         FTidyNext.empty();
}

std::string TMailStore::TBatch::Commit() {
  // A side record changed after its message's save (a verdict applied at
  // the end of its run) rides on this commit too, so the queue need not
  // keep it in memory until the program ends; saves already staged here
  // cost nothing. Staged here also when another thread commits.
  for (const TKept& kept : FKept) {
    if (kept.Msg->IsFlaggedDeleted()) continue;
    std::string error;
    kept.Msg->WithInfo([&](TEmailInfo& info) { error = info.Save(&FDurability); });
    if (!error.empty()) Log(kMailStoreLog, "Side record not saved: " + error, 5, true);
  }
  const std::string error = FDurability.Commit();
  if (!error.empty()) Log(kMailStoreLog, "A commit failed: " + error, 5, true);
  LetGo(error.empty());
  CloseOpened(true);
  std::vector<std::function<void()>> actions;
  actions.swap(FAfter);
  FCommitted = error.empty();
  for (const auto& action : actions) action();
  FCommitted = false;
  std::vector<std::function<void()>> tidying;
  tidying.swap(FTidyNext);
  if (error.empty()) {
    if (FTidySink) {
      for (auto& action : tidying) FTidySink->push_back(std::move(action));
    } else {
      for (const auto& action : tidying) action();
    }
  }
  FMessageCount = 0;
  return error;
}

void TMailStore::TBatch::LetGo(bool committed) {
  std::vector<TKept> kept;
  kept.swap(FKept);
  TMessageRepository* repo = nullptr;
  for (const TKept& entry : kept) {
    const TEmailMsgRef& msg = entry.Msg;
    // A message whose file did not reach its new queue goes back to the
    // queue its file lies in, as its file has it.
    TEmailMsgListBase* list = msg->GetList();
    const std::string file = msg->GetFileName();
    auto* queue = dynamic_cast<TEmailMsgList*>(list);
    if (queue != nullptr && !msg->IsFlaggedDeleted() && FileExists(file) &&
        queue->Folder() != FolderOfPath(file)) {
      if (repo == nullptr) repo = &FStore.Repository();
      if (TEmailMsgList* home = QueueOfFile(*repo, file)) {
        Log(kMailStoreLog,
            (committed ? "A message was not placed; it stays in " : "A batch was dropped; ") +
                home->Name() + ": " + file,
            5, true);
        // Back in its queue only as its file has it and without the claim:
        // the maker may be filling its next batch from that queue already.
        // Present in the index all the way.
        TStoreIndex::TMoveHold present(GetStoreIndex(), *msg);
        queue->Remove(msg);
        msg->DropChanges();
        if (entry.Owner != kNoClaimOwner) msg->Unlock(entry.Owner, entry.Text);
        msg->ReleaseText();
        home->Adopt(msg);
        continue;
      }
    }
    // The run is over and its reports are written: a queue of processed
    // mail keeps neither the texts nor the findings (dropped while the
    // claim still holds, so no new claimant's findings go).
    if (committed) msg->ReleaseAnalysis();
    if (entry.Owner != kNoClaimOwner) msg->Unlock(entry.Owner, entry.Text);
    msg->ReleaseText();
  }
}

// ---------------------------------------------------------------------------
// Commits on a helper thread

namespace {

// Commits the batch, answering its error (empty when it went well); a raise
// is a failed commit.
std::string CommitHandedBatch(TMailStore::TBatch& batch) {
  try {
    return batch.Commit();
  } catch (const std::exception& error) {
    return std::string("the commit failed: ") + error.what();
  } catch (...) {
    return "the commit failed";
  }
}

}  // namespace

TMailStore::TAsideCommit::~TAsideCommit() {
  try {
    const std::string error = Wait();
    if (!error.empty()) Log(kMailStoreLog, "A batch did not commit: " + error, 5, true);
  } catch (...) {
    // An abandoned worker unwinds through here: what is left is put right by
    // Recover at the next start.
  }
  if (FHelper.joinable()) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FChanged.notify_all();
    FHelper.join();
  }
}

void TMailStore::TAsideCommit::Serve() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    // A batch handed before the stop is committed all the same.
    FChanged.wait(lock, [this] { return FHanded != nullptr || FStop; });
    if (FHanded == nullptr) return;
    TBatch* batch = FHanded;
    FHanded = nullptr;
    lock.unlock();
    std::string answer = CommitHandedBatch(*batch);
    lock.lock();
    FAnswer = std::move(answer);
    FEnded = true;
    FChanged.notify_all();
  }
}

std::string TMailStore::TAsideCommit::Start(std::unique_ptr<TBatch> batch) {
  const std::string before = Wait();
  FBatch = std::move(batch);
  TBatch* aside = FBatch.get();
  // The maker goes on with its next batch: nothing it does from now on
  // stages into this one.
  aside->CloseMessages();
  FRunning = true;
  if (!FHelper.joinable()) {
    try {
      FHelper = std::thread(&TAsideCommit::Serve, this);
    } catch (const std::system_error&) {
      // No thread to be had: the maker commits it itself, and Wait answers
      // at once.
      std::string answer = CommitHandedBatch(*aside);
      std::lock_guard<std::mutex> lock(FLock);
      FAnswer = std::move(answer);
      FEnded = true;
      return before;
    }
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FHanded = aside;
  }
  FChanged.notify_all();
  return before;
}

std::string TMailStore::TAsideCommit::Wait() {
  if (!FRunning) return {};
  std::string error;
  {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FEnded; });
    error = std::move(FAnswer);
    FAnswer.clear();
    FEnded = false;
  }
  FRunning = false;
  FBatch.reset();
  return error;
}

// ---------------------------------------------------------------------------
// Look-ups

bool TMailStore::HoldsUidl(const std::string& accountId, const std::string& uidl) {
  // The repository is loaded (and its queues in the index) on first use.
  Repository();
  return GetStoreIndex().Holds(accountId, uidl);
}

std::set<std::string> TMailStore::UidlsOfAccount(const std::string& accountId) {
  Repository();
  return GetStoreIndex().UidlsOf(accountId);
}

bool TMailStore::IsProcessedDuplicate(const TEmailMsg& msg, const std::string& uidl,
                                      const std::string& accountId) {
  return !GetStoreIndex().Queued(accountId, uidl, Repository().ProcessedIncoming(), &msg).empty();
}

bool TMailStore::IsExpunged(TEmailMsg& msg) {
  const TStoreIndex::TKeyOf key = GetStoreIndex().KeyOf(msg);
  if (key.Uidl.empty() || key.AccountId.empty()) return false;
  const TRemoteAccountRef account = GlobalLocalAccounts().FindRemoteAccountById(key.AccountId);
  return account && account->GetUidlStatus(key.Uidl) == us_Deleted;
}

std::vector<TMailStore::TListedMessage> TMailStore::ListQueue(TEmailMsgList& queue) {
  std::vector<TListedMessage> listing;
  std::vector<TEmailMsgRef> msgs = queue.Snapshot();
  std::vector<TStoreIndex::TKeyOf> keys = GetStoreIndex().KeysOf(msgs);
  listing.reserve(msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i)
    listing.push_back({std::move(msgs[i]), std::move(keys[i].Uidl), std::move(keys[i].AccountId)});
  return listing;
}

std::vector<TMailStore::TListedMessage> TMailStore::ListQueueOf(
    TEmailMsgList& queue, const std::function<bool(const std::string&)>& takes) {
  std::vector<TStoreIndex::TQueuedOf> found = GetStoreIndex().QueuedOfAccounts(&queue, takes);
  std::vector<TListedMessage> listing;
  if (found.empty()) return listing;
  // In the queue's order.
  std::unordered_map<const TEmailMsg*, std::size_t> at;
  at.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) at.emplace(found[i].Msg.get(), i);
  listing.reserve(found.size());
  const std::vector<TEmailMsgRef> ordered =
      queue.Picked([&](const TEmailMsg* msg) { return at.count(msg) != 0; });
  for (const TEmailMsgRef& msg : ordered) {
    TStoreIndex::TKeyOf& key = found[at.at(msg.get())].Key;
    listing.push_back({msg, std::move(key.Uidl), std::move(key.AccountId)});
  }
  return listing;
}

bool IsMboxSeparatorLine(const TStringList& lines) {
  return !lines.Empty() && lines[0].rfind("From ", 0) == 0;
}

std::string SubjectOfLines(const TStringList& lines) {
  TStringList headerLines;
  for (int i = 0; i < lines.Count() && !lines[i].empty(); ++i) headerLines.Add(lines[i]);
  TEmailHeader header;
  header.ParseLines(headerLines, false);
  return SubjectForFileName(header);
}

std::string SubjectForFileName(TEmailHeader& header) {
  std::string subject;
  // Unfolded as readers show it: the blank of a fold stays in the name.
  if (header.GetRawValue("Subject", subject, false)) {
    subject = UnfoldFieldText(subject);
    if (subject.find("=?") != std::string::npos || subject.find('\0') != std::string::npos)
      subject = DecodeMimeWords(subject);
    if (!subject.empty()) return subject;
  }
  if (header.GetValue("Message-ID", subject) && !subject.empty()) return subject;
  return "No subject";
}

// ---------------------------------------------------------------------------
// Transitions

TEmailMsgRef TMailStore::StoreDownloaded(TBatch& batch, TDownloadedMessage message) {
  TMessageRepository& repo = Repository();
  const bool unprocessed = message.Unprocessed;
  TEmailMsgList* queue = unprocessed ? repo.ProcessedIncoming() : repo.UnProcessedIncoming();
  const std::string accountId = message.Account ? message.Account->UniqueId() : std::string();
  // The message, its side record and its backup ask for the same few
  // folders many times over: the disk is asked once.
  TFolderCheckScope folders;
  // Staged in the batch with the message: a backup is never the only copy.
  // Mail that nothing changes needs none.
  const bool spooled = message.Spool >= 0;
  std::string backup;
  if (!unprocessed && spooled)
    backup = SaveMessageBackupJoined(&repo, message.Lines, message.Spool, message.SpoolBytes,
                                     batch.FDurability);
  else if (!unprocessed)
    backup = SaveMessageBackup(&repo, message.Lines, &batch.FDurability);
  std::string backupLength;
  if (!backup.empty())
    backupLength =
        spooled ? std::to_string(message.SpoolBytes) : MessageBackupLength(message.Lines);
  // Named from a header read apart: the message itself stays unparsed, so
  // its file holds the lines exactly as the server sent them.
  const std::string subject =
      message.Subject.empty() ? SubjectOfLines(message.Lines) : message.Subject;
  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  // The lines move into the message behind the Received line. An mbox
  // separator line ("From bob@example.net Thu Dec 17 05:00:00 2026") stays
  // first: a header is read after it, while in any other place it would end
  // the header and send every field into the body.
  // A spooled message's file is the Received line (behind an mbox separator
  // line) and then the spool.
  std::string spoolHead;
  std::int64_t spoolFrom = 0;
  if (!message.ReceivedLine.empty() && !unprocessed) {
    if (spooled && IsMboxSeparatorLine(message.Lines)) {
      spoolHead = message.Lines[0] + "\r\n";
      spoolFrom = static_cast<std::int64_t>(spoolHead.size());
    }
    if (spooled)
      spoolHead += message.ReceivedLine + "\r\n";
    else
      message.Lines.Insert(IsMboxSeparatorLine(message.Lines) ? 1 : 0, message.ReceivedLine);
  }
  if (!spooled) msg->SetRawMail(message.Lines);
  msg->SetInfoValue(TEmailInfoKey::MailBox, message.Mailbox);
  msg->SetInfoValue(TEmailInfoKey::SourceIP, message.SourceIP);
  msg->SetInfoValue(TEmailInfoKey::BackupFile, backup.substr(backup.rfind('/') + 1));
  msg->SetInfoValue(TEmailInfoKey::BackupLength, backupLength);
  msg->SetInfoValue(TEmailInfoKey::UIDL, message.Uidl);
  msg->SetInfoValue(TEmailInfoKey::RemoteAccountId, accountId);
  // Two providers may number their mail alike: a message of another account
  // that the store holds under the same UIDL, and lists as it is, may be one
  // a reader has seen listed so, and keeps it; the newcomer, seen by none
  // yet, lists a form of its own (listed_uidls.h). Where each such message
  // lists a form of its own, the UIDL stays the newcomer's: a message
  // fetched again (its file was damaged) is listed as the reader knew it.
  // A message fetched again because its damaged file was held without its
  // UIDL lists the form it was listed under before: the reader knows it so.
  // One whose UIDL the provider gave anew would meet a reader that holds
  // the UIDL for the deleted message, and be skipped as read.
  const std::string damagedForm =
      message.Account && !message.Uidl.empty() ? DamagedForm(accountId, message.Uidl) : "";
  if (!damagedForm.empty())
    msg->SetInfoValue(TEmailInfoKey::ListedUidl, damagedForm);
  else if (message.UidlGivenAnew ||
           GetStoreIndex().HoldsElsewhere(accountId, message.Uidl, [](const TEmailMsgRef& other) {
             return other->GetInfoValue(TEmailInfoKey::ListedUidl).empty();
           }))
    msg->SetInfoValue(TEmailInfoKey::ListedUidl, MakeListedUidl(message.Uidl));
  TRemoteAccountRef account = message.Account;
  const std::string uidl = message.Uidl;
  std::function<bool(TEmailMsg&)> saveSpooled;
  if (spooled) {
    saveSpooled = [&](TEmailMsg& saving) {
      return saving.SaveJoined(spoolHead, message.Spool, spoolFrom, message.SpoolBytes - spoolFrom);
    };
  }
  if (!StoreNew(
          batch, msg, queue, subject, "the message with Uidl=" + uidl,
          [this, account, uidl, unprocessed] {
            // Recorded only now that the file is durable.
            if (account) account->SetUidlStatus(uidl, us_Downloaded);
            if (!unprocessed) Wake(TWaker::Incoming);
          },
          saveSpooled))
    return nullptr;
  return msg;
}

TEmailMsgRef TMailStore::StoreReleased(TBatch& batch, const TStringList& lines) {
  TEmailMsgRef msg = TEmailMsg::Create(nullptr);
  TStringList copy = lines;
  msg->SetRawMail(copy);
  if (!StoreNew(batch, msg, Repository().ProcessedIncoming(), SubjectOfLines(lines),
                "a released backup"))
    return nullptr;
  return msg;
}

bool TMailStore::StoreOutgoing(TBatch& batch, const TEmailMsgRef& msg) {
  return StoreNew(batch, msg, Repository().ProcessedOutGoing(), msg->GetSubject(),
                  "an outgoing message");
}

bool TMailStore::StoreNew(TBatch& batch, const TEmailMsgRef& msg, TEmailMsgList* queue,
                          const std::string& subject, const std::string& what,
                          std::function<void()> placed,
                          const std::function<bool(TEmailMsg&)>& save) {
  batch.Open(msg);
  msg->SetNewFileName(queue->NewFileNameForSubject(subject));
  if (!(save ? save(*msg) : msg->SaveToFile())) {
    Log(kMailStoreLog, "Could not store " + what, 9, true);
    msg->FSetFlaggedDeleted(true);
    return false;
  }
  // Present from now on: in the index until its commit places it in the
  // queue, or until the batch goes without placing it.
  GetStoreIndex().Hold(msg);
  ++batch.FMessageCount;
  batch.AfterCommit([msg, queue, placed = std::move(placed)] {
    TStoreIndex& index = GetStoreIndex();
    const std::string file = msg->GetFileName();
    if (msg->HasStagedFile() || FolderOfPath(file) != queue->Folder() || !FileExists(file)) {
      // Not placed: a download's server keeps the message, and the next
      // download fetches it.
      msg->FSetFlaggedDeleted(true);
      index.Release(*msg);
      return;
    }
    // The text goes before the queue takes the message: once there, the
    // incoming processing may read it at once, and a release then pulled the
    // text from under its reading.
    msg->ReleaseText();
    queue->Adopt(msg);
    index.Release(*msg);
    if (placed) placed();
  });
  return true;
}

std::string TMailStore::ExpungeOnQuit(TBatch& batch, const std::vector<TEmailMsgRef>& deleted,
                                      const std::vector<TEmailMsgRef>& recordsChanged,
                                      const std::string& reason,
                                      const std::vector<TEmailMsgRef>& taken) {
  const std::string error = StageQuit(batch, deleted, recordsChanged, reason, taken);
  return error.empty() ? batch.Commit() : error;
}

std::string TMailStore::StageQuit(TBatch& batch, const std::vector<TEmailMsgRef>& deleted,
                                  const std::vector<TEmailMsgRef>& recordsChanged,
                                  const std::string& reason,
                                  const std::vector<TEmailMsgRef>& taken) {
  // The states first, and durable: a crash before the files go leaves
  // messages whose state says deleted, which Recover removes and the
  // download deletes on the server.
  std::vector<std::pair<bool, TUidlStatus>> before;
  before.reserve(deleted.size());
  for (const TEmailMsgRef& msg : deleted) {
    TUidlStatus state = us_NonExistant;
    const bool known = msg->GetRemoteState(state);
    before.emplace_back(known, state);
    msg->SetRemoteState(us_Deleted);
  }
  if (!deleted.empty()) {
    const std::string error = SaveAccountsNow();
    if (!error.empty()) {
      // Not durable, so nothing goes: removed now, a message whose state a
      // crash takes back would be fetched again, and the reader is told its
      // deletions were not made. The states are as they were.
      for (std::size_t i = 0; i < deleted.size(); ++i)
        if (before[i].first) deleted[i]->SetRemoteState(before[i].second);
      Log(kMailStoreLog,
          "Could not save the accounts before deleting: " + error + "; nothing was deleted", 9,
          true);
      return error;
    }
  }
  // The reader took these and keeps them here: marked so with this commit.
  std::vector<TEmailMsgRef> records = recordsChanged;
  std::vector<TEmailMsgRef> marked;
  for (const TEmailMsgRef& msg : taken) {
    if (!msg || msg->IsFlaggedDeleted() || msg->GetList() == nullptr ||
        msg->GetInfoValue(TEmailInfoKey::Taken) == "1")
      continue;
    msg->SetInfoValue(TEmailInfoKey::Taken, "1");
    marked.push_back(msg);
    if (std::find(records.begin(), records.end(), msg) == records.end()) records.push_back(msg);
  }
  if (!marked.empty()) {
    TBatch* committing = &batch;
    batch.AfterCommit([committing, marked] {
      // Not durable: the mark in memory would let a listing remove a
      // message whose file says it was never taken.
      if (committing->FCommitted) return;
      for (const TEmailMsgRef& msg : marked) msg->SetInfoValue(TEmailInfoKey::Taken, "");
    });
  }
  for (const TEmailMsgRef& msg : records) {
    batch.Open(msg);
    std::string error;
    msg->WithInfo([&](TEmailInfo& info) { error = info.Save(&batch.FDurability); });
    if (!error.empty()) Log(kMailStoreLog, "Side record not saved: " + error, 5, true);
  }
  for (const TEmailMsgRef& msg : deleted) {
    batch.Open(msg);
    msg->Obliterate(true, reason);
  }
  return {};
}

int TMailStore::FlagCulled(const std::string& accountId, const TStringList& listed) {
  if (accountId.empty()) return 0;
  std::unordered_set<std::string_view> onServer;
  onServer.reserve(static_cast<std::size_t>(listed.Count()));
  for (int i = 0; i < listed.Count(); ++i) onServer.insert(listed[i]);
  // Only the reader's queue: held mail, mail waiting to be processed and
  // the trash stay whatever the provider lists.
  int flagged = 0;
  for (const TListedMessage& entry :
       ListQueueOf(*Repository().ProcessedIncoming(),
                   [&](const std::string& id) { return id == accountId; })) {
    const TEmailMsgRef& msg = entry.Msg;
    if (entry.Uidl.empty() || onServer.count(entry.Uidl) != 0 || msg->IsFlaggedDeleted()) continue;
    const TEmailMsg::TIndexEntry index = msg->KnownIndexEntry();
    if (!index.Taken || index.OwnUidl || ClaimedByLiveOwner(*msg)) continue;
    msg->FSetFlaggedDeleted(true);
    ++flagged;
  }
  return flagged;
}

// ---------------------------------------------------------------------------
// Split messages

bool TMailStore::TakePiece(const TEmailMsgRef& msg) {
  std::string id;
  if (!PieceIdOf(*msg, id)) return false;
  const std::lock_guard<std::mutex> partials(FPartialsLock);
  // Each step is durable before the next begins: the piece's writes go into
  // no batch of the caller's.
  const TOpenDuring alone(*msg, nullptr);
  const std::string folder = StorePartialsFolder(kSingleUserName);
  // The piece is kept as it arrived, without the mark of the run that met
  // it; a message that is no piece after all keeps its mark.
  const std::string mark = msg->GetProperty(kPropStartedProcessing);
  if (!mark.empty()) msg->SetProperty(kPropStartedProcessing, "");
  if (!StorePartialMessage(folder, *msg)) {
    if (!mark.empty()) msg->SetProperty(kPropStartedProcessing, mark);
    return false;
  }
  TStringList lines;
  if (!ReassemblePartialMessage(folder, id, lines)) {
    ObliteratePieceMessage(*msg);
    return true;
  }
  // The joined message first lies whole beside the pieces under a name of
  // its own; then the piece message goes; the joined file moves into the
  // queue last, and the pieces go with that step.
  // The object only carries the joined file's content: it writes that copy
  // and nothing of its own.
  TEmailMsgRef joined = TEmailMsg::CreateContentOnly();
  joined->SetRawMail(lines);
  joined->SetInfoValue(TEmailInfoKey::MailBox, msg->GetInfoValue(TEmailInfoKey::MailBox));
  joined->SetInfoValue(TEmailInfoKey::SourceIP, msg->GetInfoValue(TEmailInfoKey::SourceIP));
  TStringList raw;
  joined->GetRawText(raw, true);
  const std::string backup = SaveMessageBackup(&Repository(), raw);
  if (!backup.empty()) {
    joined->SetInfoValue(TEmailInfoKey::BackupFile, backup.substr(backup.rfind('/') + 1));
    joined->SetInfoValue(TEmailInfoKey::BackupLength, MessageBackupLength(raw));
  }
  joined->SetProperty(kPropPartialId, id);
  const std::string path = JoinedFilePath(folder, EncodePartialMessageId(id));
  const bool written = joined->SaveToNamedFile(path);
  joined.reset();
  if (!written) throw std::runtime_error("the joined message could not be written to " + path);
  ObliteratePieceMessage(*msg);
  AdoptJoined(path);
  return true;
}

int TMailStore::AdoptJoined(const std::string& joinedPath) {
  TEmailMsgRef joined = TEmailMsg::Create();
  if (!joined->ReadFromFile(joinedPath)) {
    Log(kMailStoreLog, "The joined message " + joinedPath + " cannot be read", 3, true);
    joined->FSetFlaggedDeleted(true);
    return 0;
  }
  const std::string id = joined->GetProperty(kPropPartialId);
  TEmailMsgList* incoming = Repository().UnProcessedIncoming();
  TDurabilityBatch step;
  if (!id.empty()) DeletePartialMessage(StorePartialsFolder(kSingleUserName), id);
  // Moved at once (open in no batch), then made durable with the removals.
  incoming->Add(joined);
  if (FolderOfPath(joined->GetFileName()) != incoming->Folder()) {
    Log(kMailStoreLog, "The joined message " + joinedPath + " could not join the queue", 3, true);
    incoming->Remove(joined);
    joined->SetSaveChanges(false);
    return 0;
  }
  step.AddFolder(incoming->Folder());
  step.AddFolder(StorePartialsFolder(kSingleUserName));
  step.Commit();
  // A piece message a crash caught before it went is in the joined message
  // already: stored again, it would wait for its set forever.
  if (!id.empty()) ObliteratePiecesOf(id);
  return 1;
}

void TMailStore::ObliteratePiecesOf(const std::string& id) {
  for (const TEmailMsgRef& msg : Repository().UnProcessedIncoming()->Snapshot()) {
    if (msg->IsLocked() || msg->IsLockedByOther()) continue;
    std::string pieceId;
    if (!PieceIdOf(*msg, pieceId) || pieceId != id) {
      msg->ReleaseText();
      continue;
    }
    msg->Obliterate(true, kPieceReason);
  }
}

namespace {

// A piece file's name: the encoded id, then "(NNNN)of(NNNN).eml".
struct TPieceName {
  std::string Set;  // the encoded id and the total: the pieces of one set share it
  std::int64_t Number = 0;
  std::int64_t Total = 0;
};
bool ReadPieceName(const std::string& name, TPieceName& piece) {
  constexpr std::size_t kTail = 18;  // "(NNNN)of(NNNN).eml"
  if (name.size() <= kTail) return false;
  const std::string tail = name.substr(name.size() - kTail);
  if (tail[0] != '(' || tail.compare(5, 4, ")of(") != 0 || tail.compare(13, 5, ").eml") != 0)
    return false;
  std::int64_t number = 0;
  std::int64_t total = 0;
  for (int i = 1; i < 5; ++i) {
    if (!IsDigitChar(static_cast<unsigned char>(tail[i])) ||
        !IsDigitChar(static_cast<unsigned char>(tail[i + 8])))
      return false;
    number = number * 10 + (tail[i] - '0');
    total = total * 10 + (tail[i + 8] - '0');
  }
  piece.Set = name.substr(0, name.size() - kTail) + "/" + std::to_string(total);
  piece.Number = number;
  piece.Total = total;
  return true;
}

std::string DaysText(double days) {
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g", days);
  return shown;
}

std::string UnfinishedSplitReason(std::int64_t number, std::int64_t total, std::size_t held,
                                  double days) {
  return "This is piece " + std::to_string(number) + " of " + std::to_string(total) +
         " of a message its sender split into pieces (message/partial).  Only " +
         std::to_string(held) + " of the pieces had arrived after " + DaysText(days) +
         " days, so Halvorn could not join them into the whole message, and holds each piece "
         "it received here.  Release them to give them to your e-mail reader as they are.";
}

}  // namespace

int TMailStore::HoldUnfinishedSplits(TDateTime arrivedBefore, double days) {
  const std::lock_guard<std::mutex> partials(FPartialsLock);
  const std::string folder = StorePartialsFolder(kSingleUserName);
  TStringList files;
  ListFilesInDir(folder, "*.eml", false, INT_MAX, files);
  if (files.Empty()) return 0;
  const std::int64_t cutOff = DateTimeToUnix(arrivedBefore);
  struct TPieceFile {
    std::string Path;
    std::string Name;
    TPieceName Piece;
  };
  // The sets by name, and the time their first piece arrived.
  std::map<std::string, std::vector<TPieceFile>> sets;
  std::map<std::string, std::int64_t> firstArrived;
  for (int i = 0; i < files.Count(); ++i) {
    TPieceFile file;
    file.Path = files[i];
    file.Name = file.Path.substr(file.Path.rfind('/') + 1);
    struct stat st {};
    if (!ReadPieceName(file.Name, file.Piece) || ::stat(file.Path.c_str(), &st) != 0) continue;
    auto [at, fresh] = firstArrived.emplace(file.Piece.Set, st.st_mtime);
    if (!fresh) at->second = std::min<std::int64_t>(at->second, st.st_mtime);
    sets[file.Piece.Set].push_back(std::move(file));
  }
  // A piece held by an earlier sweep whose removal a crash stopped is not
  // held twice.
  std::set<std::string> heldAlready;
  TEmailMsgList* pendhold = Repository().Pendhold();
  bool looked = false;
  int held = 0;
  for (auto& [set, pieces] : sets) {
    if (firstArrived[set] >= cutOff) continue;
    if (!looked) {
      looked = true;
      for (const TEmailMsgRef& msg : pendhold->Snapshot()) {
        const std::string name = msg->GetProperty(kPropHeldPiece);
        if (!name.empty()) heldAlready.insert(name);
      }
    }
    TBatch batch(*this);
    std::vector<std::string> taken;
    for (const TPieceFile& file : pieces) {
      taken.push_back(file.Path);
      if (heldAlready.count(file.Name) != 0) continue;
      std::string bytes;
      const std::string error = ReadFileBytes(file.Path, kMaxHeldPieceBytes, bytes);
      if (!error.empty()) {
        Log(kMailStoreLog, "The piece " + file.Path + " cannot be read: " + error, 3, true);
        taken.pop_back();
        continue;
      }
      // The piece as it arrived, without the property line it was kept with.
      if (bytes.rfind(kPropertyLinePrefix, 0) == 0) {
        const std::size_t end = bytes.find_first_of("\r\n");
        bytes.erase(0, end == std::string::npos ? bytes.size() : end + LineBreakLength(bytes, end));
      }
      TEmailMsgRef piece = TEmailMsg::CreateContentOnly();
      piece->SetText(bytes);
      TStringList properties;
      properties.Add(std::string(kPropHeldPiece) + "=" + file.Name);
      if (!StoreCopy(batch, piece, pendhold, properties,
                     UnfinishedSplitReason(file.Piece.Number, file.Piece.Total, pieces.size(),
                                           days))) {
        taken.pop_back();
        continue;
      }
      ++held;
    }
    const std::string error = batch.Commit();
    if (!error.empty()) {
      Log(kMailStoreLog, "The pieces of an unfinished split message were not held: " + error, 3,
          true);
      continue;
    }
    // Held for good: the pieces go from the partials folder.
    TDurabilityBatch removal;
    for (const std::string& path : taken) RemoveFileInBatch(path, &removal);
    removal.Commit();
    Log(kMailStoreLog,
        "A split message (" + set + ") was not whole after " + DaysText(days) +
            " days: its " + std::to_string(taken.size()) + " pieces are held in the Pendhold",
        3, false);
  }
  return held;
}

// ---------------------------------------------------------------------------
// Start-up

int TMailStore::TrashRepeatedCopies(TBatch& batch, TMessageRepository& repo) {
  int moved = 0;
  for (TEmailMsgList* queue : repo.Queues()) {
    if (queue == repo.Trash()) continue;
    // The first copy in name order stays; it keeps whatever marks it has.
    std::set<std::pair<std::string, std::string>> seen;
    for (const TEmailMsgRef& msg : queue->Snapshot()) {
      const TEmailMsg::TIndexEntry entry = msg->KnownIndexEntry();
      if (entry.Uidl.empty() || entry.AccountId.empty()) continue;
      if (seen.emplace(entry.AccountId, entry.Uidl).second || ClaimedByLiveOwner(*msg)) continue;
      const std::string file = msg->GetFileName();
      batch.Open(msg);
      // Code 0: emptying the trash leaves the server's copy alone, which
      // the copy kept still stands for.
      if (!msg->MoveToTrash(0, kRepeatedCopyReason)) continue;
      ++moved;
      Log(kMailStoreLog,
          "Moved " + file + " to the trash: another copy of account " + entry.AccountId +
              "'s message " + entry.Uidl + " is in the queue " + queue->Name(),
          3, false);
    }
  }
  return moved;
}

int TMailStore::Recover() {
  const std::string user = kSingleUserName;
  int count = ReplayDurabilityJournals(StoreJournalFolder(user), GetInstallDir());
  for (const std::string& folder : StoreFolders(user)) count += RemoveStaleTemporaryFiles(folder);
  // A commit's temporary files may lie beside its journal.
  count += RemoveStaleTemporaryFiles(StoreJournalFolder(user));
  TMessageRepository& repo = Repository();
  // Queues loaded before the replay may hold messages whose files it
  // removed.
  for (TEmailMsgList* queue : repo.Queues()) {
    for (const TEmailMsgRef& msg : queue->Snapshot()) {
      if (msg->IsLoaded() || msg->HasStagedFile() || FileExists(msg->GetFileName())) continue;
      queue->Remove(msg);
      msg->FSetFlaggedDeleted(true);
      ++count;
    }
  }
  // Joined split messages a crash left beside their pieces.
  TStringList joined;
  ListFilesInDir(StorePartialsFolder(user), kJoinedFileMask, false, INT_MAX, joined);
  for (int i = 0; i < joined.Count(); ++i) {
    CatchAllButAbandonment([&] { count += AdoptJoined(joined[i]); },
                           [&](const std::string& error) {
                             Log(kMailStoreLog,
                                 "Finishing the join " + joined[i] + " failed: " + error, 3, true);
                           });
  }
  TBatch batch(*this);
  // Marked messages go on as they are: finished ones without their mark.
  TEmailMsgList* incoming = repo.UnProcessedIncoming();
  for (const TEmailMsgRef& msg : incoming->Snapshot()) {
    const TEmailMsg::TIndexEntry entry = msg->KnownIndexEntry();
    if ((entry.StartedMark != kMarkFinished && !entry.Excepted) || ClaimedByLiveOwner(*msg))
      continue;
    if (PassOnMarked(batch, msg, kNoClaimOwner, kMailStoreLog)) ++count;
  }
  // What the reader deleted before a QUIT was interrupted.
  int expunged = 0;
  for (TEmailMsgList* queue : repo.Queues()) {
    for (const TEmailMsgRef& msg : queue->Snapshot()) {
      if (!IsExpunged(*msg) || ClaimedByLiveOwner(*msg)) continue;
      batch.Open(msg);
      if (msg->Obliterate(true, kInterruptedQuitReason)) ++expunged;
    }
  }
  const int repeated = TrashRepeatedCopies(batch, repo);
  count += SetAsideDamaged(batch, repo);
  batch.Commit();
  LearnDamagedForms(repo);
  for (TEmailMsgList* queue : repo.Queues())
    for (const TEmailMsgRef& msg : queue->Snapshot()) msg->ReleaseText();
  if (expunged > 0)
    Log(kMailStoreLog,
        "Removed " + std::to_string(expunged) +
            " messages the mail reader had deleted before a restart",
        8, false);
  return count + expunged + repeated;
}

// ---------------------------------------------------------------------------
// Waking the workers

void TMailStore::SetWaker(TWaker which, std::function<void()> waker, const void* owner) {
  TWakerSlot& slot = FWakers[static_cast<std::size_t>(which)];
  std::lock_guard<std::mutex> lock(FWakerLock);
  slot.Waker = std::move(waker);
  slot.Owner = owner;
}

void TMailStore::RemoveWaker(TWaker which, const void* owner) {
  TWakerSlot& slot = FWakers[static_cast<std::size_t>(which)];
  std::lock_guard<std::mutex> lock(FWakerLock);
  if (slot.Owner != owner) return;
  slot = {};
}

void TMailStore::Wake(TWaker which) {
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> lock(FWakerLock);
    waker = FWakers[static_cast<std::size_t>(which)].Waker;
  }
  if (waker) waker();
}

void TMailStore::WakeAfterCommit(TBatch& batch, const TEmailMsgRef& msg,
                                 TEmailMsgListBase* queue, TWaker which) {
  batch.AfterCommit([this, msg, queue, which] {
    if (msg->GetList() == queue) Wake(which);
  });
}

}  // namespace halvorn
