// What a message reaches outside itself: its record in the mail store, the
// queue that holds it, the user's repository of queues, and the
// restructuring of its body after a parse.
//
// Those units build on the message, so the message sees them only through
// these small bases; the queue, the repository and the body restructuring
// derive from them (or install themselves here) and the message calls
// nothing else of them.
//
// Lock order: repository registry, repository, queue, message, accounts. The
// message calls the repository and a queue's Obliterate and Snapshot only
// with its own lock released; NewFileName is the one call it makes while
// holding it, so a queue answers it without taking its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvorn {

class TDurabilityBatch;  // foundation/files/durability_batch.h
class TEmailMsg;
using TEmailMsgRef = std::shared_ptr<TEmailMsg>;

// What the mail store indexes of a stored message (its record's index): read
// once from the head of its file and its side record, then kept up to date
// by every change made through the message.
struct TMessageIndexEntry {
  std::string Uidl;         // the side record's "UIDL" (empty: none yet)
  std::string AccountId;    // the side record's "RemoteAccountId"
  std::string ListedUidl;   // the side record's "ListedUidl"
  bool OwnUidl = false;     // the UIDL is the program's own (OwnUidlOfRecord)
  bool Taken = false;       // the side record's "Taken" is "1"
  std::string StartedMark;  // the property "Started ProcessingInc"
  bool Excepted = false;    // the property "Excepted Processing" is set
  std::string HeldRow;      // the property "PendholdRow" (store/held_row.h)
  std::string FailedUidl;   // the property "FailedUidl" (a send failure notice's message)
  bool Known = false;       // read from the file, or set since
};

using TClaimOwner = std::uint64_t;
class TEmailMsgListBase;

// A stored message's record in the mail store (store/message_record.h), as
// the message sees it: everything that makes the message a stored one. Its
// file (path, whether the file there is the message's own, the write or
// move staged in a batch), its queue, its index entry, its processing claim,
// its deleted flag, whether it saves its changes, and the batch it is open
// in. The message keeps its content; each of its verbs that stores, moves,
// claims or indexes is one call into its record, which asks the message for
// the bytes it writes and the values it indexes.
//
// Locks: the file's calls (FileName .. Destroying) are made with the
// message's lock held, and the record may call back into the message under
// it. The queue and index calls take the record's index lock, the claim's
// its claim lock; neither waits for the message's lock.
//
// A message without a record (TEmailMsg::CreateContentOnly) is content only:
// it has no file, queue, index or claim, and writes nothing.
class TMessageRecordBase {
 public:
  virtual ~TMessageRecordBase() = default;

  // The file (message lock held).
  virtual std::string FileName() const = 0;
  virtual bool FileIsOurs() const = 0;
  // Points the record at a path; `ours`: the file there is the message's
  // (it read it, or a queue found it there).
  virtual void NameFile(const std::string& path, bool ours) = 0;
  virtual bool Save() = 0;
  // Stages in the open batch a file of the bytes `head` followed by `length`
  // bytes of the open file `source` from `offset` (see TEmailMsg::SaveJoined).
  virtual bool SaveJoined(const std::string& head, int source, std::int64_t offset,
                          std::int64_t length) = 0;
  virtual bool MoveFile(const std::function<std::string()>& drawPath) = 0;
  virtual bool HasStagedFile() const = 0;
  virtual bool DeleteFile() = 0;
  virtual void DropStaged() = 0;
  // The destroy rules of a message whose last holder let go.
  virtual void Destroying() = 0;

  virtual bool FlaggedDeleted() const = 0;
  virtual void SetFlaggedDeleted(bool flag) = 0;
  virtual bool SavesChanges() const = 0;
  virtual void SetSavesChanges(bool value) = 0;

  // The queue and the index.
  virtual TEmailMsgListBase* List() const = 0;
  virtual void SetList(TEmailMsgListBase* list) = 0;
  virtual bool ExchangeList(TEmailMsgListBase* expected, TEmailMsgListBase* desired) = 0;
  virtual TMessageIndexEntry Index() const = 0;
  // Index().Known without the copy.
  virtual bool IndexKnown() const = 0;
  virtual void SetIndex(TMessageIndexEntry entry) = 0;
  virtual void VisitIndex(
      const std::function<void(const TMessageIndexEntry&, TEmailMsgListBase*)>& visit) const = 0;
  // Reads the index from the head of the file (TEmailMsg::ReadIndexFromFile).
  virtual bool ReadIndexFromFile(std::string* damage) = 0;

  // The processing claim (TEmailMsg::Lock and the rest).
  virtual bool Claim(TClaimOwner owner, const std::string& text) = 0;
  virtual void Unclaim(TClaimOwner owner) = 0;
  virtual bool RenewClaim(TClaimOwner owner) = 0;
  virtual bool ClaimedByOther() = 0;
  virtual bool ClaimAllowsCurrentThread() const = 0;
  virtual TClaimOwner ClaimOwner() const = 0;
  virtual std::string ClaimText() const = 0;

  // The batch the message is open in (see TEmailMsg::OpenBatch).
  virtual TDurabilityBatch* OpenBatch() const = 0;
  virtual TDurabilityBatch* OpenInBatch(TDurabilityBatch* batch) = 0;
  virtual void CloseBatch(TDurabilityBatch* batch) = 0;
};

// A new record for the message, entered in the store's table of records for
// as long as it lives.
std::unique_ptr<TMessageRecordBase> NewMessageRecord(TEmailMsg& msg);

// A message queue as the message sees it.
class TEmailMsgListBase {
 public:
  virtual ~TEmailMsgListBase() = default;

  // Adds the message at the end (or keeps its place when it is there),
  // takes it out of the queue that held it, moves its file into this queue's
  // folder and makes this queue its list (TEmailMsg::SetList). Answers its
  // index. TEmailMsg::Create calls it with the new message.
  virtual int Add(const TEmailMsgRef& msg) = 0;
  // A free path for the message's file in the queue's folder (from its
  // subject); empty when the queue has no folder. Called while the message's
  // lock is held: it must take no queue lock.
  virtual std::string NewFileName(TEmailMsg& msg) = 0;
  // Removes the message for good (its UIDL state, its flag, its file, its
  // place); false when the queue does not hold it.
  virtual bool Obliterate(const TEmailMsgRef& msg, bool deleteRemote,
                          const std::string& reason) = 0;
  // The messages of the queue in order, each held by the caller.
  virtual std::vector<TEmailMsgRef> Snapshot() = 0;
};

// A user's repository of queues as the message sees it.
class TMessageRepositoryBase {
 public:
  virtual ~TMessageRepositoryBase() = default;

  // Holds the message in the Pendhold queue with the reason; false when a
  // step fails.
  virtual bool SendToPendhold(const TEmailMsgRef& msg, const std::string& reason) = 0;
  // Moves the message to the Trash queue, storing the deletion code and
  // reason in it.
  virtual bool SendToTrash(const TEmailMsgRef& msg, std::uint8_t code,
                           const std::string& reason) = 0;
  // The held-mail queue and the trash queue.
  virtual TEmailMsgListBase* Pendhold() = 0;
  virtual TEmailMsgListBase* Trash() = 0;
};

// The mail store's table of queued and staged messages by account and UIDL
// (store/store_index.h), as the message sees it. The message tells it of
// every change of its queue and of its index's UIDL, account or knowledge,
// holding its index lock, so the table sees one message's changes in the
// order they happen and never one without the other. The message's own
// lock may be held too: the table takes only its own lock (the last of the
// lock order) and calls nothing back. May raise what taking that lock
// raises; the change is not made then.
class TMessageIndexSink {
 public:
  virtual ~TMessageIndexSink() = default;

  // The message leaves the queue `from` for `to` (either may be null);
  // `uidl`, `accountId` and `known` are its index as it stands.
  virtual void QueueChanging(TEmailMsg& msg, TEmailMsgListBase* from, TEmailMsgListBase* to,
                             const std::string& uidl, const std::string& accountId,
                             bool known) = 0;
  // The message's index now names this UIDL and account (or is not known);
  // `list` is its queue (null when none).
  virtual void KeyChanging(TEmailMsg& msg, TEmailMsgListBase* list, const std::string& uidl,
                           const std::string& accountId, bool known) = 0;
};
// Installs the table (null: none). The table lives as long as the program.
void SetMessageIndexSink(TMessageIndexSink* sink);
TMessageIndexSink* GetMessageIndexSink();

// How the repository of a user name is found: installed by the repository
// registry; without one, a message has no repository.
using TMessageRepositoryLookup = std::function<TMessageRepositoryBase*(const std::string& userName)>;
void SetMessageRepositoryLookup(TMessageRepositoryLookup lookup);
// The repository of the user; null when none is installed. It lives as long
// as the program. Call it holding no message lock.
TMessageRepositoryBase* FindMessageRepository(const std::string& userName);

// The two steps of body restructuring that end every parse (under the
// message's lock): adding a text part to a message that has none, and
// recomputing the body-structure flags (TEmailMsg::SetBodyFlags). Unless
// another is installed, the message's own (MessageBodyRestructuring,
// body_restructuring.h) runs them.
class TBodyRestructuring {
 public:
  virtual ~TBodyRestructuring() = default;
  virtual void EnsureTextPart(TEmailMsg& msg) = 0;
  virtual void AnalyzeTextParts(TEmailMsg& msg) = 0;
};
// Installs an implementation (null restores the message's own).
void SetBodyRestructuring(std::shared_ptr<TBodyRestructuring> restructuring);
std::shared_ptr<TBodyRestructuring> GetBodyRestructuring();

}  // namespace halvorn
