#include "foundation/crypto/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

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

// The state a digest starts from.
constexpr TSha256State kSha256InitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(__x86_64__)
// The compression with the processor's SHA extensions (two rounds an
// instruction); the state words are kept as the instructions want them,
// ABEF and CDGH, from the first block to the last.
__attribute__((target("sha,ssse3,sse4.1"))) void CompressWithShaExtensions(
    std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
  for (; count > 0; --count, blocks += kBlockBytes) {
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    // quads[g % 4]: the message words of rounds 4g to 4g + 3.
    __m128i quads[4];
    for (int g = 0; g < 16; ++g) {
      __m128i& quad = quads[g % 4];
      if (g < 4) {
        quad = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteSwap);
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
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// The state words as the SHA instructions hold them (ABEF, CDGH) and back.
__attribute__((target("sha,ssse3,sse4.1"))) inline void ToShaOrder(const std::uint32_t* state,
                                                                   __m128i& abef, __m128i& cdgh) {
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  abef = _mm_alignr_epi8(cdab, hgfe, 8);
  cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
}

// The digest's 32 bytes, big-endian words a to h, of a state in SHA order.
__attribute__((target("sha,ssse3,sse4.1"))) inline void StoreShaOrderDigest(__m128i abef, __m128i cdgh,
                                                                            std::uint8_t* digest) {
  // Each word's bytes reversed: a..d and e..h as the digest writes them.
  const __m128i wordBytes = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digest),
                   _mm_shuffle_epi8(_mm_blend_epi16(feba, dchg, 0xF0), wordBytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(digest + 16),
                   _mm_shuffle_epi8(_mm_alignr_epi8(dchg, feba, 8), wordBytes));
}

// N compressions side by side with the SHA extensions, one block each. The
// round instructions of one compression wait for each other; those of
// different ones do not, so the streams fill each other's waits.
template <int N>
__attribute__((target("sha,ssse3,sse4.1"))) void CompressStreams(__m128i* abef, __m128i* cdgh,
                                                                 const std::uint8_t* const* blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abefBefore[N], cdghBefore[N], quads[N][4];
  for (int s = 0; s < N; ++s) {
    abefBefore[s] = abef[s];
    cdghBefore[s] = cdgh[s];
  }
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i constants =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants.data() + 4 * g));
#pragma GCC unroll 8
    for (int s = 0; s < N; ++s) {
      __m128i& quad = quads[s][g % 4];
      if (g < 4) {
        quad = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[s] + 16 * g)), byteSwap);
      } else {
        const __m128i& previous = quads[s][(g + 3) % 4];
        quad = _mm_sha256msg1_epu32(quad, quads[s][(g + 1) % 4]);
        quad = _mm_add_epi32(quad, _mm_alignr_epi8(previous, quads[s][(g + 2) % 4], 4));
        quad = _mm_sha256msg2_epu32(quad, previous);
      }
      __m128i words = _mm_add_epi32(quad, constants);
      cdgh[s] = _mm_sha256rnds2_epu32(cdgh[s], abef[s], words);
      words = _mm_shuffle_epi32(words, 0x0E);
      abef[s] = _mm_sha256rnds2_epu32(abef[s], cdgh[s], words);
    }
  }
  for (int s = 0; s < N; ++s) {
    abef[s] = _mm_add_epi32(abef[s], abefBefore[s]);
    cdgh[s] = _mm_add_epi32(cdgh[s], cdghBefore[s]);
  }
}

// GCC 12 takes the unset first operand that its AVX-512 shift and rotate
// helpers pass (_mm512_undefined_epi32) for a variable used before it is
// set; nothing here reads it.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Sixteen compressions side by side, one in each 32-bit lane of the 512-bit
// registers: state[i][lane] is word i of a lane's state, words[i][lane] the
// i-th big-endian word of its block.
__attribute__((target("avx512f"))) void CompressSixteen(std::uint32_t (&state)[8][16],
                                                        const std::uint32_t (&words)[16][16]) {
  __m512i w[16];
  for (int i = 0; i < 16; ++i) w[i] = _mm512_load_si512(words[i]);
  __m512i a = _mm512_load_si512(state[0]), b = _mm512_load_si512(state[1]);
  __m512i c = _mm512_load_si512(state[2]), d = _mm512_load_si512(state[3]);
  __m512i e = _mm512_load_si512(state[4]), f = _mm512_load_si512(state[5]);
  __m512i g = _mm512_load_si512(state[6]), h = _mm512_load_si512(state[7]);
  // Three-input exclusive or, choose and majority each take one ternary
  // logic instruction (0x96, 0xCA, 0xE8 are their truth tables).
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    if (i >= 16) {
      const __m512i x = w[(i - 15) & 15], y = w[(i - 2) & 15];
      const __m512i s0 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18),
                                                   _mm512_srli_epi32(x, 3), 0x96);
      const __m512i s1 = _mm512_ternarylogic_epi32(
          _mm512_ror_epi32(y, 17), _mm512_ror_epi32(y, 19), _mm512_srli_epi32(y, 10), 0x96);
      w[i & 15] = _mm512_add_epi32(_mm512_add_epi32(w[i & 15], s0),
                                   _mm512_add_epi32(w[(i - 7) & 15], s1));
    }
    const __m512i s1 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11),
                                                 _mm512_ror_epi32(e, 25), 0x96);
    const __m512i choose = _mm512_ternarylogic_epi32(e, f, g, 0xCA);
    const __m512i t1 = _mm512_add_epi32(
        _mm512_add_epi32(h, s1),
        _mm512_add_epi32(choose, _mm512_add_epi32(w[i & 15], _mm512_set1_epi32(static_cast<int>(
                                                                   kRoundConstants[i])))));
    const __m512i s0 = _mm512_ternarylogic_epi32(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13),
                                                 _mm512_ror_epi32(a, 22), 0x96);
    const __m512i majority = _mm512_ternarylogic_epi32(a, b, c, 0xE8);
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi32(t1, _mm512_add_epi32(s0, majority));
  }
  const __m512i after[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i)
    _mm512_store_si512(state[i], _mm512_add_epi32(_mm512_load_si512(state[i]), after[i]));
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

// AVX-512 Foundation, and the system saves the registers it needs (the
// upper halves of the vector registers, the opmask and upper-16 registers).
bool ProcessorHasWideLanes() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_AVX512F)) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 0xE6) == 0xE6;
#else
  return false;
#endif
}

// The way HmacSha256FinishLanes is held to by a test (Best: none).
std::atomic<THmacLaneWay>& HeldLaneWay() {
  static std::atomic<THmacLaneWay> way{THmacLaneWay::Best};
  return way;
}

[[maybe_unused]] bool ProcessorHasWideLanesCached() {
  static const bool has = ProcessorHasWideLanes();
  return has;
}

bool ProcessorHasLaneWay(THmacLaneWay way) {
  switch (way) {
    case THmacLaneWay::ShaStreams: return ProcessorHasShaExtensions();
    case THmacLaneWay::WideLanes: return ProcessorHasWideLanes();
    default: return true;
  }
}

void StoreDigest(const TSha256State& state, std::uint8_t* digest) {
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
}

}  // namespace

bool Sha256UsesShaExtensions() { return UseShaExtensions().load(std::memory_order_relaxed); }

void SetSha256ShaExtensionsForTesting(bool use) {
  UseShaExtensions().store(use && ProcessorHasShaExtensions(), std::memory_order_relaxed);
}

TSha256::TSha256() : FState(kSha256InitialState) {}

TSha256::TSha256(const TSha256State& state, std::uint64_t bytes) : FState(state), FBytes(bytes) {}

namespace {

void CompressPortable(std::uint32_t* state, const std::uint8_t* block) {
  std::array<std::uint32_t, 64> w;
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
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
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void Sha256CompressBlocks(TSha256State& state, const std::uint8_t* blocks, std::size_t count) {
  if (count == 0) return;
#if defined(__x86_64__)
  if (UseShaExtensions().load(std::memory_order_relaxed)) {
    CompressWithShaExtensions(state.data(), blocks, count);
    return;
  }
#endif
  for (; count > 0; --count, blocks += kBlockBytes) CompressPortable(state.data(), blocks);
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
    Sha256CompressBlocks(FState, FBuffer.data(), 1);
  }
  const std::size_t whole = count / kBlockBytes;
  Sha256CompressBlocks(FState, in, whole);
  in += whole * kBlockBytes;
  count -= whole * kBlockBytes;
  if (count > 0) std::memcpy(FBuffer.data(), in, count);
}

TSha256Digest TSha256::Final() {
  // The padding goes straight into the block buffer, behind the bytes held.
  Sha256CompressBlocks(FState, FBuffer.data(),
                       Sha256PadTail(FBuffer.data(), FBytes % kBlockBytes, FBytes));
  TSha256Digest digest;
  StoreDigest(FState, digest.data());
  return digest;
}

TSha256Digest Sha256(std::string_view bytes) {
  TSha256 context;
  context.Update(bytes);
  return context.Final();
}

THmacSha256::THmacSha256(std::string_view key) : THmacSha256(THmacSha256Key(key)) {}

THmacSha256::THmacSha256(const THmacSha256Key& key)
    : FInner(key.Inner, kBlockBytes), FOuter(key.Outer, kBlockBytes) {}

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

THmacSha256Key::THmacSha256Key(std::string_view key)
    : Inner(kSha256InitialState), Outer(kSha256InitialState) {
  std::array<std::uint8_t, kBlockBytes> block{};
  if (key.size() > kBlockBytes) {
    const TSha256Digest hashed = Sha256(key);
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlockBytes> pad;
  for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = block[i] ^ 0x36;
  Sha256CompressBlocks(Inner, pad.data(), 1);
  for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = block[i] ^ 0x5c;
  Sha256CompressBlocks(Outer, pad.data(), 1);
  explicit_bzero(block.data(), block.size());
  explicit_bzero(pad.data(), pad.size());
}

THmacSha256Key::~THmacSha256Key() {
  explicit_bzero(Inner.data(), sizeof Inner);
  explicit_bzero(Outer.data(), sizeof Outer);
}

std::size_t Sha256PadTail(std::uint8_t* tail, std::size_t held, std::uint64_t totalBytes) {
  const std::size_t blocks = (held + 9 + kBlockBytes - 1) / kBlockBytes;
  const std::size_t end = blocks * kBlockBytes;
  tail[held] = 0x80;
  std::memset(tail + held + 1, 0, end - 8 - held - 1);
  const std::uint64_t bits = totalBytes * 8;
  for (int i = 0; i < 8; ++i) tail[end - 8 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return blocks;
}

std::vector<THmacLaneWay> Sha256LaneWays() {
  std::vector<THmacLaneWay> ways;
  for (THmacLaneWay way : {THmacLaneWay::OneByOne, THmacLaneWay::ShaStreams, THmacLaneWay::WideLanes})
    if (ProcessorHasLaneWay(way)) ways.push_back(way);
  return ways;
}

void SetSha256LaneWayForTesting(THmacLaneWay way) {
  HeldLaneWay().store(ProcessorHasLaneWay(way) ? way : THmacLaneWay::Best, std::memory_order_relaxed);
}

namespace {

// The outer hash's only block: the inner digest behind the outer padded key,
// so 96 bytes in all.
void OuterBlockOf(const TSha256State& inner, std::uint8_t* block) {
  StoreDigest(inner, block);
  Sha256PadTail(block, 32, kBlockBytes + 32);
}

void FinishLane(THmacSha256Lane& lane, TSha256State inner, const std::uint8_t* blocks,
                std::size_t count) {
  Sha256CompressBlocks(inner, blocks, count);
  std::uint8_t block[kBlockBytes];
  OuterBlockOf(inner, block);
  TSha256State outer = lane.Outer;
  Sha256CompressBlocks(outer, block, 1);
  StoreDigest(outer, lane.Mac.data());
}

#if defined(__x86_64__)
// One of the sixteen lanes of FinishLanesWide: the code it works on, the
// blocks still to hash and whether they are the outer hash's.
struct TWideSlot {
  THmacSha256Lane* Lane = nullptr;
  const std::uint8_t* Next = nullptr;
  std::size_t Left = 0;
  bool Outer = false;
  std::uint8_t OuterBlock[kBlockBytes];
};

// Below this many codes left, and none waiting, the rest is hashed one by
// one: a step of sixteen lanes costs about as much as three single blocks
// with the SHA extensions.
constexpr int kFewestWide = 3;

// Each lane's blocks go through the sixteen-lane compression, the inner and
// then the outer hash; a lane that is done takes the next code waiting, so
// codes of different lengths keep the lanes full.
__attribute__((target("avx512f"))) void FinishLanesWide(THmacSha256Lane* lanes,
                                                        std::size_t count) {
  // Lanes without a code hash whatever their rows hold; nothing reads it.
  alignas(64) std::uint32_t state[8][16];
  alignas(64) std::uint32_t words[16][16];
  TWideSlot slots[16];
  auto loadState = [&](int slot, const TSha256State& from) {
    for (int i = 0; i < 8; ++i) state[i][slot] = from[i];
  };
  auto stateOf = [&](int slot) {
    TSha256State of;
    for (int i = 0; i < 8; ++i) of[i] = state[i][slot];
    return of;
  };
  auto beginOuter = [&](int slot, const TSha256State& inner) {
    TWideSlot& s = slots[slot];
    OuterBlockOf(inner, s.OuterBlock);
    loadState(slot, s.Lane->Outer);
    s.Next = s.OuterBlock;
    s.Left = 1;
    s.Outer = true;
  };
  std::size_t waiting = 0;
  int active = 0;
  for (;;) {
    for (int slot = 0; slot < 16 && waiting < count; ++slot) {
      TWideSlot& s = slots[slot];
      if (s.Lane != nullptr) continue;
      THmacSha256Lane& lane = lanes[waiting++];
      s.Lane = &lane;
      ++active;
      if (lane.Count == 0) {
        beginOuter(slot, lane.Inner);
      } else {
        loadState(slot, lane.Inner);
        s.Next = lane.Blocks;
        s.Left = lane.Count;
        s.Outer = false;
      }
    }
    if (active == 0) break;
    if (active < kFewestWide && waiting == count) {
      for (int slot = 0; slot < 16; ++slot) {
        TWideSlot& s = slots[slot];
        if (s.Lane == nullptr) continue;
        if (s.Outer) {
          TSha256State outer = stateOf(slot);
          Sha256CompressBlocks(outer, s.Next, s.Left);
          StoreDigest(outer, s.Lane->Mac.data());
        } else {
          FinishLane(*s.Lane, stateOf(slot), s.Next, s.Left);
        }
        s.Lane = nullptr;
      }
      break;
    }
    for (int slot = 0; slot < 16; ++slot) {
      const TWideSlot& s = slots[slot];
      if (s.Lane == nullptr) continue;
      for (int i = 0; i < 16; ++i) {
        std::uint32_t word;
        std::memcpy(&word, s.Next + 4 * i, 4);
        words[i][slot] = __builtin_bswap32(word);
      }
    }
    CompressSixteen(state, words);
    for (int slot = 0; slot < 16; ++slot) {
      TWideSlot& s = slots[slot];
      if (s.Lane == nullptr) continue;
      s.Next += kBlockBytes;
      if (--s.Left > 0) continue;
      if (!s.Outer) {
        beginOuter(slot, stateOf(slot));
      } else {
        StoreDigest(stateOf(slot), s.Lane->Mac.data());
        s.Lane = nullptr;
        --active;
      }
    }
  }
  explicit_bzero(state, sizeof state);
  explicit_bzero(words, sizeof words);
}
#pragma GCC diagnostic pop

// The most compressions FinishLanesStreams runs side by side: past about
// six the round instructions' throughput, not their wait, is the limit.
constexpr int kMostStreams = 8;

// The streams of FinishLanesStreams, each a code being worked on: its state
// in SHA order, the blocks still to hash and whether they are the outer
// hash's. Active streams are kept at the front.
struct TShaStreams {
  __m128i Abef[kMostStreams];
  __m128i Cdgh[kMostStreams];
  const std::uint8_t* Next[kMostStreams];
  std::size_t Left[kMostStreams];
  THmacSha256Lane* Lane[kMostStreams];
  bool Outer[kMostStreams];
  // Each stream's outer block: the inner digest, then the padding of a
  // 96-byte message, which stays.
  alignas(16) std::uint8_t OuterBlock[kMostStreams][kBlockBytes];
};

__attribute__((target("sha,ssse3,sse4.1"))) inline void BeginOuterStream(TShaStreams& streams,
                                                                         int s) {
  StoreShaOrderDigest(streams.Abef[s], streams.Cdgh[s], streams.OuterBlock[s]);
  ToShaOrder(streams.Lane[s]->Outer.data(), streams.Abef[s], streams.Cdgh[s]);
  streams.Next[s] = streams.OuterBlock[s];
  streams.Left[s] = 1;
  streams.Outer[s] = true;
}

__attribute__((target("sha,ssse3,sse4.1"))) inline void BeginStream(TShaStreams& streams, int s,
                                                                    THmacSha256Lane& lane) {
  streams.Lane[s] = &lane;
  ToShaOrder(lane.Inner.data(), streams.Abef[s], streams.Cdgh[s]);
  if (lane.Count == 0) {
    BeginOuterStream(streams, s);
    return;
  }
  streams.Next[s] = lane.Blocks;
  streams.Left[s] = lane.Count;
  streams.Outer[s] = false;
}

// Each code's blocks, the inner and then the outer hash's, go through the
// SHA extensions up to kMostStreams at once; a code that is done gives its
// stream to the next one waiting, so codes of different lengths keep the
// streams full.
__attribute__((target("sha,ssse3,sse4.1"))) void FinishLanesStreams(THmacSha256Lane* lanes,
                                                                    std::size_t count) {
  TShaStreams streams;
  for (int s = 0; s < kMostStreams; ++s) Sha256PadTail(streams.OuterBlock[s], 32, kBlockBytes + 32);
  std::size_t waiting = 0;
  int active = 0;
  while (active < kMostStreams && waiting < count) BeginStream(streams, active++, lanes[waiting++]);
  while (active > 0) {
    switch (active) {
      case 1: CompressStreams<1>(streams.Abef, streams.Cdgh, streams.Next); break;
      case 2: CompressStreams<2>(streams.Abef, streams.Cdgh, streams.Next); break;
      case 3: CompressStreams<3>(streams.Abef, streams.Cdgh, streams.Next); break;
      case 4: CompressStreams<4>(streams.Abef, streams.Cdgh, streams.Next); break;
      case 5: CompressStreams<5>(streams.Abef, streams.Cdgh, streams.Next); break;
      case 6: CompressStreams<6>(streams.Abef, streams.Cdgh, streams.Next); break;
      case 7: CompressStreams<7>(streams.Abef, streams.Cdgh, streams.Next); break;
      default: CompressStreams<kMostStreams>(streams.Abef, streams.Cdgh, streams.Next); break;
    }
    for (int s = 0; s < active;) {
      streams.Next[s] += kBlockBytes;
      if (--streams.Left[s] > 0) {
        ++s;
      } else if (!streams.Outer[s]) {
        BeginOuterStream(streams, s);
        ++s;
      } else {
        StoreShaOrderDigest(streams.Abef[s], streams.Cdgh[s], streams.Lane[s]->Mac.data());
        if (waiting < count) {
          BeginStream(streams, s, lanes[waiting++]);
          ++s;
          continue;
        }
        // The last active stream moves into this one and is looked at next:
        // its step is still to be counted, as it went through the
        // compression with the others. One in its outer hash ends with this
        // step (the outer hash is one block), so its block is not needed.
        const int last = --active;
        if (last == s) break;
        streams.Abef[s] = streams.Abef[last];
        streams.Cdgh[s] = streams.Cdgh[last];
        streams.Left[s] = streams.Left[last];
        streams.Lane[s] = streams.Lane[last];
        streams.Outer[s] = streams.Outer[last];
        streams.Next[s] = streams.Next[last];
      }
    }
  }
  explicit_bzero(&streams, sizeof streams);
}
#endif

}  // namespace

void HmacSha256FinishLanes(THmacSha256Lane* lanes, std::size_t count) {
#if defined(__x86_64__)
  THmacLaneWay way = HeldLaneWay().load(std::memory_order_relaxed);
  if (way == THmacLaneWay::Best) {
    // With the SHA extensions the streams beat the sixteen vector lanes at
    // every batch size, and one by one even for a single code (its state
    // stays in SHA order from the inner hash to the outer).
    if (Sha256UsesShaExtensions())
      way = THmacLaneWay::ShaStreams;
    else if (count >= kFewestWide && ProcessorHasWideLanesCached())
      way = THmacLaneWay::WideLanes;
  }
  if (way == THmacLaneWay::ShaStreams && Sha256UsesShaExtensions()) {
    FinishLanesStreams(lanes, count);
    return;
  }
  if (way == THmacLaneWay::WideLanes) {
    FinishLanesWide(lanes, count);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i)
    FinishLane(lanes[i], lanes[i].Inner, lanes[i].Blocks, lanes[i].Count);
}

#if defined(__x86_64__)
namespace {

// The digits of 16 bytes at once: each half byte picks its digit from a
// table of sixteen, the high half of each byte first.
__attribute__((target("ssse3"))) void SixteenBytesToHex(const std::uint8_t* from, char* to) {
  const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                       'b', 'c', 'd', 'e', 'f');
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, 4), low4));
  const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, low4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), _mm_unpackhi_epi8(high, low));
}

bool ProcessorHasSsse3() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3);
}

}  // namespace
#endif

void Sha256DigestToHexInto(const TSha256Digest& digest, std::size_t bytes, char* to) {
  static const char kDigits[] = "0123456789abcdef";
  if (bytes > digest.size()) bytes = digest.size();
  std::size_t i = 0;
#if defined(__x86_64__)
  static const bool hasSsse3 = ProcessorHasSsse3();
  if (hasSsse3)
    for (; i + 16 <= bytes; i += 16) SixteenBytesToHex(digest.data() + i, to + 2 * i);
#endif
  for (; i < bytes; ++i) {
    to[2 * i] = kDigits[digest[i] >> 4];
    to[2 * i + 1] = kDigits[digest[i] & 15];
  }
}

std::string Sha256DigestToHex(const TSha256Digest& digest, std::size_t bytes) {
  if (bytes > digest.size()) bytes = digest.size();
  std::string text(2 * bytes, '\0');
  Sha256DigestToHexInto(digest, bytes, text.data());
  return text;
}

}  // namespace halvorn
