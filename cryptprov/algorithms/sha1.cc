#include "cryptprov/algorithms/sha1.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/byte_order.h"
#include "cryptprov/algorithms/block_feed.h"
#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {
namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
      uint32_t wt;
      if (t < 16) {
        wt = w[t];
      } else {
        wt = Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = wt;
      }
      uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      uint32_t tmp = Rotl(a, 5) + f + e + k + wt;
      e = d, d = c, c = Rotl(b, 30), b = a, a = tmp;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
  }
}

// The SHA extensions' four-round step with the round function of group g.
__attribute__((target("sha,sse4.1,ssse3"))) inline __m128i Rounds4(__m128i abcd, __m128i e,
                                                                   int group) {
  switch (group / 5) {
    case 0:
      return _mm_sha1rnds4_epu32(abcd, e, 0);
    case 1:
      return _mm_sha1rnds4_epu32(abcd, e, 1);
    case 2:
      return _mm_sha1rnds4_epu32(abcd, e, 2);
    default:
      return _mm_sha1rnds4_epu32(abcd, e, 3);
  }
}

__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaNi(uint32_t* state, const uint8_t* data,
                                                               size_t blocks) {
  const __m128i kByteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i msg[4];
    msg[0] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), kByteSwap);
    __m128i e = _mm_add_epi32(e0, msg[0]);
    __m128i previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
#pragma GCC unroll 19
    for (int g = 1; g < 20; ++g) {
      __m128i& w = msg[g & 3];
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)),
                             kByteSwap);
      } else {
        // W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), four at a time.
        w = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(w, msg[(g - 3) & 3]), msg[(g - 2) & 3]),
            msg[(g - 1) & 3]);
      }
      e = _mm_sha1nexte_epu32(previous, w);
      previous = abcd;
      abcd = Rounds4(abcd, e, g);
    }
    e0 = _mm_sha1nexte_epu32(previous, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool CpuHasShaExtensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && ((b >> 29) & 1);
}

std::atomic<bool> force_portable{false};

void Compress(uint32_t* state, const uint8_t* data, size_t blocks) {
  static const bool has_sha = CpuHasShaExtensions();
  if (has_sha && !force_portable.load(std::memory_order_relaxed)) {
    CompressShaNi(state, data, blocks);
  } else {
    CompressPortable(state, data, blocks);
  }
}

}  // namespace

bool Sha1::UsesShaExtensions() { return CpuHasShaExtensions() && !force_portable.load(); }
void Sha1::ForcePortableForTesting(bool portable) { force_portable.store(portable); }

void Sha1::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xEFCDAB89;
  state_[2] = 0x98BADCFE;
  state_[3] = 0x10325476;
  state_[4] = 0xC3D2E1F0;
  length_ = 0;
  SecureWipe(buffer_, sizeof(buffer_));
  buffered_ = 0;
}

void Sha1::Clear() {
  Reset();
  SecureWipe(state_, sizeof(state_));
}

void Sha1::Update(std::span<const uint8_t> data) {
  length_ += data.size();
  FeedBlocks(data, buffer_, buffered_,
             [this](const uint8_t* blocks, size_t count) { Compress(state_, blocks, count); });
}

// FIPS 180-2 section 5.1.1: a one bit, zeros to 56 mod 64, 64-bit bit length.
void Sha1::Final(std::span<uint8_t> out) {
  uint64_t bits = length_ << 3;
  buffer_[buffered_++] = 0x80;
  if (buffered_ > 56) {
    std::memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
    Compress(state_, buffer_, 1);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, 56 - buffered_);
  StoreBe64(buffer_ + 56, bits);
  Compress(state_, buffer_, 1);
  uint8_t value[kSize];
  for (int i = 0; i < 5; ++i) StoreBe32(value + 4 * i, state_[i]);
  std::memcpy(out.data(), value, std::min(out.size(), kSize));
  SecureWipe(value, sizeof(value));
  Reset();
}

}  // namespace velt::cryptprov
