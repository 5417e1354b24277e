#include "message/link_key.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "foundation/crypto/sha256.h"
#include "foundation/files/registry_settings.h"
#include "foundation/log/log_sink.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"

namespace halvorn {

namespace {

constexpr char kSection[] = "HttpServer";
constexpr char kSigningKeyName[] = "LinkSigningKey";
constexpr std::size_t kOldKeyBytes = 16;
constexpr std::size_t kSigningKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 16;

// One loaded secret: read once under its lock, then read without it.
struct TLoadedSecret {
  std::string Value;
  std::mutex Lock;
  std::atomic<bool> Loaded{false};

  template <class Load>
  const std::string& Get(Load load) {
    if (!Loaded.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> guard(Lock);
      if (!Loaded.load(std::memory_order_relaxed)) {
        Value = load();
        Loaded.store(true, std::memory_order_release);
      }
    }
    return Value;
  }
  void Set(const std::string& value) {
    std::lock_guard<std::mutex> guard(Lock);
    Value = value;
    Loaded.store(!value.empty(), std::memory_order_release);
  }
};

TLoadedSecret& OldKey() {
  static TLoadedSecret secret;
  return secret;
}
TLoadedSecret& SigningKey() {
  static TLoadedSecret secret;
  return secret;
}

bool IsHexOfBytes(const std::string& text, std::size_t bytes) {
  if (text.size() != 2 * bytes) return false;
  for (char c : text)
    if (HexDigitValue(c) < 0) return false;
  return true;
}

std::string BytesOfHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1]));
  return bytes;
}

std::string LoadSigningKey() {
  std::string stored;
  const bool found = RegTryReadString(kSection, kSigningKeyName, stored);
  if (found && IsHexOfBytes(stored, kSigningKeyBytes)) return BytesOfHex(stored);
  const std::string made = RandomHexSecret(kSigningKeyBytes);
  if (found) Log("HttpServer", "The stored link signing key was malformed; a new one was made", 5, true);
  if (!RegWriteString(kSection, kSigningKeyName, made))
    Log("HttpServer",
        "The link signing key could not be stored; links of this run will not work later", 5,
        true);
  return BytesOfHex(made);
}

std::string LoadOldKey() {
  std::string stored;
  if (RegTryReadString(kSection, kLinkKeyName, stored) && IsHexOfBytes(stored, kOldKeyBytes))
    return stored;
  return {};
}

bool IsUnsignedName(std::string_view line) {
  const std::size_t equals = line.find('=');
  const std::string_view name = line.substr(0, equals);
  return SameText1252(name, "Hint") || SameText1252(name, kLinkSigName);
}

// Each piece goes in behind its length, so that no two different lists of
// pieces sign alike.
void AddPiece(THmacSha256& mac, std::size_t size) {
  const unsigned char length[4] = {static_cast<unsigned char>(size >> 24),
                                   static_cast<unsigned char>(size >> 16),
                                   static_cast<unsigned char>(size >> 8),
                                   static_cast<unsigned char>(size)};
  mac.Update(length, sizeof length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Signatures

const std::string& GetLinkSigningKey() {
  return SigningKey().Get(LoadSigningKey);
}

namespace {

// The key's padded blocks are hashed once per thread and key, not per link.
THmacSha256 KeyedMac() {
  thread_local std::string key;
  thread_local THmacSha256 keyed("");
  const std::string& now = GetLinkSigningKey();
  if (key != now) {
    key = now;
    keyed = THmacSha256(now);
  }
  return keyed;
}

}  // namespace

TLinkSigner::TLinkSigner(std::string_view command) : FMac(KeyedMac()) {
  AddPiece(FMac, command.size());
  FMac.Update(command);
}

void TLinkSigner::AddLine(std::string_view line) {
  if (IsUnsignedName(line)) return;
  AddPiece(FMac, line.size());
  FMac.Update(line);
}

void TLinkSigner::AddPair(std::string_view name, std::string_view value) {
  if (SameText1252(name, "Hint") || SameText1252(name, kLinkSigName)) return;
  AddPiece(FMac, name.size() + 1 + value.size());
  FMac.Update(name);
  FMac.Update("=");
  FMac.Update(value);
}

std::string TLinkSigner::Finish() {
  return Sha256DigestToHex(FMac.Final(), kSignatureBytes);
}

std::string LinkSignature(std::string_view command, const TStringList& pairs) {
  TLinkSigner signer(command);
  for (int i = 0; i < pairs.Count(); ++i) signer.AddLine(pairs[i]);
  return signer.Finish();
}

bool LinkSignatureValid(std::string_view command, const TStringList& pairs) {
  std::string presented;
  int found = 0;
  for (int i = 0; i < pairs.Count(); ++i) {
    const std::string& line = pairs[i];
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || !SameText1252(std::string_view(line).substr(0, equals), kLinkSigName))
      continue;
    presented = line.substr(equals + 1);
    ++found;
  }
  if (found != 1 || presented.size() != 2 * kSignatureBytes) return false;
  return SameSecret(LowerCase1252(presented), LinkSignature(command, pairs));
}

// ---------------------------------------------------------------------------
// The old key

std::string RandomHexSecret(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * count);
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

const std::string& LoadLinkKey() {
  return OldKey().Get(LoadOldKey);
}

const std::string& GetLinkKey() {
  return LoadLinkKey();
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool LinkKeyMatches(std::string_view presented) {
  const std::string& key = GetLinkKey();
  return !key.empty() && SameSecret(key, presented);
}

void SetLinkKeyForTesting(const std::string& key) {
  OldKey().Set(key);
}

void SetLinkSigningKeyForTesting(const std::string& hexKey) {
  SigningKey().Set(hexKey.empty() ? std::string() : BytesOfHex(hexKey));
}

}  // namespace halvorn
