/*
 * Keeps the state of each UIDL in two ordered maps, one for the provider's and one for the
 * program's own, and converts the first to and from comma text. Get looks in both, while Cull,
 * Entries and the stored form use only the provider's. OwnUidlOfRecord tells from a message's
 * record which kind its UIDL is.
 */
#include "message/uidl_states.h"

#include <charconv>
#include <unordered_set>

#include "foundation/text/text_helpers.h"
#include "foundation/text/list_helpers.h"
#include "foundation/files/file_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/crypto/random_source.h"

namespace halvorn {

const char* UidlStatusName(TUidlStatus state) {
  switch (state) {
    case us_Downloaded:
      return "us_Downloaded";
    case us_Read:
      return "us_Read";
    case us_Deleted:
      return "us_Deleted";
    case us_NonExistant:
      return "us_NonExistant";
    case us_DeletedLocal:
      return "us_DeletedLocal";
  }
  return "?";
}

bool OwnUidlOfRecord(std::string_view uidl, std::string_view ownMark) {
  // A mark that is present decides alone: "0" answers false even for a UIDL of the exact form
  // below.
  if (!ownMark.empty()) return ownMark == "1";
  // "Quorvantis" + 8 hex digits + ".yyyy.mm.dd.hh.nn.ss": 38 characters.
  constexpr std::string_view kPrefix = "Quorvantis";
  constexpr std::string_view kDate = ".dddd.dd.dd.dd.dd.dd";
  // The length is checked first, so the indexing below stays in range.
  if (uidl.size() != kPrefix.size() + 8 + kDate.size() || !uidl.starts_with(kPrefix)) return false;
  for (std::size_t i = kPrefix.size(); i < kPrefix.size() + 8; ++i) {
    const char c = uidl[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (std::size_t i = 0; i < kDate.size(); ++i) {
    const char c = uidl[kPrefix.size() + 8 + i];
    // In the pattern a dot stands for itself and "d" for any digit. Only the shape is tested: a
    // month of 99 passes.
    if (kDate[i] == '.' ? c != '.' : (c < '0' || c > '9')) return false;
  }
  return true;
}

int TUidlStates::Set(const std::string& uidl, TUidlStatus state) {
  if (uidl.empty()) return 0;
  if (state == us_NonExistant) {
    FStates.erase(uidl);
    return 0;
  }
  const auto [where, added] = FStates.insert_or_assign(uidl, state);
  (void)where;
  // For us_Read (1) this gives 257 when the UIDL is new and 256 when it was known. For
  // us_Downloaded it gives 1 or 0, and that 0 equals the answer for an empty UIDL.
  return state * 256 + (added ? 1 : 0);
}

int TUidlStates::SetOwn(const std::string& uidl, TUidlStatus state) {
  if (uidl.empty()) return 0;
  if (state == us_NonExistant) {
    FOwn.erase(uidl);
    return 0;
  }
  const auto [where, added] = FOwn.insert_or_assign(uidl, state);
  (void)where;
  return state * 256 + (added ? 1 : 0);
}

TUidlStatus TUidlStates::Get(std::string_view uidl) const {
  const auto where = FStates.find(uidl);
  // The provider's record wins when a UIDL is in both maps.
  if (where != FStates.end()) return where->second;
  const auto own = FOwn.find(uidl);
  return own == FOwn.end() ? us_NonExistant : own->second;
}

void TUidlStates::Cull(const TStringList& serverList, TStringList& removed) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(static_cast<std::size_t>(serverList.Count()));
  for (int i = 0; i < serverList.Count(); ++i) listed.insert(serverList[i]);
  // Walks backwards: erase returns the element after the erased one, which is already done, and
  // the next step back goes on correctly. With a, b, c recorded and only b listed, c goes, b
  // stays, a goes, and the loop ends at b.
  for (auto it = FStates.end(); it != FStates.begin();) {
    --it;
    if (listed.count(it->first) == 0) {
      // Added before the erase, which destroys the key.
      removed.Add(it->first);
      it = FStates.erase(it);
    }
  }
}

std::vector<std::pair<std::string, TUidlStatus>> TUidlStates::Entries() const {
  return {FStates.begin(), FStates.end()};
}

std::string TUidlStates::StoredForm() const {
  TStringList pairs;
  for (const auto& [uidl, state] : FStates) {
    TStringList pair;
    pair.SetText(uidl);
    pair.Add(std::to_string(static_cast<int>(state)));
    pairs.Add(pair.CommaText());
  }
  return pairs.CommaText();
}

void TUidlStates::LoadStoredForm(std::string_view value) {
  // Nothing is cleared first: the pairs are merged into what is already recorded.
  TStringList pairs;
  pairs.SetCommaText(value);
  TStringList pair;
  for (int i = 0; i < pairs.Count(); ++i) {
    if (RandomInt(10) == 0) Heartbeat("", -1, -1);
    pair.SetCommaText(pairs[i]);
    if (pair.Count() < 2) continue;
    const std::string& text = pair[1];
    int state = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), state);
    // Text such as "2x" or an overflowing number becomes 0, us_Downloaded, so the UIDL is still
    // recorded.
    if (error != std::errc() || end != text.data() + text.size()) state = 0;
    // Checked before the cast to the enum. State 3 must not reach Set, which would erase an
    // earlier pair: "abc,2","abc,3" leaves abc at 2.
    if (state < 0 || state > us_DeletedLocal || state == us_NonExistant) continue;
    Set(pair[0], static_cast<TUidlStatus>(state));
  }
}

}  // namespace halvorn
