#include "cryptprov/algorithms/sha512.h"

#include <cpuid.h>

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "cryptprov/algorithms/block_feed.h"
#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {
namespace {

// FIPS 180-2 section 4.2.3.
constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t Sigma0(uint64_t a) { return Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39); }
inline uint64_t Sigma1(uint64_t e) { return Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41); }
inline uint64_t Ch(uint64_t e, uint64_t f, uint64_t g) { return g ^ (e & (f ^ g)); }
inline uint64_t Maj(uint64_t a, uint64_t b, uint64_t c) { return (a & b) | (c & (a | b)); }

// One round with the working variables renamed instead of shifted: the new
// "a" lands in h and the new "e" in d, so eight calls with rotated
// arguments make a pass and nothing moves between registers.
inline void Round(uint64_t a, uint64_t b, uint64_t c, uint64_t& d, uint64_t e, uint64_t f,
                  uint64_t g, uint64_t& h, uint64_t k_plus_w) {
  uint64_t t1 = h + Sigma1(e) + Ch(e, f, g) + k_plus_w;
  d += t1;
  h = t1 + Sigma0(a) + Maj(a, b, c);
}

inline uint64_t Schedule(uint64_t* w, int t) {
  uint64_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
  uint64_t s0 = Rotr(w15, 1) ^ Rotr(w15, 8) ^ (w15 >> 7);
  uint64_t s1 = Rotr(w2, 19) ^ Rotr(w2, 61) ^ (w2 >> 6);
  return w[t & 15] += s0 + s1 + w[(t - 7) & 15];
}

__attribute__((always_inline)) inline void CompressBody(uint64_t* state, const uint8_t* data,
                                                        size_t blocks) {
  for (; blocks != 0; --blocks, data += 128) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe64(data + 8 * i);
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 2
    for (int t = 0; t < 16; t += 8) {
      Round(a, b, c, d, e, f, g, h, kK[t + 0] + w[t + 0]);
      Round(h, a, b, c, d, e, f, g, kK[t + 1] + w[t + 1]);
      Round(g, h, a, b, c, d, e, f, kK[t + 2] + w[t + 2]);
      Round(f, g, h, a, b, c, d, e, kK[t + 3] + w[t + 3]);
      Round(e, f, g, h, a, b, c, d, kK[t + 4] + w[t + 4]);
      Round(d, e, f, g, h, a, b, c, kK[t + 5] + w[t + 5]);
      Round(c, d, e, f, g, h, a, b, kK[t + 6] + w[t + 6]);
      Round(b, c, d, e, f, g, h, a, kK[t + 7] + w[t + 7]);
    }
#pragma GCC unroll 8
    for (int t = 16; t < 80; t += 8) {
      Round(a, b, c, d, e, f, g, h, kK[t + 0] + Schedule(w, t + 0));
      Round(h, a, b, c, d, e, f, g, kK[t + 1] + Schedule(w, t + 1));
      Round(g, h, a, b, c, d, e, f, kK[t + 2] + Schedule(w, t + 2));
      Round(f, g, h, a, b, c, d, e, kK[t + 3] + Schedule(w, t + 3));
      Round(e, f, g, h, a, b, c, d, kK[t + 4] + Schedule(w, t + 4));
      Round(d, e, f, g, h, a, b, c, kK[t + 5] + Schedule(w, t + 5));
      Round(c, d, e, f, g, h, a, b, kK[t + 6] + Schedule(w, t + 6));
      Round(b, c, d, e, f, g, h, a, kK[t + 7] + Schedule(w, t + 7));
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}

void CompressPortable(uint64_t* state, const uint8_t* data, size_t blocks) {
  CompressBody(state, data, blocks);
}

// The same code where the processor has BMI2: its flag-free rotations (rorx)
// make the rounds about a fifth faster.
__attribute__((target("bmi2"))) void CompressBmi2(uint64_t* state, const uint8_t* data,
                                                  size_t blocks) {
  CompressBody(state, data, blocks);
}

bool CpuHasBmi2() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b >> 8) & 1;
}

void Compress(uint64_t* state, const uint8_t* data, size_t blocks) {
  static const bool has_bmi2 = CpuHasBmi2();
  if (has_bmi2) {
    CompressBmi2(state, data, blocks);
  } else {
    CompressPortable(state, data, blocks);
  }
}

}  // namespace

void Sha512::Reset() {
  // FIPS 180-2 section 5.3.4.
  static constexpr uint64_t kInitial[8] = {
      0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
      0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
  };
  std::copy(std::begin(kInitial), std::end(kInitial), state_);
  length_ = 0;
  SecureWipe(buffer_, sizeof(buffer_));
  buffered_ = 0;
}

void Sha512::Clear() {
  Reset();
  SecureWipe(state_, sizeof(state_));
}

void Sha512::Update(std::span<const uint8_t> data) {
  length_ += data.size();
  FeedBlocks(data, buffer_, buffered_,
             [this](const uint8_t* blocks, size_t count) { Compress(state_, blocks, count); });
}

// FIPS 180-2 section 5.1.2: a one bit, zeros to 112 mod 128, 128-bit length.
void Sha512::Final(std::span<uint8_t> out) {
  buffer_[buffered_++] = 0x80;
  if (buffered_ > 112) {
    std::memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
    Compress(state_, buffer_, 1);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, 112 - buffered_);
  StoreBe64(buffer_ + 112, length_ >> 61);
  StoreBe64(buffer_ + 120, length_ << 3);
  Compress(state_, buffer_, 1);
  uint8_t value[kSize];
  for (int i = 0; i < 8; ++i) StoreBe64(value + 8 * i, state_[i]);
  std::memcpy(out.data(), value, std::min(out.size(), kSize));
  SecureWipe(value, sizeof(value));
  Reset();
}

}  // namespace velt::cryptprov
