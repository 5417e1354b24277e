/*
 * Keeps a table of messages that follows them through queues and batches, and answers which UIDLs
 * and accounts are present. Each message in FEntries is also listed either in FByKey under its
 * (account id, UIDL) or, while its index is not known, in FUnknown. Messages push their changes in
 * through QueueChanging and KeyChanging, and an entry goes once neither a watched queue nor a hold
 * keeps it. Look-ups by key have ReadUnknown fill in missing keys before they rely on a miss.
 * Methods ending in Locked expect the caller to have taken FLock.
 */
#include "message/store/store_index.h"

#include <algorithm>

namespace halvorn {

// The first call builds the index and thereby installs it as the sink, so changes made to messages
// before that call do not reach it.
TStoreIndex& GetStoreIndex() {
  // Never destroyed: messages may still change while the program ends.
  static auto* index = new TStoreIndex;
  return *index;
}

TStoreIndex::TStoreIndex() {
  SetMessageIndexSink(this);
}

// Clears the sink only while it is still this object, so that destroying one index does not unhook
// another installed after it.
TStoreIndex::~TStoreIndex() {
  if (GetMessageIndexSink() == this) SetMessageIndexSink(nullptr);
}

// ---------------------------------------------------------------------------
// The table

bool TStoreIndex::WatchedLocked(const TEmailMsgListBase* queue) const {
  // Null is never watched, so a message leaving for no queue takes the same path as one leaving
  // for an unwatched queue.
  return queue != nullptr && std::find(FQueues.begin(), FQueues.end(), queue) != FQueues.end();
}

// Finds the message's entry or makes one. The key arguments are used only for a new entry; an
// existing one keeps its key, which KeyChanging keeps up to date.
TStoreIndex::TEntry& TStoreIndex::EnterLocked(TEmailMsg& msg, const std::string& uidl,
                                              const std::string& accountId, bool known) {
  const auto [place, added] = FEntries.try_emplace(&msg);
  TEntry& entry = place->second;
  if (added) {
    entry.Msg = msg.weak_from_this();
    // A new entry's iterator belongs to no map yet. It must be set to end() before KeyLocked,
    // because UnkeyLocked compares it with end().
    entry.Key = FByKey.end();
    KeyLocked(&msg, entry, uidl, accountId, known);
  }
  return entry;
}

void TStoreIndex::KeyLocked(const TEmailMsg* msg, TEntry& entry, const std::string& uidl,
                            const std::string& accountId, bool known) {
  // Must come before Known is overwritten: UnkeyLocked reads the old value to decide whether the
  // message has to leave FUnknown.
  UnkeyLocked(msg, entry);
  entry.Known = known;
  if (!known) {
    FUnknown.insert(msg);
    return;
  }
  // Keyed also without a UIDL: its account is asked for all the same.
  const auto place = FByKey.try_emplace(TKey(accountId, uidl)).first;
  place->second.push_back(msg);
  entry.Key = place;
}

// Takes the message out of FUnknown or FByKey, whichever lists it. Known stays as it was, so the
// caller must key the entry again or erase it.
void TStoreIndex::UnkeyLocked(const TEmailMsg* msg, TEntry& entry) {
  if (!entry.Known) FUnknown.erase(msg);
  if (entry.Key == FByKey.end()) return;
  std::vector<const TEmailMsg*>& holders = entry.Key->second;
  const auto place = std::find(holders.begin(), holders.end(), msg);
  if (place != holders.end()) holders.erase(place);
  // No key stays behind with an empty list: Holds takes the mere presence of a key as proof that a
  // message has it.
  if (holders.empty()) FByKey.erase(entry.Key);
  entry.Key = FByKey.end();
}

void TStoreIndex::DropIfUnusedLocked(const TEmailMsg* msg, TEntry& entry) {
  if (entry.Queue != nullptr || entry.Holds > 0) return;
  // Unkeying comes first, since the look-ups call FEntries.at() on each pointer in FByKey and
  // would throw on one without an entry. The erase ends the life of `entry`; callers must not use
  // it afterwards.
  UnkeyLocked(msg, entry);
  FEntries.erase(msg);
}

// ---------------------------------------------------------------------------
// Queues

void TStoreIndex::Watch(const TEmailMsgListBase* queue) {
  TCriticalSectionGuard guard(FLock);
  // Only registers the queue and does not walk it: messages already in it get no entry from this
  // call. Watching a queue twice has no further effect.
  if (queue != nullptr && !WatchedLocked(queue)) FQueues.push_back(queue);
}

void TStoreIndex::Unwatch(const TEmailMsgListBase* queue) {
  TCriticalSectionGuard guard(FLock);
  FQueues.erase(std::remove(FQueues.begin(), FQueues.end(), queue), FQueues.end());
  for (auto place = FEntries.begin(); place != FEntries.end();) {
    TEntry& entry = place->second;
    if (entry.Queue != queue) {
      ++place;
      continue;
    }
    entry.Queue = nullptr;
    if (entry.Holds > 0) {
      ++place;
      continue;
    }
    // Does the work of DropIfUnusedLocked by hand, because the loop needs the iterator that erase
    // returns; erasing by key would leave `place` invalid.
    UnkeyLocked(place->first, entry);
    place = FEntries.erase(place);
  }
}

// ---------------------------------------------------------------------------
// Holds

void TStoreIndex::Hold(const TEmailMsgRef& msg) {
  if (!msg) return;
  // Under the message's index lock: no change of its index or queue slips
  // between what is read here and its entry.
  msg->VisitIndex([&](const TEmailMsg::TIndexEntry& index, TEmailMsgListBase* list) {
    TCriticalSectionGuard guard(FLock);
    TEntry& entry = EnterLocked(*msg, index.Uidl, index.AccountId, index.Known);
    // In an unwatched queue or in none, the entry lives by its hold alone, and the matching
    // Release drops it unless a watched queue has taken the message by then.
    if (WatchedLocked(list)) entry.Queue = list;
    ++entry.Holds;
    ++FHolds;
  });
}

bool TStoreIndex::HoldIfPresent(const TEmailMsg& msg) {
  TCriticalSectionGuard guard(FLock);
  const auto found = FEntries.find(&msg);
  if (found == FEntries.end()) return false;
  // Counted in the entry and in FHolds under the same lock, so that FHolds stays the sum of the
  // entries' holds.
  ++found->second.Holds;
  ++FHolds;
  return true;
}

void TStoreIndex::Release(const TEmailMsg& msg) {
  TCriticalSectionGuard guard(FLock);
  const auto found = FEntries.find(&msg);
  // A release without a matching hold does nothing, which keeps both counts from going below zero.
  if (found == FEntries.end() || found->second.Holds == 0) return;
  --found->second.Holds;
  --FHolds;
  // A staged message that reached a watched queue has Queue set and stays; one that was given up
  // has neither queue nor hold and goes.
  DropIfUnusedLocked(found->first, found->second);
}

// ---------------------------------------------------------------------------
// What the messages tell

void TStoreIndex::QueueChanging(TEmailMsg& msg, TEmailMsgListBase* /*from*/,
                                TEmailMsgListBase* to, const std::string& uidl,
                                const std::string& accountId, bool known) {
  TCriticalSectionGuard guard(FLock);
  if (WatchedLocked(to)) {
    EnterLocked(msg, uidl, accountId, known).Queue = to;
    return;
  }
  const auto found = FEntries.find(&msg);
  if (found == FEntries.end()) return;
  // A hold carries the entry across the gap. If a move from A to B passes through no queue, Queue
  // goes A, null, B while Holds is 1, and the message can be found by its key throughout.
  found->second.Queue = nullptr;
  DropIfUnusedLocked(found->first, found->second);
}

void TStoreIndex::KeyChanging(TEmailMsg& msg, TEmailMsgListBase* list, const std::string& uidl,
                              const std::string& accountId, bool known) {
  // A message in no queue is in the table only while held: most changes
  // (every new message's) need no lock.
  if (list == nullptr && FHolds.load() == 0) return;
  TCriticalSectionGuard guard(FLock);
  const auto found = FEntries.find(&msg);
  if (found == FEntries.end()) return;
  // Moves the message between keys, or between FUnknown and FByKey when `known` changes. Messages
  // without an entry were left alone above: a key change never brings one in.
  KeyLocked(found->first, found->second, uidl, accountId, known);
}

// ---------------------------------------------------------------------------
// Look-ups

void TStoreIndex::ReadUnknown() {
  // Declared before the guard: the references go after the lock.
  std::vector<TEmailMsgRef> unknown;
  {
    // The lock covers only the collecting. Reading a file leads back into KeyChanging, which takes
    // FLock itself.
    TCriticalSectionGuard guard(FLock);
    if (FUnknown.empty()) return;
    unknown.reserve(FUnknown.size());
    for (const TEmailMsg* msg : FUnknown) {
      const auto found = FEntries.find(msg);
      if (found == FEntries.end()) continue;
      // The strong reference keeps the message alive until its file is read. One that is already
      // gone is passed over.
      if (TEmailMsgRef held = found->second.Msg.lock()) unknown.push_back(std::move(held));
    }
  }
  // Reading the file sets the message's index, which tells the table.
  for (const TEmailMsgRef& msg : unknown) msg->KnownIndexEntry();
}

bool TStoreIndex::Holds(const std::string& accountId, const std::string& uidl) {
  if (uidl.empty()) return false;
  const TKey key(accountId, uidl);
  {
    TCriticalSectionGuard guard(FLock);
    if (FByKey.count(key) != 0) return true;
    // A miss is final only when no message is unknown. Otherwise one of them may turn out to have
    // this UIDL, so they are read and the key is looked up again. A hit above needs no file at
    // all.
    if (FUnknown.empty()) return false;
  }
  ReadUnknown();
  TCriticalSectionGuard guard(FLock);
  return FByKey.count(key) != 0;
}

bool TStoreIndex::HoldsElsewhere(const std::string& accountId, const std::string& uidl,
                                 const std::function<bool(const TEmailMsgRef&)>& counts) {
  if (uidl.empty()) return false;
  ReadUnknown();
  std::vector<TEmailMsgRef> held;
  {
    TCriticalSectionGuard guard(FLock);
    // One look-up per account id of the table.
    for (auto place = FByKey.begin(); place != FByKey.end();) {
      const std::string& account = place->first.first;
      const auto found = account != accountId ? FByKey.find(TKey(account, uidl)) : FByKey.end();
      if (found != FByKey.end()) {
        // Without `counts` the first hit settles the answer, so `held` gets messages only when
        // there is a function to ask.
        if (!counts) return true;
        for (const TEmailMsg* msg : found->second) {
          TEmailMsgRef ref = FEntries.at(msg).Msg.lock();
          if (!ref) return true;
          held.push_back(std::move(ref));
        }
      }
      // Jumps to the next account. With keys (a,1), (a,2), (b,1), the bound for "a" plus a zero
      // byte lands on (b,1) and skips (a,2).
      place = FByKey.lower_bound(TKey(account + std::string(1, '\0'), std::string()));
    }
  }
  // Runs after the lock is released, so `counts` may use the index itself. With nothing collected
  // the answer is false and `counts` is not called.
  return std::any_of(held.begin(), held.end(), counts);
}

std::set<std::string> TStoreIndex::UidlsOf(const std::string& accountId) {
  ReadUnknown();
  std::set<std::string> uidls;
  TCriticalSectionGuard guard(FLock);
  // An empty UIDL sorts before all others, so the walk starts at the account's first key and ends
  // at the first key of another account.
  for (auto place = FByKey.lower_bound(TKey(accountId, std::string()));
       place != FByKey.end() && place->first.first == accountId; ++place) {
    if (!place->first.second.empty()) uidls.insert(place->first.second);
  }
  return uidls;
}

std::vector<TEmailMsgRef> TStoreIndex::Queued(const std::string& accountId,
                                              const std::string& uidl,
                                              const TEmailMsgListBase* queue,
                                              const TEmailMsg* except) {
  ReadUnknown();
  std::vector<TEmailMsgRef> found;
  TCriticalSectionGuard guard(FLock);
  const auto place = FByKey.find(TKey(accountId, uidl));
  if (place == FByKey.end()) return found;
  for (const TEmailMsg* msg : place->second) {
    if (msg == except) continue;
    const TEntry& entry = FEntries.at(msg);
    // A message that is merely held, in no watched queue, is left out even when `queue` is null.
    if (entry.Queue == nullptr || (queue != nullptr && entry.Queue != queue)) continue;
    if (TEmailMsgRef held = entry.Msg.lock()) found.push_back(std::move(held));
  }
  return found;
}

std::vector<TStoreIndex::TKeyOf> TStoreIndex::KeysOf(const std::vector<TEmailMsgRef>& msgs) {
  std::vector<TKeyOf> keys(msgs.size());
  std::vector<std::size_t> unknown;
  {
    TCriticalSectionGuard guard(FLock);
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      const auto found = FEntries.find(msgs[i].get());
      // Two cases need the message itself: it is not in the table, or it is there with its index
      // still unknown. Their positions are kept so that the second pass, outside the lock, fills
      // the right slots. No element of `msgs` may be null, as that pass dereferences it.
      if (found == FEntries.end() || found->second.Key == FByKey.end()) {
        unknown.push_back(i);
        continue;
      }
      keys[i].AccountId = found->second.Key->first.first;
      keys[i].Uidl = found->second.Key->first.second;
    }
  }
  for (const std::size_t i : unknown) {
    const TEmailMsg::TIndexEntry entry = msgs[i]->KnownIndexEntry();
    keys[i].Uidl = entry.Uidl;
    keys[i].AccountId = entry.AccountId;
  }
  return keys;
}

TStoreIndex::TKeyOf TStoreIndex::KeyOf(TEmailMsg& msg) {
  {
    TCriticalSectionGuard guard(FLock);
    const auto found = FEntries.find(&msg);
    // The map's key has the account first and TKeyOf has the UIDL first, hence second before first
    // in the answer.
    if (found != FEntries.end() && found->second.Key != FByKey.end())
      return {found->second.Key->first.second, found->second.Key->first.first};
  }
  const TEmailMsg::TIndexEntry entry = msg.KnownIndexEntry();
  return {entry.Uidl, entry.AccountId};
}

std::vector<TStoreIndex::TQueuedOf> TStoreIndex::QueuedOfAccounts(
    const TEmailMsgListBase* queue, const std::function<bool(const std::string&)>& takes) {
  ReadUnknown();
  // The account ids first: `takes` may take the accounts' locks, which come
  // before this one.
  std::vector<std::string> accounts;
  {
    TCriticalSectionGuard guard(FLock);
    for (auto place = FByKey.begin(); place != FByKey.end();) {
      // Copied, because the keys may vanish once the lock is released.
      accounts.push_back(place->first.first);
      // The next account id: the least one above this id is this id and a
      // zero byte.
      place = FByKey.lower_bound(TKey(place->first.first + std::string(1, '\0'), std::string()));
    }
  }
  std::vector<std::string> taken;
  for (const std::string& account : accounts)
    if (takes(account)) taken.push_back(account);
  std::vector<TQueuedOf> found;
  TCriticalSectionGuard guard(FLock);
  // The table may have changed while `takes` was asked: an account gone since then yields an empty
  // range, and one that came since is not included.
  for (const std::string& account : taken) {
    for (auto place = FByKey.lower_bound(TKey(account, std::string()));
         place != FByKey.end() && place->first.first == account; ++place) {
      for (const TEmailMsg* msg : place->second) {
        const TEntry& entry = FEntries.at(msg);
        if (entry.Queue != queue) continue;
        if (TEmailMsgRef held = entry.Msg.lock())
          found.push_back({std::move(held), {place->first.second, account}});
      }
    }
  }
  return found;
}

bool TStoreIndex::Contains(const TEmailMsg& msg) {
  TCriticalSectionGuard guard(FLock);
  // True also for a message that is only held or whose index is not known yet.
  return FEntries.count(&msg) != 0;
}

std::size_t TStoreIndex::Size() {
  TCriticalSectionGuard guard(FLock);
  return FEntries.size();
}

}  // namespace halvorn
