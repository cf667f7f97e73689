#include "cryptprov/algorithms/gostr3411_94.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/byte_order.h"
#include "cryptprov/algorithms/block_feed.h"
#include "cryptprov/algorithms/karst_tables.h"
#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {
namespace {

// C3 of the key generation (RFC 5831 section 6.1), least significant byte
// first; C2 and C4 are zero.
constexpr uint64_t kC3[4] = {0xff00ff00ff00ff00ULL, 0x00ff00ff00ff00ffULL, 0xff0000ff00ffff00ULL,
                             0xff00ffff000000ffULL};

// A(Y) = (y1 ^ y2) || y4 || y3 || y2 with y1 the lowest 64 bits.
inline void TransformA(uint64_t* y) {
  uint64_t t = y[0] ^ y[1];
  y[0] = y[1];
  y[1] = y[2];
  y[2] = y[3];
  y[3] = t;
}

// P(Y) as the eight 32-bit GOST 28147-89 key words: byte i + 4k of the key
// is byte 8i + k of Y (i = 0..3, k = 0..7), so key word k gathers byte k of
// each of Y's four 64-bit words: a byte transposition.
inline void KeyWords(const uint64_t* w, uint32_t* key) {
#if defined(__SSE2__)
  const __m128i ab = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(w[0])),
                                       _mm_cvtsi64_si128(static_cast<long long>(w[1])));
  const __m128i cd = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(w[2])),
                                       _mm_cvtsi64_si128(static_cast<long long>(w[3])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(key), _mm_unpacklo_epi16(ab, cd));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(key + 4), _mm_unpackhi_epi16(ab, cd));
#else
  for (int k = 0; k < 8; ++k) {
    key[k] = static_cast<uint32_t>((w[0] >> (8 * k)) & 0xFF) |
             static_cast<uint32_t>((w[1] >> (8 * k)) & 0xFF) << 8 |
             static_cast<uint32_t>((w[2] >> (8 * k)) & 0xFF) << 16 |
             static_cast<uint32_t>((w[3] >> (8 * k)) & 0xFF) << 24;
  }
#endif
}

// The four GOST 28147-89 encryptions of a step, side by side: each is a
// chain of 32 dependent rounds, and running the four chains together lets
// the processor overlap their table look-ups. Quarter j is (a[j], b[j]) on
// entry (its low and high words) and (b[j], a[j]) on return.
inline void EncryptFour(const Gost28147Tables& t, const uint32_t (&k)[4][8], uint32_t (&a)[4],
                        uint32_t (&b)[4]) {
  auto pair = [&](int first, int second) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) b[j] ^= t.F(a[j] + k[j][first]);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) a[j] ^= t.F(b[j] + k[j][second]);
  };
  for (int r = 0; r < 3; ++r) {
    pair(0, 1);
    pair(2, 3);
    pair(4, 5);
    pair(6, 7);
  }
  pair(7, 6);
  pair(5, 4);
  pair(3, 2);
  pair(1, 0);
}

// Encrypts the quarter h[0..7] into s[0..7] with the provider's byte function
// under the 32-byte key k: the quarter's second word comes first in the
// expansion and the result's words come back in the opposite order.
inline void KarstEncryptQuarter(const uint8_t* k, const uint8_t* h, uint8_t* s) {
  uint8_t x[40];
  std::memcpy(x, h + 4, 4);
  std::memcpy(x + 4, h, 4);
  KarstExpand(kKarstTables.hash, k, x, 32);
  std::memcpy(s, x + 36, 4);
  std::memcpy(s + 4, x + 32, 4);
  SecureWipe(x, sizeof(x));
}

}  // namespace

GostR341194::GostR341194(const Gost28147Tables& tables) : gost_(&tables) { Reset(); }

GostR341194 GostR341194::Hskarst() { return GostR341194(OwnFunctionTag{}); }

void GostR341194::SetStartVector(std::span<const uint8_t, kSize> start) {
  std::memcpy(start_, start.data(), kSize);
  Reset();
}

void GostR341194::Reset() {
  std::memcpy(h_, start_, kSize);
  std::fill(std::begin(sigma_), std::end(sigma_), 0);
  length_ = 0;
  SecureWipe(buffer_, sizeof(buffer_));
  buffered_ = 0;
}

void GostR341194::Clear() {
  SecureWipe(start_, sizeof(start_));
  SecureWipe(h_, sizeof(h_));
  SecureWipe(sigma_, sizeof(sigma_));
  SecureWipe(buffer_, sizeof(buffer_));
  length_ = 0;
  buffered_ = 0;
}

// One step H = f(H, M) (RFC 5831 section 6): key generation, encryption of
// the four 64-bit quarters of H, and the mixing H = psi^61(H ^ psi(M ^
// psi^12(S))).
void GostR341194::Compress(const uint8_t* m) {
  uint64_t u[4], v[4], w[4];
  for (int i = 0; i < 4; ++i) {
    u[i] = LoadLe64(h_ + 8 * i);
    v[i] = LoadLe64(m + 8 * i);
  }
  uint32_t keys[4][8];
  for (int j = 0; j < 4; ++j) {
    if (j != 0) {
      TransformA(u);
      if (j == 2) {
        for (int i = 0; i < 4; ++i) u[i] ^= kC3[i];
      }
      TransformA(v);
      TransformA(v);
    }
    for (int i = 0; i < 4; ++i) w[i] = u[i] ^ v[i];
    KeyWords(w, keys[j]);
  }

  uint8_t s[32];
  if (gost_ != nullptr) {
    uint32_t a[4], b[4];
    for (int j = 0; j < 4; ++j) {
      a[j] = LoadLe32(h_ + 8 * j);
      b[j] = LoadLe32(h_ + 8 * j + 4);
    }
    EncryptFour(*gost_, keys, a, b);
    for (int j = 0; j < 4; ++j) {
      StoreLe32(s + 8 * j, b[j]);
      StoreLe32(s + 8 * j + 4, a[j]);
    }
    SecureWipe(a, sizeof(a));
    SecureWipe(b, sizeof(b));
  } else {
    uint8_t key_bytes[32];
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 8; ++i) StoreLe32(key_bytes + 4 * i, keys[j][i]);
      KarstEncryptQuarter(key_bytes, h_ + 8 * j, s + 8 * j);
    }
    SecureWipe(key_bytes, sizeof(key_bytes));
  }

  // psi works on sixteen 16-bit words y1..y16 (y1 lowest) and is a linear
  // feedback shift: the new top word is y1^y2^y3^y4^y13^y16. Running it as a
  // sequence gives psi^n(Y) = words n .. n+15.
  uint16_t q[16 + 61];
  for (int i = 0; i < 16; ++i) q[i] = static_cast<uint16_t>(s[2 * i] | (s[2 * i + 1] << 8));
  auto run = [&q](int steps) {
    for (int i = 0; i < steps; ++i) {
      q[i + 16] = q[i] ^ q[i + 1] ^ q[i + 2] ^ q[i + 3] ^ q[i + 12] ^ q[i + 15];
    }
  };
  run(12);
  // X = M ^ psi^12(S), then psi(X) ^ H.
  for (int i = 0; i < 16; ++i) {
    q[i] = static_cast<uint16_t>(q[i + 12] ^ (m[2 * i] | (m[2 * i + 1] << 8)));
  }
  run(1);
  for (int i = 0; i < 16; ++i) {
    q[i] = static_cast<uint16_t>(q[i + 1] ^ (h_[2 * i] | (h_[2 * i + 1] << 8)));
  }
  run(61);
  for (int i = 0; i < 16; ++i) {
    h_[2 * i] = static_cast<uint8_t>(q[i + 61]);
    h_[2 * i + 1] = static_cast<uint8_t>(q[i + 61] >> 8);
  }
  // The keys, the words they came from, the encrypted value and the mixing
  // sequence all reveal the chaining value or the message: the random
  // generator's state passes through here.
  SecureWipe(keys, sizeof(keys));
  SecureWipe(u, sizeof(u));
  SecureWipe(v, sizeof(v));
  SecureWipe(w, sizeof(w));
  SecureWipe(s, sizeof(s));
  SecureWipe(q, sizeof(q));
}

void GostR341194::Absorb(const uint8_t* block) {
  // Checksum: 256-bit sum modulo 2^256.
  unsigned carry = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t m = LoadLe64(block + 8 * i);
    uint64_t s = sigma_[i] + m;
    unsigned c1 = s < m;
    uint64_t s2 = s + carry;
    unsigned c2 = s2 < s;
    sigma_[i] = s2;
    carry = c1 | c2;
  }
  Compress(block);
}

void GostR341194::Update(std::span<const uint8_t> data) {
  length_ += data.size();
  FeedBlocks(data, buffer_, buffered_, [this](const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += kBlockSize) Absorb(blocks);
  });
}

void GostR341194::Final(std::span<uint8_t> out) {
  if (buffered_ != 0) {
    std::memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
    Absorb(buffer_);
  }
  uint8_t block[kBlockSize] = {};
  StoreLe64(block, length_ << 3);
  StoreLe64(block + 8, length_ >> 61);
  Compress(block);
  for (int i = 0; i < 4; ++i) StoreLe64(block + 8 * i, sigma_[i]);
  Compress(block);
  SecureWipe(block, sizeof(block));
  std::memcpy(out.data(), h_, std::min(out.size(), kSize));
  Reset();
}

}  // namespace velt::cryptprov
