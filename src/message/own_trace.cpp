/*
 * Makes trace ids that carry their own proof of origin and finds them again in message headers. An
 * id is random hex digits followed by a keyed tag over them, so recognising one takes the key and
 * no list of issued ids. The header checks join folded lines into fields, pick fields by name and
 * test the id inside. Received fields are also matched against an installation number, which is
 * read from the settings or created once and then kept for the process.
 */
#include "message/own_trace.h"

#include <sys/random.h>

#include <climits>
#include <mutex>
#include <vector>

#include "foundation/crypto/sha256.h"
#include "foundation/files/registry_settings.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/numbers.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/scrambled_texts.h"
#include "foundation/text/text_helpers.h"
#include "message/link_key.h"

namespace halvorn {

namespace {

constexpr std::size_t kRandomDigits = 16;
constexpr std::size_t kTagDigits = 16;

constexpr const char* kInstallationSection = "SMTPServer";
constexpr const char* kInstallationNumberName = "InstallationNumber";

// Gives a positive random number, or 0 when eight attempts bring none.
std::int64_t MakeInstallationNumber() {
  std::uint64_t bits = 0;
  for (int attempt = 0; attempt < 8 && bits == 0; ++attempt) {
    // A failed or short read is discarded whole, so a partly filled value is never used.
    if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) bits = 0;
    // Clearing the top bit keeps the number positive as a signed value, within the range accepted
    // when it is read back.
    bits &= 0x7FFFFFFFFFFFFFFFull;
  }
  return static_cast<std::int64_t>(bits);
}

// The key of the tags: a key of its own, made from the link signing key, so
// that a tag never doubles as a link signature.
std::string TraceKey() {
  const TSha256Digest digest = HmacSha256(GetLinkSigningKey(), "Halvorn trace ids");
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The kind is part of the signed message, so the same random digits get different tags as sent and
// as fetched, and one kind does not pass for the other. Eight digest bytes give the 16 digits.
std::string TagOf(std::string_view random, TTraceKind kind) {
  const std::string message = (kind == TTraceKind::Sent ? "sent:" : "fetched:") + std::string(random);
  return Sha256DigestToHex(HmacSha256(TraceKey(), message), kTagDigits / 2);
}

bool IsLowerHex(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The header's fields, folded lines joined to their field.
std::vector<std::string> HeaderFields(const TStringList& lines) {
  std::vector<std::string> fields;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    // The first empty line ends the header; body lines are not looked at.
    if (line.empty()) break;
    // A continuation line with no field before it becomes a field of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
      fields.back() += " " + line;
    else
      fields.push_back(line);
  }
  return fields;
}

bool FieldNamed(const std::string& field, const char* name) {
  const std::size_t colon = field.find(':');
  return colon != std::string::npos && SameText1252(TrimText(field.substr(0, colon)), name);
}

// Splits the field at blanks, semicolons and line ends, then tests the token after each "id". Sent
// ids and fetched ids are told apart by `fetchedToo`.
bool ReceivedIdIsOwn(const std::string& field, bool fetchedToo = false) {
  std::vector<std::string> tokens;
  std::string token;
  for (const char c : field) {
    if (c == ' ' || c == '\t' || c == ';' || c == '\r' || c == '\n') {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(token);
  const std::int64_t oldNumber = SmtpInstallationNumber();
  // An "id" that is the last token has nothing after it and is passed over.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!SameText1252(tokens[i], "id")) continue;
    if (IsOwnTraceId(tokens[i + 1])) return true;
    if (fetchedToo && IsOwnTraceId(tokens[i + 1], TTraceKind::Fetched)) return true;
    std::int64_t number = 0;
    // 0 means that no installation number could be had, so it must not match anything.
    if (oldNumber != 0 && ReadScrambledNumberText(tokens[i + 1], number) && number == oldNumber)
      return true;
  }
  return false;
}

// A message id field whose left part is an own trace id.
bool MessageIdIsOwn(const std::string& field) {
  const std::size_t open = field.find('<');
  // The "@" is searched from the "<" on, so one standing earlier in the field is not taken. With
  // "<" at 12 and "@" at 16, the three characters from 13 are tested.
  const std::size_t at = field.find('@', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || at == std::string::npos) return false;
  return IsOwnTraceId(std::string_view(field).substr(open + 1, at - open - 1));
}

}  // namespace

std::string MakeOwnTraceId(TTraceKind kind) {
  const std::string random = RandomHexSecret(kRandomDigits / 2);
  return random + TagOf(random, kind);
}

std::string MakeOwnMessageId() {
  return "<" + MakeOwnTraceId() + "@" + kOwnTraceDomain + ">";
}

bool IsOwnTraceId(std::string_view token, TTraceKind kind) {
  // Exactly 32 lower-case hex digits; the length check comes first, so the splitting below stays
  // in range.
  if (token.size() != kRandomDigits + kTagDigits || !IsLowerHex(token)) return false;
  return SameSecret(TagOf(token.substr(0, kRandomDigits), kind), token.substr(kRandomDigits));
}

std::int64_t SmtpInstallationNumber() {
  static std::mutex lock;
  static std::int64_t number = 0;
  // Held across reading, making and storing, so threads asking at the same time get one number.
  std::lock_guard<std::mutex> guard(lock);
  if (number != 0) return number;
  std::string stored;
  std::int64_t read = 0;
  if (RegTryReadString(kInstallationSection, kInstallationNumberName, stored) &&
      ParseSignedDecimal(stored, 1, INT64_MAX, read)) {
    number = read;
    return number;
  }
  // A result of 0 is neither stored nor kept, so the next call tries again.
  number = MakeInstallationNumber();
  if (number != 0 &&
      !RegWriteString(kInstallationSection, kInstallationNumberName, std::to_string(number)))
    Log("SmtpServer", "Could not store the installation number; it serves this run only", 10, true);
  return number;
}

bool IsOwnReceivedField(const std::string& field) {
  return FieldNamed(field, "Received") && ReceivedIdIsOwn(field, true);
}

bool HasOwnReceivedId(const TStringList& lines) {
  for (const std::string& field : HeaderFields(lines))
    if (FieldNamed(field, "Received") && ReceivedIdIsOwn(field)) return true;
  return false;
}

std::string OwnTraceField(const TStringList& lines) {
  // The order of the fields in the header decides, not the order of the tests: the topmost own
  // field is named.
  for (const std::string& field : HeaderFields(lines)) {
    if (FieldNamed(field, "Received") && ReceivedIdIsOwn(field)) return "Received";
    if (FieldNamed(field, "Resent-Message-ID") && MessageIdIsOwn(field)) return "Resent-Message-ID";
    if (FieldNamed(field, "Message-ID") && MessageIdIsOwn(field)) return "Message-ID";
  }
  return {};
}

}  // namespace halvorn
