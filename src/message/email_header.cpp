#include "message/email_header.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/files/file_helpers.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/encoded_words.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/text_compression.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/quor_thread.h"
#include "foundation/time/clock.h"
#include "message/mime_words.h"

namespace halvorn {

namespace {

constexpr std::string_view kHeaderContentType = "Content-Type";
constexpr std::string_view kContentDisposition = "Content-Disposition";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The whole (lower-cased) value stands at the start of the word.
bool IsLeadingPartOf(std::string_view lowerValue, std::string_view word) {
  return lowerValue.size() <= word.size() && word.substr(0, lowerValue.size()) == lowerValue;
}

// A name as the look-ups compare it: its first ":" a blank, trimmed.
std::string NormalizedName(std::string_view name) {
  std::string n(name);
  const std::size_t colon = n.find(':');
  if (colon != std::string::npos) n[colon] = ' ';
  return TrimText(n);
}

// NormalizedName without a copy for the usual name, one that is its own
// normal form; `room` holds the normal form of any other.
std::string_view NormalizedNameView(std::string_view name, std::string& room) {
  if (name.find(':') == std::string::npos && TrimTextView(name).size() == name.size()) return name;
  room = NormalizedName(name);
  return room;
}

// CR and LF that are not part of a fold (CR LF followed by a blank or tab)
// become blanks.
std::string KeepOnlyFolds(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 2 < out.size() && out[i + 1] == '\n' &&
        (out[i + 2] == ' ' || out[i + 2] == '\t')) {
      ++i;
      continue;
    }
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  return out;
}

// A value split at ";" outside double quotes, an empty last piece dropped,
// every piece trimmed. Inside quotes a backslash escapes the next
// character, so an escaped quote does not end the quoted text.
std::vector<std::string> SplitParameters(std::string_view value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      pieces.push_back(TrimText(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (start < value.size()) pieces.push_back(TrimText(value.substr(start)));
  return pieces;
}

// The text of a quoted value with its escapes undone: a backslash before a
// backslash or a double quote stands for that character; other backslashes
// stay (a quoted Windows path keeps its own).
std::string WithoutQuoteEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) ++i;
    out += text[i];
  }
  return out;
}

// The piece is "name=..." for the parameter name, letter case ignored.
bool IsParameterPiece(std::string_view piece, std::string_view paramName) {
  const std::size_t eq = piece.find('=');
  return eq != std::string::npos && SameText1252(piece.substr(0, eq), paramName);
}

// A parameter value as SetParam writes it: in double quotes, with its own
// quotes and backslashes escaped, when it holds ";", a double quote, a blank
// or an encoded word ("=?"), begins with "?" (which would follow the "=" of
// "name=" as the start of one) or has a control character at an end, so
// that it reads back whole.
std::string ParameterText(std::string_view value) {
  // A blank ends a bare value for the readers that follow RFC 2045, and an
  // encoded word is read only inside quotes by some of them.
  const bool plain = value.find_first_of(" \t;\"") == std::string::npos && value.front() != '?' &&
                     value.find("=?") == std::string::npos &&
                     static_cast<unsigned char>(value.front()) > ' ' &&
                     static_cast<unsigned char>(value.back()) > ' ';
  if (plain) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Leaves the lines after the first `count`; the list keeps its settings.
void DropLeadingLines(TStringList& lines, int count) {
  if (count <= 0) return;
  if (count >= lines.Count()) {
    lines.Clear();
    return;
  }
  // Rebuilt in one pass: deleting line by line from the front would cost
  // the whole body once per header line.
  TStringList rest;
  rest.SetCaseSensitive(lines.CaseSensitive());
  rest.SetDuplicates(lines.Duplicates());
  for (int i = count; i < lines.Count(); ++i) rest.AddItem(lines.Item(i));
  const bool sorted = lines.Sorted();
  lines = std::move(rest);
  if (sorted) lines.SetSorted(true);
}

// The sources of an attachment name and the name repairs.
enum { kNameFromType, kNameFromDisposition, kNameFromContentId };
enum { kFixMultiline, kFixLengths, kFixCharacters };

}  // namespace

std::size_t HeaderTextEnd(std::string_view text, std::size_t from) {
  auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
  if (from == 0 && !text.empty() && isBreak(text[0])) return 0;
  // An empty line is a line break right after another one; CR LF is one.
  for (std::size_t i = from == 0 ? 1 : from; i < text.size(); ++i) {
    if (isBreak(text[i]) && isBreak(text[i - 1]) && !(text[i - 1] == '\r' && text[i] == '\n'))
      return i;
  }
  return std::string::npos;
}

namespace {

// Joins a folded value's lines: each later line loses its first character
// (the header's own rule) or, by RFC 5322, only the line break before it
// (`keepBlank`), and then also the folding white space between two encoded
// words, which the decoder reads as adjacent words.
std::string UnfoldLines(std::string_view value, bool keepBlank) {
  if (FindLineBreak(value) == std::string::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  bool firstLine = true;
  while (true) {
    std::size_t end = FindLineBreak(value, i);
    if (end == std::string::npos) end = value.size();
    std::string_view line = value.substr(i, end - i);
    if (!firstLine && !keepBlank && !line.empty()) {
      line.remove_prefix(1);
    } else if (!firstLine && keepBlank) {
      const std::size_t text = line.find_first_not_of(" \t");
      if (text != std::string_view::npos && line.compare(text, 2, "=?") == 0 &&
          out.size() >= 2 && out.compare(out.size() - 2, 2, "?=") == 0)
        line.remove_prefix(text);
    }
    out += line;
    firstLine = false;
    if (end == value.size()) break;
    i = end + LineBreakLength(value, end);
    if (i == value.size()) break;  // a break at the very end starts no line
  }
  return out;
}

}  // namespace

std::string UnfoldHeaderValue(std::string_view value) { return UnfoldLines(value, false); }

std::string UnfoldFieldText(std::string_view value) { return UnfoldLines(value, true); }

// ---------------------------------------------------------------------------
// Creation and the owner

TEmailHeader::TEmailHeader(TEmailHeaderOwner* owner) : FMsg(owner) {
  if (FMsg) FMsg->RegisterHeader(this);
}

TEmailHeader::~TEmailHeader() {
  if (!FMsg) return;
  try {
    FMsg->UnregisterHeader(this);
  } catch (const std::exception& e) {
    Log("EmailHeader", std::string("Could not unregister a header from its message: ") + e.what(),
        5, true);
  } catch (...) {
    Log("EmailHeader", "Could not unregister a header from its message", 5, true);
  }
}

void TEmailHeader::SetOwnerPlace(TEmailHeader* top, TEmailMsgPart* part, int depth) {
  TCriticalSectionGuard guard(FLock);
  FTop = top;
  FPart = part;
  FPartDepth = depth;
  ForgetAnswersLocked();
}

bool TEmailHeader::IsTopHeader() {
  TCriticalSectionGuard guard(FLock);
  return FMsg && FTop == this;
}

TEmailMsgPart* TEmailHeader::GetOwnerPart() {
  TCriticalSectionGuard guard(FLock);
  return FMsg ? FPart : nullptr;
}

std::uint32_t TEmailHeader::GetFlags() {
  TCriticalSectionGuard guard(FLock);
  return FFlags;
}

void TEmailHeader::AddFlags(std::uint32_t flags) {
  TCriticalSectionGuard guard(FLock);
  FFlags |= flags;
}

void TEmailHeader::ForgetAnswersLocked() {
  FAnswers = {};
  ++FChangeCount;
}

std::uint64_t TEmailHeader::ChangeCount() {
  TCriticalSectionGuard guard(FLock);
  return FChangeCount;
}

std::uint64_t TEmailHeader::TopStampLocked() {
  return FMsg && FTop && FTop != this ? FTop->ChangeCount() : 0;
}

template <class Compute>
bool TEmailHeader::RememberedLocked(TPredicate which, std::uint64_t topStamp, Compute compute) {
  TRememberedAnswer& kept = FAnswers[which];
  if (kept.Known && kept.TopStamp == topStamp) {
    FFlags |= kept.Flags;
    return kept.Answer;
  }
  // The finding runs on clear flags so that what it sets can be kept.
  const std::uint32_t before = FFlags;
  const std::uint64_t count = FChangeCount;
  FFlags = 0;
  bool answer = false;
  try {
    answer = compute();
  } catch (...) {
    FFlags |= before;
    throw;
  }
  const std::uint32_t found = FFlags;
  FFlags = before | found;
  if (FChangeCount == count) kept = {true, answer, found, topStamp};
  return answer;
}

void TEmailHeader::ChangedLocked(bool typeFields, bool linesKept) {
  if (typeFields) ForgetAnswersLocked();
  if (!linesKept) {
    FUnfoldedKnown = false;
    FNameKeysKnown = false;
  }
  FAddresses.clear();
  // Any change may move the Received lines: the relay answer is found anew.
  FLastExternalKnown = false;
  FLastExternalIndex = -1;
  FLastExternalIP.clear();
  if (FMsg) FMsg->HeaderChanged();
}

void TEmailHeader::ClearLocked() {
  const bool hadLines = !FNames.Empty() || !FLeadingLine.empty();
  FNames.Clear();
  FValues.Clear();
  FLeadingLine.clear();
  FAsRead.clear();
  FFlags = 0;
  ForgetAnswersLocked();
  FUnfoldedKnown = false;
  FUnfolded.clear();
  FNameKeysKnown = false;
  FNameKeys.clear();
  FAddresses.clear();
  FLastExternalKnown = false;
  FLastExternalIndex = -1;
  FLastExternalIP.clear();
  if (hadLines) ChangedLocked();
}

// ---------------------------------------------------------------------------
// Parsing and writing

void TEmailHeader::Clear() {
  TCriticalSectionGuard guard(FLock);
  ClearLocked();
}

namespace {

// A header field: a name before the first ":" with no blank or control
// character inside it (blanks around the name are the obsolete form, and
// allowed).
bool IsFieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::size_t begin = 0;
  std::size_t end = colon;
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (begin == end) return false;
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

std::string AsReadKey(std::string_view name, std::string_view value) {
  std::string key;
  key.reserve(name.size() + 1 + value.size());
  key.append(name).append(1, '\0').append(value);
  return key;
}

}  // namespace

bool IsHeaderSectionLine(std::string_view line, bool first, bool envelope) {
  if (line.empty()) return false;
  if (IsFieldLine(line)) return true;
  if (!first) return line[0] == ' ' || line[0] == '\t';
  return envelope && line.rfind("From ", 0) == 0;
}

void HeaderSectionOfLines(const TStringList& lines, int& end, int& body) {
  const int count = lines.Count();
  end = 0;
  while (end < count && IsHeaderSectionLine(lines[end], end == 0, true)) ++end;
  body = end < count && lines[end].empty() ? end + 1 : end;
}

bool TEmailHeader::ParseLines(TStringList& lines, bool consume, bool keepLeadingLine) {
  TCriticalSectionGuard guard(FLock);
  ClearLocked();
  const int count = lines.Count();
  int first = 0;
  while (first < count && lines[first].empty()) ++first;
  int end = first;
  while (end < count && IsHeaderSectionLine(lines[end], end == first, keepLeadingLine)) ++end;
  // A line of text where the empty line should be: the body begins there.
  const bool endedByText = end < count && !lines[end].empty();
  bool ok = end > first && !endedByText;

  // Continuation lines join the line before, in one pass.
  std::vector<std::string> joined;
  for (int i = first; i < end; ++i) {
    const std::string& line = lines[i];
    if (i > first && (line[0] == ' ' || line[0] == '\t')) {
      joined.back() += "\r\n";
      joined.back() += line;
    } else {
      joined.push_back(line);
    }
  }
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const std::string& line = joined[i];
    const std::size_t colon = line.find(':');
    if (i == 0 && !IsFieldLine(line)) {
      // An mbox separator before the fields: kept whole, so the message
      // writes back as it came.
      FLeadingLine = line;
      if (colon == std::string::npos) ok = false;
      continue;
    }
    FNames.Add(line.substr(0, colon));
    FValues.Add(TrimText(std::string_view(line).substr(colon + 1)));
    const std::string& value = FValues[FValues.Count() - 1];
    if (line.size() != colon + 2 + value.size() || line.compare(colon, 2, ": ") != 0)
      FAsRead[AsReadKey(FNames[FNames.Count() - 1], value)].push_back(line);
  }
  if (consume) DropLeadingLines(lines, end < count && lines[end].empty() ? end + 1 : end);
  if (!FNames.Empty() || !FLeadingLine.empty()) ChangedLocked();
  return ok;
}

bool TEmailHeader::IsEmpty() {
  TCriticalSectionGuard guard(FLock);
  return FNames.Empty() && FLeadingLine.empty();
}

bool TEmailHeader::ParseText(std::string_view text) {
  TStringList lines;
  lines.SetText(text);
  return ParseLines(lines, true);
}

bool TEmailHeader::LoadFromFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Read until the first empty line; the header's lines are then split as
  // every message text is (TStringList::SetText), NUL bytes kept.
  std::string text;
  std::size_t end = std::string::npos;
  std::array<char, 65536> chunk;
  while (end == std::string::npos) {
    in.read(chunk.data(), chunk.size());
    const std::streamsize got = in.gcount();
    if (in.bad()) return false;
    if (got <= 0) break;
    const std::size_t searched = text.size();
    text.append(chunk.data(), static_cast<std::size_t>(got));
    end = HeaderTextEnd(text, searched);
  }
  TStringList lines;
  lines.SetText(std::string_view(text).substr(0, end));
  ParseLines(lines, true);
  return true;
}

void TEmailHeader::WriteTo(TJoinedLines& text, bool asRead) {
  TCriticalSectionGuard guard(FLock);
  if (!FLeadingLine.empty()) text.Add(FLeadingLine);
  TAsReadTaken taken;
  for (int i = 0; i < FNames.Count(); ++i) {
    if (const std::string* line = asRead ? AsReadLineLocked(i, taken) : nullptr) {
      text.Add(*line);
      continue;
    }
    text.Add(FNames[i] + ": ", FValues[i]);
  }
}

const std::string* TEmailHeader::AsReadLineLocked(int index, TAsReadTaken& taken) const {
  if (FAsRead.empty()) return nullptr;
  const std::string key = AsReadKey(FNames[index], FValues[index]);
  const auto found = FAsRead.find(key);
  if (found == FAsRead.end()) return nullptr;
  std::size_t& next = taken[key];
  // More fields of the name and value than were read: the others are new.
  return next < found->second.size() ? &found->second[next++] : nullptr;
}

void TEmailHeader::WriteTo(TStringList& lines, bool asRead) {
  TCriticalSectionGuard guard(FLock);
  // A folded value's line breaks make lines of their own (as its lines
  // written out and read back would).
  const auto add = [&](std::string line) {
    if (FindLineBreak(line) == std::string::npos) {
      lines.Add(std::move(line));
      return;
    }
    lines.AddText(line);
    // A break at the very end still ends a line, an empty one after it.
    if (line.back() == '\r' || line.back() == '\n') lines.Add("");
  };
  if (!FLeadingLine.empty()) add(FLeadingLine);
  TAsReadTaken taken;
  for (int i = 0; i < FNames.Count(); ++i) {
    const std::string* line = asRead ? AsReadLineLocked(i, taken) : nullptr;
    add(line != nullptr ? *line : FNames[i] + ": " + FValues[i]);
  }
}

// ---------------------------------------------------------------------------
// Values

namespace {

// Length and the upper-case first and last letters of a name: names with
// different keys are never the same text ignoring case.
std::uint32_t NameKey(std::string_view name) {
  if (name.empty()) return 0;
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), 0xFFFF));
  return length | static_cast<std::uint32_t>(UpperChar1252(static_cast<unsigned char>(name.front())) << 16) |
         static_cast<std::uint32_t>(UpperChar1252(static_cast<unsigned char>(name.back())) << 24);
}

// Most values hold no encoded word (and no zero byte, which the decoding
// drops): they are their own decoded form.
bool NeedsDecoding(std::string_view value) {
  return value.find("=?") != std::string::npos || value.find('\0') != std::string::npos;
}

// An unfolded value as GetValue answers it.
void DecodeUnfoldedValue(std::string& value) {
  if (NeedsDecoding(value)) value = DecodeMimeWords(value);
}

}  // namespace

const std::vector<std::uint32_t>& TEmailHeader::NameKeysLocked() const {
  if (!FNameKeysKnown) {
    FNameKeys.resize(static_cast<std::size_t>(FNames.Count()));
    for (int i = 0; i < FNames.Count(); ++i) FNameKeys[static_cast<std::size_t>(i)] = NameKey(FNames[i]);
    FNameKeysKnown = true;
  }
  return FNameKeys;
}

int TEmailHeader::IndexOfNameLocked(std::string_view normalizedName) const {
  // A message's analysis asks for dozens of names, most of them absent: the
  // names' keys, made once per change of the header, rule out nearly every
  // line without reading it.
  NameKeysLocked();
  const std::uint32_t key = NameKey(normalizedName);
  for (std::size_t i = 0; i < FNameKeys.size(); ++i) {
    if (FNameKeys[i] != key) continue;
    const int index = static_cast<int>(i);
    if (SameText1252(FNames[index], normalizedName)) return index;
  }
  return -1;
}

bool TEmailHeader::LookupValueLocked(std::string_view name, std::string& raw) const {
  std::string room;
  const int i = IndexOfNameLocked(NormalizedNameView(name, room));
  if (i < 0) {
    raw.clear();
    return false;
  }
  raw = FValues[i];
  return true;
}

namespace {

// What FUnfolded keeps for a value: its unfolded form when it is folded,
// nothing when it reads as it stands.
std::optional<std::string> UnfoldedIfFolded(std::string_view value) {
  if (FindLineBreak(value) == std::string::npos) return std::nullopt;
  return UnfoldHeaderValue(value);
}

}  // namespace

const std::string& TEmailHeader::UnfoldedValueLocked(int index) {
  if (!FUnfoldedKnown) {
    // Made once per change of the header: look-ups ask for the same few
    // values many times over a message's analysis.
    FUnfolded.clear();
    FUnfolded.reserve(static_cast<std::size_t>(FValues.Count()));
    for (int i = 0; i < FValues.Count(); ++i) FUnfolded.push_back(UnfoldedIfFolded(FValues[i]));
    FUnfoldedKnown = true;
  }
  const std::optional<std::string>& unfolded = FUnfolded[static_cast<std::size_t>(index)];
  return unfolded ? *unfolded : FValues[index];
}

int TEmailHeader::IndexOfName(std::string_view name) {
  TCriticalSectionGuard guard(FLock);
  std::string room;
  return IndexOfNameLocked(NormalizedNameView(name, room));
}

bool TEmailHeader::GetRawValue(std::string_view name, std::string& value, bool unfold) {
  TCriticalSectionGuard guard(FLock);
  return GetRawValueLocked(name, value, unfold);
}

bool TEmailHeader::GetRawValueLocked(std::string_view name, std::string& value, bool unfold) {
  if (!unfold) return LookupValueLocked(name, value);
  std::string room;
  const int i = IndexOfNameLocked(NormalizedNameView(name, room));
  if (i < 0) {
    value.clear();
    return false;
  }
  value = UnfoldedValueLocked(i);
  return true;
}

bool TEmailHeader::GetValue(std::string_view name, std::string& value) {
  TCriticalSectionGuard guard(FLock);
  return GetValueLocked(name, value);
}

namespace {
// The bit of a 64-bit word that stands for a name's key.
std::uint32_t KeyBit(std::uint32_t key) { return (key * 0x9E3779B1u) >> 26; }

// A bit for each of the first `count` keys (of 64) that equals `key`.
std::uint64_t NamesOfKey(const std::uint32_t* keys, std::size_t count, std::uint32_t key) {
  std::uint64_t named = 0;
#if defined(__SSE2__)
  // Four keys at a time; the keys past `count` (there are 64) are read but
  // masked off.
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(key));
  for (std::size_t i = 0; i < count; i += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + i));
    named |= static_cast<std::uint64_t>(
                 _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, wanted))))
             << i;
  }
  if (count < 64) named &= (std::uint64_t{1} << count) - 1;
#else
  for (std::size_t i = 0; i < count; ++i) named |= static_cast<std::uint64_t>(keys[i] == key) << i;
#endif
  return named;
}
}  // namespace

TEmailHeader::TNameSet::TNameSet(std::span<const std::string_view> names) : FNames(names) {
  if (names.size() > kAtOnce) return;
  std::string room;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view normalized = NormalizedNameView(names[i], room);
    if (normalized.data() == names[i].data()) FAsGiven |= std::uint64_t{1} << i;
    FKeys[i] = NameKey(normalized);
    FKeyBits |= std::uint64_t{1} << KeyBit(FKeys[i]);
  }
}

void TEmailHeader::GetValues(std::span<const std::string_view> names,
                             const std::function<void(std::size_t, const std::string&)>& found,
                             bool decoded) {
  GetValues(TNameSet(names), found, decoded);
}

void TEmailHeader::GetValues(const TNameSet& set,
                             const std::function<void(std::size_t, const std::string&)>& found,
                             bool decoded) {
  const std::span<const std::string_view> names = set.FNames;
  TCriticalSectionGuard guard(FLock);
  std::string value;
  const auto lookUp = [&](std::string_view name) {
    return decoded ? GetValueLocked(name, value) : GetRawValueLocked(name, value, true);
  };
  if (names.size() > TNameSet::kAtOnce) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (lookUp(names[i])) found(i, value);
    return;
  }
  // The names asked for together are mostly absent (the category headers of
  // mail from elsewhere): one walk over the lines' keys tells which of them
  // can be there at all, and only those are looked up. A line's key is first
  // tested against one bit of a word that holds the bits of all the keys,
  // and only a line that passes is compared with the names' keys. The same
  // walk finds the first line of each name that needs no normalizing (nearly
  // all): its value is read from there, not looked up again.
  std::array<int, TNameSet::kAtOnce> first{};
  const std::uint64_t asGiven = set.FAsGiven;
  std::uint64_t present = 0;
  std::uint64_t placed = 0;  // the names whose first line is known
  const std::vector<std::uint32_t>& keys = NameKeysLocked();
  for (std::size_t line = 0; line < keys.size(); ++line) {
    const std::uint32_t key = keys[line];
    if (((set.FKeyBits >> KeyBit(key)) & 1) == 0) continue;
    const std::uint64_t named = NamesOfKey(set.FKeys.data(), names.size(), key);
    present |= named;
    for (std::uint64_t open = named & asGiven & ~placed; open != 0; open &= open - 1) {
      const auto i = static_cast<std::size_t>(__builtin_ctzll(open));
      if (!SameText1252(FNames[static_cast<int>(line)], names[i])) continue;
      first[i] = static_cast<int>(line);
      placed |= std::uint64_t{1} << i;
    }
  }
  for (std::uint64_t open = present; open != 0; open &= open - 1) {
    const auto i = static_cast<std::size_t>(__builtin_ctzll(open));
    if (((asGiven >> i) & 1) != 0) {
      if (((placed >> i) & 1) == 0) continue;
      // Handed out where it is kept unless decoding makes it another text.
      const std::string& unfolded = UnfoldedValueLocked(first[i]);
      if (decoded && NeedsDecoding(unfolded)) {
        value = DecodeMimeWords(unfolded);
        found(i, value);
      } else {
        found(i, unfolded);
      }
    } else if (lookUp(names[i])) {
      found(i, value);
    }
  }
}

bool TEmailHeader::GetValueLocked(std::string_view name, std::string& value) {
  if (!GetRawValueLocked(name, value, true)) return false;
  DecodeUnfoldedValue(value);
  return true;
}

std::unique_ptr<TMailingList> TEmailHeader::GetMailingList() {
  struct TListField {
    std::string_view Name;
    std::string TMailingListFields::*Field;
  };
  static constexpr TListField kFields[] = {
      {"List-Software", &TMailingListFields::List_Software},
      {"List-Digest", &TMailingListFields::List_Digest},
      {"List-Help", &TMailingListFields::List_Help},
      {"List-Subscribe", &TMailingListFields::List_Subscribe},
      {"List-Unsubscribe", &TMailingListFields::List_Unsubscribe},
      {"List-Post", &TMailingListFields::List_Post},
      {"List-Owner", &TMailingListFields::List_Owner},
      {"List-Archive", &TMailingListFields::List_Archive},
      {"List-ID", &TMailingListFields::List_ID},
      {"Mailing-List", &TMailingListFields::Mailing_List},
      {"Precedence", &TMailingListFields::Precedence},
      {"Errors-To", &TMailingListFields::Errors_To},
      {"X-BeenThere", &TMailingListFields::X_BeenThere},
      {"X-Return_Path", &TMailingListFields::X_Return_Path},
      {"Subject", &TMailingListFields::FLastSubject},
  };
  constexpr std::size_t kListNames = std::size(kFields);
  // The list fields, then the sender fields (AddressOf's).
  static constexpr std::array<std::string_view, kListNames + kSenderAddressCount> kNames = [] {
    std::array<std::string_view, kListNames + kSenderAddressCount> names{};
    for (std::size_t f = 0; f < kListNames; ++f) names[f] = kFields[f].Name;
    for (std::size_t f = 0; f < kSenderAddressCount; ++f) names[kListNames + f] = kSenderFields[f];
    return names;
  }();
  static const TNameSet kNameSet(std::span<const std::string_view>(kNames).first(kListNames));
  static const TNameSet kWithSendersSet(kNames);
  // The fourteen names and the subject asked for together: one walk over
  // the lines, each field the first line of its name. The sender addresses
  // are asked for next by the same steps that ask for the list: when they
  // are not known yet, the same walk finds them.
  auto list = std::make_unique<TMailingList>();
  TCriticalSectionGuard guard(FLock);
  if (!FAddresses.empty()) {
    GetValues(kNameSet, [&](std::size_t f, const std::string& value) {
      (*list).*kFields[f].Field = value;
    });
    return list;
  }
  StartKnownAddressesLocked();
  GetValues(kWithSendersSet, [&](std::size_t f, const std::string& value) {
    if (f < kListNames) {
      (*list).*kFields[f].Field = value;
    } else {
      TKnownAddress& known = FAddresses[f - kListNames];
      known.Found = true;
      known.Address = value;
    }
  });
  return list;
}

bool TEmailHeader::GetValueUpToSemicolon(std::string_view name, std::string& value) {
  TCriticalSectionGuard guard(FLock);
  if (!GetRawValue(name, value, true)) return false;
  value = DecodeMimeWords(TrimText(std::string_view(value).substr(0, value.find(';'))));
  return true;
}

bool TEmailHeader::SetValue(std::string_view name, std::string_view value) {
  // A name never folds: every line break of it is a blank.
  std::string n(name);
  for (char& c : n)
    if (c == '\r' || c == '\n') c = ' ';
  n = NormalizedName(n);
  if (value.size() > 1 && value.substr(value.size() - 2) == "\r\n") value.remove_suffix(2);
  const std::string v = KeepOnlyFolds(value);

  // The content-type and disposition answers read only these two fields:
  // the analysis writes dozens of others into every message, and each would
  // make every part find its answers again.
  const bool typeField =
      SameText1252(n, kHeaderContentType) || SameText1252(n, kContentDisposition);
  TCriticalSectionGuard guard(FLock);
  // The names' keys and the unfolded values known are kept in step with the
  // one line changed, not made again for every line at the next look-up.
  const int i = IndexOfNameLocked(n);
  if (i >= 0) {
    // An entry whose value is already empty goes too: a caller removing
    // every entry of a name repeats until none is left.
    const auto at = static_cast<std::size_t>(i);
    if (v.empty()) {
      FNames.Delete(i);
      FValues.Delete(i);
      if (FNameKeysKnown) FNameKeys.erase(FNameKeys.begin() + static_cast<std::ptrdiff_t>(at));
      if (FUnfoldedKnown) FUnfolded.erase(FUnfolded.begin() + static_cast<std::ptrdiff_t>(at));
      ChangedLocked(typeField, true);
    } else if (FValues[i] != v) {
      FValues.SetString(i, v);
      if (FUnfoldedKnown) FUnfolded[at] = UnfoldedIfFolded(v);
      ChangedLocked(typeField, true);
    }
    return true;
  }
  if (!v.empty()) {
    FNames.Add(n);
    FValues.Add(v);
    if (FNameKeysKnown) FNameKeys.push_back(NameKey(n));
    if (FUnfoldedKnown) FUnfolded.push_back(UnfoldedIfFolded(v));
    ChangedLocked(typeField, true);
  }
  return false;
}

bool TEmailHeader::GetRawParam(std::string_view headerName, std::string_view paramName,
                               std::string& value, bool unfold) {
  TCriticalSectionGuard guard(FLock);
  std::string raw;
  value.clear();
  if (!GetRawValue(headerName, raw, unfold)) return false;
  if (!Contains(UpperCase1252(raw), UpperCase1252(paramName))) return false;
  for (const std::string& piece : SplitParameters(raw)) {
    if (IsParameterPiece(piece, paramName)) {
      value = piece.substr(piece.find('=') + 1);
      break;
    }
  }
  if (value.empty()) return false;
  const bool quoted = value.front() == '"';
  if (quoted) {
    value.erase(0, 1);
  } else {
    FFlags |= HeaderErrorBit(heMalformedParameter);
  }
  if (!value.empty()) {
    if (value.back() == '"') {
      value.pop_back();
    } else {
      FFlags |= HeaderErrorBit(heMalformedParameter);
    }
  }
  if (quoted) value = WithoutQuoteEscapes(value);
  return !value.empty();
}

bool TEmailHeader::GetDecodedParam(std::string_view headerName, std::string_view paramName,
                                   std::string& value) {
  TCriticalSectionGuard guard(FLock);
  if (!GetRawParam(headerName, paramName, value, true)) return false;
  value = DecodeMimeWords(value);
  return true;
}

bool TEmailHeader::SetParam(std::string_view headerName, std::string_view paramName,
                            std::string_view value) {
  TCriticalSectionGuard guard(FLock);
  std::string decoded;
  if (!GetValue(headerName, decoded)) return false;
  std::vector<std::string> pieces = SplitParameters(decoded);
  bool replaced = false;
  for (std::size_t i = 0; i < pieces.size() && !replaced; ++i) {
    if (!IsParameterPiece(pieces[i], paramName)) continue;
    if (value.empty()) {
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      pieces[i] = std::string(paramName) + "=" + ParameterText(value);
    }
    replaced = true;
  }
  if (!replaced && !value.empty())
    pieces.push_back(std::string(paramName) + "=" + ParameterText(value));
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty()) joined += "; ";
    joined += piece;
  }
  SetValue(headerName, joined);
  return true;
}

bool TEmailHeader::GetSubject(std::string& subject) {
  return GetValue("Subject", subject);
}

std::uint16_t TEmailHeader::GetDate(TDateTime& date, TDateTime& zone) {
  date = Now();
  zone = 0;
  std::string value;
  GetValue("Date", value);
  return ParseDateTime(value, date, zone);
}

bool TEmailHeader::GetCharset(std::string& charset) {
  if (GetDecodedParam(kHeaderContentType, "charset", charset)) return true;
  charset = "default";
  return false;
}

// ---------------------------------------------------------------------------
// Content type, transfer encoding and boundary

bool TEmailHeader::ContentTypeContains(std::string_view what, bool upToSemicolon) {
  TCriticalSectionGuard guard(FLock);
  std::string value;
  const bool found = upToSemicolon ? GetValueUpToSemicolon(kHeaderContentType, value)
                                   : GetValue(kHeaderContentType, value);
  if (!found) {
    FFlags |= HeaderErrorBit(heMissingContentType);
    return false;
  }
  return Contains(LowerCase1252(value), what);
}

bool TEmailHeader::GetContentType(std::string& type) {
  TCriticalSectionGuard guard(FLock);
  if (GetValueUpToSemicolon(kHeaderContentType, type)) return true;
  if (IsTextHtml()) {
    type = "text/html";
  } else if (IsTextPlain()) {
    type = "text/plain";
  } else {
    type.clear();
  }
  return false;
}

bool TEmailHeader::IsMultipart() {
  TCriticalSectionGuard guard(FLock);
  return RememberedLocked(prMultipart, 0, [&] { return ContentTypeContains("multipart", false); });
}

bool TEmailHeader::IsMultipartAlternative() {
  TCriticalSectionGuard guard(FLock);
  return RememberedLocked(prMultipartAlternative, 0,
                          [&] { return ContentTypeContains("multipart/alternative", true); });
}

bool TEmailHeader::IsMultipartRelated() {
  return ContentTypeContains("multipart/related", false);
}

bool TEmailHeader::IsMultipartMixed() {
  return ContentTypeContains("multipart/mixed", false);
}

bool TEmailHeader::IsTextHtml() {
  TCriticalSectionGuard guard(FLock);
  return RememberedLocked(prTextHtml, 0, [&] { return ContentTypeContains("text/html", false); });
}

bool TEmailHeader::IsTextType() {
  TCriticalSectionGuard guard(FLock);
  return RememberedLocked(prTextType, 0, [&] {
    std::string value;
    if (!GetValue(kHeaderContentType, value)) {
      FFlags |= HeaderErrorBit(heMissingContentType);
      return true;
    }
    value = LowerCase1252(value);
    if (Contains(value, "text")) return true;
    if (!Contains(value, "charset")) return false;
    FFlags |= HeaderErrorBit(heCharsetWithoutText);
    return true;
  });
}

bool TEmailHeader::IsTextPlain() {
  TCriticalSectionGuard guard(FLock);
  return RememberedLocked(prTextPlain, 0, [&] {
    std::string value;
    if (!GetValue(kHeaderContentType, value)) {
      if (!FMsg || !FPart || FPartDepth != 0) return false;
      FFlags |= HeaderErrorBit(heMissingContentType);
      return true;
    }
    value = LowerCase1252(value);
    return Contains(value, "text/plain") || value == "text";
  });
}

bool TEmailHeader::GetTransferEncoding(std::string& encoding) {
  TCriticalSectionGuard guard(FLock);
  if (!GetValue("Content-Transfer-Encoding", encoding)) {
    encoding = "7bit";
    FFlags |= HeaderErrorBit(heMissingContentTransferEncoding);
    return false;
  }
  const std::string lower = LowerCase1252(encoding);
  if (lower == "7bit" || lower == "8bit" || lower == "binary") return true;
  if (IsMultipart()) FFlags |= HeaderErrorBit(heNonBinaryEncodingOfMultipart);
  if (lower == "quoted-printable" || lower == "base64") return true;
  FFlags |= HeaderErrorBit(heUnknownContentTransferEncoding);
  encoding = "binary";
  return true;
}

bool TEmailHeader::GetDecoderClass(TMIMEDecoderClass& decoder) {
  TCriticalSectionGuard guard(FLock);
  std::string encoding;
  if (GetTransferEncoding(encoding)) {
    decoder = DecoderForEncoding(encoding);
    const bool found = decoder != nullptr;
    if (!found) decoder = DecoderClass<TDefaultDecoder>();
    return found;
  }
  // No transfer encoding named: only a non-text attachment of a part is
  // taken for base64; everything else is left to the default decoder.
  const bool plainDecoder = IsTextPlain() || IsTextHtml() || !FMsg || IsTopHeader() ||
                            (!IsAttachment() && !IsInlineAttachment()) || IsRfc822Part();
  decoder = plainDecoder ? DecoderClass<TDefaultDecoder>() : DecoderClass<TBase64Decoder>();
  return false;
}

bool TEmailHeader::IsTransferEncoded() {
  TMIMEDecoderClass decoder = nullptr;
  return GetDecoderClass(decoder) && !decoder->IsBinaryKind();
}

std::string TEmailHeader::GetBoundary() {
  // The raw value: a boundary is a literal, never an encoded word (a
  // boundary that looks like one, decoded, would match no delimiter line,
  // and a boundary guessed from a delimiter line would not survive a save).
  std::string value;
  if (!GetRawValue(kHeaderContentType, value, true)) return {};
  const std::size_t at = LowerCase1252(value).find("boundary=");
  if (at == std::string::npos) return {};
  const std::string rest = TrimText(std::string_view(value).substr(at + 9));
  std::string boundary;
  if (!rest.empty() && rest.front() == '"') {
    // Read as SetParam writes it: a guessed or given boundary may hold a
    // double quote, which then stands escaped.
    std::size_t close = 1;
    while (close < rest.size() && rest[close] != '"') close += rest[close] == '\\' ? 2 : 1;
    boundary = WithoutQuoteEscapes(std::string_view(rest).substr(1, std::min(close, rest.size()) - 1));
  } else {
    boundary = TrimText(std::string_view(rest).substr(0, rest.find(';')));
  }
  return boundary.empty() ? std::string() : "--" + boundary;
}

bool TEmailHeader::SetBoundary(std::string_view boundary) {
  TCriticalSectionGuard guard(FLock);
  std::string before;
  const bool had = GetRawValue(kHeaderContentType, before, false);
  const bool multipart = had && IsMultipart();
  if (!had) SetValue(kHeaderContentType, "multipart/alternative");
  SetParam(kHeaderContentType, "boundary", boundary);
  const bool set = SetParam(kHeaderContentType, "boundary", boundary);
  // SetParam stores the whole value decoded, and the next reading decodes
  // it once more: an encoded word that spelled "multipart" can be gone then
  // (a value that decodes to another encoded word), and a boundary the value
  // cannot hold does not read back. The parts a caller splits by this
  // boundary would then not be the parts the saved text gives.
  const std::string expected = boundary.empty() ? std::string() : "--" + std::string(boundary);
  if (GetBoundary() == expected && (!multipart || IsMultipart())) return set;
  SetValue(kHeaderContentType, before);
  return false;
}

// ---------------------------------------------------------------------------
// Attachments

bool TEmailHeader::IsAttachment() {
  TCriticalSectionGuard guard(FLock);
  return RememberedLocked(prAttachment, TopStampLocked(), [&] {
    std::string disposition;
    // A single-part message's own disposition speaks for the whole message;
    // in a multipart message each part speaks for itself, so one "inline" at
    // the top cannot hide the attachments below it.
    if (FMsg && FTop && FTop->GetValue(kContentDisposition, disposition) && !FTop->IsMultipart())
      return LowerCase1252(disposition).starts_with("attachment");
    if (GetValue(kContentDisposition, disposition)) {
      const std::string lower = LowerCase1252(disposition);
      if (IsLeadingPartOf(lower, "attachment")) return true;
      if (IsLeadingPartOf(lower, "inline")) return false;
      FFlags |= HeaderErrorBit(heUnspecifiedDisposition);
      IsTextType();
      return true;
    }
    if (IsMultipart() || IsTextType()) {
      std::string name;
      return GetAttachmentName(name);
    }
    return true;
  });
}

bool TEmailHeader::IsInline() {
  TCriticalSectionGuard guard(FLock);
  std::string disposition;
  if (FMsg && FTop) {
    if (!FTop->IsMultipart()) return true;
    if (FTop->GetValue(kContentDisposition, disposition) &&
        IsLeadingPartOf(LowerCase1252(disposition), "inline"))
      return true;
  }
  if (GetValue(kContentDisposition, disposition)) {
    const std::size_t semicolon = disposition.find(';');
    const std::string upToSemicolon =
        semicolon == std::string::npos ? std::string() : disposition.substr(0, semicolon + 1);
    return FindTextCIFrom(upToSemicolon, "Inline", 1) > 0;
  }
  return !IsMultipart() && IsTextType();
}

bool TEmailHeader::IsInlineAttachment() {
  TCriticalSectionGuard guard(FLock);
  return RememberedLocked(prInlineAttachment, TopStampLocked(), [&] {
    if (IsTopHeader() || IsMultipart()) return false;
    if (FMsg && FTop && !FTop->IsMultipart()) return false;
    std::string disposition;
    if (!GetValue(kContentDisposition, disposition)) return false;
    const std::string lower = LowerCase1252(disposition);
    if (IsLeadingPartOf(lower, "attachment")) return false;
    if (IsLeadingPartOf(lower, "inline")) return !IsTextType();
    return false;
  });
}

bool TEmailHeader::IsRfc822Attachment() {
  TCriticalSectionGuard guard(FLock);
  return RememberedLocked(prRfc822Attachment, 0, [&] {
    std::string value;
    if (GetValue(kHeaderContentType, value) && Contains(LowerCase1252(value), "rfc822"))
      return true;
    const std::pair<std::string_view, std::string_view> names[] = {
        {kHeaderContentType, "Name"}, {kContentDisposition, "FileName"}};
    for (const auto& [header, param] : names) {
      std::string name;
      if (!GetDecodedParam(header, param, name)) continue;
      std::string type;
      ContentTypeForFileName(name, type);
      if (Contains(LowerCase1252(type), "rfc822")) return true;
      const std::string extension = LowerCase1252(GetFileExtension(name));
      if (extension == ".eml" || extension == ".nws" || extension == ".msg") return true;
    }
    return false;
  });
}

bool TEmailHeader::IsRfc822Part() {
  return CatchAllButAbandonment(
      [&]() -> bool {
        TCriticalSectionGuard guard(FLock);
        return FMsg && FPart && IsRfc822Attachment();
      },
      [&](const std::string&) -> bool {
        return false;
      });
}

bool TEmailHeader::AttachmentName(int source, std::string& name) {
  TCriticalSectionGuard guard(FLock);
  bool found = false;
  switch (source) {
    case kNameFromType:
      found = GetDecodedParam(kHeaderContentType, "name", name);
      break;
    case kNameFromDisposition:
      found = GetDecodedParam(kContentDisposition, "filename", name);
      break;
    default:
      found = GetValue("Content-ID", name);
      break;
  }
  if (!found) name = "Attachment";
  name = DecodeEncodedWords(name);
  if (!Contains(name, ".")) {
    // Only a type the MIME table knows gives an extension: an unknown one
    // would answer ".txt".
    std::string type, extension;
    if (GetValueUpToSemicolon(kHeaderContentType, type) && ExtensionForContentType(type, extension))
      name += extension;
  }
  std::string kept;
  for (const char c : name) {
    if (Contains("<>?*:|\"/\\", std::string_view(&c, 1))) {
      FFlags |= HeaderErrorBit(heIllegalCharsInFileName);
    } else {
      kept += c;
    }
  }
  name = std::move(kept);
  return found;
}

bool TEmailHeader::GetAttachmentNameFromType(std::string& name) {
  return AttachmentName(kNameFromType, name);
}

bool TEmailHeader::GetAttachmentNameFromDisposition(std::string& name) {
  return AttachmentName(kNameFromDisposition, name);
}

bool TEmailHeader::GetAttachmentNameFromContentId(std::string& name) {
  return AttachmentName(kNameFromContentId, name);
}

bool TEmailHeader::GetAttachmentName(std::string& name) {
  TCriticalSectionGuard guard(FLock);
  if (GetAttachmentNameFromDisposition(name)) return true;
  return GetAttachmentNameFromType(name);
}

namespace {

// The charset of the bytes DecodeMimeWords gives for the encoded words of a
// raw parameter text (it turns ISO-2022-JP into Shift-JIS): empty when the
// text holds no encoded word, "?" when its words name several charsets.
std::string EncodedWordsCharset(std::string_view raw) {
  std::string found;
  for (std::size_t at = raw.find("=?"); at != std::string::npos; at = raw.find("=?", at + 2)) {
    const std::size_t end = raw.find('?', at + 2);
    if (end == std::string::npos) break;
    std::string charset = LowerCase1252(raw.substr(at + 2, end - at - 2));
    charset.resize(std::min(charset.size(), charset.find('*')));  // RFC 2231's language
    if (charset == "iso-2022-jp") charset = "shift_jis";
    if (found.empty()) {
      found = charset;
    } else if (found != charset) {
      return "?";
    }
  }
  return found;
}

// Charsets whose every byte below 0x80 is the ASCII character, so that one
// can be taken out without breaking the character it would belong to.
bool AsciiSafeCharset(std::string_view charset) {
  if (charset == "?") return false;
  for (const std::string_view unsafe :
       {"iso-2022", "shift_jis", "shift-jis", "sjis", "cp932", "windows-31j", "big5", "gbk",
        "gb18030", "utf-7", "utf-16", "utf-32", "hz"})
    if (charset.substr(0, unsafe.size()) == unsafe) return false;
  return true;
}

bool HasEightBitByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A repaired name written in the form its raw text was read in: an ASCII
// name as it stands; other bytes as an encoded word of the raw text's
// charset, or raw (as they came) when the raw text held no encoded word.
// False when it cannot be written so (words of several charsets).
bool NameInOwnForm(std::string_view raw, const std::string& name, std::string& written) {
  const std::string charset = EncodedWordsCharset(raw);
  if (charset == "?") return false;
  if (charset.empty() || !HasEightBitByte(name)) {
    written = name;
    return true;
  }
  written = "=?" + charset + "?B?" + Base64Encode(name) + "?=";
  return true;
}

}  // namespace

bool TEmailHeader::FixNames(int repair) {
  TCriticalSectionGuard guard(FLock);
  bool changed = false;
  const std::pair<std::string_view, std::string_view> names[] = {{kContentDisposition, "FileName"},
                                                                 {kHeaderContentType, "Name"}};
  for (const auto& [header, param] : names) {
    std::string raw;
    std::string name;
    if (!GetRawParam(header, param, raw, false) || !GetDecodedParam(header, param, name)) continue;
    std::string repaired = name;
    switch (repair) {
      case kFixMultiline:
        // The decoded name is unfolded; written back it is one line. A name
        // of plain text keeps its folding blank, as RFC 5322 unfolds.
        if (!Contains(raw, "\r\n")) continue;
        if (EncodedWordsCharset(raw).empty()) {
          repaired.clear();
          for (std::size_t at = 0; at < raw.size(); ++at) {
            if (raw.compare(at, 2, "\r\n") == 0) {
              ++at;
              continue;
            }
            repaired += raw[at];
          }
        }
        break;
      case kFixLengths:
        repaired.resize(repaired.find_last_not_of('.') + 1);
        break;
      default: {
        // Only ASCII characters go, and only where no byte of another
        // character can look like one.
        const std::string charset = EncodedWordsCharset(raw);
        if (!AsciiSafeCharset(charset) || (charset.empty() && HasEightBitByte(name))) continue;
        repaired.clear();
        for (const char c : name) {
          const auto u = static_cast<unsigned char>(c);
          if (u >= 0x80 || IsFileNameChar(u)) repaired += c;
        }
        break;
      }
    }
    if (repair != kFixMultiline && repaired == name) continue;
    std::string written;
    // A name that cannot be written in its own form stays as it was.
    if (repaired.empty() || !NameInOwnForm(raw, repaired, written)) continue;
    SetParam(header, param, written);
    changed = true;
  }
  return changed;
}

bool TEmailHeader::FixMultilineNames() {
  return FixNames(kFixMultiline);
}

bool TEmailHeader::FixNameLengths() {
  return FixNames(kFixLengths);
}

bool TEmailHeader::CleanNames() {
  return FixNames(kFixCharacters);
}

}  // namespace halvorn
