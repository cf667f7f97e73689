// Fixed-size Montgomery arithmetic for the curve engine: the field of a curve
// (its prime p) and the ring of its scalars (the order n) in N 64-bit limbs.
//
// The general Montgomery context of montgomery.h serves any size up to 49
// words through run-time loops over 25-limb elements; a curve point operation
// makes a dozen field products, so the curve engine uses this compile-time
// size instead (4 limbs for the 256-bit curves, 6 for P-384, 9 for P-521),
// which the compiler unrolls. Elements are a·R mod m with R = 2^(64·N), fully
// reduced; for a modulus 2^(64·N) − c with c below 2^32 (CryptoPro-A's prime)
// products are reduced by folding the high half times c instead, and
// elements are held plain (R = 1). Mul, Sqr, Add, Sub, CondCopy and the masks
// do not branch on operand values.
//
// A field is immutable after Init and may be shared between threads.
#ifndef VELT_CRYPTPROV_NUMBERS_EC_FIELD_H_
#define VELT_CRYPTPROV_NUMBERS_EC_FIELD_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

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
    // A modulus 2^(64·N) − c with a small c (CryptoPro-A's prime is
    // 2^256 − 617) is reduced by folding instead: elements are then held as
    // they are (R = 1).
    uint64_t high = ~uint64_t{0};
    for (size_t j = 1; j < N; ++j) high &= m_.v[j];
    if (high == ~uint64_t{0} && m_.v[0] > ~uint64_t{0} - (uint64_t{1} << 32)) {
      fold_c_ = uint64_t{0} - m_.v[0];
      one_ = Fe<N>{};
      one_.v[0] = 1;
      r2_ = one_;
      BigNumber two{};
      two[0] = 2;
      velt::cryptprov::Sub(m, two, m_minus_2_);
      return;
    }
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
    if (fold_c_ != 0) return MulFold(a, b, r);
    MulMontgomery(a, b, r);
  }
  void Sqr(const Fe<N>& a, Fe<N>& r) const {
    if (fold_c_ != 0) return SqrFold(a, r);
    MulMontgomery(a, a, r);
  }

  // The Montgomery product, apart from the folded one: inlined together, the
  // compiler would share the sixteen limb products of both and spill them.
  [[gnu::noinline]] void MulMontgomery(const Fe<N>& a, const Fe<N>& b, Fe<N>& r) const {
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

  // On x86-64 the carries run in add- and subtract-with-carry chains (the
  // portable form costs a handful of instructions per limb more).
  [[gnu::always_inline]] inline void Add(const Fe<N>& a, const Fe<N>& b, Fe<N>& r) const {
#if defined(__x86_64__)
    unsigned long long s[N], d[N];
    unsigned char carry = 0, borrow = 0;
    for (size_t j = 0; j < N; ++j) carry = _addcarry_u64(carry, a.v[j], b.v[j], &s[j]);
    for (size_t j = 0; j < N; ++j) borrow = _subborrow_u64(borrow, s[j], m_.v[j], &d[j]);
#else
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
#endif
    // The sum stays when it is below m: no carry out and s − m borrowed.
    const uint64_t keep_s = uint64_t{0} - (uint64_t{borrow} & (uint64_t{carry} ^ 1));
    for (size_t j = 0; j < N; ++j) r.v[j] = (s[j] & keep_s) | (d[j] & ~keep_s);
  }

  [[gnu::always_inline]] inline void Sub(const Fe<N>& a, const Fe<N>& b, Fe<N>& r) const {
#if defined(__x86_64__)
    unsigned long long d[N], out[N];
    unsigned char borrow = 0, carry = 0;
    for (size_t j = 0; j < N; ++j) borrow = _subborrow_u64(borrow, a.v[j], b.v[j], &d[j]);
    const uint64_t add_m = uint64_t{0} - borrow;
    for (size_t j = 0; j < N; ++j) carry = _addcarry_u64(carry, d[j], m_.v[j] & add_m, &out[j]);
    for (size_t j = 0; j < N; ++j) r.v[j] = out[j];
#else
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
#endif
  }

  [[gnu::always_inline]] inline void Neg(const Fe<N>& a, Fe<N>& r) const {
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
  // zero). For a folded prime m − 2 is a long run of ones and a short tail:
  // the run is built by doubling runs (a^(2^2k − 1) = (a^(2^k − 1))^(2^k) ·
  // a^(2^k − 1)), a dozen products instead of one per window.
  void Invert(const Fe<N>& a, Fe<N>& r) const {
    const std::span<const uint32_t> e = std::span<const uint32_t>(m_minus_2_).first(2 * N);
    if (fold_c_ == 0) return PowPublicExponent(a, e, r);
    const size_t bits = BitLength(e);
    size_t run = 0;
    while (run < bits && ((e[(bits - 1 - run) / 32] >> ((bits - 1 - run) % 32)) & 1) != 0) ++run;
    // x = a^(2^k − 1), k grown along the binary digits of run.
    Fe<N> x = a, t;
    size_t k = 1;
    for (size_t bit = std::bit_width(run) - 1; bit-- > 0;) {
      t = x;
      for (size_t i = 0; i < k; ++i) Sqr(t, t);
      Mul(t, x, x);
      k *= 2;
      if ((run >> bit) & 1) {
        Sqr(x, x);
        Mul(x, a, x);
        ++k;
      }
    }
    // The tail below the run, bit by bit (the exponent is public).
    for (size_t i = bits - run; i-- > 0;) {
      Sqr(x, x);
      if ((e[i / 32] >> (i % 32)) & 1) Mul(x, a, x);
    }
    r = x;
    SecureWipe(&x, sizeof(x));
    SecureWipe(&t, sizeof(t));
  }

  // r = a^(−1) as Invert gives it, by the binary extended Euclidean
  // algorithm: a few hundred shifts and subtractions instead of a product
  // per exponent bit, but its steps follow a's value. For public values
  // only (verification). A folded prime keeps Invert's chain of squarings,
  // which is as fast there.
  void InvertPublic(const Fe<N>& a, Fe<N>& r) const {
    if (fold_c_ != 0) return Invert(a, r);
    // The plain value of a.
    Fe<N> unit{};
    unit.v[0] = 1;
    Fe<N> u;
    Mul(a, unit, u);
    if (IsZeroMask(u) != 0) {
      r = Fe<N>{};
      return;
    }
    // u·x1 ≡ plain(a)·… : invariants u ≡ x1·a0 and v ≡ x2·a0 (mod m).
    Fe<N> v = m_, x1{}, x2{};
    x1.v[0] = 1;
    auto is_one = [](const Fe<N>& x) {
      uint64_t high = 0;
      for (size_t j = 1; j < N; ++j) high |= x.v[j];
      return high == 0 && x.v[0] == 1;
    };
    // x / 2 mod m for x below m (m odd): x or x + m is even.
    auto halve = [this](Fe<N>& x) {
      uint64_t carry = 0;
      if (x.v[0] & 1) {
        for (size_t j = 0; j < N; ++j) {
          const u128 sum = u128{x.v[j]} + m_.v[j] + carry;
          x.v[j] = static_cast<uint64_t>(sum);
          carry = static_cast<uint64_t>(sum >> 64);
        }
      }
      for (size_t j = 0; j + 1 < N; ++j) x.v[j] = (x.v[j] >> 1) | (x.v[j + 1] << 63);
      x.v[N - 1] = (x.v[N - 1] >> 1) | (carry << 63);
    };
    auto shift = [](Fe<N>& x) {
      for (size_t j = 0; j + 1 < N; ++j) x.v[j] = (x.v[j] >> 1) | (x.v[j + 1] << 63);
      x.v[N - 1] >>= 1;
    };
    // x ≥ y, most significant limb first.
    auto not_below = [](const Fe<N>& x, const Fe<N>& y) {
      for (size_t j = N; j-- > 0;) {
        if (x.v[j] != y.v[j]) return x.v[j] > y.v[j];
      }
      return true;
    };
    auto minus = [](Fe<N>& x, const Fe<N>& y) {
      uint64_t borrow = 0;
      for (size_t j = 0; j < N; ++j) {
        const u128 diff = u128{x.v[j]} - y.v[j] - borrow;
        x.v[j] = static_cast<uint64_t>(diff);
        borrow = static_cast<uint64_t>(diff >> 64) & 1;
      }
    };
    while (!is_one(u) && !is_one(v)) {
      while ((u.v[0] & 1) == 0) {
        shift(u);
        halve(x1);
      }
      while ((v.v[0] & 1) == 0) {
        shift(v);
        halve(x2);
      }
      if (not_below(u, v)) {
        minus(u, v);
        Sub(x1, x2, x1);
      } else {
        minus(v, u);
        Sub(x2, x1, x2);
      }
    }
    // The plain inverse, then its Montgomery form (R² · R^(−1)).
    Mul(is_one(u) ? x1 : x2, r2_, r);
  }

  static void LimbsFromWords(std::span<const uint32_t> words, Fe<N>& out) {
    for (size_t i = 0; i < N; ++i) {
      const uint64_t lo = 2 * i < words.size() ? words[2 * i] : 0u;
      const uint64_t hi = 2 * i + 1 < words.size() ? words[2 * i + 1] : 0u;
      out.v[i] = lo | (hi << 32);
    }
  }

 private:
  // (r2, r1, r0) += a·b, and += 2·a·b: the column sums of the product
  // scanning below, held in three registers. On x86-64 one multiply and an
  // add-with-carry chain (compilers keep the carry of a portable form in a
  // byte register and turn it back into a flag for every product).
  [[gnu::always_inline]] static inline void MulAcc(uint64_t a, uint64_t b, uint64_t& r0,
                                                   uint64_t& r1, uint64_t& r2) {
#if defined(__x86_64__)
    uint64_t high;
    __asm__(
        "mulq %[b]\n\t"
        "addq %%rax, %[r0]\n\t"
        "adcq %%rdx, %[r1]\n\t"
        "adcq $0, %[r2]"
        : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), "+a"(a), "=&d"(high)
        : [b] "rm"(b)
        : "cc");
#else
    const u128 p = u128{a} * b;
    u128 s = u128{r0} + static_cast<uint64_t>(p);
    r0 = static_cast<uint64_t>(s);
    s = u128{r1} + static_cast<uint64_t>(p >> 64) + static_cast<uint64_t>(s >> 64);
    r1 = static_cast<uint64_t>(s);
    r2 += static_cast<uint64_t>(s >> 64);
#endif
  }
  [[gnu::always_inline]] static inline void MulAcc2(uint64_t a, uint64_t b, uint64_t& r0,
                                                    uint64_t& r1, uint64_t& r2) {
#if defined(__x86_64__)
    uint64_t high;
    __asm__(
        "mulq %[b]\n\t"
        "addq %%rax, %[r0]\n\t"
        "adcq %%rdx, %[r1]\n\t"
        "adcq $0, %[r2]\n\t"
        "addq %%rax, %[r0]\n\t"
        "adcq %%rdx, %[r1]\n\t"
        "adcq $0, %[r2]"
        : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), "+a"(a), "=&d"(high)
        : [b] "rm"(b)
        : "cc");
#else
    MulAcc(a, b, r0, r1, r2);
    MulAcc(a, b, r0, r1, r2);
#endif
  }

  // r = a·b mod (2^(64·N) − c): the product by columns (product scanning:
  // each column's sum stays in three registers instead of a row of partial
  // products going through memory), then its high half times c is added to
  // its low half, twice, and the result brought below m. For a below
  // 2^(64·N) and any b below m.
  [[gnu::noinline]] void MulFold(const Fe<N>& a, const Fe<N>& b, Fe<N>& r) const {
    uint64_t t[2 * N];
    uint64_t r0 = 0, r1 = 0, r2 = 0;
#pragma GCC unroll 17
    for (size_t k = 0; k + 1 < 2 * N; ++k) {
      const size_t low = k < N ? 0 : k - N + 1;
      const size_t high = k < N ? k : N - 1;
#pragma GCC unroll 9
      for (size_t i = low; i <= high; ++i) MulAcc(a.v[i], b.v[k - i], r0, r1, r2);
      t[k] = r0;
      r0 = r1;
      r1 = r2;
      r2 = 0;
    }
    t[2 * N - 1] = r0;
    Fold(t, r);
  }

  // r = a² mod (2^(64·N) − c): each cross product once, doubled, plus the
  // squares of the limbs, by columns as in MulFold.
  [[gnu::noinline]] void SqrFold(const Fe<N>& a, Fe<N>& r) const {
    uint64_t t[2 * N];
    uint64_t r0 = 0, r1 = 0, r2 = 0;
#pragma GCC unroll 17
    for (size_t k = 0; k + 1 < 2 * N; ++k) {
      const size_t low = k < N ? 0 : k - N + 1;
      const size_t high = k < N ? k : N - 1;
      // Cross products a_i·a_(k−i) with i < k − i.
      const size_t end = std::min(high + 1, (k + 1) / 2);
#pragma GCC unroll 9
      for (size_t i = low; i < end; ++i) MulAcc2(a.v[i], a.v[k - i], r0, r1, r2);
      if (k % 2 == 0) MulAcc(a.v[k / 2], a.v[k / 2], r0, r1, r2);
      t[k] = r0;
      r0 = r1;
      r1 = r2;
      r2 = 0;
    }
    t[2 * N - 1] = r0;
    Fold(t, r);
  }

  // r = t mod (2^(64·N) − c) for a 2·N-limb t.
  // Inlined into the product: as a call, t would go through memory.
  [[gnu::always_inline]] inline void Fold(const uint64_t (&t)[2 * N], Fe<N>& r) const {
#if defined(__x86_64__)
    // The same steps as below in add-with-carry chains.
    using ull = unsigned long long;
    const uint64_t c = fold_c_;
    ull v[N], d[N];
    // v + top·2^(64·N) = low half + high half · c, limb by limb: each step's
    // carry is the high word of t[N + j]·c plus two carries (below 2^33).
    uint64_t top = 0;
#pragma GCC unroll 9
    for (size_t j = 0; j < N; ++j) {
      uint64_t low = t[N + j], high;
      __asm__(
          "mulq %[c]\n\t"
          "addq %[tj], %%rax\n\t"
          "adcq $0, %%rdx\n\t"
          "addq %[carry], %%rax\n\t"
          "adcq $0, %%rdx"
          : "+a"(low), "=&d"(high)
          : [c] "rm"(c), [tj] "rm"(t[j]), [carry] "rm"(top)
          : "cc");
      v[j] = low;
      top = high;
    }
    // top·2^(64·N) = top·c: fold once more.
    const u128 p = u128{top} * c;
    unsigned char k = _addcarry_u64(0, v[0], static_cast<uint64_t>(p), &v[0]);
    k = _addcarry_u64(k, v[1], static_cast<uint64_t>(p >> 64), &v[1]);
#pragma GCC unroll 9
    for (size_t j = 2; j < N; ++j) k = _addcarry_u64(k, v[j], 0, &v[j]);
    // An overflow here leaves a small value: add c for it.
    k = _addcarry_u64(0, v[0], c & (uint64_t{0} - k), &v[0]);
#pragma GCC unroll 9
    for (size_t j = 1; j < N; ++j) k = _addcarry_u64(k, v[j], 0, &v[j]);
    // v − m = v + c − 2^(64·N): keep it when v + c carries out.
    k = _addcarry_u64(0, v[0], c, &d[0]);
#pragma GCC unroll 9
    for (size_t j = 1; j < N; ++j) k = _addcarry_u64(k, v[j], 0, &d[j]);
    const uint64_t keep_d = uint64_t{0} - k;
    for (size_t j = 0; j < N; ++j) r.v[j] = (d[j] & keep_d) | (v[j] & ~keep_d);
#else
    const uint64_t c = fold_c_;
    uint64_t v[N];
    uint64_t carry = 0;
#pragma GCC unroll 9
    for (size_t j = 0; j < N; ++j) {
      const u128 s = u128{t[N + j]} * c + t[j] + carry;
      v[j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    // carry·2^(64·N) = carry·c (below 2^66): fold once more.
    u128 s = u128{carry} * c + v[0];
    v[0] = static_cast<uint64_t>(s);
    uint64_t k = static_cast<uint64_t>(s >> 64);
    for (size_t j = 1; j < N; ++j) {
      s = u128{v[j]} + k;
      v[j] = static_cast<uint64_t>(s);
      k = static_cast<uint64_t>(s >> 64);
    }
    // An overflow here leaves a small value: add c for it.
    s = u128{v[0]} + (c & (uint64_t{0} - k));
    v[0] = static_cast<uint64_t>(s);
    k = static_cast<uint64_t>(s >> 64);
    for (size_t j = 1; j < N; ++j) {
      s = u128{v[j]} + k;
      v[j] = static_cast<uint64_t>(s);
      k = static_cast<uint64_t>(s >> 64);
    }
    // v − m = v + c − 2^(64·N): keep it when v + c carries out.
    uint64_t d[N];
    s = u128{v[0]} + c;
    d[0] = static_cast<uint64_t>(s);
    k = static_cast<uint64_t>(s >> 64);
    for (size_t j = 1; j < N; ++j) {
      s = u128{v[j]} + k;
      d[j] = static_cast<uint64_t>(s);
      k = static_cast<uint64_t>(s >> 64);
    }
    const uint64_t keep_d = uint64_t{0} - k;
    for (size_t j = 0; j < N; ++j) r.v[j] = (d[j] & keep_d) | (v[j] & ~keep_d);
#endif
  }

  size_t words_ = 0;
  uint64_t fold_c_ = 0;  // c of a modulus 2^(64·N) − c, or 0 (Montgomery).
  uint64_t n0_ = 0;      // −m^(−1) mod 2^64.
  Fe<N> m_{};
  Fe<N> one_{};
  Fe<N> r2_{};
  BigNumber m_minus_2_{};
};

}  // namespace velt::cryptprov::ec

#endif  // VELT_CRYPTPROV_NUMBERS_EC_FIELD_H_
