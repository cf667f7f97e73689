#include "common/crc32.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/byte_order.h"

namespace velt {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7;

// Slice-by-8 tables for the non-reflected CRC: kTables[0] is the classic
// byte table; kTables[k][i] advances kTables[k-1][i] by one more zero byte.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ kPoly : crc << 1;
    t[0][i] = crc;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr Tables kTables = MakeTables();

uint32_t TableCrc(const uint8_t* p, size_t n, uint32_t crc) {
  const auto& t = kTables;
  while (n >= 8) {
    uint32_t hi = crc ^ LoadBe32(p);
    crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc >> 24) ^ *p++] ^ (crc << 8);
  return crc;
}

#if defined(__x86_64__)
// Carry-less multiplication folding (the technique of Intel's "Fast CRC
// Computation Using PCLMULQDQ"). A 16-byte block read most significant byte
// first is a polynomial of degree < 128; the running state S is kept
// congruent, modulo the CRC polynomial P, to the message read so far. Moving
// S past the next 128 bits multiplies it by x^128, which for S = H*x^64 + L is
// H*(x^192 mod P) + L*(x^128 mod P): two carry-less products that fit in 128
// bits. Four lanes run 512 bits apart to hide the multiplier's latency. The
// last 16-byte state and the tail go through the table code, which finishes
// the division (CRC = M*x^32 mod P).

// x^n mod P, as a polynomial of degree < 32.
constexpr uint64_t XPowModP(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= (uint64_t{1} << 32) | kPoly;
  }
  return r;
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i s, __m128i k) {
  // k holds (x^(d+64) mod P) in its low qword and (x^d mod P) in its high qword.
  return _mm_xor_si128(_mm_clmulepi64_si128(s, k, 0x01), _mm_clmulepi64_si128(s, k, 0x10));
}

// 16 bytes read most significant byte first.
__attribute__((target("pclmul,ssse3"))) inline __m128i Load(const uint8_t* p, __m128i swap) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

__attribute__((target("pclmul,ssse3"))) uint32_t FoldingCrc(const uint8_t* p, size_t n,
                                                            uint32_t crc) {
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(XPowModP(512)), static_cast<long long>(XPowModP(576)));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(XPowModP(128)), static_cast<long long>(XPowModP(192)));
  // A running register value is the same as XOR-ing it into the first 32 bits.
  __m128i s0 = _mm_xor_si128(Load(p, swap), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i s1 = Load(p + 16, swap), s2 = Load(p + 32, swap), s3 = Load(p + 48, swap);
  size_t off = 64;
  for (; off + 64 <= n; off += 64) {
    s0 = _mm_xor_si128(Fold(s0, k512), Load(p + off, swap));
    s1 = _mm_xor_si128(Fold(s1, k512), Load(p + off + 16, swap));
    s2 = _mm_xor_si128(Fold(s2, k512), Load(p + off + 32, swap));
    s3 = _mm_xor_si128(Fold(s3, k512), Load(p + off + 48, swap));
  }
  __m128i s = _mm_xor_si128(Fold(s0, k128), s1);
  s = _mm_xor_si128(Fold(s, k128), s2);
  s = _mm_xor_si128(Fold(s, k128), s3);
  for (; off + 16 <= n; off += 16) s = _mm_xor_si128(Fold(s, k128), Load(p + off, swap));

  alignas(16) uint8_t state[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi8(s, swap));
  return TableCrc(p + off, n - off, TableCrc(state, 16, 0));
}

const bool kHasClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#endif

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc) {
#if defined(__x86_64__)
  if (data.size() >= 128 && kHasClmul) return FoldingCrc(data.data(), data.size(), crc);
#endif
  return TableCrc(data.data(), data.size(), crc);
}

uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
  return Crc32(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size), crc);
}

}  // namespace velt
