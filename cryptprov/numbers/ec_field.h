// Fixed-size Montgomery arithmetic for the curve engine: the field of a curve
// (its prime p) and the ring of its scalars (the order n) in N 64-bit limbs.
//
// The general Montgomery context of montgomery.h serves any size up to 49
// words through run-time loops over 25-limb elements; a curve point operation
// makes a dozen field products, so the curve engine uses this compile-time
// size instead (4 limbs for the 256-bit curves, 6 for P-384, 9 for P-521),
// which the compiler unrolls. Elements are a·R mod m with R = 2^(64·N), fully
// reduced. Mul, Add, Sub, Select and the masks do not branch on operand values.
//
// A field is immutable after Init and may be shared between threads.
#ifndef VELT_CRYPTPROV_NUMBERS_EC_FIELD_H_
#define VELT_CRYPTPROV_NUMBERS_EC_FIELD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cryptprov/algorithms/secure_bytes.h"
#include "cryptprov/numbers/big_number.h"

namespace velt::cryptprov::ec {

using u128 = unsigned __int128;

// All ones when x == 0, zero otherwise.
inline uint64_t ZeroMask(uint64_t x) { return uint64_t{0} - (((x | (uint64_t{0} - x)) >> 63) ^ 1); }

template <size_t N>
struct Fe {
  uint64_t v[N];
};

template <size_t N>
class MontField {
 public:
  static constexpr size_t kLimbs = N;
  static constexpr size_t kWords = 2 * N;

  // REQUIRES: modulus odd, above 1, below 2^(64·N).
  void Init(std::span<const uint32_t> modulus) {
    BigNumber m{};
    Copy(modulus.first(SignificantWords(modulus)), m);
    words_ = SignificantWords(m);
    LimbsFromWords(m, m_);
    uint64_t inv = m_.v[0];
    for (int i = 0; i < 5; ++i) inv *= 2 - m_.v[0] * inv;
    n0_ = uint64_t{0} - inv;
    // R mod m and R² mod m by long division of powers of two.
    std::array<uint32_t, 4 * N + 1> power{};
    BigNumber rest{};
    power[2 * N] = 1;
    Remainder(std::span(power).first(2 * N + 1), m, rest);
    LimbsFromWords(rest, one_);
    power.fill(0);
    power[4 * N] = 1;
    Remainder(power, m, rest);
    LimbsFromWords(rest, r2_);
    // m − 2, the exponent of inversion by Fermat's little theorem.
    BigNumber two{};
    two[0] = 2;
    velt::cryptprov::Sub(m, two, m_minus_2_);
  }

  size_t words() const { return words_; }
  const Fe<N>& one() const { return one_; }

  // r = a·b·R^(−1) mod m. Also correct for a below R (not reduced) when b is
  // below m, which ToMontgomery uses to reduce scalars.
  void Mul(const Fe<N>& a, const Fe<N>& b, Fe<N>& r) const {
    // Coarsely integrated operand scanning (Koç, Acar, Kaliski 1996).
    uint64_t t[N + 2] = {};
#pragma GCC unroll 9
    for (size_t i = 0; i < N; ++i) {
      uint64_t carry = 0;
      const uint64_t bi = b.v[i];
#pragma GCC unroll 9
      for (size_t j = 0; j < N; ++j) {
        const u128 s = u128{a.v[j]} * bi + t[j] + carry;
        t[j] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
      }
      u128 s = u128{t[N]} + carry;
      t[N] = static_cast<uint64_t>(s);
      t[N + 1] = static_cast<uint64_t>(s >> 64);
      const uint64_t q = t[0] * n0_;
      s = u128{q} * m_.v[0] + t[0];
      carry = static_cast<uint64_t>(s >> 64);
#pragma GCC unroll 9
      for (size_t j = 1; j < N; ++j) {
        s = u128{q} * m_.v[j] + t[j] + carry;
        t[j - 1] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
      }
      s = u128{t[N]} + carry;
      t[N - 1] = static_cast<uint64_t>(s);
      t[N] = t[N + 1] + static_cast<uint64_t>(s >> 64);
    }
    // t < 2m: subtract m unless that borrows out of t's top limb.
    uint64_t d[N];
    uint64_t borrow = 0;
    for (size_t j = 0; j < N; ++j) {
      const u128 diff = u128{t[j]} - m_.v[j] - borrow;
      d[j] = static_cast<uint64_t>(diff);
      borrow = static_cast<uint64_t>(diff >> 64) & 1;
    }
    const uint64_t keep_t = uint64_t{0} - (borrow & (t[N] ^ 1));
    for (size_t j = 0; j < N; ++j) r.v[j] = (t[j] & keep_t) | (d[j] & ~keep_t);
  }
  void Sqr(const Fe<N>& a, Fe<N>& r) const { Mul(a, a, r); }

  void Add(const Fe<N>& a, const Fe<N>& b, Fe<N>& r) const {
    uint64_t s[N];
    uint64_t carry = 0;
    for (size_t j = 0; j < N; ++j) {
      const u128 sum = u128{a.v[j]} + b.v[j] + carry;
      s[j] = static_cast<uint64_t>(sum);
      carry = static_cast<uint64_t>(sum >> 64);
    }
    uint64_t d[N];
    uint64_t borrow = 0;
    for (size_t j = 0; j < N; ++j) {
      const u128 diff = u128{s[j]} - m_.v[j] - borrow;
      d[j] = static_cast<uint64_t>(diff);
      borrow = static_cast<uint64_t>(diff >> 64) & 1;
    }
    // The sum stays when it is below m: no carry out and s − m borrowed.
    const uint64_t keep_s = uint64_t{0} - (borrow & (carry ^ 1));
    for (size_t j = 0; j < N; ++j) r.v[j] = (s[j] & keep_s) | (d[j] & ~keep_s);
  }

  void Sub(const Fe<N>& a, const Fe<N>& b, Fe<N>& r) const {
    uint64_t d[N];
    uint64_t borrow = 0;
    for (size_t j = 0; j < N; ++j) {
      const u128 diff = u128{a.v[j]} - b.v[j] - borrow;
      d[j] = static_cast<uint64_t>(diff);
      borrow = static_cast<uint64_t>(diff >> 64) & 1;
    }
    const uint64_t add_m = uint64_t{0} - borrow;
    uint64_t carry = 0;
    for (size_t j = 0; j < N; ++j) {
      const u128 sum = u128{d[j]} + (m_.v[j] & add_m) + carry;
      r.v[j] = static_cast<uint64_t>(sum);
      carry = static_cast<uint64_t>(sum >> 64);
    }
  }

  void Neg(const Fe<N>& a, Fe<N>& r) const {
    Fe<N> zero{};
    Sub(zero, a, r);
  }

  // All ones when a is zero.
  static uint64_t IsZeroMask(const Fe<N>& a) {
    uint64_t acc = 0;
    for (size_t j = 0; j < N; ++j) acc |= a.v[j];
    return ZeroMask(acc);
  }
  static uint64_t EqualMask(const Fe<N>& a, const Fe<N>& b) {
    uint64_t acc = 0;
    for (size_t j = 0; j < N; ++j) acc |= a.v[j] ^ b.v[j];
    return ZeroMask(acc);
  }
  // r = mask ? a : r, with mask all ones or all zeros.
  static void CondCopy(uint64_t mask, const Fe<N>& a, Fe<N>& r) {
    for (size_t j = 0; j < N; ++j) r.v[j] = (a.v[j] & mask) | (r.v[j] & ~mask);
  }

  // Montgomery form of a number of up to 2·N words, reduced modulo m on the
  // way (a·R² is multiplied down by R). Constant time.
  void ToMontgomery(std::span<const uint32_t> a, Fe<N>& r) const {
    Fe<N> plain;
    LimbsFromWords(a, plain);
    Mul(plain, r2_, r);
    SecureWipe(&plain, sizeof(plain));
  }
  // The ordinary value of a into out (all of out's words are written).
  void FromMontgomery(const Fe<N>& a, std::span<uint32_t> out) const {
    Fe<N> unit{};
    unit.v[0] = 1;
    Fe<N> plain;
    Mul(a, unit, plain);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = i / 2 < N ? static_cast<uint32_t>(plain.v[i / 2] >> (32 * (i % 2))) : 0u;
    }
    SecureWipe(&plain, sizeof(plain));
  }

  // r = a^e for a public exponent e, 4-bit windows read from e's top: the
  // sequence of operations follows e alone, never a's value, so a may be
  // secret (the Z coordinate of a secret multiple).
  void PowPublicExponent(const Fe<N>& a, std::span<const uint32_t> e, Fe<N>& r) const {
    Fe<N> table[16];
    table[0] = one_;
    table[1] = a;
    for (size_t i = 2; i < 16; ++i) Mul(table[i - 1], a, table[i]);
    Fe<N> acc = one_;
    bool started = false;
    for (size_t w = e.size() * 8; w-- > 0;) {
      const uint32_t digit = (e[w / 8] >> (4 * (w % 8))) & 15;
      if (started) {
        for (int s = 0; s < 4; ++s) Sqr(acc, acc);
      }
      if (digit != 0) {
        Mul(acc, table[digit], acc);
        started = true;
      }
    }
    r = acc;
    SecureWipe(table, sizeof(table));
    SecureWipe(&acc, sizeof(acc));
  }
  // r = a^(−1) for a prime modulus by Fermat's little theorem (zero gives
  // zero).
  void Invert(const Fe<N>& a, Fe<N>& r) const {
    PowPublicExponent(a, std::span<const uint32_t>(m_minus_2_).first(2 * N), r);
  }

  static void LimbsFromWords(std::span<const uint32_t> words, Fe<N>& out) {
    for (size_t i = 0; i < N; ++i) {
      const uint64_t lo = 2 * i < words.size() ? words[2 * i] : 0u;
      const uint64_t hi = 2 * i + 1 < words.size() ? words[2 * i + 1] : 0u;
      out.v[i] = lo | (hi << 32);
    }
  }

 private:
  size_t words_ = 0;
  uint64_t n0_ = 0;  // −m^(−1) mod 2^64.
  Fe<N> m_{};
  Fe<N> one_{};
  Fe<N> r2_{};
  BigNumber m_minus_2_{};
};

}  // namespace velt::cryptprov::ec

#endif  // VELT_CRYPTPROV_NUMBERS_EC_FIELD_H_
