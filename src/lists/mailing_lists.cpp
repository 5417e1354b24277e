#include "lists/mailing_lists.h"

#include <unordered_set>
#include <utility>

#include "foundation/crypto/random_source.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/threads/shared_lists.h"

namespace halvorn {

namespace {

// Scores of FindBestMatch: above kMergeScore a message merges into the
// list; above kKnownListScore a known list alone makes it list mail.
constexpr int kSameListScore = 100;
constexpr int kKnownListScore = 80;
constexpr int kMergeScore = 50;

constexpr std::int64_t kHighestUniqueId = 2147483646;

// A list's entry in the scores of a walk that has not read it.
constexpr int kUnreadScore = -1;

std::uint32_t IdOf(const TMailingList& list) {
  TCriticalSectionGuard guard(list.Lock());
  return list.UniqueId;
}

// A private copy of a list, read under its lock.
std::unique_ptr<TMailingList> CopyOf(const TMailingList& list) {
  auto copy = std::make_unique<TMailingList>();
  copy->Assign(list);
  return copy;
}

// Both name a list, and not the same one: a message that names its own list
// never belongs to another, whatever its subject shares with that list's.
bool OtherListIds(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && !SameText1252(a, b);
}

std::string ListKey(int n) {
  return "List" + std::to_string(n);
}

TGlobalHolder<TMailingListList> globalTable;

}  // namespace

int TMailingListList::Count() {
  TCriticalSectionGuard guard(FLock);
  return static_cast<int>(FItems.size());
}

std::shared_ptr<TMailingList> TMailingListList::Items(int index) {
  TCriticalSectionGuard guard(FLock);
  if (index < 0 || index >= static_cast<int>(FItems.size())) return nullptr;
  return FItems[static_cast<std::size_t>(index)];
}

std::vector<std::shared_ptr<TMailingList>> TMailingListList::Snapshot() {
  TCriticalSectionGuard guard(FLock);
  return FItems;
}

void TMailingListList::Clear() {
  std::vector<std::shared_ptr<TMailingList>> old;
  {
    TCriticalSectionGuard guard(FLock);
    old.swap(FItems);
  }
  // The lists no one else holds go here, outside the lock.
}

int TMailingListList::IndexOfIdLocked(std::uint32_t id) {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (IdOf(*FItems[i]) == id) return static_cast<int>(i);
  return -1;
}

int TMailingListList::Add(std::shared_ptr<TMailingList> list) {
  if (!list) return -1;
  const std::uint32_t id = IdOf(*list);
  TCriticalSectionGuard guard(FLock);
  if (IndexOfIdLocked(id) >= 0) return -1;
  FItems.push_back(std::move(list));
  return static_cast<int>(FItems.size()) - 1;
}

std::shared_ptr<TMailingList> TMailingListList::FindByUniqueId(std::uint32_t id) {
  if (id == 0) return nullptr;
  TCriticalSectionGuard guard(FLock);
  const int index = IndexOfIdLocked(id);
  return index < 0 ? nullptr : FItems[static_cast<std::size_t>(index)];
}

TMailingListMatch TMailingListList::FindBestMatchLocked(const TMailingList& copy,
                                                        TMailingListMatchKey& copyKey,
                                                        std::vector<int>* scores) {
  TMailingListMatch best;
  // The copy is private: it is read without its lock.
  if (copy.IsEmptyLocked()) return best;
  if (!copyKey.Texts) copy.MakeMatchKeyLocked(copyKey);
  if (FKeys.size() != FItems.size()) FKeys.resize(FItems.size());
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    const std::shared_ptr<TMailingList>& known = FItems[i];
    // A list whose score is known had no subject match either: that match
    // ends the walk at once, and nothing is recorded for it.
    int score = scores != nullptr ? (*scores)[i] : kUnreadScore;
    if (score == kUnreadScore) {
      TMailingListMatchKey& key = FKeys[i];
      // A list changed meanwhile by another thread is scored as it was just
      // before the change, as if this walk had come first.
      if (key.Stamp != known->Stamp()) {
        TCriticalSectionGuard guard(known->Lock());
        known->MakeMatchKeyLocked(key);
      }
      if (key.HasSubjectPiece &&
          copy.FLastSubject.find(key.Texts->SubjectLineSubstring) != std::string::npos &&
          !OtherListIds(copyKey.Texts->Id, key.Texts->Id))
        return {known, kSameListScore};
      score = TMailingList::MatchScoreOfKeys(key, copyKey);
      if (scores != nullptr) (*scores)[i] = score;
    }
    if (score == 0) continue;
    if (score == kSameListScore) return {known, score};
    if (score > best.Score) best = {known, score};
  }
  return best;
}

TMailingListMatch TMailingListList::FindBestMatch(const TMailingList& fingerprint) {
  const std::unique_ptr<TMailingList> copy = CopyOf(fingerprint);
  TCriticalSectionGuard guard(FLock);
  TMailingListMatchKey copyKey;
  return FindBestMatchLocked(*copy, copyKey);
}

bool TMailingListList::LooksLikeMailingList(const TMailingList& fingerprint) {
  const std::unique_ptr<TMailingList> copy = CopyOf(fingerprint);
  if (DefaultLooksLikeMailingList(*copy)) return true;
  TCriticalSectionGuard guard(FLock);
  TMailingListMatchKey copyKey;
  return FindBestMatchLocked(*copy, copyKey).Score > kKnownListScore;
}

TMailingListMatch TMailingListList::FindBestMatchOfListMail(const TMailingList& fingerprint) {
  const std::unique_ptr<TMailingList> copy = CopyOf(fingerprint);
  const bool listHeaders = DefaultLooksLikeMailingList(*copy);
  TCriticalSectionGuard guard(FLock);
  TMailingListMatchKey copyKey;
  TMailingListMatch match = FindBestMatchLocked(*copy, copyKey);
  if (!listHeaders && match.Score <= kKnownListScore) return {};
  return match;
}

std::shared_ptr<TMailingList> TMailingListList::AddOrMerge(const TMailingList& fingerprint,
                                                          TMailingListMatch* listMail) {
  const std::unique_ptr<TMailingList> copy = CopyOf(fingerprint);
  const bool listHeaders = DefaultLooksLikeMailingList(*copy);
  TCriticalSectionGuard guard(FLock);
  // The scores of the first walk serve the walk after the change, which
  // reads again only the list that changed or came.
  std::vector<int> scores;
  if (listMail != nullptr) scores.assign(FItems.size(), kUnreadScore);
  TMailingListMatchKey copyKey;
  const auto matchAfterwards = [&]() {
    if (listMail == nullptr) return;
    const TMailingListMatch after = FindBestMatchLocked(*copy, copyKey, &scores);
    *listMail = listHeaders || after.Score > kKnownListScore ? after : TMailingListMatch{};
  };
  TMailingListMatch match =
      FindBestMatchLocked(*copy, copyKey, listMail != nullptr ? &scores : nullptr);
  if (!listHeaders && match.Score <= kKnownListScore) {
    if (listMail != nullptr) *listMail = {};
    return nullptr;
  }
  if (match.Score > kMergeScore) {
    match.List->MergeFrom(*copy);
    if (listMail != nullptr) {
      for (std::size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i] == match.List) scores[i] = kUnreadScore;
    }
    matchAfterwards();
    return match.List;
  }
  auto list = std::make_shared<TMailingList>();
  list->Assign(*copy);
  {
    TCriticalSectionGuard listGuard(list->Lock());
    list->MsgCount = 1;
    // A list of the table may have the fingerprint's id (a fingerprint made
    // from a stored list, or a random draw that met one): the new list gets
    // a free one, so that it is in the table it is handed out of.
    while (IndexOfIdLocked(list->UniqueId) >= 0)
      list->UniqueId = static_cast<std::uint32_t>(RandomRange(1, kHighestUniqueId));
  }
  FItems.push_back(list);
  if (listMail != nullptr) scores.push_back(kUnreadScore);
  matchAfterwards();
  return list;
}

void TMailingListList::Assign(TMailingListList& other) {
  if (&other == this) return;
  std::vector<std::unique_ptr<TMailingList>> copies;
  {
    TCriticalSectionGuard guard(other.FLock);
    copies.reserve(other.FItems.size());
    for (const std::shared_ptr<TMailingList>& list : other.FItems) copies.push_back(CopyOf(*list));
  }
  std::vector<std::shared_ptr<TMailingList>> dropped;
  TCriticalSectionGuard guard(FLock);
  std::vector<std::shared_ptr<TMailingList>> items;
  items.reserve(copies.size());
  std::unordered_set<std::uint32_t> taken;
  for (const std::unique_ptr<TMailingList>& copy : copies) {
    // The other table holds each id once; a second one is skipped all the
    // same rather than put twice into this table.
    if (!taken.insert(copy->UniqueId).second) continue;
    const int index = IndexOfIdLocked(copy->UniqueId);
    std::shared_ptr<TMailingList> list =
        index >= 0 ? FItems[static_cast<std::size_t>(index)] : std::make_shared<TMailingList>();
    list->Assign(*copy);
    items.push_back(std::move(list));
  }
  for (const std::shared_ptr<TMailingList>& list : FItems)
    if (taken.count(IdOf(*list)) == 0) dropped.push_back(list);
  FItems.swap(items);
}

void TMailingListList::SaveToIni(TQuorIniFile& ini, const std::string& section) {
  std::vector<std::string> texts;
  {
    TCriticalSectionGuard guard(FLock);
    texts.reserve(FItems.size());
    for (const std::shared_ptr<TMailingList>& list : FItems) texts.push_back(list->ToCommaText());
  }
  ini.EraseSection(section);
  for (std::size_t i = 0; i < texts.size(); ++i)
    ini.WriteString(section, ListKey(static_cast<int>(i) + 1), texts[i]);
}

void TMailingListList::LoadFromIni(TQuorIniFile& ini, const std::string& section) {
  for (int n = 1;; ++n) {
    std::string text;
    if (!ini.TryReadString(section, ListKey(n), text) || text.empty()) break;
    auto list = std::make_shared<TMailingList>();
    list->FromCommaText(text);
    Add(std::move(list));
  }
}

std::shared_ptr<TMailingListList> GlobalMailingListList() {
  return globalTable.Get();
}

void SetGlobalMailingListList(std::shared_ptr<TMailingListList> table) {
  globalTable.Set(std::move(table));
}

bool GlobalLooksLikeMailingList(TMailingList& fingerprint) {
  const std::shared_ptr<TMailingListList> table = GlobalMailingListList();
  return table ? table->LooksLikeMailingList(fingerprint) : DefaultLooksLikeMailingList(fingerprint);
}

}  // namespace halvorn
