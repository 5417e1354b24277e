/*
 * Ties one message to its file on disk, to the queue and index entry it is listed under, and to
 * the claim that reserves it. A save or move goes through the open durability batch if there is
 * one, and is otherwise carried out at once; a staged change is held in FStaged until the batch
 * reports through OnPlaced where the file went. FFileName and FFileIsOurs together tell whether a
 * name is only intended or the file there belongs to this message. Three locks divide the state:
 * the message's own lock for the file, FIndexLock for the index and queue, FClaimLock for the
 * claim.
 */
#include "message/store/message_record.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/unique_paths.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/clock.h"
#include "message/store/store_files.h"

namespace halvorn {

namespace {

constexpr const char* kRecordLog = "EmailMsg";

// The store's table of records.
class TRecordTable {
 public:
  void Enter(TMessageRecord* record) {
    TCriticalSectionGuard guard(FLock);
    FRecords.insert(record);
  }
  void Leave(TMessageRecord* record) {
    TCriticalSectionGuard guard(FLock);
    FRecords.erase(record);
  }
  std::size_t Count() {
    TCriticalSectionGuard guard(FLock);
    return FRecords.size();
  }

 private:
  TMutexCriticalSection FLock{"MessageRecords_CS"};
  // Pointers only, not ownership: a record enters itself in its constructor and leaves in its
  // destructor.
  std::unordered_set<TMessageRecord*> FRecords;
};

// Lives for the whole process: messages may still go while the program's
// statics are destroyed at exit.
TRecordTable& Records() {
  static TRecordTable& table = *new TRecordTable;
  return table;
}

}  // namespace

std::unique_ptr<TMessageRecordBase> NewMessageRecord(TEmailMsg& msg) {
  return std::make_unique<TMessageRecord>(msg);
}

std::size_t LiveMessageRecordCount() {
  return Records().Count();
}

TMessageRecord::TMessageRecord(TEmailMsg& msg) : FMsg(msg) {
  Records().Enter(this);
}

TMessageRecord::~TMessageRecord() {
  // A destructor is noexcept by default, so an exception escaping from here would end the program.
  try {
    Records().Leave(this);
  } catch (...) {
    // Only a lock time-out can raise here; the entry is a dangling pointer
    // nobody follows.
    Log(kRecordLog, "A message record left the store's table uncounted", 5, true);
  }
}

// ---------------------------------------------------------------------------
// The file

void TMessageRecord::NameFile(const std::string& path, bool ours) {
  // With ours false the path is only a wish: a save without a batch then creates a new file and
  // may end under another name, where with ours true it replaces the file at that path.
  FFileName = path;
  FFileIsOurs = ours;
}

bool TMessageRecord::Save() {
  // A message flagged deleted is on its way out: writing now could bring an
  // obliterated message back into its queue.
  if (FFlaggedDeleted.load()) return false;
  // Without loaded content there is nothing newer than the file, so this counts as success.
  if (!FMsg.IsLoadedLocked()) return true;
  // Remembered because a failure may come after the message was prepared as saved; the flag is put
  // back at the end so the change is not forgotten.
  const bool wasChanged = FMsg.FChanged.load();
  TDurabilityBatch* batch = OpenBatch();
  const bool saved = TEmailMsg::FalseOnFailure("Saving a message", [&] {
    std::string bytes;
    std::string error;
    // Only a parsed message can leave its text to the commit; otherwise the bytes are produced now
    // and handed over finished.
    if (batch != nullptr && batch->DefersWrites() && FMsg.FParsed) {
      // Written by the batch's commit, which may run on another thread:
      // the text is put together there too, as it is then. The message
      // stays as it is until then (it is kept for the commit: claimed).
      const bool answer = FMsg.PrepareSaveLocked();
      // A weak reference, so that the staged write does not keep the message alive. If the message
      // is gone by the commit, the producer throws instead of delivering an empty text.
      std::weak_ptr<TEmailMsg> weak = FMsg.weak_from_this();
      error = StageSave(*batch, {}, [weak]() -> std::string {
        const TEmailMsgRef msg = weak.lock();
        if (!msg) throw std::runtime_error("the message has gone before its commit");
        // The commit runs after this call has returned, so the producer has to take the message's
        // lock itself.
        TEmailMsg::TMsgGuard guard(msg->FLock);
        std::string produced;
        msg->AppendFileBytesLocked(produced);
        return produced;
      });
      if (!error.empty()) {
        Log(kRecordLog, error, 5, true);
        return false;
      }
      return answer;
    }
    const bool answer = FMsg.SaveToStreamLocked(bytes);
    if (batch != nullptr) {
      error = StageSave(*batch, std::move(bytes));
    } else if (FFileIsOurs && !FFileName.empty()) {
      // An older staged save must go first, or its commit could later put old content over what is
      // written here. The name survives, since DropStaged clears it only when the file is not
      // ours.
      DropStaged();
      error = WriteFileAtomically(FFileName, bytes);
    } else {
      DropStaged();
      // Read after DropStaged, which may just have cleared the name. The name is not ours yet, so
      // nothing may be replaced: if it is taken, another is drawn, and the one really used comes
      // back in written.
      const std::string first = FFileName.empty() ? DrawFilePath({}) : FFileName;
      std::string written;
      error = WriteNewFileAtomically(
          first, bytes, [&] { return DrawFilePath(first); }, written);
      if (error.empty()) {
        FFileName = written;
        FFileIsOurs = true;
      }
    }
    if (!error.empty()) {
      Log(kRecordLog, error, 5, true);
      return false;
    }
    return answer;
  });
  if (!saved && wasChanged) FMsg.FChanged.store(true);
  return saved;
}

std::string TMessageRecord::StageSave(TDurabilityBatch& batch, std::string bytes,
                                      std::function<std::string()> produce) {
  // The stager moves bytes or producer onward, so StageFile may call it only once for each save.
  return StageFile([&](const std::string& target, bool replace, std::function<std::string()> draw,
                       std::string& error, const std::string& supersedes) {
    return produce
               ? batch.StageWriteProduced(target, std::move(produce), 0600, replace,
                                          std::move(draw), error, supersedes)
               : batch.StageWrite(target, bytes, 0600, replace, std::move(draw), error, supersedes);
  });
}

std::string TMessageRecord::StageFile(const TStager& stage) {
  // Picks the target in this order: where a pending staged file was going, else the file already
  // on disk, else the intended name or a freshly drawn one. Returns an empty string on success,
  // otherwise the error.
  const std::string onDisk = FileOnDisk();
  std::string target;
  if (HasStagedFile()) {
    // Saved again, or saved after a move: the new content goes where the
    // staged file was going.
    target = FStaged->Target;
    // The target is copied out first because the staged file is given up here; one record has at
    // most one staged file.
    TDurabilityBatch::Unstage(FStaged);
    FStaged.reset();
  } else if (!onDisk.empty()) {
    target = onDisk;
  } else {
    target = FFileName.empty() ? DrawFilePath({}) : FFileName;
  }
  // Replacing is allowed only over the message's present file. Example: the file is at a/1 and a
  // move to b/1 is staged. A save then targets b/1 with replace false, may draw another name if
  // b/1 is taken, and passes a/1 as the file it supersedes.
  const bool replace = !onDisk.empty() && target == onDisk;
  const std::string first = target;
  std::function<std::string()> draw;
  if (!replace) draw = [this, first] { return DrawFilePath(first); };
  std::string error;
  const std::string supersedes = replace ? std::string() : onDisk;
  TStagedFileRef staged = stage(target, replace, std::move(draw), error, supersedes);
  if (!staged) return error;
  WatchStaged(staged);
  // The name is noted but FFileIsOurs stays as it is until StagedFilePlaced confirms it, so a
  // failed commit can take the name back.
  if (onDisk.empty()) FFileName = target;
  return {};
}

bool TMessageRecord::SaveJoined(const std::string& head, int source, std::int64_t offset,
                                std::int64_t length) {
  if (FFlaggedDeleted.load()) return false;
  // The content comes from head and a stretch of source, not from the loaded message, and there is
  // no direct way of writing it: without an open batch the call fails.
  TDurabilityBatch* batch = OpenBatch();
  if (batch == nullptr) {
    Log(kRecordLog, "A message written from a spool needs a batch", 5, true);
    return false;
  }
  const std::string error =
      StageFile([&](const std::string& target, bool replace, std::function<std::string()> draw,
                    std::string& failed, const std::string& supersedes) {
        return batch->StageWriteJoined(target, head, source, offset, length, 0600, replace,
                                       std::move(draw), failed, supersedes);
      });
  if (!error.empty()) Log(kRecordLog, error, 5, true);
  return error.empty();
}

std::string TMessageRecord::DrawFilePath(const std::string& near) {
  // The queue's suggestion counts only if it lies in the folder of near. A file bound for one
  // folder must not land in another just because its first name was taken.
  if (TEmailMsgListBase* queue = FList.load()) {
    std::string path = queue->NewFileName(FMsg);
    if (!path.empty() && (near.empty() || FolderOfPath(path) == FolderOfPath(near))) return path;
  }
  std::string path;
  if (near.empty()) {
    GetUniquePath(GetTempDir(), "Temp", kMessageFileExtension, path);
  } else {
    // Another free name beside the first one.
    std::string name = near.substr(near.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    if (dot != std::string::npos) name.resize(dot);
    GetUniquePath(FolderOfPath(near), name, extension, path, true);
  }
  return path;
}

bool TMessageRecord::MoveFile(const std::function<std::string()>& drawPath) {
  if (TDurabilityBatch* batch = OpenBatch()) {
    // The move happens at the batch's commit, together with a save staged
    // before or after it: the file never lies in its new queue with the old
    // content.
    const std::string onDisk = FileOnDisk();
    if (HasStagedFile()) {
      const std::string target = drawPath ? drawPath() : std::string();
      if (target.empty()) return false;
      // A save or move already waits, so its target is changed instead of staging a second step.
      // If that leaves it no longer pending, the reference is dropped, as there is nothing more to
      // watch.
      TDurabilityBatch::Retarget(FStaged, target, onDisk, drawPath);
      if (FStaged->State != TStagedFile::Pending) FStaged.reset();
      if (onDisk.empty()) FFileName = target;
      return true;
    }
    // Nothing on disk means nothing to move, which is a success; only a missing target is a
    // failure.
    if (onDisk.empty() || !FileExists(onDisk)) return true;
    const std::string target = drawPath ? drawPath() : std::string();
    if (target.empty()) return false;
    if (target == onDisk) return true;
    WatchStaged(batch->StageMove(onDisk, target, drawPath));
    return true;
  }
  if (!FileExists(FFileName)) return true;
  // The rename refuses to overwrite, so a name taken by another writer between drawing and
  // renaming shows as EEXIST and a new one is drawn, up to 100 times. Any other error ends the
  // attempt at once and leaves FFileName unchanged.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string target = drawPath ? drawPath() : std::string();
    if (target.empty()) return false;
    if (target == FFileName) return true;
    const int error = RenameNoReplaceRecorded(FFileName, target);
    if (error == 0) {
      FFileName = target;
      FFileIsOurs = true;
      return true;
    }
    if (error != EEXIST) {
      Log(kRecordLog,
          "Could not move " + FFileName + " to " + target + ": " + std::strerror(error), 5, true);
      return false;
    }
  }
  return false;
}

bool TMessageRecord::HasStagedFile() const {
  return FStaged && FStaged->State == TStagedFile::Pending;
}

void TMessageRecord::WatchStaged(const TStagedFileRef& staged) {
  FStaged = staged;
  if (!staged) return;
  // Both references are weak. The staged file holds this callback, so a strong reference to that
  // file would keep it alive for ever, and one to the message would close a circle through its
  // record.
  std::weak_ptr<TEmailMsg> self = FMsg.weak_from_this();
  std::weak_ptr<TStagedFile> watched = staged;
  staged->OnPlaced = [self, watched](const std::string& placed) {
    TEmailMsgRef msg = self.lock();
    TStagedFileRef file = watched.lock();
    if (!msg || !file) return;
    TEmailMsg::TMsgGuard guard(msg->FLock);
    if (msg->FRecord) static_cast<TMessageRecord&>(*msg->FRecord).StagedFilePlaced(file, placed);
  };
}

void TMessageRecord::StagedFilePlaced(const TStagedFileRef& staged, const std::string& placed) {
  // A later staging took its place: that one tells.
  if (FStaged != staged) return;
  FStaged.reset();
  if (placed.empty()) {
    // The disk keeps what it had: what was to be written still is unsaved.
    if (staged->IsWrite()) FMsg.FChanged.store(true);
    // The name was only drawn for this staging and no file of ours lies there, so it is forgotten
    // and the next save draws a new one.
    if (!FFileIsOurs) FFileName.clear();
    return;
  }
  FFileName = placed;
  FFileIsOurs = true;
}

void TMessageRecord::DropStaged() {
  if (!FStaged) return;
  // Takes the change back from the batch, so its commit no longer carries it out. Callers that
  // write or delete directly do this first.
  TDurabilityBatch::Unstage(FStaged);
  FStaged.reset();
  if (!FFileIsOurs) FFileName.clear();
}

bool TMessageRecord::DeleteFile() {
  // Done before the removal, since a save still staged would create the file again at the commit.
  // It may also clear a name that was never written, and the test below then answers false.
  DropStaged();
  if (FFileName.empty() || !FFileIsOurs || !RemoveFileInBatch(FFileName, OpenBatch()))
    return false;
  // The name is free now: another writer may take it before this message
  // saves again.
  FFileIsOurs = false;
  return true;
}

void TMessageRecord::RemoveOwnFile() {
  DropStaged();
  if (FFileIsOurs && !FFileName.empty()) RemoveFileInBatch(FFileName, OpenBatch());
}

void TMessageRecord::Destroying() {
  // Leaving the queue comes first, while the message can still be handed to the index sink. A save
  // further down that needs a name then finds no queue and draws one in the temporary folder.
  SetList(nullptr);
  // Only the message's own file goes: a file another writer put under a
  // name this message drew but never wrote is someone else's mail.
  if (FFlaggedDeleted.load()) {
    RemoveOwnFile();
    return;
  }
  // A message that does not save its changes may be unloaded, so it is loaded before its
  // properties are asked for a failure notice.
  if (!SavesChanges()) {
    FMsg.EnsureLoadedLocked();
    if (!FMsg.FProperties.Values(kPropFailureNotice).empty()) {
      RemoveOwnFile();
      return;
    }
  }
  if (FMsg.FChanged.load() && SavesChanges()) {
    Save();
  } else if (FMsg.IsLoadedLocked() && !FileExists(FFileName)) {
    Save();
  }
}

// ---------------------------------------------------------------------------
// The queue and the index

TMessageIndexEntry TMessageRecord::Index() const {
  std::lock_guard<std::mutex> lock(FIndexLock);
  return FIndex;
}

bool TMessageRecord::IndexKnown() const {
  std::lock_guard<std::mutex> lock(FIndexLock);
  return FIndex.Known;
}

void TMessageRecord::SetIndex(TMessageIndexEntry entry) {
  std::lock_guard<std::mutex> lock(FIndexLock);
  SetIndexLocked(std::move(entry));
}

void TMessageRecord::SetIndexLocked(TMessageIndexEntry entry) {
  // The table hears of it first: when it cannot take the change, nothing
  // changed.
  if (entry.Known != FIndex.Known || entry.Uidl != FIndex.Uidl ||
      entry.AccountId != FIndex.AccountId) {
    // Called with FIndexLock held, a plain std::mutex: a sink that called Index(), SetIndex() or
    // SetList() on this record would block itself. An entry that differs only in other fields is
    // stored without telling the sink.
    if (TMessageIndexSink* sink = GetMessageIndexSink())
      sink->KeyChanging(FMsg, FList.load(), entry.Uidl, entry.AccountId, entry.Known);
  }
  FIndex = std::move(entry);
}

void TMessageRecord::VisitIndex(
    const std::function<void(const TMessageIndexEntry&, TEmailMsgListBase*)>& visit) const {
  std::lock_guard<std::mutex> lock(FIndexLock);
  // The visitor sees entry and queue as one matching pair because the lock is held throughout, so
  // it must not call back into the index methods of this record.
  visit(FIndex, FList.load());
}

void TMessageRecord::SetList(TEmailMsgListBase* list) {
  std::lock_guard<std::mutex> lock(FIndexLock);
  TEmailMsgListBase* old = FList.load();
  if (old == list) return;
  // The sink is told before the store: if it throws, the message is still in its old queue.
  if (TMessageIndexSink* sink = GetMessageIndexSink())
    sink->QueueChanging(FMsg, old, list, FIndex.Uidl, FIndex.AccountId, FIndex.Known);
  FList.store(list);
}

bool TMessageRecord::ExchangeList(TEmailMsgListBase* expected, TEmailMsgListBase* desired) {
  // Every change of the queue is made under the index lock, so the table
  // hears of it in order with the index's own changes.
  std::lock_guard<std::mutex> lock(FIndexLock);
  // Compare and exchange: a caller whose idea of the queue is out of date gets false and changes
  // nothing. When expected equals desired the answer is true and the sink is not told.
  if (FList.load() != expected) return false;
  if (expected != desired) {
    if (TMessageIndexSink* sink = GetMessageIndexSink())
      sink->QueueChanging(FMsg, expected, desired, FIndex.Uidl, FIndex.AccountId, FIndex.Known);
  }
  FList.store(desired);
  return true;
}

bool TMessageRecord::ReadIndexFromFile(std::string* damage) {
  std::string path;
  {
    // The lock is held only to copy the path, so the file is read without blocking the message.
    // What was read is therefore checked again under a second lock before it is taken over.
    TEmailMsg::TMsgGuard guard(FMsg.FLock);
    if (FMsg.IsLoadedLocked() || FMsg.FHeadKnown) {
      FMsg.RefreshIndexLocked();
      return true;
    }
    path = FFileName;
  }
  std::string propertyLine;
  std::int64_t size = -1;
  bool lineEnded = true;
  // A head that cannot be read gives false with damage untouched; damage is filled only when the
  // file was read and found wrong.
  if (!ReadMessageFileHead(path, propertyLine, size, &lineEnded)) return false;
  std::string wrong = MessageFileDamage(propertyLine, lineEnded, size);
  TStringList properties = TEmailMsg::PropertiesOfLine(propertyLine);
  TMessageIndexEntry entry;
  if (wrong.empty()) entry = TEmailMsg::IndexOfProperties(properties, &wrong);
  if (!wrong.empty()) {
    if (damage != nullptr) *damage = wrong;
    return false;
  }
  TEmailMsg::TMsgGuard guard(FMsg.FLock);
  // Read meanwhile, or pointed elsewhere: the message knows better now.
  if (FMsg.IsLoadedLocked() || FMsg.FHeadKnown || FFileName != path) return true;
  FMsg.TakeFileSize(size);
  // Takes FIndexLock while the message's lock is held. Code needing both must keep this order, or
  // two threads can wait for each other.
  SetIndex(std::move(entry));
  FMsg.TakeFileHeadLocked(std::move(properties));
  return true;
}

// ---------------------------------------------------------------------------
// The claim

bool TMessageRecord::Claim(TClaimOwner owner, const std::string& text) {
  std::lock_guard<std::mutex> claim(FClaimLock);
  // Claiming again as the same owner succeeds but keeps the old text, thread and time; RenewClaim
  // is what restarts the time.
  if (owner == FClaimOwner) return true;
  // The age of the other claim is not looked at here: expiry is applied in ClaimedByOther.
  if (IsClaimOwnerValid(FClaimOwner)) return false;
  FClaimOwner = owner;
  FClaimText = text;
  FClaimThreadId = platform::CurrentThreadId();
  FClaimTime = Now();
  return true;
}

void TMessageRecord::ClearClaimLocked() {
  FClaimOwner = kNoClaimOwner;
  FClaimThreadId = 0;
  FClaimText.clear();
}

void TMessageRecord::Unclaim(TClaimOwner owner) {
  std::lock_guard<std::mutex> claim(FClaimLock);
  // An owner that is not valid clears the claim whoever holds it, while a valid owner can only
  // clear its own.
  if (owner == FClaimOwner || !IsClaimOwnerValid(owner)) ClearClaimLocked();
}

bool TMessageRecord::RenewClaim(TClaimOwner owner) {
  std::lock_guard<std::mutex> claim(FClaimLock);
  // Without the first test, kNoClaimOwner would match an unclaimed message and appear to renew a
  // claim.
  if (owner == kNoClaimOwner || owner != FClaimOwner) return false;
  FClaimTime = Now();
  return true;
}

bool TMessageRecord::ClaimedByOther() {
  std::lock_guard<std::mutex> claim(FClaimLock);
  bool answer = IsClaimOwnerValid(FClaimOwner);
  // The thread decides, not the owner: a claim made on the calling thread does not count as
  // another's and is not checked for expiry.
  if (answer && FClaimThreadId == platform::CurrentThreadId()) answer = false;
  // Now() counts in days, so the difference is multiplied by 86400 to get seconds: half a day
  // gives 43200.
  if (answer && (Now() - FClaimTime) * 86400.0 > kClaimExpirySeconds) ClearClaimLocked();
  return answer;
}

bool TMessageRecord::ClaimAllowsCurrentThread() const {
  std::lock_guard<std::mutex> claim(FClaimLock);
  // Unlike ClaimedByOther this only looks and never clears an old claim, which is why it can be
  // const.
  if (!IsClaimOwnerValid(FClaimOwner)) return true;
  return FClaimThreadId == platform::CurrentThreadId();
}

TClaimOwner TMessageRecord::ClaimOwner() const {
  std::lock_guard<std::mutex> claim(FClaimLock);
  return FClaimOwner;
}

std::string TMessageRecord::ClaimText() const {
  std::lock_guard<std::mutex> claim(FClaimLock);
  return FClaimText;
}

}  // namespace halvorn
