/*
 * Counts failed checks per UIDL in an ordered map and turns that map into nested comma text and
 * back. Note raises a count, Set and Clear replace or drop it, and KeepOnly prunes the map against
 * a listing. Empty UIDLs are never recorded, and counts stay above 0.
 */
#include "message/uidl_refusals.h"

#include <charconv>
#include <unordered_set>

namespace halvorn {

int TUidlRefusals::Note(const std::string& uidl) {
  if (uidl.empty()) return 0;
  int& count = FCounts[uidl];
  // A new UIDL starts at 0, so its first Note answers 1. The cap keeps the int from overflowing.
  if (count < 1000000) ++count;
  return count;
}

int TUidlRefusals::Get(std::string_view uidl) const {
  const auto where = FCounts.find(uidl);
  return where == FCounts.end() ? 0 : where->second;
}

void TUidlRefusals::Set(const std::string& uidl, int value) {
  if (uidl.empty()) return;
  if (value <= 0)
    Clear(uidl);
  else
    FCounts[uidl] = value;
}

void TUidlRefusals::Clear(std::string_view uidl) {
  // Found first and erased by iterator, which spares building a std::string from the view.
  const auto where = FCounts.find(uidl);
  if (where != FCounts.end()) FCounts.erase(where);
}

void TUidlRefusals::KeepOnly(const TStringList& listed) {
  if (FCounts.empty()) return;
  std::unordered_set<std::string_view> kept;
  // An empty listing keeps nothing, so all counts go.
  for (int i = 0; i < listed.Count(); ++i) kept.insert(listed[i]);
  for (auto it = FCounts.begin(); it != FCounts.end();)
    it = kept.count(it->first) == 0 ? FCounts.erase(it) : std::next(it);
}

std::vector<std::string> TUidlRefusals::Above(int count) const {
  std::vector<std::string> uidls;
  for (const auto& [uidl, value] : FCounts)
    if (value > count) uidls.push_back(uidl);
  return uidls;
}

std::string TUidlRefusals::StoredForm() const {
  TStringList pairs;
  for (const auto& [uidl, count] : FCounts) {
    TStringList pair;
    pair.Add(uidl);
    pair.Add(std::to_string(count));
    pairs.Add(pair.CommaText());
  }
  return pairs.CommaText();
}

void TUidlRefusals::LoadStoredForm(std::string_view value) {
  FCounts.clear();
  TStringList pairs;
  pairs.SetCommaText(value);
  TStringList pair;
  for (int i = 0; i < pairs.Count(); ++i) {
    pair.SetCommaText(pairs[i]);
    if (pair.Count() != 2 || pair[0].empty()) continue;
    const std::string& text = pair[1];
    int count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // The whole text must be a number of at least 1: "3x", "0" and an overflowing value are all
    // skipped.
    if (error != std::errc() || end != text.data() + text.size() || count < 1) continue;
    FCounts[pair[0]] = count;
  }
}

}  // namespace halvorn
