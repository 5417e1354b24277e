// What a message reaches outside itself: the queue that holds it, the user's
// repository of queues, the batch its writes stage into, and the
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

// The batch a message is open in, as the message sees it. A verb of the mail
// store (mail_store.h) that takes a message into its batch opens it there,
// and the batch closes it when it commits or is dropped. While it is open,
// the message's own writes (its file's save and move, hold, trash and
// obliteration, its side record, its reports and its raw backup) stage into
// that batch and become durable at its commit, together. A message open in
// no batch writes each change at once, durable when the call returns. The
// batch belongs to the message, never to a thread: whichever thread works on
// the message stages into the batch its owner will commit.
class TOpenBatchLink {
 public:
  // The batch the message is open in; null when none. Any thread.
  TDurabilityBatch* OpenBatch() const { return FOpenBatch.load(std::memory_order_acquire); }
  // Opens the message in `batch` (null: in none); answers the batch it was
  // open in before. For the store's batches (and tests); the batch must
  // outlive the opening or close it first.
  TDurabilityBatch* OpenInBatch(TDurabilityBatch* batch) {
    return FOpenBatch.exchange(batch, std::memory_order_acq_rel);
  }
  // Closes the message in `batch` only: open in another since, it stays so.
  void CloseBatch(TDurabilityBatch* batch) {
    FOpenBatch.compare_exchange_strong(batch, nullptr, std::memory_order_acq_rel);
  }

 protected:
  TOpenBatchLink() = default;
  ~TOpenBatchLink() = default;

 private:
  std::atomic<TDurabilityBatch*> FOpenBatch{nullptr};
};

// The message is open in `batch` (null: in none) while the object lives,
// and then again in the batch it was open in before.
class TOpenDuring {
 public:
  TOpenDuring(TOpenBatchLink& msg, TDurabilityBatch* batch)
      : FMsg(msg), FBefore(msg.OpenInBatch(batch)) {}
  ~TOpenDuring() { FMsg.OpenInBatch(FBefore); }
  TOpenDuring(const TOpenDuring&) = delete;
  TOpenDuring& operator=(const TOpenDuring&) = delete;

 private:
  TOpenBatchLink& FMsg;
  TDurabilityBatch* FBefore;
};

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
