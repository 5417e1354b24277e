#include "foundation/text/text_normalisation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"

namespace halvorn {

const std::array<bool, 256>& UrlKeptBytes() {
  static const std::array<bool, 256> kKept = [] {
    std::array<bool, 256> kept{};
    for (int c = 0; c < 256; ++c) {
      const auto u = static_cast<unsigned char>(c);
      kept[u] = IsUrlSafeChar(u) && u != '%' && u != '+';
    }
    return kept;
  }();
  return kKept;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static const std::array<bool, 256>& kKept = UrlKeptBytes();
  std::string result;
  result.reserve(text.size());
  // Runs of kept characters are copied whole.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && kKept[static_cast<unsigned char>(text[end])]) ++end;
    result.append(text, i, end - i);
    if (end == text.size()) break;
    const auto c = static_cast<unsigned char>(text[end]);
    result += '%';
    result += kHex[c >> 4];
    result += kHex[c & 0x0F];
    i = end + 1;
  }
  return result;
}

std::string UrlDecode(std::string_view text) {
  // Every "+" reads as a blank first; then each "%" with two hexadecimal
  // digits becomes the byte they name. Decoding only shortens the text, so
  // it is made where the text lies, from the first "%" on.
  std::string result(text);
  std::replace(result.begin(), result.end(), '+', ' ');
  std::size_t read = result.find('%');
  if (read == std::string::npos) return result;
  std::size_t write = read;
  const std::size_t size = result.size();
  while (read < size) {
    // A "%" needs two more characters; both must be hexadecimal digits.
    if (result[read] == '%' && size - read > 2) {
      const int high = HexDigitValue(result[read + 1]);
      const int low = HexDigitValue(result[read + 2]);
      if (high >= 0 && low >= 0) {
        result[write++] = static_cast<char>(high * 16 + low);
        read += 3;
        continue;
      }
    }
    result[write++] = result[read++];
  }
  result.resize(write);
  return result;
}

}  // namespace halvorn

namespace halvorn {

namespace {

// ---------------------------------------------------------------------------
// Entities

struct TNamedEntity {
  std::string_view Name;
  unsigned char Code;
};

// The program's own entity table. It differs from the HTML standard on
// purpose ("nbsp" is a plain space, "hibar" and "brkbar" are old names):
// checksums computed elsewhere were made with exactly these values.
constexpr TNamedEntity kEntities[] = {
    {"nbsp", 32},    {"quot", 34},    {"laquo", 171},  {"raquo", 187},  {"amp", 38},
    {"lt", 60},      {"gt", 62},      {"not", 172},    {"plusmn", 177}, {"divide", 247},
    {"micro", 181},  {"frac14", 188}, {"frac12", 189}, {"frac34", 190}, {"hibar", 175},
    {"cent", 162},   {"pound", 163},  {"yen", 165},    {"curren", 164}, {"copy", 169},
    {"reg", 174},    {"iexcl", 161},  {"iquest", 191}, {"brkbar", 166}, {"middot", 183},
    {"deg", 176},    {"sect", 167},   {"para", 182},   {"ordm", 186},   {"ordf", 170},
    {"sup1", 185},   {"sup2", 178},   {"sup3", 179},   {"shy", 173},    {"agrave", 224},
    {"aacute", 225}, {"acirc", 226},  {"atilde", 227}, {"auml", 228},   {"aring", 229},
    {"aelig", 230},  {"Agrave", 192}, {"Aacute", 193}, {"Acirc", 194},  {"Atilde", 195},
    {"Auml", 196},   {"Aring", 197},  {"AElig", 198},  {"egrave", 232}, {"eacute", 233},
    {"ecirc", 234},  {"euml", 235},   {"Egrave", 200}, {"Eacute", 201}, {"Ecirc", 202},
    {"Euml", 203},   {"igrave", 236}, {"iacute", 237}, {"icirc", 238},  {"iuml", 239},
    {"Igrave", 204}, {"Iacute", 205}, {"Icirc", 206},  {"Iuml", 207},   {"ograve", 242},
    {"oacute", 243}, {"ocirc", 244},  {"otilde", 245}, {"ouml", 246},   {"oslash", 248},
    {"Ograve", 210}, {"Oacute", 211}, {"Ocirc", 212},  {"Otilde", 213}, {"Ouml", 214},
    {"Oslash", 216}, {"ugrave", 249}, {"uacute", 250}, {"ucirc", 251},  {"uuml", 252},
    {"Ugrave", 217}, {"Uacute", 218}, {"Ucirc", 219},  {"Uuml", 220},   {"yuml", 255},
    {"ccedil", 231}, {"Ccedil", 199}, {"szlig", 223},  {"ntilde", 241}, {"Ntilde", 209},
};

// How far after an "&" the decoder looks for the ";" that ends an entity.
constexpr std::size_t kEntitySearchReach = 10;

}  // namespace

bool HtmlEntityToChar(std::string_view candidate, char& character) {
  character = '&';
  // The candidate with its final ";" supplied, seen as "&" + body + ";".
  const bool hasSemicolon = !candidate.empty() && candidate.back() == ';';
  const std::size_t length = candidate.size() + (hasSemicolon ? 0 : 1);
  if (length < 4 || candidate[0] != '&') return false;
  const std::string_view body = candidate.substr(1, length - 2);

  if (body == "#8217") {
    character = '\'';
    return true;
  }
  if (body == "#8220" || body == "#8221") {
    character = '"';
    return true;
  }
  if (body == "#8364") {
    character = 'E';
    return true;
  }
  if (body[0] == '#') {
    std::int32_t value = 0;
    if (!ParseInt32(body.substr(1), value)) value = 0;
    const unsigned char code = static_cast<unsigned char>(value & 0xFF);
    if (code == 0) return false;
    character = static_cast<char>(code);
    return true;
  }
  // Names are at most six letters and digits.
  if (body.size() > 6) return false;
  for (char c : body) {
    if (!IsLetterChar(static_cast<unsigned char>(c)) && !IsDigitChar(static_cast<unsigned char>(c)))
      return false;
  }
  for (const TNamedEntity& e : kEntities) {
    if (body == e.Name) {
      character = static_cast<char>(e.Code);
      return true;
    }
  }
  return false;
}

bool HtmlDecodeEntitiesInPlace(std::string& text) {
  const std::size_t first = text.find('&');
  if (first == std::string::npos) return false;
  std::string result(text, 0, first);
  result.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = first;
  while (i < n) {
    if (text[i] != '&') {
      // The run up to the next "&" is taken whole.
      const std::size_t next = std::min(text.find('&', i), n);
      result.append(text, i, next - i);
      i = next;
      continue;
    }
    // e: the first ";" within reach, else the last position looked at.
    const std::size_t limit = std::min(n - 1, i + kEntitySearchReach);
    std::size_t e = limit;
    for (std::size_t k = i + 1; k <= limit; ++k) {
      if (text[k] == ';') {
        e = k;
        break;
      }
    }
    bool decoded = false;
    for (std::size_t last = e; last >= i + 2; --last) {
      char c;
      if (HtmlEntityToChar(std::string_view(text).substr(i, last - i + 1), c)) {
        result += c;
        i = last + 1;
        decoded = true;
        break;
      }
    }
    if (decoded) continue;
    result += '&';
    if (i + 1 < n) result += text[i + 1];
    i += 2;
  }
  if (result.size() == text.size()) return false;
  text = std::move(result);
  return true;
}

namespace {

// What HtmlEscape writes for the character at `i`; null when it stays.
std::string_view HtmlEntityAt(std::string_view text, std::size_t i, char (&number)[7],
                              bool keepEightBit = false) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case ' ':
      return i > 0 && text[i - 1] == ' ' ? std::string_view("&nbsp;") : std::string_view();
    default:
      if (c <= 126 || (keepEightBit && c >= 128)) return {};
      // 127 .. 255: always three digits.
      number[0] = '&';
      number[1] = '#';
      number[2] = static_cast<char>('0' + c / 100);
      number[3] = static_cast<char>('0' + c / 10 % 10);
      number[4] = static_cast<char>('0' + c % 10);
      number[5] = ';';
      return std::string_view(number, 6);
  }
}

// Appends text[from ..] escaped (the character before `from` counts for a
// blank at `from`).
void AppendHtmlEscapedFrom(std::string_view text, std::size_t from, std::string& out,
                           bool keepEightBit = false) {
  char number[7];
  std::size_t run = from;  // the characters since `run` are copied as they are
  for (std::size_t i = from; i < text.size(); ++i) {
    const std::string_view entity = HtmlEntityAt(text, i, number, keepEightBit);
    if (entity.empty()) continue;
    out.append(text.data() + run, i - run);
    out.append(entity);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void AppendHtmlEscaped(std::string_view text, std::string& out) {
  AppendHtmlEscapedFrom(text, 0, out);
}

bool HtmlEscape(std::string& text) {
  char number[7];
  std::size_t first = 0;
  while (first < text.size() && HtmlEntityAt(text, first, number).empty()) ++first;
  if (first == text.size()) return false;
  std::string result;
  result.reserve(text.size() + text.size() / 8);
  result.append(text, 0, first);
  AppendHtmlEscapedFrom(text, first, result);
  text = std::move(result);
  return true;
}

std::string HtmlAttributeEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

bool HtmlEscapeList(TStringList& list) {
  bool changed = false;
  for (int i = 0; i < list.Count(); ++i) {
    std::string line = list[i];
    if (HtmlEscape(line)) {
      list.SetString(i, std::move(line));
      changed = true;
    }
  }
  return changed;
}

void LinesToHtml(TStringList& list, bool utf8) {
  for (int i = 0; i < list.Count(); ++i) {
    std::string line = list[i];
    if (utf8) {
      std::string escaped;
      escaped.reserve(line.size() + 8);
      AppendHtmlEscapedFrom(line, 0, escaped, true);
      line = std::move(escaped);
    } else {
      HtmlEscape(line);
    }
    list.SetString(i, line + "<br>");
  }
}

// ---------------------------------------------------------------------------
// Characters and replacing

namespace {

// The class asked once for each of the 256 byte values, so that a long text
// costs a table look-up per character rather than a call.
std::array<bool, 256> ClassTable(TCharClass charClass) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = charClass(static_cast<unsigned char>(c));
  return table;
}

}  // namespace

bool KeepCharsMatching(std::string& text, TCharClass charClass) {
  const std::size_t before = text.size();
  const std::array<bool, 256> keep = ClassTable(charClass);
  std::erase_if(text, [&](char c) { return !keep[static_cast<unsigned char>(c)]; });
  return text.size() != before;
}

bool RemoveCharsMatching(std::string& text, TCharClass charClass) {
  const std::size_t before = text.size();
  const std::array<bool, 256> drop = ClassTable(charClass);
  std::erase_if(text, [&](char c) { return drop[static_cast<unsigned char>(c)]; });
  return text.size() != before;
}

std::string KeepCharsMatchingCopy(std::string_view text, TCharClass charClass) {
  std::string result;
  for (char c : text) {
    if (charClass(static_cast<unsigned char>(c))) result += c;
  }
  return result;
}

namespace {

// Finds the places of `part` (not empty) in `text`, one after another.
// Places where two neighbouring bytes of the part stand are looked for 16
// at a time: the first pair of unequal bytes, as a run of one byte ("-----",
// "  ", "..") is common in mail and its pairs would stop the search at
// nearly every dashed line; a part of one repeated byte uses its first two.
// The places found in the last 16 are kept for the next call.
class TPartFinder {
 public:
  TPartFinder(std::string_view text, std::string_view part) : FText(text), FPart(part) {
    if (part.size() >= 2) {
      while (FAnchor + 2 < part.size() && part[FAnchor] == part[FAnchor + 1]) ++FAnchor;
      if (part[FAnchor] == part[FAnchor + 1]) FAnchor = 0;
    }
#if defined(__SSE2__)
    if (part.size() >= 2) {
      FFirst = _mm_set1_epi8(part[FAnchor]);
      FSecond = _mm_set1_epi8(part[FAnchor + 1]);
    }
#endif
  }

  // The first place at or after `from`, npos when none. `from` never goes
  // back between calls.
  std::size_t Next(std::size_t from) {
    if (FPart.size() < 2) return FText.find(FPart, from);
    const std::size_t n = FText.size();
    const char* const chars = FText.data();
    std::size_t at = from;
#if defined(__SSE2__)
    // The places of the block already read, from `from` on.
    if (FBlockHits != 0 && from < FBlock + 16) {
      const unsigned skip = from > FBlock ? static_cast<unsigned>(from - FBlock) : 0;
      for (unsigned hits = skip >= 16 ? 0 : FBlockHits >> skip << skip; hits != 0; hits &= hits - 1) {
        const std::size_t hit = FBlock + static_cast<std::size_t>(__builtin_ctz(hits));
        if (Matches(hit)) return hit;
      }
      at = std::max(from, FBlock + 16);
    }
    FBlockHits = 0;
    // A place `at` is read by its anchor pair at `at` + FAnchor.
    for (; at + FAnchor + 17 <= n; at += 16) {
      const char* const anchor = chars + at + FAnchor;
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(anchor));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(anchor + 1));
      auto hits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, FFirst), _mm_cmpeq_epi8(next, FSecond))));
      if (hits == 0) continue;
      FBlock = at;
      FBlockHits = hits;
      for (; hits != 0; hits &= hits - 1) {
        const std::size_t hit = at + static_cast<std::size_t>(__builtin_ctz(hits));
        if (Matches(hit)) return hit;
      }
      FBlockHits = 0;
    }
#endif
    for (; at + FAnchor + 1 < n; ++at)
      if (chars[at + FAnchor] == FPart[FAnchor] && chars[at + FAnchor + 1] == FPart[FAnchor + 1] && Matches(at))
        return at;
    return std::string_view::npos;
  }

 private:
  // The anchor pair stands at the place: the rest is compared.
  bool Matches(std::size_t at) const {
    return FPart.size() == 2 ||
           (at + FPart.size() <= FText.size() && std::memcmp(FText.data() + at, FPart.data(), FPart.size()) == 0);
  }

  std::string_view FText;
  std::string_view FPart;
  std::size_t FAnchor = 0;  // where in the part its searched pair stands
#if defined(__SSE2__)
  __m128i FFirst{};
  __m128i FSecond{};
  std::size_t FBlock = 0;
  unsigned FBlockHits = 0;
#endif
};

#if defined(__SSE2__)
// Every place of the two bytes, from the first at `at` on, taken out (a CR
// LF pair, most often: every line has one). The text is copied into a new
// buffer sixteen bytes at a time, each block stored whole and the write
// position moved on past its bytes before the next place only; the search
// goes on past the place, in the text as it was.
void CopyWithoutEveryPair(std::string_view text, char first, char second, std::size_t at, std::string& result) {
  const std::size_t n = text.size();
  const char* const in = text.data();
  result.assign(n + 16, '\0');  // room for a whole store at the end
  char* const out = result.data();
  std::memcpy(out, in, at);
  std::size_t write = at;
  std::size_t read = at + 2;
  const __m128i firsts = _mm_set1_epi8(first);
  const __m128i seconds = _mm_set1_epi8(second);
  while (read + 17 <= n) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + read));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + read + 1));
    const auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, firsts), _mm_cmpeq_epi8(next, seconds))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + write), here);
    if (hits == 0) {
      write += 16;
      read += 16;
      continue;
    }
    const auto before = static_cast<std::size_t>(__builtin_ctz(hits));
    write += before;
    read += before + 2;
  }
  while (read < n) {
    if (read + 1 < n && in[read] == first && in[read + 1] == second) {
      read += 2;
      continue;
    }
    out[write++] = in[read++];
  }
  result.resize(write);
}

#endif

bool PointsInto(std::string_view view, const std::string& text) {
  const std::less<const char*> before;
  return !view.empty() && !before(view.data(), text.data()) && before(view.data(), text.data() + text.size());
}

}  // namespace

std::size_t FindPart(std::string_view text, std::string_view part, std::size_t from) {
  if (part.empty() || from > text.size()) return text.find(part, from);
  return TPartFinder(text, part).Next(from);
}

void ReplaceAll(std::string_view oldText, std::string_view newText, std::string& text) {
  if (oldText.empty() || oldText == newText) return;
  // The finder reads the text as it was: the rewrite in place below writes
  // only where it has read, and the copy leaves it alone.
  TPartFinder finder(text, oldText);
  std::size_t at = finder.Next(0);
  if (at == std::string::npos) return;
  if (newText.size() <= oldText.size() && !PointsInto(oldText, text) && !PointsInto(newText, text)) {
    // A replacement no longer than what it replaces is written over the
    // text itself: the write position never passes the read position, so
    // the part still to be searched is never written.
    char* const chars = text.data();
    std::size_t write = at;
    std::size_t read = at;
    while (at != std::string::npos) {
      std::memmove(chars + write, chars + read, at - read);
      write += at - read;
      if (!newText.empty()) std::memcpy(chars + write, newText.data(), newText.size());
      write += newText.size();
      read = at + oldText.size();
      at = finder.Next(read);
    }
    std::memmove(chars + write, chars + read, text.size() - read);
    text.resize(write + (text.size() - read));
    return;
  }
  std::string result;
  result.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    result.append(text, from, at - from);
    result += newText;
    from = at + oldText.size();
    at = finder.Next(from);
  }
  result.append(text, from, std::string::npos);
  text = std::move(result);
}

void AssignWithoutCrLf(std::string_view text, std::string& out) {
  const std::size_t at = FindPart(text, "\r\n");
  if (at == std::string::npos) {
    out.assign(text);
    return;
  }
#if defined(__SSE2__)
  CopyWithoutEveryPair(text, '\r', '\n', at, out);
#else
  out.assign(text);
  ReplaceAll("\r\n", "", out);
#endif
}

bool ReplaceAllChecked(std::string_view oldText, std::string_view newText, std::string& text) {
  if (oldText.empty() || oldText == newText) return false;
  if (newText.find(oldText) != std::string_view::npos) return false;
  if (text.find(oldText) == std::string::npos) return false;

  // The output holds a prefix known to contain no occurrence; the pending
  // characters are a stack whose top is the next one to read. The occurrence
  // that ends first is the one that starts first, so replacing it as soon as
  // the output ends with oldText, and reading the new text again, gives the
  // same result as searching from the start after every replacement.
  std::string out;
  out.reserve(text.size());
  std::string pending(text.rbegin(), text.rend());
  const std::string newReversed(newText.rbegin(), newText.rend());
  const std::size_t growthLimit = text.size() * 64 + (1u << 20);
  const bool grows = newText.size() >= oldText.size();
  while (!pending.empty()) {
    out += pending.back();
    pending.pop_back();
    if (out.size() >= oldText.size() && std::memcmp(out.data() + out.size() - oldText.size(),
                                                    oldText.data(), oldText.size()) == 0) {
      out.resize(out.size() - oldText.size());
      pending += newReversed;
      if (grows && out.size() + pending.size() > growthLimit) break;
    }
  }
  out.append(pending.rbegin(), pending.rend());
  text = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------
// Normalisation

namespace {

// The abbreviations and what each becomes, rewritten in this order.
constexpr const char* kAbbreviationRewrites[][2] = {
    {"e.g.", "eg"},       {"i.e.", "eg"},       {"p.o.", "po"},    {"P.O.", "po"},
    {"et al.", "et al"},  {"Mrs. ", "mrs "},    {"Mr. ", "mr "},   {"Dr. ", "dr "},
    {"Ms. ", "ms "},      {"Prof. ", "prof "},  {"Gen. ", "Gen "}, {"Rep. ", "Rep "},
    {"Sen. ", "Sen "},    {"St. ", "St "},      {"Sr. ", "Sr "},   {"Jr. ", "Jr "},
    {"Ph.D. ", "PhD "},   {"M.D. ", "MD "},     {"U.S.A.", "usa"}, {"U.S.", "us"},
    {"U.K.", "uk"},       {"B.C.", "bc"},       {"A.D.", "ad"},    {"B.C.E.", "bce"},
    {"C.E.", "ce"},       {"ea.", "ea"},        {"a.m.", "am"},    {"p.m.", "pm"},
    {"a.s.a.p.", "asap"}, {"r.s.v.p.", "rsvp"},
};
constexpr std::size_t kAbbreviationCount = std::size(kAbbreviationRewrites);
static_assert(kAbbreviationCount <= 32);

// For each byte, the rewrites whose first dot follows it, as bits; and each
// rewrite's text, its length and the place of its first dot. All of it
// lies in a few lines of read-only data: a body's dots are many, and each
// one looks here.
struct TAbbreviationIndex {
  std::array<std::uint32_t, 256> ByCharBeforeDot{};
  std::array<std::uint8_t, kAbbreviationCount> Offset{};
  std::array<std::uint8_t, kAbbreviationCount> Length{};
  char Text[kAbbreviationCount][8]{};
};
constexpr TAbbreviationIndex kAbbreviationIndex = [] {
  TAbbreviationIndex index;
  for (std::size_t r = 0; r < kAbbreviationCount; ++r) {
    const std::string_view pattern = kAbbreviationRewrites[r][0];
    const std::size_t offset = pattern.find('.');
    index.ByCharBeforeDot[static_cast<unsigned char>(pattern[offset - 1])] |= std::uint32_t{1} << r;
    index.Offset[r] = static_cast<std::uint8_t>(offset);
    index.Length[r] = static_cast<std::uint8_t>(pattern.size());
    for (std::size_t k = 0; k < pattern.size(); ++k) index.Text[r][k] = pattern[k];
  }
  return index;
}();
static_assert([] {
  for (const auto& rewrite : kAbbreviationRewrites)
    if (std::string_view(rewrite[0]).size() > 8) return false;
  return true;
}());

// Which of the `wanted` rewrites the text holds, as bits: found from its
// dots, sixteen places at a time, with only the rewrites whose first dot
// follows the byte before each dot compared there.
std::uint32_t PresentAbbreviations(std::string_view view, std::uint32_t wanted) {
  const TAbbreviationIndex& index = kAbbreviationIndex;
  const char* const chars = view.data();
  const std::size_t n = view.size();
  std::uint32_t present = 0;
  const auto lookAt = [&](std::size_t dot) {
    for (std::uint32_t candidates = index.ByCharBeforeDot[static_cast<unsigned char>(chars[dot - 1])] & wanted &
                                    ~present;
         candidates != 0; candidates &= candidates - 1) {
      const auto r = static_cast<std::size_t>(__builtin_ctz(candidates));
      const std::size_t offset = index.Offset[r];
      const std::size_t length = index.Length[r];
      if (dot >= offset && dot - offset + length <= n &&
          std::memcmp(chars + dot - offset, index.Text[r], length) == 0)
        present |= std::uint32_t{1} << r;
    }
  };
  std::size_t at = 1;
#if defined(__SSE2__)
  const __m128i dotChar = _mm_set1_epi8('.');
  for (; at + 16 <= n; at += 16) {
    unsigned dots = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + at)), dotChar)));
    for (; dots != 0; dots &= dots - 1) lookAt(at + static_cast<std::size_t>(__builtin_ctz(dots)));
  }
#endif
  for (; at < n; ++at)
    if (chars[at] == '.') lookAt(at);
  return present;
}

}  // namespace

void StripAbbreviationDots(std::string& text) {
  // The rewrites run in order, each over the whole text, as a rewrite may
  // make a later one's text: the ones present are made in order, and after
  // each the text is looked at again for those still to come. Most texts
  // hold none.
  if (text.find('.') == std::string::npos) return;
  constexpr std::uint32_t kAll = kAbbreviationCount == 32 ? ~std::uint32_t{0}
                                                          : (std::uint32_t{1} << kAbbreviationCount) - 1;
  std::uint32_t present = PresentAbbreviations(text, kAll);
  for (std::size_t r = 0; r < kAbbreviationCount && present >> r != 0; ++r) {
    if ((present >> r & 1) == 0) continue;
    ReplaceAll(kAbbreviationRewrites[r][0], kAbbreviationRewrites[r][1], text);
    const std::uint32_t later = kAll & ~((std::uint32_t{2} << r) - 1);
    present = PresentAbbreviations(text, later);
  }
}


namespace {

bool IsCollapsedMark(char c) {
  return c == '.' || c == '!' || c == '?' || c == ' ';
}

// The first place at or after `from` where a ".", "!", "?" or blank is
// followed by the same character; npos when none. Looked for 16 places at a
// time, as TPartFinder does.
std::size_t FindDoubledMark(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  const char* const chars = text.data();
  std::size_t at = from;
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i question = _mm_set1_epi8('?');
  const __m128i blank = _mm_set1_epi8(' ');
  for (; at + 17 <= n; at += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + at + 1));
    const __m128i mark = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(here, dot), _mm_cmpeq_epi8(here, bang)),
                                      _mm_or_si128(_mm_cmpeq_epi8(here, question), _mm_cmpeq_epi8(here, blank)));
    const int hits = _mm_movemask_epi8(_mm_and_si128(mark, _mm_cmpeq_epi8(here, next)));
    if (hits != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; at + 1 < n; ++at)
    if (chars[at] == chars[at + 1] && IsCollapsedMark(chars[at])) return at;
  return std::string_view::npos;
}

}  // namespace

void CollapsePunctuation(std::string& text) {
  ReplaceAll("-----original message-----", "", text);
  // ReplaceAll("..", "."), then the same for "!!", "??" and two blanks:
  // each halves every run of its character (a run of k keeps k - k / 2)
  // and moves nothing else, so no run of another character appears or
  // vanishes, and the four are one walk over the runs, made in place.
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t read = FindDoubledMark(text, 0);
  if (read == npos) return;
  char* const chars = text.data();
  const std::size_t n = text.size();
  std::size_t write = read;
  while (read < n) {
    // A run of two or more starts at `read`.
    const char mark = chars[read];
    std::size_t run = 1;
    while (read + run < n && chars[read + run] == mark) ++run;
    const std::size_t kept = run - run / 2;
    std::memset(chars + write, mark, kept);
    write += kept;
    read += run;
    const std::size_t next = FindDoubledMark(text, read);
    const std::size_t stop = next == npos ? n : next;
    std::memmove(chars + write, chars + read, stop - read);
    write += stop - read;
    read = stop;
  }
  text.resize(write);
}

namespace {

// Whether a ">" lies within the first 8 bytes after the start of the text or
// after a CR or LF: without one no line has a quote prefix to strip.
bool MayHaveQuotePrefix(std::string_view text) {
  for (std::size_t at = text.find('>'); at != std::string_view::npos; at = text.find('>', at + 1)) {
    // Its column is under 8 when a line break or the start of the text lies
    // within the 8 bytes before it.
    for (std::size_t back = 0; back < 8; ++back) {
      if (back == at) return true;
      const char c = text[at - 1 - back];
      if (c == '\r' || c == '\n') return true;
    }
  }
  return false;
}

}  // namespace

void StripQuotePrefixes(std::string& text) {
  // A ">" in the first 8 columns of a line is exactly what makes a line lose
  // a prefix: past this test the text always becomes its lines (as
  // TStringList::SetText cuts them), each ended by CR LF.
  if (!MayHaveQuotePrefix(text)) return;
  const std::string_view whole = text;
  // Where the line's kept part starts: past every ">" that stands within 8
  // bytes of the start or of the one before.
  const auto keptFrom = [](std::string_view line) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t window = std::min<std::size_t>(8, line.size() - start);
      const void* hit = std::memchr(line.data() + start, '>', window);
      if (!hit) return start;
      start = static_cast<std::size_t>(static_cast<const char*>(hit) - line.data()) + 1;
    }
  };
  // The lines up to the last LF, and a last line without a break (of no CR
  // either), which gains CR LF.
  const std::size_t lastFeed = whole.rfind('\n');
  const std::size_t bodyEnd = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
  const std::string_view tail = whole.substr(bodyEnd);
  if (IsCrLfLines(whole.substr(0, bodyEnd)) && tail.find('\r') == std::string_view::npos) {
    // Only the lines with a ">" in their first 8 bytes change: they are
    // found from those ">"s (a line starts at the text's start or after an
    // LF), and what lies between them is moved down as it is. The text is
    // rewritten in place: the write position never passes `copied`, and
    // everything read lies at or past it (`copied` starts a line, so the
    // look back for a line's start ends there).
    char* const chars = text.data();
    std::size_t copied = 0;
    std::size_t write = 0;
    const auto moveDown = [&](std::size_t from, std::size_t count) {
      if (write != from) std::memmove(chars + write, chars + from, count);
      write += count;
    };
    for (std::size_t at = whole.find('>'); at < bodyEnd; at = whole.find('>', at + 1)) {
      std::size_t lineStart = std::string_view::npos;
      for (std::size_t back = 0; back < 8 && lineStart == std::string_view::npos; ++back) {
        if (at - back == copied || whole[at - 1 - back] == '\n') lineStart = at - back;
      }
      if (lineStart == std::string_view::npos) continue;
      const std::size_t lineEnd = FindLineBreak(whole, lineStart);  // its CR
      const std::size_t kept = lineStart + keptFrom(whole.substr(lineStart, lineEnd - lineStart));
      moveDown(copied, lineStart - copied);
      moveDown(kept, lineEnd + 2 - kept);
      copied = lineEnd + 2;
      at = lineEnd + 1;
    }
    moveDown(copied, bodyEnd - copied);
    if (!tail.empty()) {
      const std::size_t tailKept = bodyEnd + keptFrom(tail);
      moveDown(tailKept, whole.size() - tailKept);
      text.resize(write);
      text += "\r\n";
    } else {
      text.resize(write);
    }
    return;
  }
  // Lines that stay as they are, each ended by CR LF, are copied in one run
  // with their breaks; a run ends before a line that loses a prefix or one
  // ended by a lone CR or LF.
  std::string result;
  result.reserve(text.size() + 2);
  std::size_t run = 0;
  std::size_t lineStart = 0;
  for (std::size_t i = FindLineBreak(whole); i != std::string_view::npos;
       i = FindLineBreak(whole, lineStart)) {
    const std::string_view line = whole.substr(lineStart, i - lineStart);
    const std::size_t length = LineBreakLength(whole, i);
    const std::size_t start = keptFrom(line);
    if (start > 0 || length != 2) {
      result.append(whole.substr(run, lineStart - run)).append(line.substr(start)).append("\r\n");
      run = i + length;
    }
    lineStart = i + length;
  }
  result.append(whole.substr(run, lineStart - run));
  if (lineStart < whole.size()) {
    const std::string_view line = whole.substr(lineStart);
    result.append(line.substr(keptFrom(line))).append("\r\n");
  }
  text = std::move(result);
}

void NormalizeLines(TStringList& list) {
  // Each line is handled on its own, so the new list is built front to back
  // in one pass instead of inserting pieces into the old one.
  TStringList result;
  for (int i = 0; i < list.Count(); ++i) {
    std::string line = list[i];
    ReplaceAll("  ", " ", line);
    ReplaceAll(" .", ".", line);
    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    if (line.size() < 72) {
      result.Add(std::move(line));
      continue;
    }
    CollapsePunctuation(line);
    StripAbbreviationDots(line);
    std::size_t start = 0;  // the rest is line[start..]
    while (line.size() - start > 70) {
      std::size_t cut = line.find_first_of(".!?", start + 49);
      std::size_t end = cut == std::string::npos ? line.size() : cut + 1;
      std::size_t pieceStart = start;
      if (line[pieceStart] == ' ') ++pieceStart;
      result.Add(line.substr(pieceStart, end - pieceStart));
      start = end;
      if (start < line.size() && line[start] == ' ') ++start;
    }
    if (start < line.size()) result.Add(line.substr(start));
  }
  TStringList shrunk;
  for (int i = 0; i < result.Count(); ++i) {
    if (result[i].empty() && i > 0 && result[i - 1].empty()) continue;
    shrunk.Add(result[i]);
  }
  list = std::move(shrunk);
}

namespace {

// The letter a look-alike character stands for, or 0 when it stays.
char LookalikeLetter(unsigned char c, unsigned char previous, unsigned char next) {
  const bool letterBeside = IsLetterChar(previous) || IsLetterChar(next);
  switch (c) {
    case '@':
      return 'a';
    case 174:
      return 'R';
    case '9':
      return letterBeside ? 'g' : 0;
    case '6':
      return letterBeside ? 'G' : 0;
    case '!':
    case '1':
      return letterBeside ? 'i' : 0;
    case '|':
      return 'i';
    case 'l':
      return IsUpperChar(next) ? 'I' : 0;
    case '0':
      return letterBeside ? 'o' : 0;
    case '$':
      return IsDigitChar(next) ? 0 : 's';
    case 162:
      return IsDigitChar(previous) ? 0 : 'c';
    case 167:
      return 's';
    case 199:
      return 'C';
    case 209:
      return 'N';
    case 215:
      return 'x';
    case 216:
      return 'o';
    case 221:
      return 'Y';
    case 223:
      return 'B';
    case 231:
      return 'c';
    case 240:
      return 'd';
    case 241:
      return 'n';
    case 254:
      return 'p';
    default:
      break;
  }
  if (c >= 192 && c <= 197) return 'A';
  if (c >= 200 && c <= 203) return 'E';
  if (c >= 204 && c <= 207) return 'I';
  if (c >= 210 && c <= 214) return 'O';
  if (c >= 217 && c <= 220) return 'U';
  if (c >= 224 && c <= 230) return 'a';
  if (c >= 232 && c <= 235) return 'e';
  if (c >= 236 && c <= 239) return 'i';
  if (c >= 242 && c <= 246) return 'o';
  if (c >= 249 && c <= 252) return 'u';
  if (c == 253 || c == 255) return 'y';
  return 0;
}

constexpr std::size_t kRewriteLimit = 100000;

// The text with `pad` before and after it.
std::string Padded(std::string_view text, std::string_view pad) {
  std::string result;
  result.reserve(text.size() + 2 * pad.size());
  result.append(pad).append(text).append(pad);
  return result;
}

}  // namespace

bool NormalizeLookalikeChars(std::string& text) {
  if (text.size() > kRewriteLimit) return false;
  const std::string padded = Padded(TrimText(text), " ");
  // The output is built left to right: the character before is the output's
  // last one (earlier replacements applied), the one after is still the
  // input's.
  std::string out;
  out.reserve(padded.size());
  out += ' ';
  const std::size_t last = padded.size() - 1;
  for (std::size_t i = 1; i < last; ++i) {
    const unsigned char c = static_cast<unsigned char>(padded[i]);
    const unsigned char next = static_cast<unsigned char>(padded[i + 1]);
    if (c == '/' && next == '\\') {
      out += 'A';
      ++i;
      continue;
    }
    if (c == '\\' && next == '/') {
      out += 'V';
      ++i;
      continue;
    }
    const char letter = LookalikeLetter(c, static_cast<unsigned char>(out.back()), next);
    out += letter ? letter : static_cast<char>(c);
  }
  out += ' ';
  const bool changed = out != padded;
  text = std::move(out);
  return changed;
}

bool JoinSpacedLetters(std::string& text) {
  const std::string padded = Padded(text, "  ");
  if (padded.size() > kRewriteLimit) return false;
  const std::size_t n = padded.size();

  // 1: letters and spaces stay; anything else vanishes between two letters
  // and becomes a space elsewhere. The character before is the output's.
  std::string clean;
  clean.reserve(n);
  clean += padded[0];
  for (std::size_t i = 1; i + 2 < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(padded[i]);
    if (IsLetterOrSpace(c)) {
      clean += static_cast<char>(c);
    } else if (IsLetterChar(static_cast<unsigned char>(clean.back())) &&
               IsLetterChar(static_cast<unsigned char>(padded[i + 1]))) {
      // dropped
    } else {
      clean += ' ';
    }
  }
  clean.append(padded, n - 2, 2);

  // 2: join single letters separated by one space.
  const std::size_t m = clean.size();
  auto single = [&](std::size_t p) {
    return p >= 1 && p + 1 < m && IsLetterChar(static_cast<unsigned char>(clean[p])) &&
           clean[p - 1] == ' ' && clean[p + 1] == ' ';
  };
  std::string joined;
  joined.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    if (clean[i] == ' ' && i >= 2 && i + 2 < m && single(i - 1) && single(i + 1)) continue;
    joined += clean[i];
  }

  // 3: runs of spaces shrink to one; trimmed.
  ReplaceAllChecked("  ", " ", joined);
  text = TrimText(joined);
  return true;
}

int LongestSpaceRun(std::string_view text) {
  int best = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != ' ') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j < text.size()) best = std::max(best, static_cast<int>(j - i) - 1);
    i = j;
  }
  return best;
}

void SplitByPredicate(std::string_view text, TCharClass charClass, TStringList& list) {
  list.Clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (charClass(static_cast<unsigned char>(text[i]))) {
      list.Add(std::string(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (start < text.size()) list.Add(std::string(text.substr(start)));
}

void ForEachWord(std::string_view text, const std::function<void(std::string&&)>& use) {
  // The pieces SplitByPredicate cuts at invisible characters, one at a time.
  std::size_t start = 0;
  auto piece = [&](std::size_t end) {
    std::string word = TrimText(KeepCharsMatchingCopy(text.substr(start, end - start), IsLetterChar));
    if (!word.empty()) use(std::move(word));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!IsInvisibleChar(static_cast<unsigned char>(text[i]))) continue;
    piece(i);
    start = i + 1;
  }
  if (start < text.size()) piece(text.size());
}

void ParseIntoWords(std::string_view text, TStringList& list) {
  list.Clear();
  ForEachWord(text, [&list](std::string&& word) { list.Add(std::move(word)); });
}

// ---------------------------------------------------------------------------
// Extraction and judging

namespace {

// What CutWebAddresses asks of a token, read in one walk over its dots: how
// many there are, whether two stand together, and whether one starts
// ".com", ".net" or ".org".
struct TWebToken {
  std::size_t Dots = 0;
  bool DoubleDot = false;
  bool KnownSuffix = false;
};

#if defined(__SSE2__)
// A bit for each of the sixteen bytes at `at` that is not visible. A byte is
// visible exactly when its value less 33, read without a sign, is at most
// 126 - 33; the sign bit flipped, that is a signed test.
unsigned InvisibleBytes(const char* at) {
  const __m128i first = _mm_set1_epi8(33);
  const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i last = _mm_set1_epi8(static_cast<char>((126 - 33) ^ 0x80));
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpgt_epi8(_mm_xor_si128(_mm_sub_epi8(chunk, first), sign), last)));
}
#endif

// The first place in [from, to) of a byte that is not visible, `to` when
// there is none: a token's end. Looked for sixteen bytes at a time, as the
// tokens of a text whose lines were joined run long.
std::size_t VisibleRunEnd(std::string_view text, std::size_t from, std::size_t to) {
  const char* const chars = text.data();
  std::size_t at = from;
#if defined(__SSE2__)
  for (; at + 16 <= to; at += 16) {
    const unsigned invisible = InvisibleBytes(chars + at);
    if (invisible != 0) return at + static_cast<std::size_t>(__builtin_ctz(invisible));
  }
#endif
  for (; at < to; ++at)
    if (!IsVisibleChar(static_cast<unsigned char>(chars[at]))) return at;
  return to;
}

// The first "." at or after `from`; npos when none. The dots of a text of
// sentences stand a few dozen bytes apart: a search of sixteen bytes at a
// time in place costs less than a library call for each.
std::size_t FindDot(std::string_view text, std::size_t from) {
  const char* const chars = text.data();
  const std::size_t n = text.size();
  std::size_t at = from;
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.');
  for (; at + 16 <= n; at += 16) {
    const auto dots = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + at)), dot)));
    if (dots != 0) return at + static_cast<std::size_t>(__builtin_ctz(dots));
  }
#endif
  for (; at < n; ++at)
    if (chars[at] == '.') return at;
  return std::string_view::npos;
}

// `readable` says how many bytes from the token's start may be read: with
// enough, its dots are found sixteen bytes at a time (they are few, and a
// token of joined lines runs long).
TWebToken JudgeWebToken(std::string_view token, std::size_t readable) {
  TWebToken judged;
  const char* const chars = token.data();
  const std::size_t n = token.size();
  const auto lookAt = [&](std::size_t p) {
    ++judged.Dots;
    if (p + 1 < n && chars[p + 1] == '.') judged.DoubleDot = true;
    if (n - p - 1 >= 3 && (std::memcmp(chars + p + 1, "com", 3) == 0 || std::memcmp(chars + p + 1, "net", 3) == 0 ||
                           std::memcmp(chars + p + 1, "org", 3) == 0))
      judged.KnownSuffix = true;
  };
  std::size_t p = 0;
#if defined(__SSE2__)
  if (readable >= (n + 15) / 16 * 16) {
    const __m128i dot = _mm_set1_epi8('.');
    for (; p < n; p += 16) {
      unsigned dots = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + p)), dot)));
      if (n - p < 16) dots &= (1u << (n - p)) - 1;
      for (; dots != 0; dots &= dots - 1) lookAt(p + static_cast<std::size_t>(__builtin_ctz(dots)));
    }
    return judged;
  }
#endif
  for (; p < n; ++p)
    if (chars[p] == '.') lookAt(p);
  return judged;
}

// The first place p at or after `to` with every byte of [p, from) visible:
// a token's start. Looked for sixteen bytes at a time, back from `from`.
std::size_t VisibleRunStart(std::string_view text, std::size_t to, std::size_t from) {
  const char* const chars = text.data();
  std::size_t at = from;
#if defined(__SSE2__)
  for (; at >= to + 16; at -= 16) {
    const unsigned invisible = InvisibleBytes(chars + at - 16);
    if (invisible != 0) return at - 16 + static_cast<std::size_t>(32 - __builtin_clz(invisible));
  }
#endif
  while (at > to && IsVisibleChar(static_cast<unsigned char>(chars[at - 1]))) --at;
  return at;
}

// The shortened text's part before the scan: written out, or, for a list
// alone, only its length kept. Its last byte is never visible (it stood
// before a token), so the count answers as the text would: "not visible".
template <bool Write>
struct TCutPrefix;

template <>
struct TCutPrefix<true> {
  std::string Text;
  std::size_t size() const { return Text.size(); }
  bool empty() const { return Text.empty(); }
  char At(std::size_t p) const { return Text[p]; }
  void append(std::string_view from, std::size_t at, std::size_t count) { Text.append(from.substr(at, count)); }
};

template <>
struct TCutPrefix<false> {
  std::size_t Size = 0;
  std::size_t size() const { return Size; }
  bool empty() const { return Size == 0; }
  char At(std::size_t /*p*/) const { return ' '; }
  void append(std::string_view /*from*/, std::size_t /*at*/, std::size_t count) { Size += count; }
};

}  // namespace

namespace {

// The cut of CutWebAddresses; with `Write` false only the list is made and
// the text is left as it is, without a list (null) only the text is cut.
// The list does not depend on the shortened text's bytes before the scan
// position: every token is read past `out` (below), so `out` need only be
// counted, not written.
template <bool Write>
void CutOrListWebAddresses(std::string_view text, std::string* shortened, TStringList* list) {
  // The shortened text is `out` followed by text[in..]; positions below are
  // in the shortened text. Taken tokens are skipped instead of erased, so the
  // whole cut is one pass. A position p at or past out.size() is
  // text[p + removed]: what lies there was never moved.
  TCutPrefix<Write> out;
  std::size_t in = 0;
  std::size_t removed = 0;            // in - out.size(): the length of the tokens taken
  const std::size_t n = text.size();  // the shortened text's length is n - removed
  auto at = [&](std::size_t p) -> unsigned char {
    return static_cast<unsigned char>(p < out.size() ? out.At(p) : text[p + removed]);
  };

  std::size_t scan = 0;
  for (;;) {
    // Every scan position lies past `out` (a cut ends after its dot).
    const std::size_t found = FindDot(text, std::max(scan, out.size()) + removed);
    if (found == std::string_view::npos) break;
    const std::size_t d = found - removed;
    const std::size_t len = n - removed;
    std::size_t left = d;
    // Past `out` the bytes are read where they lie.
    left = VisibleRunStart(text, out.size() + removed, left + removed) - removed;
    while (left > 0 && left <= out.size() && IsVisibleChar(at(left - 1))) --left;
    // One past the token's end; the token never includes the text's last
    // character.
    const std::size_t right = VisibleRunEnd(text, d + removed, len - 1 + removed) - removed;
    const bool reachedEnd = right == len - 1;
    // The token lies past `out`, as the character before an earlier cut is
    // invisible and stays: it is read where it stands.
    std::string built;
    std::string_view token;
    if (left >= out.size()) {
      token = std::string_view(text).substr(left + removed, right - left);
    } else {
      for (std::size_t p = left; p < right; ++p) built += static_cast<char>(at(p));
      token = built;
    }
    bool taken = false;
    if (token.size() >= 4) {
      const std::size_t readable = token.data() == built.data() ? 0 : text.size() - (left + removed);
      const TWebToken judged = JudgeWebToken(token, readable);
      std::size_t dots = judged.Dots;
      if (reachedEnd && at(len - 1) == '.') ++dots;
      taken = !judged.DoubleDot &&
              ((dots > 2 && token[0] != '.') || token.starts_with("www.") || judged.KnownSuffix);
    }
    if (!taken) {
      // Every other dot of the same token gives the same token and answer.
      scan = std::max(right, d + 1);
      continue;
    }
    if (list != nullptr) list->Add(std::string(token));
    // Everything before the token moves into `out` and the token is stepped
    // over.
    const std::size_t copy = left - out.size();
    const std::size_t tokenLength = token.size();
    out.append(text, in, copy);
    in += copy + tokenLength;
    removed = in - out.size();
    scan = d + 1;
  }
  if constexpr (Write) {
    if (!out.empty() || in > 0) {
      out.append(text, in, text.size() - in);
      *shortened = std::move(out.Text);
    }
  }
}

}  // namespace

void CutWebAddresses(std::string& text, TStringList& list) { CutOrListWebAddresses<true>(text, &text, &list); }

void CutWebAddresses(std::string& text) { CutOrListWebAddresses<true>(text, &text, nullptr); }

void ListWebAddresses(std::string_view text, TStringList& list) {
  CutOrListWebAddresses<false>(text, nullptr, &list);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

namespace {

enum class TDomainKind { Banking, MajorVendor };

struct TKnownDomain {
  const char* Domain;  // lower case
  TDomainKind Kind;
};

// Well-known domains that phishing mail likes to imitate. They are matched
// as plain suffixes, so none may end another common name: "ing.com" made
// mindspring.com a bank, "td.com" world.std.com, "chase.com" purchase.com,
// "ubs.com" clubs.com and "apple.com" snapple.com.
constexpr TKnownDomain kKnownDomains[] = {
    // Banks, card schemes and payment services.
    {"paypal.com", TDomainKind::Banking},
    {"citibank.com", TDomainKind::Banking},
    {"citigroup.com", TDomainKind::Banking},
    {"bankofamerica.com", TDomainKind::Banking},
    {"wellsfargo.com", TDomainKind::Banking},
    {"bankofthewest.com", TDomainKind::Banking},
    {"jpmorganchase.com", TDomainKind::Banking},
    {"usbank.com", TDomainKind::Banking},
    {"wachovia.com", TDomainKind::Banking},
    {"wamu.com", TDomainKind::Banking},
    {"suntrust.com", TDomainKind::Banking},
    {"pnc.com", TDomainKind::Banking},
    {"keybank.com", TDomainKind::Banking},
    {"firstunion.com", TDomainKind::Banking},
    {"bbt.com", TDomainKind::Banking},
    {"capitalone.com", TDomainKind::Banking},
    {"fleetboston.com", TDomainKind::Banking},
    {"bankone.com", TDomainKind::Banking},
    {"huntington.com", TDomainKind::Banking},
    {"fifththird.com", TDomainKind::Banking},
    {"hsbc.com", TDomainKind::Banking},
    {"hsbc.co.uk", TDomainKind::Banking},
    {"barclays.co.uk", TDomainKind::Banking},
    {"lloydstsb.com", TDomainKind::Banking},
    {"natwest.com", TDomainKind::Banking},
    {"halifax.co.uk", TDomainKind::Banking},
    {"rbs.co.uk", TDomainKind::Banking},
    {"nationwide.co.uk", TDomainKind::Banking},
    {"abbeynational.co.uk", TDomainKind::Banking},
    {"santander.com", TDomainKind::Banking},
    {"deutsche-bank.de", TDomainKind::Banking},
    {"usaa.com", TDomainKind::Banking},
    {"credit-suisse.com", TDomainKind::Banking},
    {"abnamro.com", TDomainKind::Banking},
    {"ingdirect.com", TDomainKind::Banking},
    {"rbc.com", TDomainKind::Banking},
    {"scotiabank.com", TDomainKind::Banking},
    {"tdbank.com", TDomainKind::Banking},
    {"bmo.com", TDomainKind::Banking},
    {"cibc.com", TDomainKind::Banking},
    {"westpac.com.au", TDomainKind::Banking},
    {"commbank.com.au", TDomainKind::Banking},
    {"anz.com.au", TDomainKind::Banking},
    {"visa.com", TDomainKind::Banking},
    {"mastercard.com", TDomainKind::Banking},
    {"americanexpress.com", TDomainKind::Banking},
    {"discovercard.com", TDomainKind::Banking},
    {"westernunion.com", TDomainKind::Banking},
    {"e-gold.com", TDomainKind::Banking},
    {"schwab.com", TDomainKind::Banking},
    // Large software, hardware, retail, auction, travel and security-software
    // companies, a domain registrar and a deposit-insurance agency.
    {"microsoft.com", TDomainKind::MajorVendor},
    {"ibm.com", TDomainKind::MajorVendor},
    {"compaq.com", TDomainKind::MajorVendor},
    {"amazon.com", TDomainKind::MajorVendor},
    {"ebay.com", TDomainKind::MajorVendor},
    {"expedia.com", TDomainKind::MajorVendor},
    {"symantec.com", TDomainKind::MajorVendor},
    {"mcafee.com", TDomainKind::MajorVendor},
    {"networksolutions.com", TDomainKind::MajorVendor},
    {"fdic.gov", TDomainKind::MajorVendor},
};

bool IsKnownDomain(std::string_view host, TDomainKind kind) {
  const std::string lower = LowerCase1252(host);
  for (const TKnownDomain& entry : kKnownDomains) {
    if (entry.Kind == kind && EndsWith(lower, entry.Domain)) return true;
  }
  return false;
}

bool SameLetterIgnoringCase(char a, char b) {
  return LowerChar1252(static_cast<unsigned char>(a)) ==
         LowerChar1252(static_cast<unsigned char>(b));
}

bool IsVowel(unsigned char c) {
  switch (LowerChar1252(c)) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
    case 'y':
      return true;
    default:
      return false;
  }
}

// Removes `count` characters at the first occurrence of `part` found
// ignoring case.
void RemoveAtFirst(std::string& text, std::string_view part, std::size_t count) {
  const int pos = FindTextCIFrom(text, part, 1);
  if (pos > 0) text.erase(static_cast<std::size_t>(pos - 1), count);
}

}  // namespace

bool IsBankingDomain(std::string_view host) {
  return IsKnownDomain(host, TDomainKind::Banking);
}

bool IsMajorVendorDomain(std::string_view host) {
  return IsKnownDomain(host, TDomainKind::MajorVendor);
}

int ConsonantRunScore(std::string_view name) {
  std::string text(name);
  RemoveAtFirst(text, "mc", 1);
  RemoveAtFirst(text, "van", 2);
  RemoveAtFirst(text, "von", 2);
  while (!text.empty() && IsDigitChar(static_cast<unsigned char>(text.back()))) text.pop_back();
  // Going backwards, each character is compared with its untouched
  // predecessor: runs of one letter keep their first character.
  std::string collapsed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && SameLetterIgnoringCase(text[i], text[i - 1])) continue;
    collapsed += text[i];
  }
  int score = 0;
  int run = 0;
  for (std::size_t i = 0; i + 1 < collapsed.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(collapsed[i]);
    const unsigned char next = static_cast<unsigned char>(collapsed[i + 1]);
    if (IsLetterChar(c)) {
      if (IsVowel(c)) {
        run = 0;
      } else if (IsUpperChar(c) && IsLowerChar(next)) {
        run = 1;
      } else {
        ++run;
      }
    } else if (IsDigitChar(c)) {
      ++run;
    } else {
      run = 0;
    }
    if (run > 2) ++score;
    if (run > 3) ++score;
  }
  return score;
}

}  // namespace halvorn
