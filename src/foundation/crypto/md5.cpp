#include "foundation/crypto/md5.h"

#include <string.h>

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halvorn {
namespace {

constexpr std::uint32_t RotateLeft(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// The four round functions and one step of RFC 1321, written out so that
// each of the 64 steps compiles to straight-line code with its constants:
// every sentence of every message is hashed.
constexpr std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
constexpr std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
constexpr std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
constexpr std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

template <std::uint32_t (*Round)(std::uint32_t, std::uint32_t, std::uint32_t), int Shift>
inline void Step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                 std::uint32_t sine) {
  a = b + RotateLeft(a + Round(b, c, d) + x + sine, Shift);
}

// The 64 steps of RFC 1321 in order, each as STEP(round, shift, the four
// state words in the step's order, message word, sine constant). Each
// transform below expands the list with its own step, so that every step
// compiles to straight-line code with its constants.
#define HALVORN_MD5_STEPS(STEP) \
  STEP(F, 7, a, b, c, d, 0, 0xd76aa478) \
  STEP(F, 12, d, a, b, c, 1, 0xe8c7b756) \
  STEP(F, 17, c, d, a, b, 2, 0x242070db) \
  STEP(F, 22, b, c, d, a, 3, 0xc1bdceee) \
  STEP(F, 7, a, b, c, d, 4, 0xf57c0faf) \
  STEP(F, 12, d, a, b, c, 5, 0x4787c62a) \
  STEP(F, 17, c, d, a, b, 6, 0xa8304613) \
  STEP(F, 22, b, c, d, a, 7, 0xfd469501) \
  STEP(F, 7, a, b, c, d, 8, 0x698098d8) \
  STEP(F, 12, d, a, b, c, 9, 0x8b44f7af) \
  STEP(F, 17, c, d, a, b, 10, 0xffff5bb1) \
  STEP(F, 22, b, c, d, a, 11, 0x895cd7be) \
  STEP(F, 7, a, b, c, d, 12, 0x6b901122) \
  STEP(F, 12, d, a, b, c, 13, 0xfd987193) \
  STEP(F, 17, c, d, a, b, 14, 0xa679438e) \
  STEP(F, 22, b, c, d, a, 15, 0x49b40821) \
  STEP(G, 5, a, b, c, d, 1, 0xf61e2562) \
  STEP(G, 9, d, a, b, c, 6, 0xc040b340) \
  STEP(G, 14, c, d, a, b, 11, 0x265e5a51) \
  STEP(G, 20, b, c, d, a, 0, 0xe9b6c7aa) \
  STEP(G, 5, a, b, c, d, 5, 0xd62f105d) \
  STEP(G, 9, d, a, b, c, 10, 0x02441453) \
  STEP(G, 14, c, d, a, b, 15, 0xd8a1e681) \
  STEP(G, 20, b, c, d, a, 4, 0xe7d3fbc8) \
  STEP(G, 5, a, b, c, d, 9, 0x21e1cde6) \
  STEP(G, 9, d, a, b, c, 14, 0xc33707d6) \
  STEP(G, 14, c, d, a, b, 3, 0xf4d50d87) \
  STEP(G, 20, b, c, d, a, 8, 0x455a14ed) \
  STEP(G, 5, a, b, c, d, 13, 0xa9e3e905) \
  STEP(G, 9, d, a, b, c, 2, 0xfcefa3f8) \
  STEP(G, 14, c, d, a, b, 7, 0x676f02d9) \
  STEP(G, 20, b, c, d, a, 12, 0x8d2a4c8a) \
  STEP(H, 4, a, b, c, d, 5, 0xfffa3942) \
  STEP(H, 11, d, a, b, c, 8, 0x8771f681) \
  STEP(H, 16, c, d, a, b, 11, 0x6d9d6122) \
  STEP(H, 23, b, c, d, a, 14, 0xfde5380c) \
  STEP(H, 4, a, b, c, d, 1, 0xa4beea44) \
  STEP(H, 11, d, a, b, c, 4, 0x4bdecfa9) \
  STEP(H, 16, c, d, a, b, 7, 0xf6bb4b60) \
  STEP(H, 23, b, c, d, a, 10, 0xbebfbc70) \
  STEP(H, 4, a, b, c, d, 13, 0x289b7ec6) \
  STEP(H, 11, d, a, b, c, 0, 0xeaa127fa) \
  STEP(H, 16, c, d, a, b, 3, 0xd4ef3085) \
  STEP(H, 23, b, c, d, a, 6, 0x04881d05) \
  STEP(H, 4, a, b, c, d, 9, 0xd9d4d039) \
  STEP(H, 11, d, a, b, c, 12, 0xe6db99e5) \
  STEP(H, 16, c, d, a, b, 15, 0x1fa27cf8) \
  STEP(H, 23, b, c, d, a, 2, 0xc4ac5665) \
  STEP(I, 6, a, b, c, d, 0, 0xf4292244) \
  STEP(I, 10, d, a, b, c, 7, 0x432aff97) \
  STEP(I, 15, c, d, a, b, 14, 0xab9423a7) \
  STEP(I, 21, b, c, d, a, 5, 0xfc93a039) \
  STEP(I, 6, a, b, c, d, 12, 0x655b59c3) \
  STEP(I, 10, d, a, b, c, 3, 0x8f0ccc92) \
  STEP(I, 15, c, d, a, b, 10, 0xffeff47d) \
  STEP(I, 21, b, c, d, a, 1, 0x85845dd1) \
  STEP(I, 6, a, b, c, d, 8, 0x6fa87e4f) \
  STEP(I, 10, d, a, b, c, 15, 0xfe2ce6e0) \
  STEP(I, 15, c, d, a, b, 6, 0xa3014314) \
  STEP(I, 21, b, c, d, a, 13, 0x4e0811a1) \
  STEP(I, 6, a, b, c, d, 4, 0xf7537e82) \
  STEP(I, 10, d, a, b, c, 11, 0xbd3af235) \
  STEP(I, 15, c, d, a, b, 2, 0x2ad7d2bb) \
  STEP(I, 21, b, c, d, a, 9, 0xeb86d391)

#define HALVORN_MD5_STEP(R, S, a, b, c, d, k, t) Step<R, S>(a, b, c, d, x[k], t);

void Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block) {
  // The block's sixteen words, low byte first: on a little-endian machine
  // the bytes as they lie (the compiler would otherwise shuffle them into
  // place with vector steps, a sixth of the block's work).
  std::uint32_t x[16];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(x, block, sizeof x);
  } else {
    for (int i = 0; i < 16; ++i) {
      x[i] = std::uint32_t(block[4 * i]) | (std::uint32_t(block[4 * i + 1]) << 8) |
             (std::uint32_t(block[4 * i + 2]) << 16) | (std::uint32_t(block[4 * i + 3]) << 24);
    }
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  HALVORN_MD5_STEPS(HALVORN_MD5_STEP)
#undef HALVORN_MD5_STEP

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#if defined(__SSE2__)
// The same rounds for four blocks at once, one in each 32-bit lane: the
// sentences of a message are many, short and independent.
template <int Shift>
inline __m128i LaneRotateLeft(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, Shift), _mm_srli_epi32(x, 32 - Shift));
}
inline __m128i LaneF(__m128i x, __m128i y, __m128i z) { return _mm_xor_si128(z, _mm_and_si128(x, _mm_xor_si128(y, z))); }
inline __m128i LaneG(__m128i x, __m128i y, __m128i z) { return _mm_xor_si128(y, _mm_and_si128(z, _mm_xor_si128(x, y))); }
inline __m128i LaneH(__m128i x, __m128i y, __m128i z) { return _mm_xor_si128(_mm_xor_si128(x, y), z); }
inline __m128i LaneI(__m128i x, __m128i y, __m128i z) {
  return _mm_xor_si128(y, _mm_or_si128(x, _mm_xor_si128(z, _mm_set1_epi32(-1))));
}

template <__m128i (*Round)(__m128i, __m128i, __m128i), int Shift>
inline void LaneStep(__m128i& a, __m128i b, __m128i c, __m128i d, __m128i x, std::uint32_t sine) {
  const __m128i sum = _mm_add_epi32(_mm_add_epi32(a, Round(b, c, d)),
                                    _mm_add_epi32(x, _mm_set1_epi32(static_cast<int>(sine))));
  a = _mm_add_epi32(b, LaneRotateLeft<Shift>(sum));
}

// The words of four blocks, word i of block l in lane l of x[i]: each
// block's sixteen bytes at a time, four such rows turned into columns.
inline void LaneWords(const std::uint8_t* const (&blocks)[4], __m128i (&x)[16]) {
  for (int k = 0; k < 4; ++k) {
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[0] + 16 * k));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[1] + 16 * k));
    const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[2] + 16 * k));
    const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[3] + 16 * k));
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    x[4 * k] = _mm_unpacklo_epi64(t0, t1);
    x[4 * k + 1] = _mm_unpackhi_epi64(t0, t1);
    x[4 * k + 2] = _mm_unpacklo_epi64(t2, t3);
    x[4 * k + 3] = _mm_unpackhi_epi64(t2, t3);
  }
}

#define HALVORN_MD5_LANE_STEP(R, S, a, b, c, d, k, t) LaneStep<Lane##R, S>(a, b, c, d, x[k], t);

// State word i of lane l is words[i][l], before and after.
void LaneTransform(std::uint32_t (&words)[4][4], const std::uint8_t* const (&blocks)[4]) {
  __m128i state[4];
  for (int i = 0; i < 4; ++i) state[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words[i]));
  __m128i x[16];
  LaneWords(blocks, x);
  __m128i a = state[0], b = state[1], c = state[2], d = state[3];

  HALVORN_MD5_STEPS(HALVORN_MD5_LANE_STEP)
#undef HALVORN_MD5_LANE_STEP

  state[0] = _mm_add_epi32(state[0], a);
  state[1] = _mm_add_epi32(state[1], b);
  state[2] = _mm_add_epi32(state[2], c);
  state[3] = _mm_add_epi32(state[3], d);
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(words[i]), state[i]);
}
#endif

#if defined(__x86_64__)
// Eight lanes where the processor has 256-bit integer vectors: lanes 0 to 3
// in the low half, 4 to 7 in the high one.
#define HALVORN_WIDE __attribute__((target("avx2")))
template <int Shift>
HALVORN_WIDE inline __m256i WideRotateLeft(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, Shift), _mm256_srli_epi32(x, 32 - Shift));
}
HALVORN_WIDE inline __m256i WideF(__m256i x, __m256i y, __m256i z) {
  return _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)));
}
HALVORN_WIDE inline __m256i WideG(__m256i x, __m256i y, __m256i z) {
  return _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)));
}
HALVORN_WIDE inline __m256i WideH(__m256i x, __m256i y, __m256i z) {
  return _mm256_xor_si256(_mm256_xor_si256(x, y), z);
}
HALVORN_WIDE inline __m256i WideI(__m256i x, __m256i y, __m256i z) {
  return _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, _mm256_set1_epi32(-1))));
}
template <__m256i (*Round)(__m256i, __m256i, __m256i), int Shift>
HALVORN_WIDE inline void WideStep(__m256i& a, __m256i b, __m256i c, __m256i d, __m256i x, std::uint32_t sine) {
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a, Round(b, c, d)),
                                       _mm256_add_epi32(x, _mm256_set1_epi32(static_cast<int>(sine))));
  a = _mm256_add_epi32(b, WideRotateLeft<Shift>(sum));
}

// Bytes 16k to 16k + 15 of block l in the low half, of block l + 4 in the
// high one.
HALVORN_WIDE inline __m256i WideRow(const std::uint8_t* const (&blocks)[8], int l, int k) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l] + 16 * k))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l + 4] + 16 * k)), 1);
}

#define HALVORN_MD5_WIDE_STEP(R, S, a, b, c, d, k, t) WideStep<Wide##R, S>(a, b, c, d, x[k], t);

HALVORN_WIDE void WideTransform(std::uint32_t (&words)[4][8], const std::uint8_t* const (&blocks)[8]) {
  __m256i state[4];
  for (int i = 0; i < 4; ++i) state[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[i]));
  __m256i x[16];
  for (int k = 0; k < 4; ++k) {
    const __m256i r0 = WideRow(blocks, 0, k), r1 = WideRow(blocks, 1, k), r2 = WideRow(blocks, 2, k),
                  r3 = WideRow(blocks, 3, k);
    const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
    const __m256i t1 = _mm256_unpacklo_epi32(r2, r3);
    const __m256i t2 = _mm256_unpackhi_epi32(r0, r1);
    const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
    x[4 * k] = _mm256_unpacklo_epi64(t0, t1);
    x[4 * k + 1] = _mm256_unpackhi_epi64(t0, t1);
    x[4 * k + 2] = _mm256_unpacklo_epi64(t2, t3);
    x[4 * k + 3] = _mm256_unpackhi_epi64(t2, t3);
  }
  __m256i a = state[0], b = state[1], c = state[2], d = state[3];

  HALVORN_MD5_STEPS(HALVORN_MD5_WIDE_STEP)
#undef HALVORN_MD5_WIDE_STEP

  state[0] = _mm256_add_epi32(state[0], a);
  state[1] = _mm256_add_epi32(state[1], b);
  state[2] = _mm256_add_epi32(state[2], c);
  state[3] = _mm256_add_epi32(state[3], d);
  for (int i = 0; i < 4; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(words[i]), state[i]);
}
#undef HALVORN_WIDE

// Sixteen lanes where the processor has 512-bit vectors, with its
// three-input logic and its rotation: each round function is one
// instruction, and a step's chain through the new state word is four
// instructions long, not six. Lanes 4m to 4m + 3 lie in 128-bit quarter m.
#define HALVORN_WIDEST __attribute__((target("avx512f")))
// The shuffles are asked for under a mask of every lane: the compiler's own
// unmasked forms start from an undefined vector, which its warnings take for
// an uninitialised one.
constexpr __mmask16 kAll = 0xFFFF;
constexpr __mmask8 kAllPairs = 0xFF;
HALVORN_WIDEST inline __m512i WidestF(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, 0xCA);
}
HALVORN_WIDEST inline __m512i WidestG(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, 0xE4);
}
HALVORN_WIDEST inline __m512i WidestH(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, 0x96);
}
HALVORN_WIDEST inline __m512i WidestI(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, 0x39);
}
template <__m512i (*Round)(__m512i, __m512i, __m512i), int Shift>
HALVORN_WIDEST inline void WidestStep(__m512i& a, __m512i b, __m512i c, __m512i d, __m512i x,
                                      std::uint32_t sine) {
  // The sum of what was known before b is added last.
  const __m512i known = _mm512_add_epi32(a, _mm512_add_epi32(x, _mm512_set1_epi32(static_cast<int>(sine))));
  a = _mm512_add_epi32(b, _mm512_maskz_rol_epi32(kAll, _mm512_add_epi32(Round(b, c, d), known), Shift));
}

// Bytes 16k to 16k + 15 of blocks l, l + 4, l + 8 and l + 12, in quarters
// 0 to 3.
HALVORN_WIDEST inline __m512i WidestRow(const std::uint8_t* const (&blocks)[16], int l, int k) {
  const auto row = [&](int block) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[block] + 16 * k));
  };
  const __m512i low = _mm512_inserti32x4(_mm512_maskz_broadcast_i32x4(kAll, row(l)), row(l + 4), 1);
  return _mm512_inserti32x4(_mm512_inserti32x4(low, row(l + 8), 2), row(l + 12), 3);
}

#define HALVORN_MD5_WIDEST_STEP(R, S, a, b, c, d, k, t) WidestStep<Widest##R, S>(a, b, c, d, x[k], t);

HALVORN_WIDEST void WidestTransform(std::uint32_t (&words)[4][16], const std::uint8_t* const (&blocks)[16]) {
  __m512i state[4];
  for (int i = 0; i < 4; ++i) state[i] = _mm512_loadu_si512(words[i]);
  __m512i x[16];
  for (int k = 0; k < 4; ++k) {
    const __m512i r0 = WidestRow(blocks, 0, k), r1 = WidestRow(blocks, 1, k), r2 = WidestRow(blocks, 2, k),
                  r3 = WidestRow(blocks, 3, k);
    const __m512i t0 = _mm512_maskz_unpacklo_epi32(kAll, r0, r1);
    const __m512i t1 = _mm512_maskz_unpacklo_epi32(kAll, r2, r3);
    const __m512i t2 = _mm512_maskz_unpackhi_epi32(kAll, r0, r1);
    const __m512i t3 = _mm512_maskz_unpackhi_epi32(kAll, r2, r3);
    x[4 * k] = _mm512_maskz_unpacklo_epi64(kAllPairs, t0, t1);
    x[4 * k + 1] = _mm512_maskz_unpackhi_epi64(kAllPairs, t0, t1);
    x[4 * k + 2] = _mm512_maskz_unpacklo_epi64(kAllPairs, t2, t3);
    x[4 * k + 3] = _mm512_maskz_unpackhi_epi64(kAllPairs, t2, t3);
  }
  __m512i a = state[0], b = state[1], c = state[2], d = state[3];

  HALVORN_MD5_STEPS(HALVORN_MD5_WIDEST_STEP)
#undef HALVORN_MD5_WIDEST_STEP

  state[0] = _mm512_add_epi32(state[0], a);
  state[1] = _mm512_add_epi32(state[1], b);
  state[2] = _mm512_add_epi32(state[2], c);
  state[3] = _mm512_add_epi32(state[3], d);
  for (int i = 0; i < 4; ++i) _mm512_storeu_si512(words[i], state[i]);
}
#undef HALVORN_WIDEST
#endif
#undef HALVORN_MD5_STEPS

// The last one or two blocks of a text of `size` bytes, whose bytes past its
// whole blocks are at `rest`: those bytes, 0x80, zeros to 56 bytes modulo
// 64, then the bit count (modulo 2^64, low byte first). Answers how many
// blocks it made; only those are written.
std::size_t MakeTail(const std::uint8_t* rest, std::size_t size, std::uint8_t (&tail)[128]) {
  const std::size_t restSize = size % 64;
  const std::size_t blocks = restSize < 56 ? 1 : 2;
  std::memset(tail, 0, 64 * blocks);
  if (restSize > 0) std::memcpy(tail, rest, restSize);
  tail[restSize] = 0x80;
  const std::uint64_t bits = static_cast<std::uint64_t>(size) << 3;
  for (int i = 0; i < 8; ++i) tail[64 * blocks - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return blocks;
}

// The state words a text's hashing starts from.
constexpr std::array<std::uint32_t, 4> kMd5InitialState = {0x67452301, 0xefcdab89, 0x98badcfe,
                                                           0x10325476};

// The digest of the state words, each low byte first.
void StateToDigest(const std::array<std::uint32_t, 4>& state, TMD5Digest& digest) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
  }
}

}  // namespace

void MD5Init(TMD5Context& context) {
  context.State = kMd5InitialState;
  context.Count = {0, 0};
  context.Buffer.fill(0);
}

void MD5Update(TMD5Context& context, const void* bytes, std::size_t count) {
  const auto* input = static_cast<const std::uint8_t*>(bytes);
  std::size_t used = (context.Count[0] >> 3) & 63;

  // The bit count is kept modulo 2^64, as RFC 1321 asks.
  std::uint64_t bits = (std::uint64_t(context.Count[1]) << 32) | context.Count[0];
  bits += std::uint64_t(count) << 3;
  context.Count[0] = static_cast<std::uint32_t>(bits);
  context.Count[1] = static_cast<std::uint32_t>(bits >> 32);

  std::size_t room = 64 - used;
  if (count < room) {
    if (count > 0) std::memcpy(context.Buffer.data() + used, input, count);
    return;
  }
  std::memcpy(context.Buffer.data() + used, input, room);
  Transform(context.State, context.Buffer.data());
  std::size_t i = room;
  for (; i + 64 <= count; i += 64) Transform(context.State, input + i);
  if (i < count) std::memcpy(context.Buffer.data(), input + i, count - i);
}

void MD5Update(TMD5Context& context, std::string_view bytes) {
  MD5Update(context, bytes.data(), bytes.size());
}

void MD5Final(TMD5Context& context, TMD5Digest& digest) {
  std::uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<std::uint8_t>(context.Count[0] >> (8 * i));
    length[i + 4] = static_cast<std::uint8_t>(context.Count[1] >> (8 * i));
  }
  // Pad with 0x80 and zeros to 56 bytes modulo 64, then the 64-bit length.
  static const std::uint8_t kPadding[64] = {0x80};
  std::size_t used = (context.Count[0] >> 3) & 63;
  std::size_t padLength = used < 56 ? 56 - used : 120 - used;
  MD5Update(context, kPadding, padLength);
  MD5Update(context, length, 8);

  StateToDigest(context.State, digest);
  // Leave nothing of the input behind in the caller's memory.
  volatile std::uint8_t* wipe = reinterpret_cast<volatile std::uint8_t*>(&context);
  for (std::size_t i = 0; i < sizeof(context); ++i) wipe[i] = 0;
}

TMD5Digest MD5String(std::string_view text) {
  // The text's whole blocks are hashed where they lie and its last one or
  // two made on the stack, without a context: most texts are a sentence,
  // hashed by a single block.
  std::array<std::uint32_t, 4> state = kMd5InitialState;
  const auto* input = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t done = 0;
  for (; size - done >= 64; done += 64) Transform(state, input + done);
  // Only the one or two blocks used are cleared, and wiped after.
  std::uint8_t tail[128];
  const std::size_t tailBlocks = MakeTail(input + done, size, tail);
  Transform(state, tail);
  if (tailBlocks == 2) Transform(state, tail + 64);
  // Leave nothing of the input behind on the stack.
  explicit_bzero(tail, 64 * tailBlocks);
  TMD5Digest digest;
  StateToDigest(state, digest);
  return digest;
}

#if defined(__SSE2__)
namespace {

// Lanes lanes, each hashing one text after another: a lane's blocks are its
// text's whole blocks where they lie, then its last one or two made as
// MD5String makes them. A lane with no text left hashes zeros, unread.
static_assert(std::endian::native == std::endian::little);

template <int Lanes>
void HashInLanes(const std::string_view* texts, std::size_t count, TMD5Digest* digests,
                 void (*transform)(std::uint32_t (&)[4][Lanes], const std::uint8_t* const (&)[Lanes])) {
  struct TLane {
    std::size_t Text = 0;
    bool Busy = false;
    const std::uint8_t* Whole = nullptr;
    std::size_t WholeLeft = 0;
    std::size_t TailBlocks = 0;
    std::size_t TailDone = 0;
    std::uint8_t Tail[128];
  };
  TLane lanes[Lanes];
  static constexpr std::uint8_t kIdle[64] = {};
  std::uint32_t words[4][Lanes];  // state word i of lane l at [i][l]
  std::size_t next = 0;
  const auto start = [&](int l) {
    TLane& lane = lanes[l];
    lane.Busy = next < count;
    if (!lane.Busy) return;
    lane.Text = next++;
    const std::string_view text = texts[lane.Text];
    const auto* input = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    lane.Whole = input;
    lane.WholeLeft = size / 64;
    lane.TailBlocks = MakeTail(input + 64 * lane.WholeLeft, size, lane.Tail);
    lane.TailDone = 0;
    for (int i = 0; i < 4; ++i) words[i][l] = kMd5InitialState[i];
  };
  int busy = 0;
  for (int l = 0; l < Lanes; ++l) {
    start(l);
    busy += lanes[l].Busy ? 1 : 0;
  }
  while (busy > 0) {
    const std::uint8_t* blocks[Lanes];
    for (int l = 0; l < Lanes; ++l) {
      const TLane& lane = lanes[l];
      blocks[l] = !lane.Busy ? kIdle : lane.WholeLeft > 0 ? lane.Whole : lane.Tail + 64 * lane.TailDone;
    }
    transform(words, blocks);
    for (int l = 0; l < Lanes; ++l) {
      TLane& lane = lanes[l];
      if (!lane.Busy) continue;
      if (lane.WholeLeft > 0) {
        lane.Whole += 64;
        --lane.WholeLeft;
        continue;
      }
      if (++lane.TailDone < lane.TailBlocks) continue;
      TMD5Digest& digest = digests[lane.Text];
      // The state words are kept low byte first, as the digest holds them.
      for (int i = 0; i < 4; ++i) std::memcpy(digest.data() + 4 * i, &words[i][l], 4);
      start(l);
      if (!lane.Busy) --busy;
    }
  }
  // Leave nothing of the input behind on the stack.
  for (TLane& lane : lanes) explicit_bzero(lane.Tail, sizeof lane.Tail);
}

}  // namespace
#endif

void MD5Many(const std::string_view* texts, std::size_t count, TMD5Digest* digests) {
#if defined(__x86_64__)
  if (count > 8 && __builtin_cpu_supports("avx512f")) {
    HashInLanes<16>(texts, count, digests, WidestTransform);
    return;
  }
  if (count > 4 && __builtin_cpu_supports("avx2")) {
    HashInLanes<8>(texts, count, digests, WideTransform);
    return;
  }
#endif
#if defined(__SSE2__)
  HashInLanes<4>(texts, count, digests, LaneTransform);
#else
  for (std::size_t i = 0; i < count; ++i) digests[i] = MD5String(texts[i]);
#endif
}

namespace {

std::string Md5DigestToHex(const TMD5Digest& digest, const char (&digits)[17]) {
  std::string hex;
  hex.reserve(32);
  for (std::uint8_t byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

}  // namespace

std::string MD5DigestToHex(const TMD5Digest& digest) {
  return Md5DigestToHex(digest, "0123456789abcdef");
}

std::string MD5Hex(std::string_view text) {
  return MD5DigestToHex(MD5String(text));
}

std::string MD5HexUpper(std::string_view text) {
  return Md5DigestToHex(MD5String(text), "0123456789ABCDEF");
}

std::uint32_t HashText(std::string_view text) {
  const TMD5Digest digest = MD5String(text);
  std::uint32_t hash = 0;
  for (int word = 0; word < 4; ++word) {
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k) value = (value << 8) | digest[word * 4 + k];
    hash ^= value;
  }
  return hash;
}

}  // namespace halvorn
