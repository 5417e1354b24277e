#include "foundation/crypto/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace halvorn {

namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr std::uint32_t RotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr std::size_t kBlockBytes = 64;

#if defined(__x86_64__)
// The same compression with the processor's SHA extensions (two rounds an
// instruction); the state words are kept as the instructions want them,
// ABEF and CDGH, only within the call.
__attribute__((target("sha,ssse3,sse4.1"))) void CompressWithShaExtensions(
    std::uint32_t* state, const std::uint8_t* block) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
  const __m128i abefBefore = abef, cdghBefore = cdgh;
  // quads[g % 4]: the message words of rounds 4g to 4g + 3.
  __m128i quads[4];
  for (int g = 0; g < 16; ++g) {
    __m128i& quad = quads[g % 4];
    if (g < 4) {
      quad = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)),
                              byteSwap);
    } else {
      const __m128i& previous = quads[(g + 3) % 4];
      quad = _mm_sha256msg1_epu32(quad, quads[(g + 1) % 4]);
      quad = _mm_add_epi32(quad, _mm_alignr_epi8(previous, quads[(g + 2) % 4], 4));
      quad = _mm_sha256msg2_epu32(quad, previous);
    }
    __m128i words = _mm_add_epi32(
        quad, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants.data() + 4 * g)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    words = _mm_shuffle_epi32(words, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
  }
  abef = _mm_add_epi32(abef, abefBefore);
  cdgh = _mm_add_epi32(cdgh, cdghBefore);
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

bool ProcessorHasShaExtensions() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
#else
  return false;
#endif
}

std::atomic<bool>& UseShaExtensions() {
  static std::atomic<bool> use{ProcessorHasShaExtensions()};
  return use;
}

}  // namespace

bool Sha256UsesShaExtensions() { return UseShaExtensions().load(std::memory_order_relaxed); }

void SetSha256ShaExtensionsForTesting(bool use) {
  UseShaExtensions().store(use && ProcessorHasShaExtensions(), std::memory_order_relaxed);
}

TSha256::TSha256()
    : FState{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
             0x5be0cd19} {}

void TSha256::Compress(const std::uint8_t* block) {
#if defined(__x86_64__)
  if (UseShaExtensions().load(std::memory_order_relaxed)) {
    CompressWithShaExtensions(FState.data(), block);
    return;
  }
#endif
  std::array<std::uint32_t, 64> w;
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
  std::uint32_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
    const std::uint32_t choose = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choose + kRoundConstants[i] + w[i];
    const std::uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  FState[0] += a;
  FState[1] += b;
  FState[2] += c;
  FState[3] += d;
  FState[4] += e;
  FState[5] += f;
  FState[6] += g;
  FState[7] += h;
}

void TSha256::Update(const void* bytes, std::size_t count) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  std::size_t filled = FBytes % kBlockBytes;
  FBytes += count;
  if (filled > 0) {
    const std::size_t take = std::min(count, kBlockBytes - filled);
    std::memcpy(FBuffer.data() + filled, in, take);
    in += take;
    count -= take;
    filled += take;
    if (filled < kBlockBytes) return;
    Compress(FBuffer.data());
  }
  while (count >= kBlockBytes) {
    Compress(in);
    in += kBlockBytes;
    count -= kBlockBytes;
  }
  if (count > 0) std::memcpy(FBuffer.data(), in, count);
}

TSha256Digest TSha256::Final() {
  // The padding goes straight into the block buffer: a one, zeros, and the
  // length in bits in the last 8 bytes (in a block of its own when the tail
  // leaves no room for it).
  const std::uint64_t bits = FBytes * 8;
  std::size_t filled = FBytes % kBlockBytes;
  FBuffer[filled++] = 0x80;
  if (filled > kBlockBytes - 8) {
    std::memset(FBuffer.data() + filled, 0, kBlockBytes - filled);
    Compress(FBuffer.data());
    filled = 0;
  }
  std::memset(FBuffer.data() + filled, 0, kBlockBytes - 8 - filled);
  for (int i = 0; i < 8; ++i)
    FBuffer[kBlockBytes - 8 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  Compress(FBuffer.data());
  TSha256Digest digest;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<std::uint8_t>(FState[i] >> (24 - 8 * j));
  return digest;
}

TSha256Digest Sha256(std::string_view bytes) {
  TSha256 context;
  context.Update(bytes);
  return context.Final();
}

THmacSha256::THmacSha256(std::string_view key) {
  std::array<std::uint8_t, kBlockBytes> block{};
  if (key.size() > kBlockBytes) {
    const TSha256Digest hashed = Sha256(key);
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlockBytes> innerPad, outerPad;
  for (std::size_t i = 0; i < kBlockBytes; ++i) {
    innerPad[i] = block[i] ^ 0x36;
    outerPad[i] = block[i] ^ 0x5c;
  }
  FInner.Update(innerPad.data(), innerPad.size());
  FOuter.Update(outerPad.data(), outerPad.size());
  explicit_bzero(block.data(), block.size());
  explicit_bzero(innerPad.data(), innerPad.size());
  explicit_bzero(outerPad.data(), outerPad.size());
}

TSha256Digest THmacSha256::Final() {
  const TSha256Digest inner = FInner.Final();
  FOuter.Update(inner.data(), inner.size());
  return FOuter.Final();
}

TSha256Digest HmacSha256(std::string_view key, std::string_view message) {
  THmacSha256 mac(key);
  mac.Update(message);
  return mac.Final();
}

std::string Sha256DigestToHex(const TSha256Digest& digest, std::size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  if (bytes > digest.size()) bytes = digest.size();
  std::string text;
  text.reserve(2 * bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

}  // namespace halvorn
