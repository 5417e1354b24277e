/*
 * Carries the user's edits back into a live table by a three-way comparison: the copy as the
 * editor got it, the copy as the user left it, and the table as it is now. CopyMailingLists makes
 * the private copies, and ApplyMailingListEdits matches lists by UniqueId, removing first, then
 * adding or merging.
 */
#include "lists/mailing_list_edits.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace halvorn {

namespace {

using TListsById = std::unordered_map<std::uint32_t, const TMailingList*>;

// The map points into the given lists without owning them, so the vector must outlive it. Null
// entries are skipped, and of two lists with one id the first counts.
TListsById ById(const std::vector<std::shared_ptr<TMailingList>>& lists) {
  TListsById byId;
  for (const auto& list : lists)
    if (list) byId.emplace(list->UniqueId, list.get());
  return byId;
}

// The texts besides the header fields that the editor writes.
constexpr std::string TMailingListFields::*kEditedTexts[] = {
    &TMailingListFields::SubjectLineSubstring, &TMailingListFields::UserSuppliedName,
    &TMailingListFields::UserSuppliedDiscription, &TMailingListFields::FLastSubject};

// Writes into `target` what differs between `was` and `now`; true when
// anything did.
bool TakeChangedFields(const TMailingList& was, const TMailingList& now, TMailingList& target) {
  // The target's own value is never compared. If MsgCount was 5 in both copies and the table has 8
  // by now, 8 stays; if the user set it to 0, the table gets 0.
  bool changed = false;
  auto take = [&](std::string TMailingListFields::*field) {
    if (was.*field == now.*field) return;
    target.*field = now.*field;
    changed = true;
  };
  for (const TMailingListHeaderField& header : kMailingListHeaderFields) take(header.Field);
  for (std::string TMailingListFields::*text : kEditedTexts) take(text);
  if (was.MsgCount != now.MsgCount) {
    target.MsgCount = now.MsgCount;
    changed = true;
  }
  if (was.Subscribed() != now.Subscribed()) {
    target.SetSubscribed(now.Subscribed());
    changed = true;
  }
  return changed;
}

}  // namespace

std::vector<std::shared_ptr<TMailingList>> CopyMailingLists(TMailingListList& table) {
  std::vector<std::shared_ptr<TMailingList>> copies;
  for (const auto& list : table.Snapshot()) {
    auto copy = std::make_shared<TMailingList>();
    copy->Assign(*list);
    copies.push_back(std::move(copy));
  }
  return copies;
}

void ApplyMailingListEdits(TMailingListList& table,
                           const std::vector<std::shared_ptr<TMailingList>>& before,
                           const std::vector<std::shared_ptr<TMailingList>>& after) {
  const TListsById was = ById(before);
  const TListsById now = ById(after);
  // The table's lock is re-entrant: held across the steps, no other thread
  // merges into a list between its reading and its writing.
  TCriticalSectionGuard tableGuard(table.Lock());
  for (const auto& list : before)
    if (list && now.count(list->UniqueId) == 0) table.Remove(list->UniqueId);
  for (const auto& list : after) {
    if (!list) continue;
    const auto old = was.find(list->UniqueId);
    if (old == was.end()) {
      // A fresh copy goes in, so the table never shares an object with the editor.
      auto added = std::make_shared<TMailingList>();
      added->Assign(*list);
      table.Add(std::move(added));
      continue;
    }
    const std::shared_ptr<TMailingList> held = table.FindByUniqueId(list->UniqueId);
    if (!held) continue;  // another thread dropped it meanwhile
    // A thread that got this list from the table earlier can reach it without the table's lock, so
    // the list's own is held from reading to writing. The changes gather in a private copy and go
    // back in one Assign, or not at all when the user changed nothing.
    TCriticalSectionGuard listGuard(held->Lock());
    TMailingList merged;
    merged.Assign(*held);
    if (TakeChangedFields(*old->second, *list, merged)) held->Assign(merged);
  }
}

}  // namespace halvorn
