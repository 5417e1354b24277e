#include "message/message_checksums.h"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <set>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "foundation/app/developer_mode.h"
#include "foundation/app/statistics_hooks.h"
#include "foundation/crypto/md5.h"
#include "foundation/files/file_helpers.h"
#include "foundation/regex/reg_ex_wrappers.h"
#include "foundation/regex/url_extraction.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/html_parser.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/quor_thread.h"
#include "message/email_address.h"
#include "message/host_and_domain.h"
#include "message/mail_providers.h"
#include "message/simple_html.h"

namespace halvorn {

namespace {

// The detail level of checksum trace lines.
constexpr int kSumsTraceLevel = 11;
// Arrays up to this length have their repeats removed by the plain scan.
constexpr std::size_t kDirectDuplicateScan = 256;
// Only this many trailing bytes of an attachment are hashed.
constexpr std::size_t kStreamTail = 1024;

// The texts of the regular expressions below are written for the program's
// own engine: "\" before any character that is not a letter or digit makes
// it literal.
std::string LiteralPattern(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!IsLetterChar(u) && !IsDigitChar(u) && u < 128) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// How often a byte turns up in mail text, roughly: 0 for the rarest. Letters
// count in either case, from the usual English order; other bytes as a
// middling letter, the blank as the most common of all.
int ByteCommonness(char c) {
  static constexpr std::string_view kLettersByCount = "zqjxkvbpgywfmculdrhsnioate";
  const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  if (lower == ' ') return 100;
  const std::size_t rank = kLettersByCount.find(lower);
  return rank == std::string_view::npos ? 12 : static_cast<int>(rank);
}

// A literal looked for with ASCII letters in either case, and the place of
// its least common pair of neighbouring bytes, by which it is searched. A
// pair of common letters, and most of all one of the commonest English
// pairs ("you" begins many a sentence of mail), is a poor anchor.
struct TCaseBlindLiteral {
  explicit TCaseBlindLiteral(std::string_view text) : Text(text) {
    const auto pairCommonness = [&](std::size_t k) {
      static constexpr std::string_view kCommonPairs[] = {"th", "he", "in", "er", "an", "re", "on", "at", "en",
                                                          "nd", "ou", "yo", "ha", "es", "or", "ng", "it", "is", "to"};
      const char pair[2] = {LowerAscii(text[k]), LowerAscii(text[k + 1])};
      const bool common = std::find(std::begin(kCommonPairs), std::end(kCommonPairs),
                                    std::string_view(pair, 2)) != std::end(kCommonPairs);
      return ByteCommonness(text[k]) + ByteCommonness(text[k + 1]) + (common ? 40 : 0);
    };
    for (std::size_t k = 1; k + 1 < text.size(); ++k)
      if (pairCommonness(k) < pairCommonness(Anchor)) Anchor = k;
  }
  static char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

  std::string_view Text;
  std::size_t Anchor = 0;
};

// Whether the text holds the literal: a cheap test before a pattern that
// cannot match without it. The places of the literal's anchor pair, in
// either case, are found sixteen at a time and the literal compared around
// each.
bool HoldsCI(std::string_view text, const TCaseBlindLiteral& wanted) {
  const std::string_view literal = wanted.Text;
  const auto lower = TCaseBlindLiteral::LowerAscii;
  if (literal.empty()) return true;
  if (literal.size() > text.size()) return false;
  const auto matchesAt = [&](std::size_t from) {
    for (std::size_t k = 0; k < literal.size(); ++k)
      if (lower(text[from + k]) != lower(literal[k])) return false;
    return true;
  };
  const std::size_t last = text.size() - literal.size();
  std::size_t from = 0;
#if defined(__SSE2__)
  if (literal.size() >= 2) {
    const std::size_t anchor = wanted.Anchor;
    // A letter is compared with its 0x20 bit set, which only its two cases
    // give; any other byte as it is.
    const auto byteMask = [](char c) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      return std::pair{_mm_set1_epi8(letter ? 0x20 : 0), _mm_set1_epi8(letter ? static_cast<char>(c | 0x20) : c)};
    };
    const auto [firstBit, firstByte] = byteMask(literal[anchor]);
    const auto [secondBit, secondByte] = byteMask(literal[anchor + 1]);
    for (; from + 16 <= last + 1; from += 16) {
      const char* const at = text.data() + from + anchor;
      const __m128i here = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), firstBit);
      const __m128i next = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), secondBit);
      for (auto hits = static_cast<unsigned>(_mm_movemask_epi8(
               _mm_and_si128(_mm_cmpeq_epi8(here, firstByte), _mm_cmpeq_epi8(next, secondByte))));
           hits != 0; hits &= hits - 1)
        if (matchesAt(from + static_cast<std::size_t>(__builtin_ctz(hits)))) return true;
    }
  }
#endif
  for (; from <= last; ++from)
    if (matchesAt(from)) return true;
  return false;
}

// Links to the program itself and to the free-mail providers say nothing
// about the mail that carries them. `port` is ":" and the link port.
bool IsSkippedLink(std::string_view link, std::string_view port) {
  // One walk over the link, which is short: every mark of the program's own
  // links begins with "l" or ":", and the providers' domains are looked for
  // around each dot. The host is a piece of the link, its "+" read as
  // blanks, unless the link holds a "%": without one, a link that does not
  // name a provider's domain cannot have it in its host, and is not parsed.
  // The domains are lower-case ASCII, which lower-casing the link makes only
  // of ASCII: they are compared in either case where the link lies.
  const std::size_t size = link.size();
  const auto holdsDomainAt = [&](std::size_t dot) {
    for (const std::string_view domain : kFreeMailDomains) {
      const std::size_t offset = domain.find('.');
      if (dot < offset || dot - offset + domain.size() > size) continue;
      const char* const from = link.data() + (dot - offset);
      std::size_t k = 0;
      while (k < domain.size() && (IsUpperChar(static_cast<unsigned char>(from[k]))
                                       ? static_cast<char>(from[k] + ('a' - 'A'))
                                       : from[k]) == domain[k])
        ++k;
      if (k == domain.size()) return true;
    }
    return false;
  };
  bool parse = false;
  // Answers true when the byte at `i`, one of the four marks, ends the walk.
  const auto skippedAt = [&](std::size_t i) {
    switch (link[i]) {
      case 'l':
        return link.substr(i).starts_with("localhost");
      case ':': {
        const std::string_view rest = link.substr(i);
        if (rest.starts_with(":6173")) return true;  // mail processed before a port change
        if (!rest.starts_with(port)) return false;
        const std::size_t end = i + port.size();
        return end == size || link[end] == '/' || link[end] == '?';
      }
      case '%':
        parse = true;
        return false;
      default:  // '.'
        parse = parse || holdsDomainAt(i);
        return false;
    }
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: only the places of the marks are looked at.
  const __m128i ell = _mm_set1_epi8('l');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i dot = _mm_set1_epi8('.');
  for (; i + 16 <= size; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(link.data() + i));
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, ell), _mm_cmpeq_epi8(chunk, colon)),
                                       _mm_or_si128(_mm_cmpeq_epi8(chunk, percent), _mm_cmpeq_epi8(chunk, dot)));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(marks)); bits != 0; bits &= bits - 1)
      if (skippedAt(i + static_cast<std::size_t>(__builtin_ctz(bits)))) return true;
  }
#endif
  for (; i < size; ++i) {
    const char c = link[i];
    if ((c == 'l' || c == ':' || c == '%' || c == '.') && skippedAt(i)) return true;
  }
  if (!parse) return false;
  const std::string host = LowerCase1252(HostOfUrl(link));
  return std::any_of(
      kFreeMailDomains.begin(), kFreeMailDomains.end(),
      [&](std::string_view domain) { return host.find(domain) != std::string::npos; });
}

// Whether the URL search may find a link in the text: every link it finds
// holds a "://", of the text as it is or with its CR LF pairs taken out, so
// a text where no ":" is followed by "/", "/" with only CR and LF bytes
// between them holds none.
bool MayHoldSchemeMark(std::string_view text) {
  const auto slashAfter = [&](std::size_t& at) {
    while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) ++at;
    return at < text.size() && text[at] == '/';
  };
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    std::size_t at = colon + 1;
    if (!slashAfter(at)) continue;
    ++at;
    if (slashAfter(at)) return true;
  }
  return false;
}

// One replacement over a text of lines, each ended by CR LF (the form
// TStringList::Text gives); the text is replaced, in that form again, only
// when it changed. The pattern cannot match unless the text holds
// `required` (in either case), which is looked for first.
bool ReplaceInText(const std::string& pattern, const std::string& replacement, std::uint8_t options,
                   const TCaseBlindLiteral& required, std::string& text) {
  if (!HoldsCI(text, required)) return false;
  std::string result = text;
  RegExReplace(pattern, text, replacement, result, options);
  if (result == text) return false;
  text = TextAsLines(result);
  return true;
}

// A count for each of up to kDirectDuplicateScan values, in an
// open-addressed table on the stack.
class TSmallValueCounts {
 public:
  std::uint16_t& Of(std::uint32_t value) {
    std::size_t slot = (value * 0x9E3779B1u) >> (32 - kBits);
    while (FUsed[slot] && FValues[slot] != value) slot = (slot + 1) & (kSlots - 1);
    if (!FUsed[slot]) {
      FUsed[slot] = true;
      FValues[slot] = value;
      FCounts[slot] = 0;
    }
    return FCounts[slot];
  }

 private:
  static constexpr int kBits = 9;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;
  static_assert(kSlots >= 2 * kDirectDuplicateScan);
  std::array<bool, kSlots> FUsed{};
  std::array<std::uint32_t, kSlots> FValues;
  std::array<std::uint16_t, kSlots> FCounts;
};

// The same counts for an array of any length, in a table on the heap.
class TLargeValueCounts {
 public:
  explicit TLargeValueCounts(std::size_t values) {
    while ((std::size_t{1} << FBits) < 2 * values) ++FBits;
    FSlots.resize(std::size_t{1} << FBits);
  }
  std::uint32_t& Of(std::uint32_t value) {
    const std::size_t mask = FSlots.size() - 1;
    std::size_t slot = static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ull) >> (64 - FBits));
    while (FSlots[slot].Used && FSlots[slot].Value != value) slot = (slot + 1) & mask;
    TSlot& found = FSlots[slot];
    if (!found.Used) {
      found.Used = true;
      found.Value = value;
    }
    return found.Count;
  }

 private:
  struct TSlot {
    std::uint32_t Value = 0;
    std::uint32_t Count = 0;
    bool Used = false;
  };
  int FBits = 4;
  std::vector<TSlot> FSlots;
};

// The duplicate rule over array[0, length) from place `from` on: each repeat
// of an entry later on is replaced by the last entry, which is checked in
// its turn. `counts` holds how many entries of each value lie at or after
// the current place, so that only a value with a repeat is scanned for, and
// only up to its last. Stops before a place once `budget` entries have been
// looked at; answers that place (`length` when done).
template <class TCounts>
std::size_t ScanForRepeats(TCheckSumArray& array, TCounts& counts, std::size_t from,
                           std::size_t& length, std::size_t budget) {
  std::size_t looked = 0;
  for (std::size_t i = from; i < length; ++i) {
    if (looked > budget) return i;
    auto& later = counts.Of(array[i]);
    --later;
    std::size_t j = i + 1;
    for (; later > 0 && j < length;) {
      if (array[j] == array[i]) {
        array[j] = array[length - 1];
        --length;
        --later;
      } else {
        ++j;
      }
    }
    looked += j - i;
  }
  return length;
}

// The same rule from place `from` on, visiting only the repeats: the places
// of each value are kept, and at the first later place of the value a
// repeat at the tail is dropped, anything else at the tail moves into the
// place. Linear but for the sets' logarithm, whatever the input.
void RemoveRepeatsByPlaces(TCheckSumArray& array, std::size_t from, std::size_t& length) {
  std::unordered_map<std::uint32_t, std::set<std::size_t>> places;
  for (std::size_t i = from; i < length; ++i) places[array[i]].insert(i);
  for (std::size_t i = from; i < length; ++i) {
    std::set<std::size_t>& mine = places[array[i]];
    for (auto later = mine.upper_bound(i); later != mine.end(); later = mine.upper_bound(i)) {
      const std::size_t last = length - 1;
      --length;
      if (array[last] == array[i]) {
        mine.erase(last);
        continue;
      }
      const std::size_t place = *later;
      mine.erase(later);
      std::set<std::size_t>& theirs = places[array[last]];
      theirs.erase(last);
      theirs.insert(place);
      array[place] = array[last];
    }
  }
}

std::mutex gOwnImagesMutex;
TCheckSumArray& OwnImages() {
  static auto* images = new TCheckSumArray;
  return *images;
}

}  // namespace

std::uint32_t Md5To24Bits(const TMD5Digest& digest) {
  return static_cast<std::uint32_t>(digest[1]) | (static_cast<std::uint32_t>(digest[2]) << 8) |
         (static_cast<std::uint32_t>(digest[3]) << 16);
}

std::uint32_t CheckSumOfText(std::string_view text) {
  // Most texts reach here lower-cased already and are hashed where they lie.
  if (std::none_of(text.begin(), text.end(), [](char c) { return IsUpperChar(static_cast<unsigned char>(c)); }))
    return Md5To24Bits(MD5String(text));
  std::string lower(text);
  for (char& c : lower) {
    if (IsUpperChar(static_cast<unsigned char>(c))) c = static_cast<char>(c + ('a' - 'A'));
  }
  return Md5To24Bits(MD5String(lower));
}

std::uint32_t CheckSumOfStream(std::string_view stream) {
  if (stream.size() > kStreamTail) stream.remove_prefix(stream.size() - kStreamTail);
  return Md5To24Bits(MD5String(stream));
}

void SetCheckSumType(int type, std::uint32_t& checksum) {
  checksum = (checksum & CheckSumMask) | (static_cast<std::uint32_t>(type & 0xFF) << 24);
}

int CheckSumType(std::uint32_t checksum) {
  if (checksum == 0 || checksum >= 0x0B000000) return cstNone;
  return static_cast<int>(checksum >> 24);
}

bool IsPairChecksum(std::uint32_t checksum) {
  const int type = CheckSumType(checksum);
  return type == cstReceivedAddrPair || type == cstOtherPair;
}

std::array<std::uint32_t, 2> MakeChecksumPair(std::uint32_t value, int index, int type) {
  const std::uint32_t top = static_cast<std::uint32_t>(type & 0xFF) << 24;
  const std::uint32_t slot = static_cast<std::uint32_t>(index) & 0x7F;
  return {top | ((value & 0xFFFF) << 8) | 0x80 | slot, top | ((value >> 16) << 8) | slot};
}

TPairChecksumParts SplitPairChecksum(std::uint32_t checksum) {
  TPairChecksumParts parts;
  parts.Index = static_cast<int>(checksum & 0x7F);
  parts.LowHalf = (checksum & 0x80) != 0;
  parts.Half = static_cast<std::uint16_t>((checksum >> 8) & 0xFFFF);
  return parts;
}

void AppendAddressPairChecksums(const std::vector<std::uint32_t>& values, int type,
                                TCheckSumArray& array) {
  if (values.empty()) return;
  int index = 0;
  for (const std::uint32_t checksum : array) {
    if (IsPairChecksum(checksum)) index = std::max(index, SplitPairChecksum(checksum).Index + 1);
  }
  for (const std::uint32_t value : values) {
    const auto pair = MakeChecksumPair(value, index, type);
    array.push_back(pair[0]);
    array.push_back(pair[1]);
    index = (index + 1) & 0x7F;
  }
}

bool RemoveDuplicateChecksums(TCheckSumArray& array) {
  std::size_t length = array.size();
  if (length <= kDirectDuplicateScan) {
    // The rule as it reads, which for a message's few dozen sums costs less
    // than any index.
    TSmallValueCounts counts;
    for (const std::uint32_t value : array) ++counts.Of(value);
    ScanForRepeats(array, counts, 0, length, SIZE_MAX);
  } else {
    // Longer arrays are scanned the same way while the scans stay short
    // (hundreds of sentences with a few repeats close together); a text made
    // to have many repeats far apart goes on with the index of places.
    TLargeValueCounts counts(length);
    for (const std::uint32_t value : array) ++counts.Of(value);
    const std::size_t stopped = ScanForRepeats(array, counts, 0, length, 16 * length + 4096);
    if (stopped < length) RemoveRepeatsByPlaces(array, stopped, length);
  }
  const bool removed = length != array.size();
  array.resize(length);
  return removed;
}

void RecordOwnImageChecksums(const std::vector<std::string>& images) {
  TCheckSumArray checksums;
  for (const std::string& image : images) {
    checksums.push_back(CheckSumOfStream(image));
    SetCheckSumType(cstImage, checksums.back());
  }
  std::lock_guard<std::mutex> lock(gOwnImagesMutex);
  OwnImages() = std::move(checksums);
}

TCheckSumArray OwnImageChecksums() {
  std::lock_guard<std::mutex> lock(gOwnImagesMutex);
  return OwnImages();
}

bool IsOwnImageChecksum(std::uint32_t checksum) {
  std::lock_guard<std::mutex> lock(gOwnImagesMutex);
  const TCheckSumArray& images = OwnImages();
  return std::find(images.begin(), images.end(), checksum) != images.end();
}

void TPendingChecksums::Flush(TCheckSumArray& array, TSimpleHtml* trace) {
  // All texts lower-cased in one pass, which the compiler makes many bytes
  // at a time: most of them are sentences that hold no capital at all.
  for (char& c : FTexts) c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  std::vector<std::string_view> views;
  views.reserve(FEntries.size());
  std::size_t from = 0;
  for (const TEntry& entry : FEntries) {
    views.emplace_back(FTexts.data() + from, entry.End - from);
    from = entry.End;
  }
  std::vector<TMD5Digest> digests(views.size());
  MD5Many(views.data(), views.size(), digests.data());
  array.reserve(array.size() + digests.size());
  const bool traced = trace != nullptr && FKeepTrace;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    std::uint32_t checksum = Md5To24Bits(digests[i]);
    SetCheckSumType(FEntries[i].Type, checksum);
    array.push_back(checksum);
    if (traced)
      trace->AddLine(std::to_string(checksum) + FEntries[i].Label + FTraceTexts[i], kSumsTraceLevel,
                     kHtmlKindAll, true);
  }
  FTexts.clear();
  FEntries.clear();
  FTraceTexts.clear();
}

void GetSpecialBodyChecksums(const std::string& text, TCheckSumArray& array, TSimpleHtml* trace) {
  const bool developer = trace != nullptr && IsDeveloperMode();
  TPendingChecksums pending(developer);
  GetSpecialBodyChecksums(text, pending);
  pending.Flush(array, trace);
}

void GetSpecialBodyChecksums(const std::string& text, TPendingChecksums& pending) {
  std::string port(1, ':');
  port += std::to_string(CategoryRequestPort.load());

  {
    StatEnter("GetSpecialBodyChecksums cstBodyEmailAddr");
    TStringList addresses;
    ListEmailAddresses(text, addresses);
    for (int i = 0; i < addresses.Count(); ++i) {
      pending.Add(addresses[i], cstBodyEmailAddr, " cstBodyEmailAddr ");
    }
    StatLeave("GetSpecialBodyChecksums cstBodyEmailAddr", 0);
  }

  if (MayHoldSchemeMark(text)) {
    StatEnter("GetSpecialBodyChecksums cstBodyUrl");
    std::string scratch;
    // Each URL counts once, the first of those alike but for case in the
    // order found: a stable sort that ignores case puts it ahead of the
    // others. Repeats are dropped by the sort, not before it.
    std::vector<std::string_view> urls;
    TStringList held;
    ExtractUrlViews(text, scratch, urls, held);
    std::stable_sort(urls.begin(), urls.end(),
                     [](std::string_view a, std::string_view b) { return CompareText1252(a, b) < 0; });
    std::string canonical;  // its room serves every URL
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (i > 0 && CompareText1252(urls[i - 1], urls[i]) == 0) continue;
      if (IsSkippedLink(urls[i], port)) continue;
      if (!UrlWithoutScheme(urls[i], canonical)) continue;
      pending.Add(canonical, cstBodyUrl, " cstBodyUrl ");
    }
    StatLeave("GetSpecialBodyChecksums cstBodyUrl", 0);
  }

  {
    StatEnter("GetSpecialBodyChecksums cstBodyPartialUrls");
    TStringList fragments;
    CatchAllButAbandonment(
        [&]() {
          ListWebAddresses(HtmlToPlainText(text), fragments);
        },
        [&](const std::string&) {
          // What was cut out before the failure still counts.
        });
    for (int i = 0; i < fragments.Count(); ++i) {
      if (IsSkippedLink(fragments[i], port)) continue;
      pending.Add(fragments[i], cstBodyPartialUrls, " cstBodyPartialUrls ");
    }
    StatLeave("GetSpecialBodyChecksums cstBodyPartialUrls", 0);
  }
}

void PrefetchSpecialBodyChecksums(const std::string& /*text*/) {}

namespace {

// The sentences of a walk, handed on in order. The last one is kept apart
// while short pieces may still be appended to it: as a view of the walk's
// text, which stays put for the whole walk, until a piece joins it; then in
// a buffer of its own, reused, so that a long run of pieces costs linear
// time and the sentences no allocation each.
class TSentences {
 public:
  explicit TSentences(const std::function<void(std::string_view)>& take) : FTake(take) {}
  TSentences(const TSentences&) = delete;
  TSentences& operator=(const TSentences&) = delete;

  // The sentence must stay readable until the next call.
  void Add(std::string_view sentence) {
    if (FHaveLast) FTake(FLastView);
    FLastView = sentence;
    FHaveLast = true;
  }
  // A short piece joins the last sentence (an empty one when there is none).
  void Join(std::string_view piece) {
    if (!FHaveLast) Add({});
    if (FLastView.data() != FLast.data() || FLastView.size() != FLast.size()) FLast.assign(FLastView);
    FLast.append(piece);
    FLastView = FLast;
  }
  // Hands the last sentence on; the walk is complete.
  void Finish() {
    if (FHaveLast) FTake(FLastView);
    FHaveLast = false;
  }

 private:
  const std::function<void(std::string_view)>& FTake;
  std::string FLast;
  std::string_view FLastView;
  bool FHaveLast = false;
};

// The walk of the keep-all form over the prepared text: pieces are trimmed
// and blanks count.
void SplitKeptText(const std::string& text, const std::function<void(std::string_view)>& take) {
  TSentences found(take);
  std::string_view piece;
  std::size_t start = 0;
  int spaces = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ') ++spaces;
    if (c != '!' && c != '.' && c != '?') continue;
    piece = TrimTextView(std::string_view(text).substr(start, i - start));
    start = i + 1;
    if (piece.size() > 4) {
      found.Add(piece);
      spaces = 0;
    } else if (spaces < 2 && c == '.') {
      found.Join(piece);
    }
  }
  found.Finish();
  if (!piece.empty()) take(piece);
}

#if defined(__x86_64__)
// For each byte mask, the places of its set bits, lowest first: the shuffle
// that moves those bytes of eight to the front.
constexpr std::array<std::array<std::uint8_t, 8>, 256> kFrontShuffles = [] {
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned count = 0;
    for (std::uint8_t bit = 0; bit < 8; ++bit)
      if ((mask >> bit & 1) != 0) table[mask][count++] = bit;
    for (; count < 8; ++count) table[mask][count] = 0x80;
  }
  return table;
}();

// The letters-only walk's whole chunks of sixteen bytes where the processor
// shuffles bytes: the letters and sentence marks of each half are moved down
// by one shuffle and one store, whatever their runs; a mark among them then
// ends its piece at its place. Answers how far it read.
template <typename EndPiece>
__attribute__((target("ssse3,popcnt"))) std::size_t ShuffleLetterChunks(const char* chars, std::size_t length,
                                                                         char* out, std::size_t& write,
                                                                         EndPiece& endPiece) {
  const __m128i beforeA = _mm_set1_epi8('a' - 1);
  const __m128i afterZ = _mm_set1_epi8('z' + 1);
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i question = _mm_set1_epi8('?');
  std::size_t read = 0;
  for (; length - read >= 16; read += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + read));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(chunk, bang),
                                       _mm_or_si128(_mm_cmpeq_epi8(chunk, dot), _mm_cmpeq_epi8(chunk, question)));
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(chunk, beforeA), _mm_cmplt_epi8(chunk, afterZ));
    const auto markBits = static_cast<unsigned>(_mm_movemask_epi8(marks));
    const unsigned kept = static_cast<unsigned>(_mm_movemask_epi8(letters)) | markBits;
    const unsigned low = kept & 0xFF;
    const unsigned high = kept >> 8;
    const __m128i lowShuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFrontShuffles[low].data()));
    const __m128i highShuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFrontShuffles[high].data()));
    const std::size_t base = write;
    const auto lowCount = static_cast<std::size_t>(__builtin_popcount(low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + base), _mm_shuffle_epi8(chunk, lowShuffle));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + base + lowCount),
                     _mm_shuffle_epi8(_mm_srli_si128(chunk, 8), highShuffle));
    for (unsigned bits = markBits; bits != 0; bits &= bits - 1) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(bits));
      write = base + static_cast<std::size_t>(__builtin_popcount(kept & ((1u << at) - 1))) + 1;
      endPiece(out[write - 1]);
    }
    write = base + static_cast<std::size_t>(__builtin_popcount(kept));
  }
  return read;
}
#endif

// The same walk for the letters-only form, made while the text is reduced
// to a to z and the sentence marks in place: no blank survives, so nothing
// needs trimming and a short piece before a "." always joins the last
// sentence.
void SplitLetterText(std::string& text, const std::function<void(std::string_view)>& take) {
  constexpr std::uint8_t kDropped = 0, kLetter = 1, kMark = 2;
  static constexpr std::array<std::uint8_t, 256> kKinds = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
      const auto u = static_cast<unsigned char>(c);
      table[u] = !IsSentenceChar(u)                   ? kDropped
                 : (u == '!' || u == '.' || u == '?') ? kMark
                                                      : kLetter;
    }
    return table;
  }();
  TSentences found(take);
  // Kept characters are written from the front of a buffer of their own
  // (each one is written, and the write position moves on only for a kept
  // one), which has room for sixteen bytes past the last kept one: a run of
  // letters is copied by one sixteen-byte store. A piece lies in what is
  // already written, which later writes never reach.
  const std::size_t length = text.size();
  std::string kept(length + 16, '\0');
  char* const out = kept.data();
  const char* const chars = text.data();
  std::size_t write = 0;
  std::size_t start = 0;
  std::size_t pieceStart = 0;
  std::size_t pieceLength = 0;
  // A sentence mark, just written at out[write - 1], ends the piece since
  // the last one.
  const auto endPiece = [&](char c) {
    pieceStart = start;
    pieceLength = write - 1 - start;
    start = write;
    if (pieceLength > 4) {
      found.Add(std::string_view(out + pieceStart, pieceLength));
    } else if (c == '.') {
      found.Join(std::string_view(out + pieceStart, pieceLength));
    }
  };
  const auto walk = [&](std::size_t read) {
    const char c = chars[read];
    const std::uint8_t kind = kKinds[static_cast<unsigned char>(c)];
    out[write] = c;
    write += kind != kDropped;
    if (kind == kMark) endPiece(c);
  };
  std::size_t read = 0;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt"))
    read = ShuffleLetterChunks(chars, length, out, write, endPiece);
#endif
#if defined(__SSE2__)
  static_assert([] {
    for (int c = 0; c < 256; ++c) {
      const bool mark = c == '!' || c == '.' || c == '?';
      if ((kKinds[static_cast<std::size_t>(c)] == kMark) != mark) return false;
      if ((kKinds[static_cast<std::size_t>(c)] == kLetter) != (c >= 'a' && c <= 'z')) return false;
    }
    return true;
  }());
  // Sixteen bytes at a time: their runs of letters are moved down, each by
  // one store, found by comparing all sixteen at once; a sentence mark among
  // them is written after the runs before it and ends its piece. The chunk
  // is kept with sixteen bytes after it, so that a run is copied by one
  // store whatever its place.
  const __m128i beforeA = _mm_set1_epi8('a' - 1);
  const __m128i afterZ = _mm_set1_epi8('z' + 1);
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i question = _mm_set1_epi8('?');
  alignas(16) char bytes[32] = {};
  // Moves the runs of letters of the chunk that the mask holds.
  const auto moveRuns = [&](unsigned letters) {
    while (letters != 0) {
      const unsigned low = letters & (0u - letters);
      const unsigned from = static_cast<unsigned>(__builtin_ctz(low));
      // Adding the run's lowest bit carries past its top.
      const unsigned past = letters + low;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + write),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from)));
      write += static_cast<unsigned>(__builtin_ctz(past)) - from;
      letters &= past;
    }
  };
  for (; length - read >= 16; read += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + read));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(chunk, bang),
                                       _mm_or_si128(_mm_cmpeq_epi8(chunk, dot), _mm_cmpeq_epi8(chunk, question)));
    // Bytes above 0x7F compare as negative: below 'a', so dropped.
    unsigned letters = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(chunk, beforeA), _mm_cmplt_epi8(chunk, afterZ))));
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), chunk);
    for (auto markBits = static_cast<unsigned>(_mm_movemask_epi8(marks)); markBits != 0;
         markBits &= markBits - 1) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(markBits));
      const unsigned before = letters & ((1u << at) - 1);
      moveRuns(before);
      letters &= ~before;
      out[write++] = bytes[at];
      endPiece(bytes[at]);
    }
    moveRuns(letters);
  }
#endif
  for (; read < length; ++read) walk(read);
  found.Finish();
  if (pieceLength > 0) take(std::string_view(out + pieceStart, pieceLength));
  kept.resize(write);
  text = std::move(kept);
}

// The steps before the walk, the same for both forms.
void PrepareForSentences(std::string& text) {
  text += '.';
  StripAbbreviationDots(text);
  LowerCaseInPlace1252(text);
  StripQuotePrefixes(text);
  CollapsePunctuation(text);
  // The addresses and web addresses cut out are not wanted here; the URL
  // search only takes the line breaks out of the text.
  CutEmailAddresses(text);
  ReplaceAll("\r\n", "", text);
  CutWebAddresses(text);
}

}  // namespace

void SplitIntoSentences(std::string& text, TStringList& sentences, bool keepAll) {
  sentences.Clear();
  const std::function<void(std::string_view)> add = [&](std::string_view sentence) {
    sentences.Add(std::string(sentence));
  };
  PrepareForSentences(text);
  if (keepAll) {
    RemoveCharsMatching(text, IsControlChar);
    SplitKeptText(text, add);
  } else {
    SplitLetterText(text, add);
  }
}

void ForEachLetterSentence(std::string& text, const std::function<void(std::string_view)>& take) {
  PrepareForSentences(text);
  SplitLetterText(text, take);
}

namespace {

const std::string& TextFooterPattern() {
  static const std::string pattern = "^_{50,}.{1,200}" + LiteralPattern(kFreeMailDomains[0]) + ".*";
  return pattern;
}
constexpr std::uint8_t kTextFooterOptions =
    kRegExIgnoreCase | kRegExMultiLine | kRegExDotAll | kRegExGreedy;

const std::string& HtmlFooterPattern() {
  static const std::string pattern =
      "<hr.{1,200}" + LiteralPattern(kFreeMailDomains[0]) + ".*</html>";
  return pattern;
}
constexpr std::uint8_t kHtmlFooterOptions = kRegExDotAll | kRegExGreedy;

const std::string& TaglineLiteral() {
  static const std::string literal = "Do you " + std::string(kFreeMailTaglineName);
  return literal;
}
const std::string& TaglinePattern() {
  static const std::string pattern = "Do you " + LiteralPattern(kFreeMailTaglineName) + "!?.*";
  return pattern;
}
constexpr std::uint8_t kTaglineOptions =
    kRegExIgnoreCase | kRegExMultiLine | kRegExDotAll | kRegExGreedy;

}  // namespace

bool StripFreeMailTextFooter(std::string& text) {
  static const TCaseBlindLiteral domain(kFreeMailDomains[0]);
  return ReplaceInText(TextFooterPattern(), {}, kTextFooterOptions, domain, text);
}

bool StripFreeMailHtmlFooter(std::string& text) {
  static const TCaseBlindLiteral domain(kFreeMailDomains[0]);
  return ReplaceInText(HtmlFooterPattern(), "</html>", kHtmlFooterOptions, domain,
                       text);
}

bool StripFreeMailTagline(std::string& text) {
  static const TCaseBlindLiteral tagline(TaglineLiteral());
  return ReplaceInText(TaglinePattern(), {}, kTaglineOptions, tagline, text);
}

}  // namespace halvorn
