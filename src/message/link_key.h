// The secrets behind the local links: the signing key every link the program
// writes is signed with, and the old installation key that links of mail
// delivered before signatures still carry.
//
// Signing key. 256 bits from the system's random source (getrandom), kept as
// 64 lower-case hexadecimal digits in the registry file ("HttpServer",
// "LinkSigningKey"; the file is mode 0600), made at the first start and
// replaced (logged) when the stored value is malformed. It never leaves the
// program: no link, page or message carries it. A link carries instead
// "LinkSig": HMAC-SHA256 under the key over the command and the link's query
// pairs, decoded, in order, without "Hint" and "LinkSig", cut to its first
// 128 bits and written as 32 hexadecimal digits. So a link does only what it
// was written to do: another command, another value, a pair more or less
// gives another signature.
//
// Old key. Links and forms written before signatures carry "LinkKey", the
// installation's 128-bit key of those versions. It stays in the registry file
// ("HttpServer", "LinkKey") only so that those links can still be recognised;
// nothing writes it any more, and an installation that never had one has
// none. What it still allows is the local web server's business (see
// link_server.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/crypto/sha256.h"
#include "foundation/text/string_list.h"

namespace halvorn {

// The query and form names.
inline constexpr const char* kLinkKeyName = "LinkKey";
inline constexpr const char* kLinkSigName = "LinkSig";
// The digits of a signature.
inline constexpr std::size_t kSignatureDigits = 32;

// ---------------------------------------------------------------------------
// Signatures

// The signing key's raw 32 bytes, read from the registry file or made and
// stored on first use. Safe from any thread. Never fails: when the key cannot
// be stored it still serves this run (logged), and links of the next run will
// not verify. Throws std::runtime_error only when the system's random source
// fails.
const std::string& GetLinkSigningKey();

// Signs a link in pieces, as a builder writes it: the command first, then
// each query pair in order. Pairs named "Hint" or "LinkSig" (any case) are
// skipped, so a signature may be made of a link that holds them. The
// signature binds each piece's bytes and boundaries: "a=1", "b=2" signs
// otherwise than "a=1&b=2".
//
// A signer holds the bytes it signs until Finish (up to four blocks, the
// whole of nearly every link; a longer one is hashed as it goes), so that
// FinishEach can hash many links side by side. A signer may be moved, not
// copied.
class TLinkSigner {
 public:
  explicit TLinkSigner(std::string_view command);
  TLinkSigner(const TLinkSigner&) = delete;
  TLinkSigner& operator=(const TLinkSigner&) = delete;
  // A move takes only the bytes held.
  TLinkSigner(TLinkSigner&& other) noexcept;
  TLinkSigner& operator=(TLinkSigner&& other) noexcept;
  ~TLinkSigner();

  // A query pair as the list holds it (name "=" value, or a line without
  // "=" such as a "Decode" link's id).
  void AddLine(std::string_view line);
  // The pair name "=" value.
  void AddPair(std::string_view name, std::string_view value);
  // 32 lower-case hexadecimal digits. The signer is spent afterwards.
  std::string Finish();
  // The same digits written at `digits` (kSignatureDigits of room).
  void FinishInto(char* digits);

  // Finishes each of the `count` signers as Finish would, into
  // signatures[i]; the links are hashed side by side where the processor
  // allows (HmacSha256FinishLanes), which costs less than one by one, and
  // links that follow each other and begin with the same blocks have those
  // hashed once. The signers are spent afterwards.
  static void FinishEach(TLinkSigner* const* signers, std::size_t count, std::string* signatures);
  // FinishEach with the digits written, without a string for each, at
  // digits + kSignatureDigits * i for signers[i].
  static void FinishEachInto(TLinkSigner* const* signers, std::size_t count, char* digits);

 private:
  // Bytes held before they are hashed.
  static constexpr std::size_t kHeldBytes = 256;

  void Take(const char* bytes, std::size_t count);
  void TakeLength(std::size_t size);
  // Takes the length and bytes of the piece first, or first `between`
  // second when `between` is not 0, when they fit in the held bytes; false
  // (and nothing taken) when they do not.
  bool TakePiece(std::string_view first, char between, std::string_view second);
  // Pads the held bytes; answers the whole blocks they fill then.
  std::size_t Pad();

  TSha256State FInner;  // the inner hash of the bytes no longer held
  TSha256State FOuter;  // where the outer hash starts
  std::uint64_t FBytes = 64;  // the inner hash's bytes so far, its padded key's block too
  std::size_t FHeld = 0;
  std::uint8_t FHeldBytes[kHeldBytes + 64];
};

// The signature of the command with the lines of the list as its pairs
// (TLinkSigner over each line).
std::string LinkSignature(std::string_view command, const TStringList& pairs);

// The link's "LinkSig" is the signature of its command and pairs (compared in
// constant time). False when it has none. A link with two "LinkSig" pairs
// never verifies.
bool LinkSignatureValid(std::string_view command, const TStringList& pairs);

// A form's signature. The account forms a notice carries go by GET, and a
// GET form drops its action's query, so no "LinkSig" can ride there; and the
// values the user types cannot be signed. The form carries instead
// "FormSig": the signature of "Form/" + the command with the form's fixed
// fields (name and value, in the order given; a field absent counts as
// empty) as its pairs. So a submission acts only on the account the program
// wrote the form for, and the mail holds nothing derived from a password.
// The "Form/" keeps a form's signature from ever passing for a link's.
inline constexpr const char* kFormSigName = "FormSig";
std::string FormSignature(std::string_view command,
                          const std::vector<std::pair<std::string, std::string>>& fixed);
// The values (name=value lines, as a parsed form holds them; names without
// case) carry exactly one "FormSig" and it signs the command and the values
// of the named fields.
bool FormSignatureValid(std::string_view command, const TStringList& values,
                        const std::vector<std::string>& fixedNames);

// ---------------------------------------------------------------------------
// The old key

// Reads the old key from the registry file on the first call: empty when
// there is none or it is not 32 hexadecimal digits. Makes none. Later calls
// answer the key already read. Safe from any thread.
const std::string& LoadLinkKey();

// The old key (LoadLinkKey on first use); empty when the installation has
// none. Safe from any thread.
const std::string& GetLinkKey();

// Compares a presented key with the old key in constant time (for keys of
// its length). False for an empty text or when there is no old key.
bool LinkKeyMatches(std::string_view presented);

// The two secrets are equal, compared in time that depends only on their
// lengths. False when the lengths differ.
bool SameSecret(std::string_view a, std::string_view b);

// `bytes` bytes of fresh randomness from getrandom(2), as lower-case
// hexadecimal digits. Throws std::runtime_error when the system's random
// source fails.
std::string RandomHexSecret(std::size_t bytes);

// Test seams. Not for use while other threads read the keys. An empty text
// forgets the key, so the next use loads it again from the registry file.
void SetLinkKeyForTesting(const std::string& key);
void SetLinkSigningKeyForTesting(const std::string& hexKey);

}  // namespace halvorn
