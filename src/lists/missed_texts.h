// TMissedTexts: the texts a phrase list's look-up found nothing for, so that
// the same text asked again is answered without preparing and searching it.
//
// Mail names the same senders and list addresses again and again, and most
// of them are in no list: this set is asked on every look-up. It is one flat
// table of twelve-byte slots (a generation, hash bits, and the place and
// length of the slot's text) over one buffer of the texts, so that asking
// for a text costs a hash, one slot read and, only when the hash bits agree,
// one comparison of the bytes: a text asked again, the common case, is
// found with two reads from memory, the slot and the text; keeping a text
// allocates nothing once the table is made, and emptying it is a count moved
// on, not a free of every entry.
//
// Each text is kept with a flag (a list keeps its anchored and unanchored
// misses apart); the same text with the other flag is another member. The
// set is bounded: a text longer than kLongestText is never kept (asking for
// it answers false), and keeping a text when kMostTexts texts are kept, or
// when its bytes would take the kept ones past kMostTextBytes, empties the
// set first (whether or not the text was among them).
//
// Not thread-safe: its owner guards it (a list keeps it under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

class TMissedTexts {
 public:
  static constexpr std::size_t kMostTexts = 4096;
  static constexpr std::size_t kMostTextBytes = 256 * 1024;
  static constexpr std::size_t kLongestText = 1024;

  // `generation` is where the count of emptyings starts: tests start it
  // next to its wrap.
  explicit TMissedTexts(std::uint16_t generation = 1);

  // Whether the text was kept with the flag since the set was last emptied.
  bool Contains(std::string_view text, bool flag) const;
  // Keeps the text with the flag (once; keeping it again changes nothing).
  void Keep(std::string_view text, bool flag);
  // Forgets every text; the room stays for the next ones.
  void Clear();
  // The number of texts kept.
  std::size_t Size() const { return FCount; }

 private:
  struct TSlot {
    std::uint16_t Generation = 0;  // the slot is used while it is FGeneration
    std::uint16_t Check = 0;       // the hash's top 16 bits
    // Where a used slot's text lies: read with the check bits, not from a
    // table of its own.
    std::uint32_t Offset = 0;  // in FTexts
    std::uint32_t Length = 0;  // the flag in the top bit
  };
  static constexpr std::size_t kSlots = 2 * kMostTexts;  // a power of two
  static constexpr std::uint32_t kFlagBit = 0x80000000u;

  static std::uint64_t HashOf(std::string_view text, bool flag);
  // The slot that holds the text, else the free slot where it would go.
  std::size_t Probe(std::string_view text, std::uint64_t hash, std::uint32_t length) const;

  std::vector<TSlot> FSlots;  // empty until the first text is kept
  std::string FTexts;
  std::uint16_t FGeneration;
  std::size_t FCount = 0;
};

}  // namespace halvorn
