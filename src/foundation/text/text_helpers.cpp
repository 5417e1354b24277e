/*
 * Classifies characters by lookup table, and trims, searches, pads and cuts byte strings. Trimmers
 * named as views hand back a part of the caller's own buffer, so the text must outlive their
 * result; the others return or fill strings of their own. Searches with an int result count places
 * from 1 and use 0 for nothing found, while FindLineBreak counts from 0 and returns npos.
 * CommonSubstringsOfList feeds pairs of entries to LongestCommonSubstring, which leaves the scan
 * to LongestSharedPiece. The only state kept between calls is that function's pair of per-thread
 * lower-case buffers.
 */
#include "foundation/text/text_helpers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_library.h"

namespace halvorn {
namespace {

// The visible characters less those of the set, as a table: the classes are
// asked once for every character of a text (addresses, links, names).
constexpr std::array<bool, 256> VisibleExcept(std::string_view set) {
  std::array<bool, 256> table{};
  // Space, control characters and bytes from 127 up stay false, so a class that wants one of them
  // must switch it on afterwards, as kFileNameChars does for the space.
  for (int c = 33; c <= 126; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : set) table[static_cast<unsigned char>(c)] = false;
  return table;
}

constexpr std::array<bool, 256> kAddressChars = VisibleExcept("\"#%&()*/;<>[\\]{|}");
constexpr std::array<bool, 256> kFileNameChars = [] {
  std::array<bool, 256> table = VisibleExcept("\"*/:<>?\\|");
  table[' '] = true;
  return table;
}();
constexpr std::array<bool, 256> kUrlSafeChars = VisibleExcept("!\"#$()*,;<>[]{|}");

}  // namespace

// ---------------------------------------------------------------------------
// Character classes

bool IsAddressChar(unsigned char c) { return kAddressChars[c]; }

bool IsFileNameChar(unsigned char c) { return kFileNameChars[c]; }

bool IsUrlSafeChar(unsigned char c) { return kUrlSafeChars[c]; }

// ---------------------------------------------------------------------------
// Texts

std::string TrimLeadingSpaces(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  return std::string(text.substr(i));
}

std::string_view TrimLeftView(std::string_view text) {
  std::size_t first = 0;
  // The cast matters where char is signed: a byte from 128 up would otherwise reach the test as a
  // negative number.
  while (first < text.size() && IsSpaceOrControlChar(static_cast<unsigned char>(text[first])))
    ++first;
  return text.substr(first);
}

std::string_view TrimRightView(std::string_view text) {
  std::size_t last = text.size();
  while (last > 0 && IsSpaceOrControlChar(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(0, last);
}

std::string_view TrimTextView(std::string_view text) {
  // A text of nothing but blanks is already empty after the left trim, and the right trim then
  // returns at once.
  return TrimRightView(TrimLeftView(text));
}

std::string TrimText(std::string_view text) {
  return std::string(TrimTextView(text));
}

// Leading spaces go first, then the text is fitted to `width`. Too long a text keeps its end, so
// "12345" at width 3 gives "345", and a width of 0 or less gives an empty string.
std::string PadLeft(std::string_view text, int width, std::string_view fill) {
  std::string result = TrimLeadingSpaces(text);
  const std::size_t target = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (result.size() > target) return result.substr(result.size() - target);
  // An empty fill would never lengthen the prefix, and the loop below would not end.
  if (fill.empty()) return result;
  std::string prefix;
  while (prefix.size() + result.size() < target) prefix.append(fill);
  return prefix + result;
}

// The result is an offset from the start of `text`, not from `from`, so a caller can resume at the
// result plus one.
std::size_t FindLineBreak(std::string_view text, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const char* p = text.data() + from;
  const char* const end = text.data() + text.size();
#if defined(__SSE2__)
  // Most lines are short: sixteen bytes are compared with both marks at
  // once, which costs less than two library searches per line.
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int marks = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf)));
    // Bit 0 of the mask stands for the lowest address, so the count of trailing zeros is the place
    // of the first mark in the block. The zero test must come first because __builtin_ctz is
    // undefined for 0.
    if (marks != 0) return static_cast<std::size_t>(p - text.data()) + static_cast<std::size_t>(__builtin_ctz(marks));
  }
#endif
  // Takes the last bytes, fewer than sixteen, or the whole range where SSE2 is absent.
  for (; p < end; ++p)
    if (*p == '\r' || *p == '\n') return static_cast<std::size_t>(p - text.data());
  return std::string_view::npos;
}

// Every LF must stand one after a CR and every CR one before an LF: the two
// marks' places are compared sixteen at a time.
bool IsCrLfLines(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return true;
  // Rejects a last line without its break; "abc" holds no stray mark and would otherwise pass.
  if (text[n - 1] != '\n') return false;
  const char* const chars = text.data();
  std::size_t at = 0;
  unsigned carry = 0;  // a CR at the last place of the block before
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; at + 16 <= n; at += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + at));
    const auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, cr)));
    const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf)));
    // Shifting the CR bits up by one gives the places where an LF must stand. For "a\r\nb" the CR
    // bits are 0010 and the LF bits 0100, which match. A CR at place 15 shifts out of the mask and
    // reaches the next block through `carry`.
    if (lfs != (((crs << 1) | carry) & 0xFFFFu)) return false;
    carry = crs >> 15;
  }
#endif
  for (; at < n; ++at) {
    const bool afterCr = carry != 0;
    carry = chars[at] == '\r' ? 1 : 0;
    if ((chars[at] == '\n') != afterCr) return false;
  }
  return carry == 0;
}

int PosOf(std::string_view part, std::string_view text) {
  if (part.empty()) return 0;
  auto found = text.find(part);
  return found == std::string_view::npos ? 0 : static_cast<int>(found) + 1;
}

int PosCI(std::string_view part, std::string_view text) {
  if (part.empty()) return 0;
  return PosMaskFrom(text, part, -1);
}

// `start` counts from 1, and anything below 2 searches from the beginning. A start past the last
// possible match runs no comparison and gives 0.
int FindTextCIFrom(std::string_view text, std::string_view part, int start) {
  if (part.empty() || part.size() > text.size()) return 0;
  std::size_t from = start > 1 ? static_cast<std::size_t>(start) - 1 : 0;
  for (std::size_t p = from; p + part.size() <= text.size(); ++p) {
    if (SameText1252(text.substr(p, part.size()), part)) return static_cast<int>(p) + 1;
  }
  return 0;
}

bool StripDoubleQuotes(std::string& text) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  text = text.substr(1, text.size() - 2);
  return true;
}

std::string CStrToString(const char* bytes) {
  return bytes ? std::string(bytes) : std::string();
}

// Copies by count, so zero bytes inside the data are kept, whereas CStrToString stops at the first
// one.
std::string BytesToString(const void* address, std::int64_t count) {
  if (address == nullptr || count < 1) return {};
  return std::string(static_cast<const char*>(address), static_cast<std::size_t>(count));
}

std::string BoolToText(bool value) {
  return value ? "True" : "False";
}

bool StripShortPrefixes(std::string& text) {
  bool removed = false;
  for (;;) {
    auto colon = text.find(':');
    // A prefix is at most three characters before its colon, counting spaces: "Re: AW: x" loses
    // "Re:", then " AW:", and leaves " x".
    if (colon == std::string::npos || colon > 3) break;
    text.erase(0, colon + 1);
    removed = true;
  }
  return removed;
}

std::string_view StripShortPrefixesView(std::string_view text) {
  for (;;) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon > 3) return text;
    text.remove_prefix(colon + 1);
  }
}

// `piece` is cleared before `text` is read, so the two must be different strings. On false `text`
// is unchanged and `piece` empty. With "<b>" and "</b>", "x<b>y</b>z" gives "<b>y</b>" and leaves
// "xz" when the markers are included, else "y" and "x<b></b>z".
bool CutBetween(std::string_view startMarker, std::string_view endMarker, std::string& text,
                bool withMarkers, std::string& piece) {
  piece.clear();
  if (startMarker.empty() && endMarker.empty()) {
    piece = std::move(text);
    text.clear();
    return true;
  }
  // 0-based positions of the markers.
  std::size_t f = 0;
  if (!startMarker.empty()) {
    f = text.find(startMarker);
    if (f == std::string::npos) return false;
  }
  std::size_t t;
  if (endMarker.empty()) {
    if (text.empty()) return false;
    t = text.size() - 1;
  } else {
    t = text.find(endMarker, f);
    if (t == std::string::npos) return false;
  }
  if (t <= f) return false;
  if (withMarkers) {
    std::size_t stop = endMarker.empty() ? text.size() : t + endMarker.size();
    piece = text.substr(f, stop - f);
    text.erase(f, stop - f);
  } else {
    std::size_t from = f + startMarker.size();
    std::size_t to = endMarker.empty() ? text.size() : t;
    // Markers that overlap leave nothing between them.
    if (to > from) {
      piece = text.substr(from, to - from);
      text.erase(from, to - from);
    }
  }
  return true;
}

bool TextBetween(std::string_view startMarker, std::string_view endMarker, std::string_view text,
                 bool withMarkers, std::string& piece) {
  // CutBetween removes what it finds, so it works on a copy and the caller's text stays whole.
  std::string copy(text);
  return CutBetween(startMarker, endMarker, copy, withMarkers, piece);
}

namespace {

// LongestCommonSubstring of texts already in the case they are compared in;
// the result's place and length in `b`, length 0 for none.
std::pair<std::size_t, std::size_t> LongestSharedPiece(std::string_view a, std::string_view b) {
  std::size_t bestStart = 0;
  std::size_t bestLength = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t j = b.find(a[i]);
    if (j == std::string_view::npos) continue;
    std::size_t length = 0;
    while (i + length < a.size() && j + length < b.size() && a[i + length] == b[j + length]) {
      ++length;
    }
    // The strict comparison keeps the earliest of equally long pieces.
    if (length > bestLength) {
      bestStart = j;
      bestLength = length;
    }
  }
  return {bestStart, bestLength};
}

}  // namespace

void LongestCommonSubstring(std::string_view first, std::string_view second, int minLength,
                            std::string& result, bool caseSensitive) {
  result.clear();
  if (first.empty() || second.empty()) return;
  std::pair<std::size_t, std::size_t> best;
  if (caseSensitive) {
    // Equal texts are returned whole before `minLength` is looked at, so they count even when
    // shorter than it.
    if (first == second) {
      result = first;
      return;
    }
    best = LongestSharedPiece(first, second);
  } else {
    // Every merge of a list's mail compares two subjects: the lower-cased
    // forms are written over the thread's last ones instead of new texts.
    thread_local std::string a, b;
    a.assign(first);
    b.assign(second);
    LowerCaseInPlace1252(a);
    LowerCaseInPlace1252(b);
    if (a == b) {
      result = first;
      return;
    }
    // The place found in the lowered `b` is used on `second` below, which relies on lower-casing
    // keeping every byte at its place. The result thus has the spelling of `second`.
    best = LongestSharedPiece(a, b);
  }
  const auto [bestStart, bestLength] = best;
  // A negative `minLength` is raised to 0 first, since the cast would turn it into a huge number.
  if (bestLength == 0 || bestLength < static_cast<std::size_t>(std::max(minLength, 0))) return;
  result = second.substr(bestStart, bestLength);
}

// Compares each entry with those after it, tallies the shared pieces and returns the one found for
// the most pairs. "alpha one", "alpha two" and "alpha" give "alpha " once and "alpha" twice, so
// "alpha" wins if `minLength` allows it. Fewer than two entries give an empty result.
void CommonSubstringsOfList(const TStringList& list, int minLength, bool caseSensitive,
                            std::string& result) {
  result.clear();
  struct TTally {
    std::string Piece;
    int Count;
  };
  std::vector<TTally> tallies;
  std::string piece;
  for (int i = 0; i < list.Count(); ++i) {
    for (int j = i + 1; j < list.Count(); ++j) {
      LongestCommonSubstring(list[i], list[j], minLength, piece, caseSensitive);
      if (piece.empty()) continue;
      // Tallies are joined without regard to case even when `caseSensitive` is set, and the first
      // spelling met is kept.
      auto found = std::find_if(tallies.begin(), tallies.end(),
                                [&](const TTally& t) { return SameText1252(t.Piece, piece); });
      if (found == tallies.end()) {
        tallies.push_back({piece, 1});
      } else {
        ++found->Count;
      }
    }
  }
  int best = 0;
  for (const auto& tally : tallies) {
    // On a tie the piece met first stays.
    if (tally.Count > best) {
      best = tally.Count;
      result = tally.Piece;
    }
  }
}

}  // namespace halvorn
