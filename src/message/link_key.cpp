/*
 * Signs the links and form fields the program hands out with HMAC-SHA256, and checks the
 * signatures that come back. A signer starts from hash states made from the stored signing key,
 * gathers the command and each pair as length-prefixed pieces in a buffer, and is used up by
 * finishing, which pads the buffer and hashes up to 32 signers at a time. A check computes the
 * signature again from the received pairs and compares the two. The signing key and the older link
 * key are each loaded from the settings on first use and shared by all threads.
 */
#include "message/link_key.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "foundation/text/text_helpers.h"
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

  // A load that throws leaves Loaded false, so the next caller tries again. The answer refers to
  // Value itself, not to a copy.
  template <class Load>
  const std::string& Get(Load load) {
    if (!Loaded.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> guard(Lock);
      // Another thread may have finished loading while this one waited for the lock. The lock
      // already orders the two, so a relaxed read is enough here.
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
    // An empty value counts as not loaded, so the next Get runs its loader again.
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

// Two digits make one byte: "1f" gives 1 * 16 + 15 = 31. The digits are not checked here;
// LoadSigningKey does that first with IsHexOfBytes.
std::string BytesOfHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1]));
  return bytes;
}

// The settings hold the key as 64 hexadecimal digits, while the answer is its 32 raw bytes. A
// missing or malformed key is replaced, and links signed with an earlier key then no longer
// verify. When the new key cannot be stored it still serves this process.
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

// Unlike the signing key, this one is not made when it is missing or malformed. The empty answer
// counts as loaded, so the settings are not read again for it, and LinkKeyMatches then refuses
// everything.
std::string LoadOldKey() {
  std::string stored;
  if (RegTryReadString(kSection, kLinkKeyName, stored) && IsHexOfBytes(stored, kOldKeyBytes))
    return stored;
  return {};
}

// The signature cannot cover itself, and a hint may change without breaking the link. The lengths
// spare most names the text comparison; the 7 has to stay the length of kLinkSigName.
bool IsUnsignedPairName(std::string_view name) {
  return (name.size() == 4 && SameText1252(name, "Hint")) ||
         (name.size() == 7 && SameText1252(name, kLinkSigName));
}

bool IsUnsignedName(std::string_view line) {
  // Without "=" the find gives npos and the whole line is taken as the name, so a bare "Hint" is
  // left out too.
  return IsUnsignedPairName(line.substr(0, line.find('=')));
}

// The key's padded blocks are hashed once per thread and key, not per link.
const THmacSha256Key& KeyStates() {
  struct TKeyed {
    std::string Key;
    std::optional<THmacSha256Key> States;
    ~TKeyed() { explicit_bzero(Key.data(), Key.size()); }
  };
  thread_local TKeyed keyed;
  const std::string& now = GetLinkSigningKey();
  // The key is compared by value, so a key changed by SetLinkSigningKeyForTesting is picked up by
  // the thread's next signer. Signers already begun keep the states they copied.
  if (!keyed.States || keyed.Key != now) {
    keyed.Key = now;
    keyed.States.emplace(now);
  }
  return *keyed.States;
}

// A piece's length in the four bytes before it, most significant first.
void WriteLength(std::uint8_t* to, std::size_t size) {
  // A size of 300 is written as 0, 0, 1, 44.
  to[0] = static_cast<std::uint8_t>(size >> 24);
  to[1] = static_cast<std::uint8_t>(size >> 16);
  to[2] = static_cast<std::uint8_t>(size >> 8);
  to[3] = static_cast<std::uint8_t>(size);
}

}  // namespace

// ---------------------------------------------------------------------------
// Signatures

const std::string& GetLinkSigningKey() {
  return SigningKey().Get(LoadSigningKey);
}

// The command is the first piece, so a signature made for one command does not fit another with
// the same pairs. The states are copied, which leaves the thread's cached ones as they were for
// the next signer.
TLinkSigner::TLinkSigner(std::string_view command) {
  const THmacSha256Key& key = KeyStates();
  FInner = key.Inner;
  FOuter = key.Outer;
  if (TakePiece(command, 0, {})) return;
  TakeLength(command.size());
  Take(command.data(), command.size());
}

TLinkSigner::TLinkSigner(TLinkSigner&& other) noexcept
    : FInner(other.FInner), FOuter(other.FOuter), FBytes(other.FBytes), FHeld(other.FHeld) {
  // Only the first FHeld bytes mean anything, so no more are copied.
  std::memcpy(FHeldBytes, other.FHeldBytes, FHeld);
}

TLinkSigner& TLinkSigner::operator=(TLinkSigner&& other) noexcept {
  FInner = other.FInner;
  FOuter = other.FOuter;
  FBytes = other.FBytes;
  FHeld = other.FHeld;
  // Source and target are the same buffer when a signer is assigned to itself, which memmove
  // allows and memcpy does not.
  std::memmove(FHeldBytes, other.FHeldBytes, FHeld);
  return *this;
}

// Whoever has these two states can sign as the key does, so they are wiped like the key.
TLinkSigner::~TLinkSigner() {
  explicit_bzero(FInner.data(), sizeof FInner);
  explicit_bzero(FOuter.data(), sizeof FOuter);
}

namespace {

// Copies the few bytes of a link's piece without a call: in words, the
// last one overlapping those before it.
inline void CopyPiece(std::uint8_t* to, const char* from, std::size_t count) {
  if (count > 16) {
    // For 20 bytes the loop copies 0 to 15 and the last copy 4 to 19. For 32 the loop stops after
    // one round and the last copy brings 16 to 31.
    for (std::size_t at = 0; at + 16 < count; at += 16) std::memcpy(to + at, from + at, 16);
    std::memcpy(to + count - 16, from + count - 16, 16);
  } else if (count >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + count - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + count - 8, &tail, 8);
  } else if (count >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + count - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + count - 4, &tail, 4);
  } else if (count > 0) {
    // One, two or three bytes: the first, the middle and the last.
    to[0] = static_cast<std::uint8_t>(from[0]);
    // With two bytes the middle is also the last, and with one all three writes hit index 0, so
    // the three sizes need no branches.
    to[count / 2] = static_cast<std::uint8_t>(from[count / 2]);
    to[count - 1] = static_cast<std::uint8_t>(from[count - 1]);
  }
}

}  // namespace

void TLinkSigner::Take(const char* bytes, std::size_t count) {
  FBytes += count;
  // A buffer that is exactly full stays held until more bytes come. Room is then 0, and the round
  // only hashes what is held before the new bytes go in.
  while (FHeld + count > kHeldBytes) {
    const std::size_t room = kHeldBytes - FHeld;
    std::memcpy(FHeldBytes + FHeld, bytes, room);
    Sha256CompressBlocks(FInner, FHeldBytes, kHeldBytes / 64);
    FHeld = 0;
    bytes += room;
    count -= room;
  }
  std::memcpy(FHeldBytes + FHeld, bytes, count);
  FHeld += count;
}

// Each piece goes in behind its length, so that no two different lists of
// pieces sign alike.
void TLinkSigner::TakeLength(std::size_t size) {
  std::uint8_t length[4];
  WriteLength(length, size);
  Take(reinterpret_cast<const char*>(length), sizeof length);
}

// The pieces of a link go straight into the held bytes when they have room
// for them, as they nearly always do.
bool TLinkSigner::TakePiece(std::string_view first, char between, std::string_view second) {
  const std::size_t size = first.size() + (between != 0 ? 1 + second.size() : 0);
  // Nothing has been changed when this answers false, so the caller can add the same piece through
  // TakeLength and Take.
  if (FHeld + 4 + size > kHeldBytes) return false;
  std::uint8_t* to = FHeldBytes + FHeld;
  // The pair "Id" and "7" has size 4 and goes in as 0, 0, 0, 4, "Id=7", the same bytes that the
  // way through Take writes.
  WriteLength(to, size);
  CopyPiece(to + 4, first.data(), first.size());
  if (between != 0) {
    to[4 + first.size()] = static_cast<std::uint8_t>(between);
    CopyPiece(to + 5 + first.size(), second.data(), second.size());
  }
  FHeld += 4 + size;
  FBytes += 4 + size;
  return true;
}

// The padded blocks stay in FHeldBytes for the caller to hash, although FHeld is reset. FInner is
// not carried forward, so a signer can be finished only once.
std::size_t TLinkSigner::Pad() {
  const std::size_t blocks = Sha256PadTail(FHeldBytes, FHeld, FBytes);
  FHeld = 0;
  return blocks;
}

void TLinkSigner::AddLine(std::string_view line) {
  if (IsUnsignedName(line)) return;
  if (TakePiece(line, 0, {})) return;
  TakeLength(line.size());
  Take(line.data(), line.size());
}

void TLinkSigner::AddPair(std::string_view name, std::string_view value) {
  if (IsUnsignedPairName(name)) return;
  if (TakePiece(name, '=', value)) return;
  // The length covers name, "=" and value together, so a pair signs like the line "name=value"
  // given to AddLine. LinkSignatureValid can therefore check links that were signed pair by pair.
  TakeLength(name.size() + 1 + value.size());
  Take(name.data(), name.size());
  Take("=", 1);
  Take(value.data(), value.size());
}

std::string TLinkSigner::Finish() {
  char digits[kSignatureDigits];
  FinishInto(digits);
  return std::string(digits, kSignatureDigits);
}

void TLinkSigner::FinishInto(char* digits) {
  TLinkSigner* self = this;
  FinishEachInto(&self, 1, digits);
}

void TLinkSigner::FinishEach(TLinkSigner* const* signers, std::size_t count,
                             std::string* signatures) {
  constexpr std::size_t kBatch = 32;
  char digits[kBatch][kSignatureDigits];
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t n = std::min(kBatch, count - first);
    // The rows of digits lie one after another, so the first row serves as the flat buffer that
    // FinishEachInto fills.
    FinishEachInto(signers + first, n, digits[0]);
    for (std::size_t i = 0; i < n; ++i) signatures[first + i].assign(digits[i], kSignatureDigits);
  }
}

namespace {

// How many whole blocks, from the first, two links' inner hashes have alike:
// the same state before them and the same bytes.
std::size_t SharedBlocks(const THmacSha256Lane& a, const THmacSha256Lane& b) {
  const std::size_t most = std::min(a.Count, b.Count);
  // The inner states differ when the keys do, or when a long link has already had a full buffer
  // hashed; equal blocks would then not give equal hashes.
  if (most == 0 || a.Inner != b.Inner) return 0;
  std::size_t blocks = 0;
  while (blocks < most && std::memcmp(a.Blocks + 64 * blocks, b.Blocks + 64 * blocks, 64) == 0)
    ++blocks;
  return blocks;
}

// Links that follow each other and begin alike (a notice's categorisation
// links differ only in their last pairs) have their first blocks hashed once
// for all of them: each run of lanes whose first blocks match the run's
// first lane goes on from their shared state.
void HashSharedBeginnings(THmacSha256Lane* lanes, std::size_t count) {
  std::size_t leader = 0;
  while (leader < count) {
    std::size_t end = leader + 1;
    std::size_t shared = lanes[leader].Count;
    // A run of one link has nothing to share; a link of one block would
    // save nothing.
    if (lanes[leader].Count >= 2) {
      while (end < count) {
        const std::size_t alike = SharedBlocks(lanes[leader], lanes[end]);
        if (alike == 0) break;
        // The run can share only what its least similar lane has in common with the leader: lanes
        // alike in 3 and 2 blocks share 2. Each lane matches the leader that far, so all match
        // each other.
        shared = std::min(shared, alike);
        ++end;
      }
    }
    if (end - leader >= 2) {
      TSha256State state = lanes[leader].Inner;
      Sha256CompressBlocks(state, lanes[leader].Blocks, shared);
      for (std::size_t i = leader; i < end; ++i) {
        lanes[i].Inner = state;
        lanes[i].Blocks += 64 * shared;
        // Links that are wholly alike can come down to a count of 0, with their inner hash already
        // complete.
        lanes[i].Count -= shared;
      }
      explicit_bzero(state.data(), sizeof state);
    }
    leader = end;
  }
}

}  // namespace

// Signer i writes its digits at kSignatureDigits * i. The lanes point into the signers' own
// buffers, so the signers must stay in place until the call returns, and none may be listed twice.
void TLinkSigner::FinishEachInto(TLinkSigner* const* signers, std::size_t count, char* digits) {
  // A notice's links in batches of a size that keeps the lanes on the stack.
  constexpr std::size_t kBatch = 32;
  THmacSha256Lane lanes[kBatch];
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t n = std::min(kBatch, count - first);
    for (std::size_t i = 0; i < n; ++i) {
      TLinkSigner& signer = *signers[first + i];
      lanes[i].Inner = signer.FInner;
      lanes[i].Outer = signer.FOuter;
      lanes[i].Count = signer.Pad();
      lanes[i].Blocks = signer.FHeldBytes;
    }
    HashSharedBeginnings(lanes, n);
    HmacSha256FinishLanes(lanes, n);
    for (std::size_t i = 0; i < n; ++i)
      Sha256DigestToHexInto(lanes[i].Mac, kSignatureBytes, digits + kSignatureDigits * (first + i));
    explicit_bzero(lanes, n * sizeof lanes[0]);
  }
}

// The order of the pairs counts: "a=1", "b=2" signs differently from "b=2", "a=1".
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
  // No signature, or more than one, is refused, and so is one of the wrong length, before any
  // hashing is done.
  if (found != 1 || presented.size() != 2 * kSignatureBytes) return false;
  // The signature pair is still in the list here, but AddLine leaves it out. Lower-casing accepts
  // digits that came back in upper case.
  return SameSecret(LowerCase1252(presented), LinkSignature(command, pairs));
}

std::string FormSignature(std::string_view command,
                          const std::vector<std::pair<std::string, std::string>>& fixed) {
  // The prefix keeps the two kinds apart: a form's signature for a command does not pass as a
  // link's signature for the same command.
  TLinkSigner signer("Form/" + std::string(command));
  for (const auto& [name, value] : fixed) signer.AddPair(name, value);
  return signer.Finish();
}

bool FormSignatureValid(std::string_view command, const TStringList& values,
                        const std::vector<std::string>& fixedNames) {
  std::string presented;
  int found = 0;
  for (int i = 0; i < values.Count(); ++i) {
    const std::string& line = values[i];
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos ||
        !SameText1252(TrimText(std::string_view(line).substr(0, equals)), kFormSigName))
      continue;
    presented = TrimText(line.substr(equals + 1));
    ++found;
  }
  if (found != 1 || presented.size() != 2 * kSignatureBytes) return false;
  std::vector<std::pair<std::string, std::string>> fixed;
  // The names must come in the order in which the form was signed. Values are compared trimmed, so
  // they must have been signed without blanks around them. Fields not named here are not covered
  // by the signature.
  for (const std::string& name : fixedNames) fixed.emplace_back(name, TrimText(values.Values(name)));
  return SameSecret(LowerCase1252(presented), FormSignature(command, fixed));
}

// ---------------------------------------------------------------------------
// The old key

std::string RandomHexSecret(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    // The call may give fewer bytes than asked for or be interrupted by a signal, so the loop goes
    // on from what it has. Any other failure throws rather than answering a weaker secret.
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
  // All bytes are looked at even after a difference, so the time taken does not tell how much of
  // the secret matched.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool LinkKeyMatches(std::string_view presented) {
  const std::string& key = GetLinkKey();
  // Without the first test an empty key would match an empty text.
  return !key.empty() && SameSecret(key, presented);
}

void SetLinkKeyForTesting(const std::string& key) {
  OldKey().Set(key);
}

void SetLinkSigningKeyForTesting(const std::string& hexKey) {
  SigningKey().Set(hexKey.empty() ? std::string() : BytesOfHex(hexKey));
}

}  // namespace halvorn
