/*
 * Keeps a percentage and a weight for each message category, merges and normalises such sets,
 * picks the strongest category, and collects per-category statistics on how a test's percentages
 * agreed with verdicts. TTestStats::AddVerdict turns a TCategoryProbability into counter
 * increments, and GetProbability turns the counters back into one, measured against the
 * process-wide category counts. Those counts are the only state shared between objects here. The
 * per-category arrays are indexed by category number less one, and the text forms hold values by
 * position, so the numbering of the categories is part of the saved format.
 */
#include "message/category_probability.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/files/file_helpers.h"
#include "foundation/text/string_list.h"

namespace halvorn {

namespace {

// The category must already have passed IsMsgCategory or be a known constant: 0 would wrap round
// to a huge index.
constexpr std::size_t IndexOf(TMsgCategory category) { return category - 1u; }

// A 64-bit sum or product held at the ends of the 32-bit range.
std::int32_t Saturate32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// trunc of a double held at the ends of the 64-bit range (a cast of a value
// outside it is undefined).
std::int64_t TruncTo64(double value) {
  // NaN fails both comparisons below, so without this line it would reach the cast.
  if (std::isnan(value)) return 0;
  // 9.2e18 lies just under 2^63 (about 9.223e18), so whatever gets past these two checks fits the
  // cast.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(value));
}

// The amount may be negative. The sum is formed in 64 bits so that a counter of 5 with an amount
// of -20 ends at 0 instead of wrapping.
std::uint32_t AddToCounter(std::uint32_t counter, std::int64_t amount) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(counter) + amount, 0, UINT32_MAX));
}

// Each count is atomic on its own, but the array is not: a reader that walks it can see some
// counts from before a change and others from after.
std::array<std::atomic<std::uint32_t>, kMsgCategoryCount> GCategoryCounts{};

}  // namespace

// ---------------------------------------------------------------------------
// TCategoryProbability

std::int32_t TCategoryProbability::Percentage(std::uint8_t category) const {
  // An unknown category number reads as 0, and the setters ignore it, so callers may pass a raw
  // byte unchecked.
  return IsMsgCategory(category) ? FPercentages[IndexOf(TMsgCategory(category))] : 0;
}

std::int32_t TCategoryProbability::Weight(std::uint8_t category) const {
  return IsMsgCategory(category) ? FWeights[IndexOf(TMsgCategory(category))] : 0;
}

void TCategoryProbability::SetPercentage(std::uint8_t category, std::int32_t percentage) {
  if (IsMsgCategory(category)) FPercentages[IndexOf(TMsgCategory(category))] = percentage;
}

void TCategoryProbability::SetWeight(std::uint8_t category, std::int32_t weight) {
  if (IsMsgCategory(category)) FWeights[IndexOf(TMsgCategory(category))] = weight;
}

void TCategoryProbability::Clear() {
  FPercentages.fill(0);
  FWeights.fill(0);
}

// A category with percentage 0 but a non-zero weight makes the object non-empty: a weighted 0 is a
// statement, not an absence.
bool TCategoryProbability::IsEmpty() const {
  auto zero = [](std::int32_t v) { return v == 0; };
  return std::all_of(FPercentages.begin(), FPercentages.end(), zero) &&
         std::all_of(FWeights.begin(), FWeights.end(), zero);
}

bool TCategoryProbability::Validate(TMsgCategorySet) const { return true; }

// Replaces everything with a certain answer. Personal mail and bulk or commercial spam exclude
// each other, so choosing one side also gives the other an explicit 0 at kDefiniteWeight. Without
// that weight Combine would skip the 0 as no opinion. An unknown category leaves the object
// cleared.
void TCategoryProbability::SetCategory(std::uint8_t category) {
  Clear();
  if (!IsMsgCategory(category)) return;
  auto definite = [this](TMsgCategory c, std::int32_t percentage) {
    SetPercentage(c, percentage);
    SetWeight(c, kDefiniteWeight);
  };
  definite(TMsgCategory(category), 100);
  if (category == Mc_Bulk || category == Mc_CommercialSpam) definite(Mc_Personal, 0);
  if (category == Mc_Personal) {
    definite(Mc_CommercialSpam, 0);
    definite(Mc_Bulk, 0);
  }
}

void TCategoryProbability::ClampValues() {
  for (std::int32_t& p : FPercentages) p = std::clamp(p, 0, 100);
}

// Maps 0..100 to -1..1, cubes it and maps it back, which pulls middling values towards 50 and
// leaves 0, 50 and 100 where they are. For example 75 becomes 0.5, then 0.125, then 56.25, stored
// as 56.
void TCategoryProbability::CurveValues() {
  for (std::int32_t& p : FPercentages) {
    const double centred = 2.0 * p / 100.0 - 1.0;
    // nearbyint rounds halves to even in the default rounding mode.
    const double curved = std::nearbyint(100.0 * (centred * centred * centred + 1.0) / 2.0);
    p = Saturate32(TruncTo64(curved));
  }
}

// Clamps and curves every category, then makes Personal and CommercialSpam add up to 100. The
// clamp has to come first, since cubing would magnify values outside 0..100. The call is not
// repeatable without effect, because each one curves the values again.
void TCategoryProbability::Normalize() {
  ClampValues();
  CurveValues();
  std::int32_t& c = FPercentages[IndexOf(Mc_CommercialSpam)];
  std::int32_t& p = FPercentages[IndexOf(Mc_Personal)];
  const std::int64_t wc = FWeights[IndexOf(Mc_CommercialSpam)];
  const std::int64_t wp = FWeights[IndexOf(Mc_Personal)];
  // Weight 0 means no opinion: with neither side weighted the result is even, and with one side
  // weighted the other becomes its complement.
  if (wp == 0 && wc == 0) {
    p = 50;
    c = 50;
  } else if (wp == 0) {
    p = 100 - c;
  } else if (wc == 0) {
    c = 100 - p;
  } else {
    // p and c are 0..100 here, so the products and their sum fit in 64 bits.
    const std::int64_t personal = p * wp;
    const std::int64_t sum = personal + c * wc;
    if (sum == 0) {
      // Reached, for instance, when both percentages are 0, where there is nothing to divide by.
      // The larger percentage takes all, and a tie goes to CommercialSpam.
      const bool personalWins = p > c;
      p = personalWins ? 100 : 0;
      c = personalWins ? 0 : 100;
    } else {
      // With Personal 75 and CommercialSpam 50, both of weight 1, curving gives 56 and 50, so the
      // share is 5600 / 106, cut to 52, and CommercialSpam gets 48.
      const std::int64_t share = TruncTo64(100.0 * static_cast<double>(personal) /
                                           static_cast<double>(sum));
      // |share| can exceed 100 only with negative weights; clamping it first
      // gives what clamping P and 100 - P afterwards would.
      p = static_cast<std::int32_t>(std::min<std::int64_t>(share < 0 ? -share : share, 100));
      c = 100 - p;
    }
  }
  ClampValues();
}

// Mc_Unknown with 0 comes back only if each category offered is excluded or has a negative
// percentage.
void TCategoryProbability::GetMaxCategory(TMsgCategorySet excluded, std::int32_t& percentage,
                                          TMsgCategory& category) const {
  percentage = 0;
  category = Mc_Unknown;
  auto offer = [&](TMsgCategory c) {
    if (excluded.Contains(c)) return;
    // The >= lets a later category win a tie, so the order of the list below is a ranking, with
    // Mc_Hoax strongest. If all are 0, Mc_Hoax is returned with 0.
    if (Percentage(c) >= percentage) {
      percentage = Percentage(c);
      category = c;
    }
  };
  for (TMsgCategory c : {Mc_CommercialSpam, Mc_Personal, Mc_ChainLetter, Mc_Petition,
                         Mc_UrbanLegend, Mc_Bulk, Mc_Joke, Mc_Virus, Mc_Hoax})
    offer(c);
  // A tie at the neutral 50 should not end as a hoax, so the two main categories are offered
  // again. If all stand at 50, Mc_Personal wins, or Mc_CommercialSpam when Personal is excluded.
  if (percentage == 50 && category == Mc_Hoax) {
    offer(Mc_CommercialSpam);
    offer(Mc_Personal);
  }
}

// All percentages come first, then all weights. LoadFromText finds the weights by
// kMsgCategoryCount, so a change to that count shifts the meaning of text already saved.
std::string TCategoryProbability::SaveToText() const {
  TStringList values;
  for (std::int32_t p : FPercentages) values.Add(std::to_string(p));
  for (std::int32_t w : FWeights) values.Add(std::to_string(w));
  return values.CommaText();
}

void TCategoryProbability::LoadFromText(const std::string& text) {
  Clear();
  if (text.empty()) return;
  TStringList values;
  values.SetCommaText(text);
  for (int i = 0; i < 2 * kMsgCategoryCount; ++i) {
    std::int64_t value = 0;
    // Reading stops at the first missing or unreadable value. Those before it are kept, and the
    // rest stay 0 from Clear.
    if (i >= values.Count() || !ParseTrimmedDecimal(values[i], INT32_MIN, INT32_MAX, value)) return;
    std::int32_t& slot = i < kMsgCategoryCount ? FPercentages[static_cast<std::size_t>(i)]
                                               : FWeights[static_cast<std::size_t>(i) - kMsgCategoryCount];
    slot = static_cast<std::int32_t>(value);
  }
}

std::string TCategoryProbability::ToDisplayText() const {
  std::string text;
  for (TMsgCategory c : kMsgCategories) {
    if (!text.empty()) text += " | ";
    // The enumeration name without its "Mc_".
    text += MsgCategoryEnumName(c).substr(3) + " Prob=" + std::to_string(Percentage(c)) +
            " Weight = " + std::to_string(Weight(c));
  }
  return text;
}

// ---------------------------------------------------------------------------
// TCategoryProbabilityList

void TCategoryProbabilityList::Combine(TCategoryProbability& probability) const {
  // The target must not be an item of this list, since it is emptied before the items are read.
  probability.Clear();
  for (TMsgCategory c : kMsgCategories) {
    std::int64_t weight = 0;
    std::int64_t percentage = 0;
    std::int64_t count = 0;
    for (const TCategoryProbability& item : FItems) {
      // Items without weight for this category count neither in the sum nor in the average.
      // Weights are averaged while percentages are added up: 60 at weight 2 and 70 at weight 5
      // give 130 at weight 3.
      if (item.Weight(c) == 0) continue;
      weight += item.Weight(c);
      percentage += item.Percentage(c);
      ++count;
    }
    if (count != 0) weight /= count;
    probability.SetWeight(c, Saturate32(weight));
    probability.SetPercentage(c, Saturate32(percentage));
  }
}

// ---------------------------------------------------------------------------
// TTestCategoryStats, TTestStats

std::uint32_t& TTestCategoryStats::Counter(int index) {
  switch (index) {
    case 0:
      return TruePositives;
    case 1:
      return FalsePositives;
    case 2:
      return TrueNegatives;
    case 3:
      return FalseNegatives;
    default:
      throw std::out_of_range("statistics counter " + std::to_string(index));
  }
}

std::uint32_t TTestCategoryStats::Counter(int index) const {
  // The cast only reuses the switch above; the value is copied out and nothing is written.
  return const_cast<TTestCategoryStats*>(this)->Counter(index);
}

std::string TTestCategoryStats::SaveToText() const {
  if (*this == TTestCategoryStats{}) return "";
  return std::to_string(TruePositives) + "|" + std::to_string(FalsePositives) + "|" +
         std::to_string(TrueNegatives) + "|" + std::to_string(FalseNegatives);
}

TTestCategoryStats& TTestStats::Category(std::uint8_t category) {
  if (!IsMsgCategory(category)) throw std::out_of_range("TTestStats: no category " + std::to_string(category));
  return FStats[IndexOf(TMsgCategory(category))];
}

const TTestCategoryStats& TTestStats::Category(std::uint8_t category) const {
  return const_cast<TTestStats*>(this)->Category(category);
}

void TTestStats::Clear() { FStats.fill(TTestCategoryStats{}); }

std::string TTestStats::SaveToText() const {
  TStringList pieces;
  bool any = false;
  for (const TTestCategoryStats& stats : FStats) {
    pieces.Add(stats.SaveToText());
    any = any || !pieces[pieces.Count() - 1].empty();
  }
  // Empty pieces stay in the list because a piece's position names its category. Only when all are
  // empty does the whole text collapse to an empty string.
  return any ? JoinStringList(pieces, ";") : "";
}

void TTestStats::LoadFromText(const std::string& text) {
  Clear();
  TStringList pieces;
  SplitToList(text, ";", pieces);
  for (int i = 0; i < pieces.Count() && i < kMsgCategoryCount; ++i) {
    TStringList values;
    SplitToList(pieces[i], "|", values);
    auto read = [&values](int index) -> std::uint32_t {
      std::int64_t value = 0;
      // Unlike TCategoryProbability::LoadFromText, a missing or bad number here becomes 0 by
      // itself and the ones after it are still read.
      if (index >= values.Count() || !ParseTrimmedDecimal(values[index], 0, UINT32_MAX, value)) return 0;
      return static_cast<std::uint32_t>(value);
    };
    TTestCategoryStats& stats = FStats[static_cast<std::size_t>(i)];
    stats.TruePositives = read(0);
    stats.FalsePositives = read(1);
    stats.TrueNegatives = read(2);
    stats.FalseNegatives = read(3);
  }
}

void TTestStats::AddVerdict(const TCategoryProbability& probability, TTrite verdict,
                            double factor) {
  if (verdict != kTriteYes && verdict != kTriteNo) return;
  for (TMsgCategory c : kMsgCategories) {
    const std::int64_t p = probability.Percentage(c);
    // 50 favours neither side, so it teaches nothing. A percentage of 0 is not skipped: it adds
    // its full 100 to the second counter of the pair.
    if (p < 0 || p == 50) continue;
    // At 80 with factor 0.5, the first counter of the pair gains 40 and the second 10. A Yes
    // verdict feeds the positive pair and a No verdict the negative pair.
    const std::int64_t a = TruncTo64(static_cast<double>(p) * factor);
    const std::int64_t b = TruncTo64(static_cast<double>(100 - p) * factor);
    TTestCategoryStats& stats = Category(c);
    if (verdict == kTriteYes) {
      stats.TruePositives = AddToCounter(stats.TruePositives, a);
      stats.FalsePositives = AddToCounter(stats.FalsePositives, b);
    } else {
      stats.TrueNegatives = AddToCounter(stats.TrueNegatives, a);
      stats.FalseNegatives = AddToCounter(stats.FalseNegatives, b);
    }
  }
}

void TTestStats::GetProbability(TTrite half, TCategoryProbability& probability) const {
  const double total = static_cast<double>(GlobalCategoryTotal());
  for (TMsgCategory c : kMsgCategories) {
    const TTestCategoryStats& stats = Category(c);
    if (half != kTriteYes && half != kTriteNo) {
      probability.SetPercentage(c, 0);
      probability.SetWeight(c, 0);
      continue;
    }
    const std::uint64_t x = half == kTriteYes ? stats.TruePositives : stats.TrueNegatives;
    const std::uint64_t y = half == kTriteYes ? stats.FalsePositives : stats.FalseNegatives;
    // Two 32-bit counters: their sum needs 33 bits.
    const std::uint64_t sum = x + y;
    if (sum == 0) {
      // No data for this category: percentage 0, yet weight 1, so Combine still counts it, unlike
      // the weight 0 given for an undecided half.
      probability.SetPercentage(c, 0);
      probability.SetWeight(c, 1);
      continue;
    }
    // The cap keeps the 33-bit sum within the signed 32-bit weight.
    probability.SetWeight(c, static_cast<std::int32_t>(std::min<std::uint64_t>(sum, 2147483646)));
    // The test's own share less the category's share of all global counts. Counters 75 and 25 with
    // a global count of 10 out of 40 give 0.75 - 0.25, so 50. A test that does no better than the
    // global share ends at 0.
    const double share = static_cast<double>(x) / static_cast<double>(sum) -
                         static_cast<double>(GlobalCategoryCount(c)) / total;
    // A count raised while the total was read can put the share below -1.
    probability.SetPercentage(
        c, static_cast<std::int32_t>(std::clamp(std::trunc(100.0 * share), 0.0, 100.0)));
  }
}

// ---------------------------------------------------------------------------
// Global category counts

std::uint32_t GlobalCategoryCount(std::uint8_t category) {
  return IsMsgCategory(category) ? GCategoryCounts[IndexOf(TMsgCategory(category))].load() : 0;
}

void SetGlobalCategoryCount(std::uint8_t category, std::uint32_t count) {
  if (IsMsgCategory(category)) GCategoryCounts[IndexOf(TMsgCategory(category))].store(count);
}

std::uint64_t GlobalCategoryTotal() {
  std::uint64_t total = 0;
  for (const auto& count : GCategoryCounts) total += count.load();
  // Never 0, so GetProbability can divide by it before any count has been set.
  return std::max<std::uint64_t>(total, 1);
}

}  // namespace halvorn
