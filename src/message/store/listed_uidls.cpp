#include "message/store/listed_uidls.h"

#include <map>
#include <set>

#include "foundation/crypto/random_source.h"
#include "foundation/text/numbers.h"

namespace halvorn {

namespace {

// RFC 1939's longest unique-id, and what MakeListedUidl adds to the UIDL.
constexpr std::size_t kMaxUidlLength = 70;
constexpr std::size_t kMadeSuffixLength = 9;

}  // namespace

std::string MakeListedUidl(std::string_view uidl) {
  std::string made;
  for (const char c : uidl) {
    if (made.size() == kMaxUidlLength - kMadeSuffixLength) break;
    if (c >= '!' && c <= '~') made += c;
  }
  return made + "-" + IntToHexDigits(static_cast<std::uint32_t>(RandomRange(0, 0xFFFFFFFFLL)), 8);
}

std::vector<std::string> ListedUidls(const std::vector<TListedUidlCase>& cases,
                                     const std::function<bool(std::size_t)>& retrieved,
                                     const std::function<std::string(std::string_view)>& make) {
  std::vector<std::string> listed(cases.size());
  std::set<std::string> taken;
  std::vector<bool> placed(cases.size(), false);
  // The forms kept: each was listed before, and stays.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TListedUidlCase& one = cases[i];
    if (one.Uidl.empty() || one.Kept.empty() || !taken.insert(one.Kept).second) continue;
    listed[i] = one.Kept;
    placed[i] = true;
  }
  // The UIDLs of the messages keeping none, by UIDL; a message whose kept
  // form another one lists (a copy of its record) was listed under that
  // form, never under its UIDL, so it competes for neither.
  std::map<std::string, std::vector<std::size_t>> sharing;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (!placed[i] && !cases[i].Uidl.empty() && cases[i].Kept.empty())
      sharing[cases[i].Uidl].push_back(i);
  for (const auto& [uidl, holders] : sharing) {
    if (taken.count(uidl) != 0) continue;
    std::size_t winner = holders.front();
    if (holders.size() > 1) {
      for (const std::size_t i : holders) {
        if (retrieved(i)) {
          winner = i;
          break;
        }
      }
    }
    listed[winner] = uidl;
    placed[winner] = true;
    taken.insert(uidl);
  }
  // The rest get forms of their own, none of which any message lists or
  // has at its provider.
  std::set<std::string> uidls;
  for (const TListedUidlCase& one : cases) uidls.insert(one.Uidl);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (placed[i] || cases[i].Uidl.empty()) continue;
    std::string form = make(cases[i].Uidl);
    while (form.empty() || taken.count(form) != 0 || uidls.count(form) != 0) form = make(cases[i].Uidl);
    listed[i] = form;
    taken.insert(form);
  }
  return listed;
}

}  // namespace halvorn
