// The mail store's index: one table of the messages the store holds, keyed
// by (account id, UIDL).
//
// A message is in the table while one of the store's six queues holds it or
// while something holds it present: a batch that staged it and has not
// committed or dropped it yet (a download, a submission, a copy), or a move
// between two queues under way. The table is keyed on the message itself,
// so a message moving from one queue to another, or from its batch into its
// queue, is never absent from it for a moment.
//
// The table changes inside each transition: the message tells it of every
// change of its queue and of its index's UIDL and account
// (TMessageIndexSink, email_msg_links.h); the store holds and lets go of
// what it stages; a queue holds a message while moving it. A message whose
// index is not known yet (a queue just listed its file) is read from its
// file by the look-ups that need it, outside the table's lock.
//
// Locks. "StoreIndex_CS" guards the table and is taken last: after the
// repository, queue, message and accounts locks (a message tells the table
// of a change holding its own index lock). It is never held while the table
// calls out or touches the disk. Any thread.
//
// Memory: a few strings per queued message; never a message's text.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/threads/mutex_critical_section.h"
#include "message/email_msg.h"
#include "message/email_msg_links.h"

namespace halvorn {

class TStoreIndex final : public TMessageIndexSink {
 public:
  // Installs itself as the messages' table (SetMessageIndexSink).
  TStoreIndex();
  // Removes itself as the messages' table.
  ~TStoreIndex() override;
  TStoreIndex(const TStoreIndex&) = delete;
  TStoreIndex& operator=(const TStoreIndex&) = delete;

  // ---- The queues whose messages it holds: the store's repository's six,
  // watched before they load. Unwatch drops the messages of the queue (a
  // held one stays while it is held).
  void Watch(const TEmailMsgListBase* queue);
  void Unwatch(const TEmailMsgListBase* queue);

  // ---- Holding a message present. Holds nest; each Hold needs a Release.

  // Takes the message in (its index and queue as they stand) when it is not
  // in the table, and holds it: a message staged in a batch.
  void Hold(const TEmailMsgRef& msg);
  // Holds the message only when it is in the table: a message about to
  // move between queues. Answers whether it did.
  bool HoldIfPresent(const TEmailMsg& msg);
  void Release(const TEmailMsg& msg);

  // A message held present while it lives: for a move between queues.
  class TMoveHold {
   public:
    TMoveHold(TStoreIndex& index, const TEmailMsg& msg)
        : FIndex(index), FMsg(msg), FHeld(index.HoldIfPresent(msg)) {}
    ~TMoveHold() {
      if (FHeld) FIndex.Release(FMsg);
    }
    TMoveHold(const TMoveHold&) = delete;
    TMoveHold& operator=(const TMoveHold&) = delete;

   private:
    TStoreIndex& FIndex;
    const TEmailMsg& FMsg;
    const bool FHeld;
  };

  // ---- Look-ups. Each reads the messages whose index is not known yet
  // first (outside the lock); a message whose file cannot be read counts
  // for no UIDL.

  // A message of the account with the UIDL is in the table.
  bool Holds(const std::string& accountId, const std::string& uidl);
  // A message of another account than `accountId`, or of none, with the
  // UIDL is in the table; with `counts`, one it answers true for (asked
  // outside the lock; a message no longer in memory counts).
  bool HoldsElsewhere(const std::string& accountId, const std::string& uidl,
                      const std::function<bool(const TEmailMsgRef&)>& counts = {});
  // The UIDLs of the account's messages in the table.
  std::set<std::string> UidlsOf(const std::string& accountId);
  // The messages of the account with the UIDL that a watched queue holds:
  // `queue` only, unless null; never `except`.
  std::vector<TEmailMsgRef> Queued(const std::string& accountId, const std::string& uidl,
                                   const TEmailMsgListBase* queue = nullptr,
                                   const TEmailMsg* except = nullptr);
  // The UIDL and account of each message, in the order given, as the table
  // has them (read from the message when the table does not hold it).
  struct TKeyOf {
    std::string Uidl;
    std::string AccountId;
  };
  std::vector<TKeyOf> KeysOf(const std::vector<TEmailMsgRef>& msgs);
  TKeyOf KeyOf(TEmailMsg& msg);
  // The messages the watched `queue` holds whose account id `takes` ("" for
  // a message of no account), with their keys, in no particular order:
  // the messages of a few accounts without a walk of the queue. `takes` is
  // asked once per account id of the table, outside the lock (it may ask
  // the accounts).
  struct TQueuedOf {
    TEmailMsgRef Msg;
    TKeyOf Key;
  };
  std::vector<TQueuedOf> QueuedOfAccounts(const TEmailMsgListBase* queue,
                                          const std::function<bool(const std::string&)>& takes);
  // The message is in the table.
  bool Contains(const TEmailMsg& msg);
  // The messages in the table.
  std::size_t Size();

  // ---- TMessageIndexSink
  void QueueChanging(TEmailMsg& msg, TEmailMsgListBase* from, TEmailMsgListBase* to,
                     const std::string& uidl, const std::string& accountId, bool known) override;
  void KeyChanging(TEmailMsg& msg, TEmailMsgListBase* list, const std::string& uidl,
                   const std::string& accountId, bool known) override;

 private:
  using TKey = std::pair<std::string, std::string>;  // account id, UIDL
  using TByKey = std::map<TKey, std::vector<const TEmailMsg*>>;
  struct TEntry {
    std::weak_ptr<TEmailMsg> Msg;
    const TEmailMsgListBase* Queue = nullptr;  // the watched queue holding it
    int Holds = 0;
    bool Known = false;
    TByKey::iterator Key;  // FByKey.end() while not known
  };

  bool WatchedLocked(const TEmailMsgListBase* queue) const;
  TEntry& EnterLocked(TEmailMsg& msg, const std::string& uidl, const std::string& accountId,
                      bool known);
  void KeyLocked(const TEmailMsg* msg, TEntry& entry, const std::string& uidl,
                 const std::string& accountId, bool known);
  void UnkeyLocked(const TEmailMsg* msg, TEntry& entry);
  // Drops the entry when nothing keeps it any more.
  void DropIfUnusedLocked(const TEmailMsg* msg, TEntry& entry);
  // Reads the index of every message not known yet (outside the lock).
  void ReadUnknown();

  mutable TMutexCriticalSection FLock{"StoreIndex_CS"};
  std::unordered_map<const TEmailMsg*, TEntry> FEntries;
  TByKey FByKey;
  std::unordered_set<const TEmailMsg*> FUnknown;
  std::vector<const TEmailMsgListBase*> FQueues;
  // The holds of all messages: the index changes of a message in no queue
  // matter only while there are some.
  std::atomic<int> FHolds{0};
};

// The store's index; lives as long as the program.
TStoreIndex& GetStoreIndex();

}  // namespace halvorn
