#include "lists/mailing_lists.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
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

// Places in the table, ascending.
using TPlaces = std::vector<std::uint32_t>;

void AddPlace(TPlaces& places, std::uint32_t place) {
  places.insert(std::upper_bound(places.begin(), places.end(), place), place);
}

// False when the key did not hold the place.
template <class TMap, class TKey>
bool RemovePlace(TMap& map, const TKey& key, std::uint32_t place) {
  const auto found = map.find(key);
  if (found == map.end()) return false;
  TPlaces& places = found->second;
  const auto at = std::lower_bound(places.begin(), places.end(), place);
  const bool held = at != places.end() && *at == place;
  if (held) places.erase(at);
  if (places.empty()) map.erase(found);
  return held;
}

// The first four bytes of a subject piece, or of a subject at some place.
std::uint32_t PieceStart(const char* text) {
  std::uint32_t start;
  std::memcpy(&start, text, sizeof start);
  return start;
}
constexpr std::size_t kPieceStart = sizeof(std::uint32_t);

// A subject's every four bytes are asked for among the pieces' starts: a
// count of the places under each of these slots of a start's hash tells most
// of them apart without a look-up in the map.
constexpr std::size_t kPieceFilterBits = 12;
constexpr std::size_t PieceFilterSlot(std::uint32_t start) {
  return (start * 0x9E3779B1u) >> (32 - kPieceFilterBits);
}

constexpr std::uint32_t kNoPlace = UINT32_MAX;

}  // namespace

// The table's lists by what a walk compares. Each list's match key and
// UniqueId are kept by its place and made again when the list's stamp moves
// on (another list at that place, or the list changed by any thread); from
// them, the places of the lists that hold each field text, list id, UniqueId
// and subject piece. A score is the weight of the fields whose texts agree,
// empty ones included, once a field that names a list agrees on its text;
// a list that shares no such text with the message scores 0. So a walk adds
// up, for the lists that share a text with the message, what they share,
// reads only those, and finds what reading every list in order would.
class TMailingListList::TIndex {
 public:
  // Follows the lists at their places; with the table's lock held. Every
  // list's stamp is read only when some list held by a table changed, or
  // the table put other lists at its places, since the last time.
  void Refresh(const std::vector<std::shared_ptr<TMailingList>>& items) {
    const std::uint64_t changes = TMailingList::HeldListChanges();
    if (changes == FSeenChanges && !FPlacesMoved && FEntries.size() == items.size()) return;
    while (FEntries.size() > items.size()) {
      Erase(static_cast<std::uint32_t>(FEntries.size() - 1));
      FEntries.pop_back();
    }
    Grow(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A list changed meanwhile by another thread is scored as it was just
      // before the change, as if this walk had come first.
      if (FEntries[i].Key.Stamp != items[i]->Stamp()) Read(*items[i], static_cast<std::uint32_t>(i));
    }
    FSeenChanges = changes;
    FPlacesMoved = false;
  }

  // The table put other lists at its places (or took some away).
  void PlacesMoved() { FPlacesMoved = true; }

  // The table has just put a list at the end, a list it had marked held
  // before: when no held list changed since the index was up to date, only
  // that list is read.
  void Appended(const std::vector<std::shared_ptr<TMailingList>>& items) {
    if (FPlacesMoved || FEntries.size() + 1 != items.size() ||
        TMailingList::HeldListChanges() != FSeenChanges) {
      FPlacesMoved = true;
      return;
    }
    Grow(items.size());
    Read(*items.back(), static_cast<std::uint32_t>(items.size() - 1));
  }

  // The table has just merged into the list at the place, one change, the
  // count of changes being `before` just before: when the index was up to
  // date then and no other list changed, only that list is read again.
  // `copy` is what was merged in, `copyKey` its key; `fieldsChanged` what
  // the merge answered.
  void Merged(const std::vector<std::shared_ptr<TMailingList>>& items, std::size_t place,
              std::uint64_t before, const TMailingList& copy, const TMailingListMatchKey& copyKey,
              bool fieldsChanged) {
    const std::uint64_t changes = TMailingList::HeldListChanges();
    if (FPlacesMoved || FEntries.size() != items.size() || before != FSeenChanges ||
        changes != before + 1)
      return;
    const auto at = static_cast<std::uint32_t>(place);
    if (fieldsChanged || !FEntries[place].Key.Texts || !ReadSubjectPiece(*items[place], at, changes))
      Read(*items[place], at, &copy, &copyKey, changes);
    FSeenChanges = changes;
  }

  // The place of the first list with that UniqueId, -1 for none; after
  // Refresh.
  int PlaceOfId(std::uint32_t id) const {
    const auto found = FUniqueIds.find(id);
    return found == FUniqueIds.end() ? -1 : static_cast<int>(found->second.front());
  }

  // The place of the best match of the copy and its score as FindBestMatch
  // tells them, kNoPlace and 0 for none; after Refresh.
  std::pair<std::uint32_t, int> Best(const TMailingList& copy, const TMailingListMatchKey& copyKey) {
    const TMailingListMatchTexts& mine = *copyKey.Texts;
    // The first list that scores 100: its list id is the copy's, or its
    // subject piece is in the copy's subject while the two name no
    // different lists.
    std::uint32_t sure = kNoPlace;
    if (!mine.FoldedId.empty()) {
      const auto found = FListIds.find(mine.FoldedId);
      if (found != FListIds.end()) sure = found->second.front();
    }
    const std::string& subject = copy.FLastSubject;
    const auto pieceCounts = [&](std::uint32_t place) {
      return !OtherListIds(mine.Id, FEntries[place].Key.Texts->Id);
    };
    for (const std::uint32_t place : FShortPieces) {
      if (place >= sure) break;
      if (subject.find(FEntries[place].Key.Texts->SubjectLineSubstring) != std::string::npos &&
          pieceCounts(place)) {
        sure = place;
        break;
      }
    }
    if (!FPieces.empty()) {
      for (std::size_t at = 0; at + kPieceStart <= subject.size(); ++at) {
        const std::uint32_t start = PieceStart(subject.data() + at);
        if (FPieceFilter[PieceFilterSlot(start)] == 0) continue;
        const auto found = FPieces.find(start);
        if (found == FPieces.end()) continue;
        for (const std::uint32_t place : found->second) {
          if (place >= sure) break;
          const std::string& piece = FEntries[place].Key.Texts->SubjectLineSubstring;
          if (subject.compare(at, piece.size(), piece) == 0 && pieceCounts(place)) {
            sure = place;
            break;
          }
        }
      }
    }
    if (sure != kNoPlace) return {sure, kSameListScore};

    unsigned emptyMine = 0;
    for (std::size_t i = 0; i < kFields; ++i)
      if (copyKey.Signatures[i] == 0) emptyMine |= 1u << i;
    // What each list shares with the copy beyond their empty fields, plus
    // one, for the lists that share a text; 0 for the others, which score
    // 0 (MatchScore: only a naming field of the same text makes two lists
    // alike), as do those that share only texts that name no list.
    const unsigned naming = TMailingList::NamingFields();
    for (std::size_t i = 0; i < kFields; ++i) {
      if ((emptyMine >> i & 1) != 0) continue;
      const auto found = FFields[i].find(mine.Fields[i]);
      if (found == FFields[i].end()) continue;
      const auto weight = static_cast<std::uint8_t>(TMailingList::WeightOfAgreement(1u << i));
      const bool names = (naming >> i & 1) != 0;
      for (const std::uint32_t place : found->second) {
        if (FShared[place] == 0) {
          FShared[place] = 1;
          FTouched.push_back(place);
        }
        FShared[place] = static_cast<std::uint8_t>(FShared[place] + weight);
        if (names) FNamed[place] = 1;
      }
    }
    std::uint32_t bestPlace = kNoPlace;
    int bestScore = 0;
    const auto consider = [&](std::uint32_t place, int score) {
      if (score > bestScore || (score == bestScore && score > 0 && place < bestPlace)) {
        bestPlace = place;
        bestScore = score;
      }
    };
    for (const std::uint32_t place : FTouched) {
      // Two lists that give different ids are two lists.
      if (FNamed[place] == 0 || OtherListIds(mine.Id, FEntries[place].Key.Texts->Id)) continue;
      consider(place, TMailingList::WeightOfAgreement(FEntries[place].EmptyFields & emptyMine) +
                          FShared[place] - 1);
    }
    for (const std::uint32_t place : FTouched) FShared[place] = FNamed[place] = 0;
    FTouched.clear();
    return {bestPlace, bestScore};
  }

 private:
  static constexpr std::size_t kFields = std::tuple_size_v<decltype(TMailingListMatchTexts::Fields)>;

  struct TEntry {
    TMailingListMatchKey Key;  // no texts while the place is not indexed
    std::uint32_t UniqueId = 0;
    std::uint16_t EmptyFields = 0;  // a bit for each empty field
  };

  void Grow(std::size_t count) {
    if (FEntries.size() >= count) return;
    FEntries.resize(count);
    if (FShared.size() < count) FShared.resize(count);
    if (FNamed.size() < count) FNamed.resize(count);
  }

  // Makes the place's key from the list as it is now; the maps change only
  // where the list did (a merge mostly keeps the texts). `merged`, when
  // given, was just merged into the list, with its key, the count of held
  // lists' changes being `changes` right after: a merge gives the list every
  // header field of it but a stored Sender, so when neither has a Sender
  // and no list changed since (the count read under the list's lock), the
  // list's key is the copy's but for its stamp and subject piece, and is
  // not made again from the texts.
  void Read(TMailingList& list, std::uint32_t place, const TMailingList* merged = nullptr,
            const TMailingListMatchKey* mergedKey = nullptr, std::uint64_t changes = 0) {
    {
      TCriticalSectionGuard guard(list.Lock());
      if (merged != nullptr && mergedKey->Texts && mergedKey->Stamp == merged->Stamp() &&
          merged->Sender.empty() && list.Sender.empty() &&
          TMailingList::HeldListChanges() == changes) {
        TMailingListMatchKey& key = FRead.Key;
        if (!key.Texts) key.Texts = std::make_unique<TMailingListMatchTexts>();
        const TMailingListMatchTexts& from = *mergedKey->Texts;
        TMailingListMatchTexts& texts = *key.Texts;
        key.Stamp = list.Stamp();
        key.Signatures = mergedKey->Signatures;
        key.IdSignature = mergedKey->IdSignature;
        texts.Id = from.Id;
        texts.FoldedId = from.FoldedId;
        texts.Fields = from.Fields;
        texts.SubjectLineSubstring = list.SubjectLineSubstring;
        key.HasSubjectPiece = !list.SubjectLineSubstring.empty();
      } else {
        list.MakeMatchKeyLocked(FRead.Key);
      }
      FRead.UniqueId = list.UniqueId;
    }
    FRead.EmptyFields = 0;
    for (std::size_t i = 0; i < kFields; ++i)
      if (FRead.Key.Signatures[i] == 0)
        FRead.EmptyFields = static_cast<std::uint16_t>(FRead.EmptyFields | 1u << i);
    TEntry& entry = FEntries[place];
    Move(place, entry.Key.Texts ? &entry : nullptr, &FRead);
    // The old key's texts are written over by the next read.
    std::swap(entry, FRead);
  }

  // After a merge that kept every header field (and so the list id, the
  // UniqueId and the place's key but for its stamp and subject piece), the
  // count of held lists' changes being `changes` right after: only those two
  // are read, unless a list changed since (the count read under the list's
  // lock), and then false with nothing read. Mail of a known list mostly
  // merges so.
  bool ReadSubjectPiece(TMailingList& list, std::uint32_t place, std::uint64_t changes) {
    std::string& piece = FPieceRoom;
    std::uint64_t stamp = 0;
    {
      TCriticalSectionGuard guard(list.Lock());
      if (TMailingList::HeldListChanges() != changes) return false;
      stamp = list.Stamp();
      piece = list.SubjectLineSubstring;
    }
    TMailingListMatchKey& key = FEntries[place].Key;
    std::string& kept = key.Texts->SubjectLineSubstring;
    MovePiece(place, kept.empty() ? nullptr : &kept, piece.empty() ? nullptr : &piece);
    kept.swap(piece);
    key.HasSubjectPiece = !kept.empty();
    key.Stamp = stamp;
    return true;
  }

  // Takes the place out of the maps.
  void Erase(std::uint32_t place) {
    TEntry& entry = FEntries[place];
    if (entry.Key.Texts) Move(place, &entry, nullptr);
  }

  // Moves the place in the maps from what one entry says of its list to
  // what the other says; null for none.
  void Move(std::uint32_t place, const TEntry* was, const TEntry* now) {
    const auto text = [](const TEntry* entry, const std::string& (*get)(const TMailingListMatchTexts&,
                                                                         std::size_t),
                         std::size_t i) -> const std::string* {
      if (entry == nullptr) return nullptr;
      const std::string& value = get(*entry->Key.Texts, i);
      return value.empty() ? nullptr : &value;
    };
    const auto field = [](const TMailingListMatchTexts& texts, std::size_t i) -> const std::string& {
      return texts.Fields[i];
    };
    const auto listId = [](const TMailingListMatchTexts& texts, std::size_t) -> const std::string& {
      return texts.FoldedId;
    };
    const auto piece = [](const TMailingListMatchTexts& texts, std::size_t) -> const std::string& {
      return texts.SubjectLineSubstring;
    };
    for (std::size_t i = 0; i < kFields; ++i)
      Change(FFields[i], text(was, field, i), text(now, field, i), place);
    Change(FListIds, text(was, listId, 0), text(now, listId, 0), place);
    Change(FUniqueIds, was ? &was->UniqueId : nullptr, now ? &now->UniqueId : nullptr, place);
    MovePiece(place, text(was, piece, 0), text(now, piece, 0));
  }

  // Moves the place from one subject piece to another; null for none.
  void MovePiece(std::uint32_t place, const std::string* wasPiece, const std::string* nowPiece) {
    if (wasPiece != nullptr && nowPiece != nullptr && *wasPiece == *nowPiece) return;
    if (wasPiece != nullptr) {
      if (wasPiece->size() >= kPieceStart) {
        const std::uint32_t start = PieceStart(wasPiece->data());
        if (RemovePlace(FPieces, start, place)) {
          std::uint16_t& count = FPieceFilter[PieceFilterSlot(start)];
          // A count that reached its top stays there: it may hold more.
          if (count != UINT16_MAX) --count;
        }
      } else {
        const auto at = std::lower_bound(FShortPieces.begin(), FShortPieces.end(), place);
        if (at != FShortPieces.end() && *at == place) FShortPieces.erase(at);
      }
    }
    if (nowPiece != nullptr) {
      if (nowPiece->size() >= kPieceStart) {
        const std::uint32_t start = PieceStart(nowPiece->data());
        AddPlace(FPieces[start], place);
        std::uint16_t& count = FPieceFilter[PieceFilterSlot(start)];
        if (count != UINT16_MAX) ++count;
      } else {
        AddPlace(FShortPieces, place);
      }
    }
  }

  template <class TMap, class TKey>
  static void Change(TMap& map, const TKey* was, const TKey* now, std::uint32_t place) {
    if (was != nullptr && now != nullptr && *was == *now) return;
    if (was != nullptr) RemovePlace(map, *was, place);
    if (now != nullptr) AddPlace(map[*now], place);
  }

  std::vector<TEntry> FEntries;  // by place
  // HeldListChanges when every key was last known to be up to date.
  std::uint64_t FSeenChanges = 0;
  bool FPlacesMoved = true;
  std::array<std::unordered_map<std::string, TPlaces>, kFields> FFields;  // upper-cased texts
  std::unordered_map<std::string, TPlaces> FListIds;                      // upper-cased
  std::unordered_map<std::uint32_t, TPlaces> FUniqueIds;
  // Subject pieces of four bytes or more by their first four, the shorter
  // ones apart.
  std::unordered_map<std::uint32_t, TPlaces> FPieces;
  // How many places of FPieces lie under each slot of PieceFilterSlot.
  std::array<std::uint16_t, std::size_t{1} << kPieceFilterBits> FPieceFilter{};
  TPlaces FShortPieces;
  TEntry FRead;  // where Read makes a key
  std::string FPieceRoom;  // where ReadSubjectPiece reads a piece
  // A walk's own: what each place shares with the copy, whether that holds
  // a field that names a list, and the places it wrote to.
  std::vector<std::uint8_t> FShared;
  std::vector<std::uint8_t> FNamed;
  TPlaces FTouched;
};

TMailingListList::TMailingListList() : FIndex(std::make_unique<TIndex>()) {}

TMailingListList::~TMailingListList() = default;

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
    FIndex->PlacesMoved();
  }
  // The lists no one else holds go here, outside the lock.
}

int TMailingListList::IndexOfIdLocked(std::uint32_t id) {
  FIndex->Refresh(FItems);
  return FIndex->PlaceOfId(id);
}

int TMailingListList::Add(std::shared_ptr<TMailingList> list) {
  if (!list) return -1;
  const std::uint32_t id = IdOf(*list);
  TCriticalSectionGuard guard(FLock);
  if (IndexOfIdLocked(id) >= 0) return -1;
  list->FHeld.store(true, std::memory_order_relaxed);
  FItems.push_back(std::move(list));
  FIndex->Appended(FItems);
  return static_cast<int>(FItems.size()) - 1;
}

std::shared_ptr<TMailingList> TMailingListList::FindByUniqueId(std::uint32_t id) {
  if (id == 0) return nullptr;
  TCriticalSectionGuard guard(FLock);
  const int index = IndexOfIdLocked(id);
  return index < 0 ? nullptr : FItems[static_cast<std::size_t>(index)];
}

bool TMailingListList::Remove(std::uint32_t id) {
  std::shared_ptr<TMailingList> removed;
  TCriticalSectionGuard guard(FLock);
  const int index = id == 0 ? -1 : IndexOfIdLocked(id);
  if (index < 0) return false;
  removed = std::move(FItems[static_cast<std::size_t>(index)]);
  FItems.erase(FItems.begin() + index);
  FIndex->PlacesMoved();
  return true;
}

TMailingListMatch TMailingListList::FindBestMatchLocked(const TMailingList& copy,
                                                        TMailingListMatchKey& copyKey,
                                                        std::size_t* place) {
  // The copy is private: it is read without its lock.
  if (copy.IsEmptyLocked()) return {};
  if (!copyKey.Texts || copyKey.Stamp != copy.Stamp()) copy.MakeMatchKeyLocked(copyKey);
  FIndex->Refresh(FItems);
  const auto [best, score] = FIndex->Best(copy, copyKey);
  if (best == kNoPlace) return {};
  if (place != nullptr) *place = best;
  return {FItems[best], score};
}

TMailingListMatch TMailingListList::FindBestMatch(const TMailingList& fingerprint) {
  const std::unique_ptr<TMailingList> copy = CopyOf(fingerprint);
  TCriticalSectionGuard guard(FLock);
  TMailingListMatchKey& copyKey = FCopyKey;
  return FindBestMatchLocked(*copy, copyKey);
}

bool TMailingListList::LooksLikeMailingList(const TMailingList& fingerprint) {
  const std::unique_ptr<TMailingList> copy = CopyOf(fingerprint);
  if (DefaultLooksLikeMailingList(*copy)) return true;
  TCriticalSectionGuard guard(FLock);
  TMailingListMatchKey& copyKey = FCopyKey;
  return FindBestMatchLocked(*copy, copyKey).Score > kKnownListScore;
}

TMailingListMatch TMailingListList::FindBestMatchOfListMail(const TMailingList& fingerprint) {
  const std::unique_ptr<TMailingList> copy = CopyOf(fingerprint);
  const bool listHeaders = DefaultLooksLikeMailingList(*copy);
  TCriticalSectionGuard guard(FLock);
  TMailingListMatchKey& copyKey = FCopyKey;
  TMailingListMatch match = FindBestMatchLocked(*copy, copyKey);
  if (!listHeaders && match.Score <= kKnownListScore) return {};
  return match;
}

TMailingList& TMailingListList::CopyLocked(const TMailingList& fingerprint) {
  {
    TCriticalSectionGuard guard(fingerprint.Lock());
    static_cast<TMailingListFields&>(FCopy) = fingerprint;
    FCopy.FSubscribed = fingerprint.FSubscribed;
  }
  TCriticalSectionGuard guard(FCopy.Lock());
  FCopy.RestampLocked();
  return FCopy;
}

std::shared_ptr<TMailingList> TMailingListList::AddOrMerge(const TMailingList& fingerprint,
                                                          TMailingListMatch* listMail) {
  TCriticalSectionGuard guard(FLock);
  return AddOrMergeLocked(CopyLocked(fingerprint), listMail);
}

std::shared_ptr<TMailingList> TMailingListList::AddOrMergeOwn(TMailingList& fingerprint,
                                                             TMailingListMatch* listMail) {
  TCriticalSectionGuard guard(FLock);
  {
    // Stamped as the copy would be: a key made for whatever lay at its
    // address before is not taken for it.
    TCriticalSectionGuard listGuard(fingerprint.Lock());
    fingerprint.RestampLocked();
  }
  return AddOrMergeLocked(fingerprint, listMail);
}

std::shared_ptr<TMailingList> TMailingListList::AddOrMergeLocked(TMailingList& fingerprint,
                                                                TMailingListMatch* listMail) {
  TMailingList* const copy = &fingerprint;
  const bool listHeaders = DefaultLooksLikeMailingList(*copy);
  TMailingListMatchKey& copyKey = FCopyKey;
  const auto matchAfterwards = [&]() {
    if (listMail == nullptr) return;
    const TMailingListMatch after = FindBestMatchLocked(*copy, copyKey);
    *listMail = listHeaders || after.Score > kKnownListScore ? after : TMailingListMatch{};
  };
  std::size_t place = 0;
  TMailingListMatch match = FindBestMatchLocked(*copy, copyKey, &place);
  if (!listHeaders && match.Score <= kKnownListScore) {
    if (listMail != nullptr) *listMail = {};
    return nullptr;
  }
  // A message that names no list (a Precedence of "list" alone) belongs at
  // most to a known list its subject names; it changes that list in nothing
  // (its fields would wipe the list's own) and makes no list.
  if (!copy->NamesAList()) {
    if (match.Score <= kMergeScore) match = {};
    if (listMail != nullptr) *listMail = match;
    return match.List;
  }
  if (match.Score > kMergeScore) {
    const std::uint64_t before = TMailingList::HeldListChanges();
    const bool fieldsChanged = match.List->MergeFrom(*copy);
    FIndex->Merged(FItems, place, before, *copy, copyKey, fieldsChanged);
    // A list that was the first to score 100 still is: the merge gives it
    // the copy's list id and keeps a subject piece the copy's subject holds,
    // and no list before it changed. Only a lesser match is walked again.
    if (match.Score == kSameListScore) {
      if (listMail != nullptr) *listMail = match;
    } else {
      matchAfterwards();
    }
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
  list->FHeld.store(true, std::memory_order_relaxed);
  FItems.push_back(list);
  FIndex->Appended(FItems);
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
    list->FHeld.store(true, std::memory_order_relaxed);
    list->Assign(*copy);
    items.push_back(std::move(list));
  }
  for (const std::shared_ptr<TMailingList>& list : FItems)
    if (taken.count(IdOf(*list)) == 0) dropped.push_back(list);
  FItems.swap(items);
  FIndex->PlacesMoved();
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
