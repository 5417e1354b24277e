/*
 * Implements the set as a hash table with linear probing over one append-only text buffer. Keep
 * and Contains derive the same hash and flagged length, and Probe turns them into a slot whose
 * generation tells a stored text from a free place. Entries are never removed singly, so probe
 * chains stay unbroken until Clear.
 */
#include "lists/missed_texts.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace halvorn {

// Unused slots carry generation 0, so a count of 0 would make them all look used and leave Probe
// no free slot to stop at.
TMissedTexts::TMissedTexts(std::uint16_t generation) : FGeneration(generation == 0 ? 1 : generation) {}

std::uint64_t TMissedTexts::HashOf(std::string_view text, bool flag) {
  const std::uint64_t hash = std::hash<std::string_view>()(text);
  return flag ? hash ^ 0x9E3779B97F4A7C15ull : hash;
}

std::size_t TMissedTexts::Probe(std::string_view text, std::uint64_t hash,
                                std::uint32_t length) const {
  const auto check = static_cast<std::uint16_t>(hash >> 48);
  // At most half the slots are used: a free one always ends the probe.
  for (std::size_t at = hash & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
    const TSlot& slot = FSlots[at];
    if (slot.Generation != FGeneration) return at;
    // Equal lengths mean equal flags too, and keep the comparison below inside the stored text.
    if (slot.Check != check || slot.Length != length) continue;
    if (std::memcmp(FTexts.data() + slot.Offset, text.data(), text.size()) == 0) return at;
  }
}

bool TMissedTexts::Contains(std::string_view text, bool flag) const {
  // A count of zero also covers the unallocated table, which Probe must not index.
  if (FCount == 0 || text.size() > kLongestText) return false;
  const auto length = static_cast<std::uint32_t>(text.size()) | (flag ? kFlagBit : 0);
  return FSlots[Probe(text, HashOf(text, flag), length)].Generation == FGeneration;
}

void TMissedTexts::Keep(std::string_view text, bool flag) {
  if (text.size() > kLongestText) return;
  // Must precede the probe, because emptying changes which slots are free.
  if (FCount >= kMostTexts || FTexts.size() + text.size() > kMostTextBytes) Clear();
  if (FSlots.empty()) FSlots.resize(kSlots);
  const std::uint64_t hash = HashOf(text, flag);
  const auto length = static_cast<std::uint32_t>(text.size()) | (flag ? kFlagBit : 0);
  const std::size_t at = Probe(text, hash, length);
  TSlot& slot = FSlots[at];
  if (slot.Generation == FGeneration) return;  // kept already
  slot.Generation = FGeneration;
  slot.Check = static_cast<std::uint16_t>(hash >> 48);
  slot.Offset = static_cast<std::uint32_t>(FTexts.size());
  slot.Length = length;
  FTexts.append(text);
  ++FCount;
}

void TMissedTexts::Clear() {
  if (FCount == 0) return;
  FCount = 0;
  FTexts.clear();
  // Slots of every earlier generation count as free; only when the count
  // comes round again must they really be wiped.
  if (++FGeneration == 0) {
    // After 65535 the count wraps to 0; without the wipe, old slots stamped 1 would look used
    // again, with offsets into discarded text.
    std::fill(FSlots.begin(), FSlots.end(), TSlot{});
    FGeneration = 1;
  }
}

}  // namespace halvorn
