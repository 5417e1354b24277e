#include "message/quor_url.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "foundation/net/host_names.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/files/file_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/text/code_page_1252.h"
#include "message/link_key.h"

namespace halvorn {

namespace {

constexpr std::size_t kMaxQueryLength = 9999;
constexpr std::size_t kMaxDocumentLength = 999;

bool IsWholeDecimalNumber(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsDigitChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

TQuorUrl::TQuorUrl()
    : Protocol("http"), Host(LinkHostName()), Port(CategoryRequestPort.load()) {}

bool TQuorUrl::IsLocalLinkHost() const {
  if (Host == LinkHostName() || SameText1252(Host, "localhost") || Host == "::1" ||
      Host == "[::1]")
    return true;
  // 127.0.0.0/8, written as a dotted address.
  return Host.rfind("127.", 0) == 0 && IsIPAddress(Host);
}

void TQuorUrl::SetUrl(const std::string& text, bool hostEndsAtAnyColon) {
  Clear();
  Protocol = "http";
  User.clear();
  Password.clear();
  Host.clear();
  Port = 80;
  Path.clear();
  Document.clear();
  Signed = false;

  std::string rest = text;
  const std::size_t question = rest.find('?');
  if (question != std::string::npos) {
    SetQuery(rest.substr(question + 1, kMaxQueryLength));
    rest.erase(question);
  }
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    Protocol = rest.substr(0, scheme);
    rest.erase(0, scheme + 3);
  }
  rest = UrlDecode(rest);

  // The authority ends at the first "/": an "@" or ":" further on belongs to
  // the path ("http://a.com/x:y" has the host "a.com", not "a.com/x").
  std::size_t slash = rest.find('/');
  const std::size_t at = rest.find('@');
  if (at != std::string::npos && at < slash) {
    const std::string credentials = rest.substr(0, at);
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos) {
      User = credentials;
    } else {
      User = credentials.substr(0, colon);
      Password = credentials.substr(colon + 1);
    }
    rest.erase(0, at + 1);
    slash = rest.find('/');
  }

  const std::size_t colon = rest.find(':');
  if (colon != std::string::npos && (colon < slash || hostEndsAtAnyColon)) {
    Host = rest.substr(0, colon);
    const std::size_t portEnd = rest.find('/', colon + 1);
    if (portEnd != std::string::npos) {
      Port = StrToIntDef(rest.substr(colon + 1, portEnd - colon - 1), 80);
      rest.erase(0, portEnd + 1);
    } else {
      std::int32_t port = 80;
      if (TryStrToInt(rest.substr(colon + 1), port)) {
        Port = port;
        return;
      }
      rest.erase(0, colon + 1);
    }
  } else if (slash == std::string::npos) {
    Host = rest;
    return;
  } else {
    Host = rest.substr(0, slash);
    rest.erase(0, slash + 1);
  }

  const std::size_t last = rest.rfind('/');
  if (last == std::string::npos || last + 1 == rest.size()) {
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    Document = rest.substr(0, kMaxDocumentLength);
  } else {
    Document = rest.substr(last + 1, kMaxDocumentLength);
    Path = rest.substr(0, last);
  }
}

std::string TQuorUrl::GetUrl() const {
  std::optional<TLinkSigner> signer;
  std::string text = GetUrlBeforeSignature(signer);
  if (signer) text += signer->Finish();
  return text;
}

std::string TQuorUrl::GetUrlBeforeSignature(std::optional<TLinkSigner>& signer) const {
  std::string text = Protocol + "://";
  if (!User.empty()) {
    text += User;
    if (!Password.empty()) text += ":" + Password;
  } else {
    text += Password;
  }
  if (!User.empty() || !Password.empty()) text += "@";
  text += Host;
  if (Port != 80) text += ":" + std::to_string(Port);
  if (!Path.empty()) text += "/" + Path;
  if (!Document.empty()) text += "/" + Document;
  text = UrlEncode(text);
  const std::string query = QueryBeforeSignature(false, signer);
  if (!query.empty()) text += "?" + query;
  return text;
}

std::string TQuorUrl::GetRelativeUrl() const {
  std::string text = Path;
  if (!Document.empty()) text += "/" + Document;
  text = UrlEncode(text);
  const std::string query = GetQuery();
  if (!query.empty()) text += "?" + query;
  if (!text.empty() && text[0] != '/') text.insert(0, "/");
  return text;
}

std::string TQuorUrl::GetQuery(bool keepPlus) const {
  std::optional<TLinkSigner> signer;
  std::string query = QueryBeforeSignature(keepPlus, signer);
  if (signer) query += signer->Finish();
  return query;
}

std::string TQuorUrl::QueryBeforeSignature(bool keepPlus, std::optional<TLinkSigner>& signer) const {
  std::string query;
  const bool local = IsLocalLinkHost();
  const bool sign = Signed && local;
  signer.reset();
  if (sign) signer.emplace(Document);
  bool first = true;
  for (int i = 0; i < Count(); ++i) {
    const std::string name = Names(i);
    // The old key goes only to this machine, and into no link signed now.
    if ((!local || sign) && SameText1252(name, kLinkKeyName)) continue;
    if (sign && SameText1252(name, kLinkSigName)) continue;
    if (sign) signer->AddLine(Strings(i));
    std::string line = UrlEncodeQueryPair(Strings(i));
    // "%2B" in the encoded pair stands for a "+" of the pair.
    if (keepPlus) ReplaceAll("%2B", "+", line);
    if (!first) query += '&';
    first = false;
    query += line;
  }
  if (sign) {
    if (!first) query += '&';
    query.append(kLinkSigName).append("=");
  }
  return query;
}

TLinkBatch::TLinkBatch() {
  // A notice's links of one kind, without growing.
  FTexts.reserve(16);
  FSigners.reserve(16);
  FSigned.reserve(16);
}

void TLinkBatch::Add(const TQuorUrl& url) {
  std::optional<TLinkSigner> signer;
  FTexts.push_back(url.GetUrlBeforeSignature(signer));
  if (signer) {
    FSigners.push_back(std::move(*signer));
    FSigned.push_back(FTexts.size() - 1);
  }
}

std::vector<std::string> TLinkBatch::Finish() {
  if (TDeferredLinkSignatures* later = TDeferredLinkSignatures::Current()) {
    for (std::size_t i = 0; i < FSigned.size(); ++i) later->Defer(std::move(FSigners[i]), FTexts[FSigned[i]]);
    FSigners.clear();
    FSigned.clear();
    return std::move(FTexts);
  }
  std::vector<TLinkSigner*> signers;
  signers.reserve(FSigners.size());
  for (TLinkSigner& signer : FSigners) signers.push_back(&signer);
  std::vector<char> digits(kSignatureDigits * FSigners.size());
  TLinkSigner::FinishEachInto(signers.data(), signers.size(), digits.data());
  for (std::size_t i = 0; i < FSigned.size(); ++i)
    FTexts[FSigned[i]].append(digits.data() + kSignatureDigits * i, kSignatureDigits);
  FSigners.clear();
  FSigned.clear();
  return std::move(FTexts);
}

namespace {

thread_local TDeferredLinkSignatures* deferredSignatures = nullptr;

// A stand-in: the byte 1, the object's mark, the signer's number in eight
// hexadecimal digits and the byte 1 again, as long as the digits it stands
// for. The mark is this run's random digits and the object's serial number.
constexpr char kStandInEdge = '\x01';
constexpr std::size_t kStandInNumberDigits = 8;
constexpr std::size_t kStandInSerialDigits = 8;
constexpr std::size_t kStandInRunDigits =
    kSignatureDigits - 2 - kStandInNumberDigits - kStandInSerialDigits;
static_assert(kStandInRunDigits % 2 == 0 &&
              kStandInRunDigits + kStandInSerialDigits == TDeferredLinkSignatures::kMarkDigits);

const std::string& RunMark() {
  static const std::string mark = RandomHexSecret(kStandInRunDigits / 2);
  return mark;
}

std::atomic<std::uint32_t> nextSerial{0};

void WriteHex(std::size_t value, char* to, std::size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digits; ++i) to[digits - 1 - i] = kDigits[(value >> (4 * i)) & 15];
}

}  // namespace

namespace {

// The room of the thread's last object, kept for its next one: a notice's
// links without taking memory each time.
thread_local std::vector<TLinkSigner> spareSigners;
thread_local std::vector<char> spareDigits;

}  // namespace

TDeferredLinkSignatures::TDeferredLinkSignatures() : FBefore(deferredSignatures) {
  std::memcpy(FMark, RunMark().data(), kStandInRunDigits);
  WriteHex(nextSerial.fetch_add(1, std::memory_order_relaxed), FMark + kStandInRunDigits,
           kStandInSerialDigits);
  FSigners.swap(spareSigners);
  FDigits.swap(spareDigits);
  FSigners.reserve(32);
  deferredSignatures = this;
}

TDeferredLinkSignatures::~TDeferredLinkSignatures() {
  deferredSignatures = FBefore;
  FSigners.clear();
  FDigits.clear();
  if (FSigners.capacity() > spareSigners.capacity()) FSigners.swap(spareSigners);
  if (FDigits.capacity() > spareDigits.capacity()) FDigits.swap(spareDigits);
}

TDeferredLinkSignatures* TDeferredLinkSignatures::Current() { return deferredSignatures; }

void TDeferredLinkSignatures::Defer(TLinkSigner&& signer, std::string& text) {
  const std::size_t number = FSigners.size();
  FSigners.push_back(std::move(signer));
  char standIn[kSignatureDigits];
  standIn[0] = kStandInEdge;
  std::memcpy(standIn + 1, FMark, kMarkDigits);
  WriteHex(number, standIn + 1 + kMarkDigits, kStandInNumberDigits);
  standIn[kSignatureDigits - 1] = kStandInEdge;
  text.append(standIn, kSignatureDigits);
}

void TDeferredLinkSignatures::Sign() {
  const std::size_t done = FDigits.size() / kSignatureDigits;
  if (done == FSigners.size()) return;
  FDigits.resize(kSignatureDigits * FSigners.size());
  constexpr std::size_t kBatch = 32;
  TLinkSigner* signers[kBatch];
  for (std::size_t first = done; first < FSigners.size(); first += kBatch) {
    const std::size_t n = std::min(kBatch, FSigners.size() - first);
    for (std::size_t i = 0; i < n; ++i) signers[i] = &FSigners[first + i];
    TLinkSigner::FinishEachInto(signers, n, FDigits.data() + kSignatureDigits * first);
  }
}

bool TDeferredLinkSignatures::Fill(std::string& text) const {
  const std::size_t done = FDigits.size() / kSignatureDigits;
  char* const begin = text.data();
  const std::size_t size = text.size();
  bool filled = false;
  std::size_t at = 0;
  while (at + kSignatureDigits <= size) {
    const void* edge = std::memchr(begin + at, kStandInEdge, size - at);
    if (edge == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(edge) - begin);
    const char* standIn = begin + at;
    if (size - at < kSignatureDigits || standIn[kSignatureDigits - 1] != kStandInEdge ||
        std::memcmp(standIn + 1, FMark, kMarkDigits) != 0) {
      ++at;
      continue;
    }
    // The number as Defer wrote it: lower-case hexadecimal digits.
    std::size_t number = 0;
    bool digits = true;
    for (std::size_t i = 0; i < kStandInNumberDigits; ++i) {
      const char c = standIn[1 + kMarkDigits + i];
      const bool decimal = c >= '0' && c <= '9', letter = c >= 'a' && c <= 'f';
      digits = digits && (decimal || letter);
      number = number * 16 + static_cast<std::size_t>(decimal ? c - '0' : c - 'a' + 10);
    }
    if (!digits || number >= done) {
      ++at;
      continue;
    }
    std::memcpy(begin + at, FDigits.data() + kSignatureDigits * number, kSignatureDigits);
    filled = true;
    at += kSignatureDigits;
  }
  return filled;
}

void TDeferredLinkSignatures::Fill(TStringList& lines, int first) const {
  for (int i = std::max(first, 0); i < lines.Count(); ++i) {
    if (lines[i].find(kStandInEdge) == std::string::npos) continue;
    std::string line = lines[i];
    if (Fill(line)) lines.SetString(i, std::move(line));
  }
}

void TQuorUrl::SetQuery(const std::string& text) {
  SplitAmpersandList(text, *this);
}

bool TQuorUrl::IsValid() const {
  return !Protocol.empty() && !Host.empty();
}

int TQuorUrl::HostKind() const {
  if (Host.empty()) return 4;
  if (Host.size() >= 2 && Host[0] == '0' && (Host[1] == 'x' || Host[1] == 'X')) return 3;
  if (IsIPAddress(Host)) return 1;
  if (IsWholeDecimalNumber(Host)) return 2;
  return Host.find('.') == std::string::npos ? 4 : 0;
}

namespace {

// What UrlEncodeQueryPair writes for each byte: UrlEncode's form (it keeps
// "&", which is URL-safe, and writes "%" as "%25", so an "&" in its output
// stands for itself) with "&" written as "%26". Every byte is encoded alone,
// so a pair is written piece by piece into the link, without a string for
// the pair and another for its encoded form.
struct TQueryByteForms {
  std::array<bool, 256> Kept{};
  std::array<std::array<char, 3>, 256> Escaped{};
};

const TQueryByteForms& QueryByteForms() {
  static const TQueryByteForms forms = [] {
    TQueryByteForms made;
    for (int c = 0; c < 256; ++c) {
      const char byte = static_cast<char>(c);
      std::string line = UrlEncode(std::string_view(&byte, 1));
      ReplaceAll("&", "%26", line);
      const auto index = static_cast<std::size_t>(c);
      made.Kept[index] = line.size() == 1 && line[0] == byte;
      if (line.size() == 3) std::copy(line.begin(), line.end(), made.Escaped[index].begin());
    }
    return made;
  }();
  return forms;
}

// Appends the text as UrlEncodeQueryPair writes it.
void AppendQueryEncoded(std::string_view text, std::string& out) {
  const TQueryByteForms& forms = QueryByteForms();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && forms.Kept[static_cast<unsigned char>(text[end])]) ++end;
    out.append(text, i, end - i);
    if (end == text.size()) break;
    out.append(forms.Escaped[static_cast<unsigned char>(text[end])].data(), 3);
    i = end + 1;
  }
}

// The "=" between a pair's name and value, as AppendQueryEncoded writes it.
std::string_view EncodedEquals() {
  static const std::string equals = [] {
    std::string text;
    AppendQueryEncoded("=", text);
    return text;
  }();
  return equals;
}

}  // namespace

std::string UrlEncodeQueryPair(std::string_view pair) {
  std::string line;
  line.reserve(pair.size());
  AppendQueryEncoded(pair, line);
  return line;
}

namespace {

// Whether the pairs' names hold no "=" and differ from each other and from
// the signature's and the old key's (case ignored): then every SetValue of
// them adds a line or, for an empty value, does nothing, and the query is the
// pairs with a value, in their order, and the signature.
template <class Value>
bool AreDistinctNewNames(std::initializer_list<std::pair<const char*, Value>> pairs) {
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    const std::string_view name = it->first;
    if (name.find('=') != std::string_view::npos || SameText1252(name, kLinkKeyName) ||
        SameText1252(name, kLinkSigName))
      return false;
    for (auto other = pairs.begin(); other != it; ++other)
      if (SameText1252(name, other->first)) return false;
  }
  return true;
}

// LocalLink and LocalLinkOfViews.
template <class Value>
std::string LocalLinkOf(std::string_view command,
                        std::initializer_list<std::pair<const char*, Value>> pairs) {
  if (!AreDistinctNewNames(pairs)) {
    TQuorUrl url;
    url.Document = command;
    for (const auto& [name, value] : pairs) url.SetValue(name, value);
    return url.GetUrl();
  }
  // What GetUrl writes for a new URL with this document and these pairs,
  // written without building the URL object: the host is this machine, so
  // the signature ends the query. The encoded front of the last few
  // commands is kept per thread for the port it was made with (the host
  // name is fixed).
  struct TFront {
    std::int32_t Port = 0;
    std::string Command;
    std::string Encoded;
  };
  thread_local std::array<TFront, 4> fronts;
  thread_local std::size_t next = 0;
  const std::int32_t port = CategoryRequestPort.load();
  const TFront* found = nullptr;
  for (const TFront& front : fronts)
    if (!front.Encoded.empty() && front.Port == port && front.Command == command) found = &front;
  if (found == nullptr) {
    std::string front = "http://" + LinkHostName();
    if (port != 80) front.append(":").append(std::to_string(port));
    if (!command.empty()) front.append("/").append(command);
    TFront& slot = fronts[next];
    next = (next + 1) % fronts.size();
    slot = {port, std::string(command), UrlEncode(front)};
    found = &slot;
  }
  TLinkSigner signer(command);
  // The names are short words: the room taken allows them a fixed size, so
  // that each is measured once, as it is written.
  constexpr std::size_t kNameRoom = 16;
  constexpr std::size_t kSignatureRoom = 40;
  std::size_t size = found->Encoded.size() + 1 + kSignatureRoom;
  for (const auto& pair : pairs) size += 2 + kNameRoom + pair.second.size();
  std::string link;
  link.reserve(size + size / 4);
  link.append(found->Encoded).append("?");
  const std::string_view equals = EncodedEquals();
  for (const auto& [name, value] : pairs) {
    if (value.empty()) continue;
    signer.AddPair(name, value);
    AppendQueryEncoded(name, link);
    link.append(equals);
    AppendQueryEncoded(value, link);
    link.append("&");
  }
  link.append(kLinkSigName).append("=");
  if (TDeferredLinkSignatures* later = TDeferredLinkSignatures::Current()) {
    later->Defer(std::move(signer), link);
    return link;
  }
  char digits[kSignatureDigits];
  signer.FinishInto(digits);
  link.append(digits, kSignatureDigits);
  return link;
}

}  // namespace

std::string LocalLink(const std::string& command,
                      std::initializer_list<std::pair<const char*, std::string>> pairs) {
  return LocalLinkOf(command, pairs);
}

std::string LocalLinkOfViews(std::string_view command,
                             std::initializer_list<std::pair<const char*, std::string_view>> pairs) {
  return LocalLinkOf(command, pairs);
}

}  // namespace halvorn
