// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), for the signatures of the
// local links.
//
// The functions keep no shared state; a context belongs to its caller and may
// be used from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

// 32 bytes, in the standard's byte order.
using TSha256Digest = std::array<std::uint8_t, 32>;

// The running state of a digest between blocks: eight words, as the
// standard names them a to h.
using TSha256State = std::array<std::uint32_t, 8>;

// The running state of one digest. A new context is ready to use.
class TSha256 {
 public:
  TSha256();
  // Goes on from a state that has taken `bytes` bytes, a whole number of
  // blocks (a key's padded block, say).
  TSha256(const TSha256State& state, std::uint64_t bytes);

  // Feeds bytes; may be called any number of times before Final.
  void Update(const void* bytes, std::size_t count);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }

  // Pads, appends the length and answers the digest. The context is spent:
  // make a new one for the next digest.
  TSha256Digest Final();

 private:
  TSha256State FState;
  // The block being filled; room for two, as the padding may need.
  std::array<std::uint8_t, 128> FBuffer{};
  std::uint64_t FBytes = 0;  // bytes fed so far
};

// The digest of the text's bytes as stored.
TSha256Digest Sha256(std::string_view bytes);

// The key of HMAC-SHA256 with its two padded blocks already hashed: the
// states the inner and the outer hash start from. For callers that make
// many codes under one key and keep the message bytes themselves. The key's
// states are secrets: they are wiped when the object goes.
struct THmacSha256Key {
  explicit THmacSha256Key(std::string_view key);
  ~THmacSha256Key();
  THmacSha256Key(const THmacSha256Key&) = default;
  THmacSha256Key& operator=(const THmacSha256Key&) = default;

  TSha256State Inner;
  TSha256State Outer;
};

// HMAC-SHA256 fed in pieces: the key is given first, the message in any
// number of Update calls. Keys longer than a block (64 bytes) are hashed
// first, as the RFC says. The key's two padded blocks are hashed when the
// object is made: a copy of an object that has taken no message yet starts
// another code under the same key without hashing them again.
class THmacSha256 {
 public:
  explicit THmacSha256(std::string_view key);
  explicit THmacSha256(const THmacSha256Key& key);
  void Update(const void* bytes, std::size_t count) { FInner.Update(bytes, count); }
  void Update(std::string_view bytes) { FInner.Update(bytes); }
  // The authentication code; the object is spent afterwards.
  TSha256Digest Final();

 private:
  TSha256 FInner;  // the inner padded key taken in
  TSha256 FOuter;  // the outer padded key taken in
};

// HMAC-SHA256 of the message under the key.
TSha256Digest HmacSha256(std::string_view key, std::string_view message);

// Hashes `count` whole blocks of 64 bytes into the state.
void Sha256CompressBlocks(TSha256State& state, const std::uint8_t* blocks, std::size_t count);

// Writes the standard's padding behind the last `held` bytes of a message
// of `totalBytes` bytes, which lie at `tail`, and answers how many whole
// blocks `tail` holds then: held + 9 bytes rounded up to a block. `tail`
// must have room for them.
std::size_t Sha256PadTail(std::uint8_t* tail, std::size_t held, std::uint64_t totalBytes);

// One code of a batch of HMAC-SHA256 codes: the inner hash so far, the rest
// of the inner message already padded, and the state the outer hash starts
// from. The caller owns the blocks; they must stay until the batch is done.
struct THmacSha256Lane {
  TSha256State Inner;
  const std::uint8_t* Blocks = nullptr;
  std::size_t Count = 0;  // whole blocks at Blocks
  TSha256State Outer;
  TSha256Digest Mac{};  // the code, written by HmacSha256FinishLanes
};

// Finishes each lane's code into its Mac: the same codes as one by one, but
// hashed side by side where the processor allows: with its SHA extensions
// up to eight compressions interleaved, or else sixteen in the lanes of its
// 512-bit vector registers (AVX-512). Safe from any thread for lanes of its
// own.
void HmacSha256FinishLanes(THmacSha256Lane* lanes, std::size_t count);

// How HmacSha256FinishLanes hashes a batch: Best chooses by the processor
// and the batch's size; the others are test seams, like
// SetSha256ShaExtensionsForTesting. ShaStreams needs the SHA extensions in
// use (else the lanes go one by one).
enum class THmacLaneWay { Best, OneByOne, ShaStreams, WideLanes };
// The ways other than Best that the processor offers; OneByOne always.
std::vector<THmacLaneWay> Sha256LaneWays();
// Holds HmacSha256FinishLanes to the way (one the processor lacks is taken
// as Best). Not for use while other threads hash.
void SetSha256LaneWayForTesting(THmacLaneWay way);

// Whether the processor's SHA extensions compute the digests (where it has
// them). A test seam: SetSha256ShaExtensionsForTesting(false) makes the
// portable code do the work, true goes back to what the processor offers.
// Not for use while other threads hash.
bool Sha256UsesShaExtensions();
void SetSha256ShaExtensionsForTesting(bool use);

// Lower-case hexadecimal digits of the first `bytes` bytes of the digest
// (all 32 when larger), the high half of each byte first.
std::string Sha256DigestToHex(const TSha256Digest& digest, std::size_t bytes = 32);
// The same digits written at `to` (2 * bytes of room).
void Sha256DigestToHexInto(const TSha256Digest& digest, std::size_t bytes, char* to);

}  // namespace halvorn
