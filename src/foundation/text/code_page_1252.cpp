#include "foundation/text/code_page_1252.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvorn {
namespace {

struct CaseTables {
  std::array<unsigned char, 256> Upper{};
  std::array<unsigned char, 256> Lower{};

  CaseTables() {
    for (int c = 0; c < 256; ++c) Upper[c] = Lower[c] = static_cast<unsigned char>(c);
    auto pair = [this](int upper, int lower) {
      Upper[lower] = static_cast<unsigned char>(upper);
      Lower[upper] = static_cast<unsigned char>(lower);
    };
    for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 32);
    for (int c = 0xC0; c <= 0xDE; ++c)
      if (c != 0xD7) pair(c, c + 32);
    pair(0x8A, 0x9A);  // S caron
    pair(0x8C, 0x9C);  // OE ligature
    pair(0x8E, 0x9E);  // Z caron
    pair(0x9F, 0xFF);  // Y diaeresis
  }
};

const CaseTables& Tables() {
  static const CaseTables tables;
  return tables;
}

}  // namespace

unsigned char UpperChar1252(unsigned char c) { return Tables().Upper[c]; }
unsigned char LowerChar1252(unsigned char c) { return Tables().Lower[c]; }

namespace {

// Changes the case of the text where it lies through the table. Mail is
// mostly ASCII: 16 bytes below 0x80 at a time have the letters `first` to
// `last` moved by `shift`, as the table moves them; a piece with another
// byte goes through the table.
void ChangeCaseInPlace(std::string& text, const std::array<unsigned char, 256>& table, char first,
                       char last, char shift) {
  char* const chars = text.data();
  const std::size_t n = text.size();
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i before = _mm_set1_epi8(static_cast<char>(first - 1));
  const __m128i after = _mm_set1_epi8(static_cast<char>(last + 1));
  const __m128i move = _mm_set1_epi8(shift);
  for (; at + 16 <= n; at += 16) {
    __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + at));
    if (_mm_movemask_epi8(piece) != 0) {
      for (std::size_t i = at; i < at + 16; ++i) chars[i] = static_cast<char>(table[static_cast<unsigned char>(chars[i])]);
      continue;
    }
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(piece, before), _mm_cmplt_epi8(piece, after));
    piece = _mm_add_epi8(piece, _mm_and_si128(letters, move));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + at), piece);
  }
#endif
  for (; at < n; ++at) chars[at] = static_cast<char>(table[static_cast<unsigned char>(chars[at])]);
}

}  // namespace

std::string UpperCase1252(std::string_view text) {
  std::string out(text);
  UpperCaseInPlace1252(out);
  return out;
}

std::string LowerCase1252(std::string_view text) {
  std::string out(text);
  LowerCaseInPlace1252(out);
  return out;
}

void UpperCaseInPlace1252(std::string& text) {
  ChangeCaseInPlace(text, Tables().Upper, 'a', 'z', static_cast<char>('A' - 'a'));
}

void LowerCaseInPlace1252(std::string& text) {
  ChangeCaseInPlace(text, Tables().Lower, 'A', 'Z', 'a' - 'A');
}

// Both run for every look-up of a name or an entry: the table is fetched
// once per call, not once per character.
bool SameText1252(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto& upper = Tables().Upper;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && upper[x] != upper[y]) return false;
  }
  return true;
}

bool StartsText1252(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText1252(text.substr(0, prefix.size()), prefix);
}

int CompareText1252(std::string_view a, std::string_view b) {
  const auto& upper = Tables().Upper;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int x = upper[static_cast<unsigned char>(a[i])];
    int y = upper[static_cast<unsigned char>(b[i])];
    if (x != y) return x - y;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace halvorn
