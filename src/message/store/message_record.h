// The record the mail store keeps of each stored message: where its file
// lies and whether that file is the message's own, the write or move of it
// staged in a batch, its queue, its index entry, its processing claim, its
// deleted flag, whether it saves its changes, and the batch it is open in.
//
// The message (email_msg.h) keeps its content and reaches its record only
// through TMessageRecordBase (email_msg_links.h); the record writes what the
// message makes of itself (its file's bytes, its property line, its side
// record) and indexes what it holds.
//
// Every record lives in the store's table of records for as long as it
// lives. The table's lock guards the table only: it is taken last (after
// repository, queue, message, accounts, index) and never held while
// anything is called or the disk is touched.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/files/durability_batch.h"
#include "foundation/time/date_time.h"
#include "message/email_msg.h"
#include "message/email_msg_links.h"

namespace halvorn {

class TMessageRecord final : public TMessageRecordBase {
 public:
  explicit TMessageRecord(TEmailMsg& msg);
  ~TMessageRecord() override;
  TMessageRecord(const TMessageRecord&) = delete;
  TMessageRecord& operator=(const TMessageRecord&) = delete;

  std::string FileName() const override { return FFileName; }
  bool FileIsOurs() const override { return FFileIsOurs; }
  void NameFile(const std::string& path, bool ours) override;
  bool Save() override;
  bool SaveJoined(const std::string& head, int source, std::int64_t offset,
                  std::int64_t length) override;
  bool MoveFile(const std::function<std::string()>& drawPath) override;
  bool HasStagedFile() const override;
  bool DeleteFile() override;
  void DropStaged() override;
  void Destroying() override;

  bool FlaggedDeleted() const override { return FFlaggedDeleted.load(); }
  void SetFlaggedDeleted(bool flag) override { FFlaggedDeleted.store(flag); }
  bool SavesChanges() const override { return FSavesChanges.load(); }
  void SetSavesChanges(bool value) override { FSavesChanges.store(value); }

  TEmailMsgListBase* List() const override { return FList.load(); }
  void SetList(TEmailMsgListBase* list) override;
  bool ExchangeList(TEmailMsgListBase* expected, TEmailMsgListBase* desired) override;
  TMessageIndexEntry Index() const override;
  bool IndexKnown() const override;
  void SetIndex(TMessageIndexEntry entry) override;
  void VisitIndex(const std::function<void(const TMessageIndexEntry&, TEmailMsgListBase*)>& visit)
      const override;
  bool ReadIndexFromFile(std::string* damage) override;

  bool Claim(TClaimOwner owner, const std::string& text) override;
  void Unclaim(TClaimOwner owner) override;
  bool RenewClaim(TClaimOwner owner) override;
  bool ClaimedByOther() override;
  bool ClaimAllowsCurrentThread() const override;
  TClaimOwner ClaimOwner() const override;
  std::string ClaimText() const override;

  TDurabilityBatch* OpenBatch() const override {
    return FOpenBatch.load(std::memory_order_acquire);
  }
  TDurabilityBatch* OpenInBatch(TDurabilityBatch* batch) override {
    return FOpenBatch.exchange(batch, std::memory_order_acq_rel);
  }
  void CloseBatch(TDurabilityBatch* batch) override {
    FOpenBatch.compare_exchange_strong(batch, nullptr, std::memory_order_acq_rel);
  }

 private:
  // Stages the saved bytes in the batch, or, with `produce`, what it
  // answers at the commit.
  std::string StageSave(TDurabilityBatch& batch, std::string bytes,
                        std::function<std::string()> produce = {});
  // Stages what `stage` writes (given the target, whether it replaces the
  // file on the disk, the drawing of another name and the file it
  // supersedes) as the message's file.
  using TStager = std::function<TStagedFileRef(const std::string& target, bool replace,
                                               std::function<std::string()> draw,
                                               std::string& error, const std::string& supersedes)>;
  std::string StageFile(const TStager& stage);
  // A free path for the file: from the queue (in the folder of `near` when
  // given), else beside `near`, else a "Temp*.eml" in the temporary folder.
  std::string DrawFilePath(const std::string& near);
  void WatchStaged(const TStagedFileRef& staged);
  void StagedFilePlaced(const TStagedFileRef& staged, const std::string& placed);
  // The file the message has on the disk now (empty: none of its own).
  std::string FileOnDisk() const { return FFileIsOurs ? FFileName : std::string(); }
  // Removes the message's own file (in its batch when open in one).
  void RemoveOwnFile();
  void SetIndexLocked(TMessageIndexEntry entry);
  void ClearClaimLocked();

  TEmailMsg& FMsg;

  // Guarded by the message's lock.
  std::string FFileName;
  bool FFileIsOurs = false;  // FFileName holds what this message read or wrote
  // The write or move of the file staged in a batch; null when none is
  // pending.
  TStagedFileRef FStaged;

  std::atomic<bool> FFlaggedDeleted{false};
  // False for a message that only views its file (SetSaveChanges(false)).
  std::atomic<bool> FSavesChanges{true};
  std::atomic<TDurabilityBatch*> FOpenBatch{nullptr};

  // The queue and the index, under the index lock (readers never wait for
  // the message's lock); the queue is read lock-free too.
  mutable std::mutex FIndexLock;
  std::atomic<TEmailMsgListBase*> FList{nullptr};
  TMessageIndexEntry FIndex;

  // The claim, under its own small lock.
  mutable std::mutex FClaimLock;
  TClaimOwner FClaimOwner = kNoClaimOwner;
  std::string FClaimText;
  platform::ThreadId FClaimThreadId = 0;
  TDateTime FClaimTime = 0;
};

// The records alive now (the store's table), for tests and checks.
std::size_t LiveMessageRecordCount();

}  // namespace halvorn
