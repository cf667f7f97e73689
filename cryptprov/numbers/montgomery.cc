#include "cryptprov/numbers/montgomery.h"

#include <algorithm>

#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {
namespace {

using u128 = unsigned __int128;

// All ones when x == y, zero otherwise, without a branch.
uint64_t EqualMask(uint64_t x, uint64_t y) {
  const uint64_t d = x ^ y;
  return uint64_t{0} - (((d | (uint64_t{0} - d)) >> 63) ^ 1);
}

void WordsToLimbs(std::span<const uint32_t> words, size_t limbs, MontgomeryContext::Element& out) {
  for (size_t i = 0; i < MontgomeryContext::kMaxLimbs; ++i) {
    const uint64_t lo = 2 * i < words.size() ? words[2 * i] : 0u;
    const uint64_t hi = 2 * i + 1 < words.size() ? words[2 * i + 1] : 0u;
    out.limb[i] = i < limbs ? (lo | (hi << 32)) : 0;
  }
}

}  // namespace

void MontgomeryContext::Element::Clear() { SecureWipe(limb, sizeof(limb)); }

std::optional<MontgomeryContext> MontgomeryContext::Create(std::span<const uint32_t> modulus) {
  const size_t words = SignificantWords(modulus);
  if (words == 0 || words > kMaxWords || (modulus[0] & 1) == 0 || IsOne(modulus)) {
    return std::nullopt;
  }
  MontgomeryContext ctx;
  ctx.words_ = words;
  ctx.limbs_ = (words + 1) / 2;
  std::copy_n(modulus.begin(), words, ctx.modulus_words_.begin());
  WordsToLimbs(ctx.modulus(), ctx.limbs_, ctx.m_);

  // Newton's iteration doubles the correct low bits of the inverse each step
  // (m0·m0 = 1 mod 8 gives three to start with).
  const uint64_t m0 = ctx.m_.limb[0];
  uint64_t inv = m0;
  for (int i = 0; i < 5; ++i) inv *= 2 - m0 * inv;
  ctx.n0_ = uint64_t{0} - inv;

  // R mod m and R² mod m by long division of powers of two.
  std::array<uint32_t, kMaxProductWords + 4> power{};
  BigNumber rest{};
  const size_t r_bits = 64 * ctx.limbs_;
  power[r_bits / 32] = 1;
  Remainder(std::span(power).first(r_bits / 32 + 1), ctx.modulus(), rest);
  WordsToLimbs(rest, ctx.limbs_, ctx.one_);
  power.fill(0);
  power[2 * r_bits / 32] = 1;
  Remainder(std::span(power).first(2 * r_bits / 32 + 1), ctx.modulus(), rest);
  WordsToLimbs(rest, ctx.limbs_, ctx.r2_);
  return ctx;
}

void MontgomeryContext::ToMontgomery(std::span<const uint32_t> a, Element& out) const {
  BigNumber reduced{};
  Remainder(a, modulus(), reduced);
  Element plain;
  WordsToLimbs(reduced, limbs_, plain);
  Mul(plain, r2_, out);
  plain.Clear();
  SecureWipe(reduced.data(), sizeof(reduced));
}

void MontgomeryContext::FromMontgomery(const Element& a, std::span<uint32_t> out) const {
  Element unit;
  unit.limb[0] = 1;
  Element plain;
  Mul(a, unit, plain);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = i / 2 < limbs_ ? static_cast<uint32_t>(plain.limb[i / 2] >> (32 * (i % 2))) : 0u;
  }
  plain.Clear();
}

void MontgomeryContext::Mul(const Element& a, const Element& b, Element& r) const {
  // Coarsely integrated operand scanning (Koç, Acar, Kaliski 1996).
  const size_t n = limbs_;
  uint64_t t[kMaxLimbs + 2] = {};
  for (size_t i = 0; i < n; ++i) {
    uint64_t carry = 0;
    const uint64_t bi = b.limb[i];
    for (size_t j = 0; j < n; ++j) {
      const u128 s = u128{a.limb[j]} * bi + t[j] + carry;
      t[j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    u128 s = u128{t[n]} + carry;
    t[n] = static_cast<uint64_t>(s);
    t[n + 1] = static_cast<uint64_t>(s >> 64);

    const uint64_t q = t[0] * n0_;
    s = u128{q} * m_.limb[0] + t[0];
    carry = static_cast<uint64_t>(s >> 64);
    for (size_t j = 1; j < n; ++j) {
      s = u128{q} * m_.limb[j] + t[j] + carry;
      t[j - 1] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    s = u128{t[n]} + carry;
    t[n - 1] = static_cast<uint64_t>(s);
    t[n] = t[n + 1] + static_cast<uint64_t>(s >> 64);
  }
  // t < 2m: subtract m once unless that borrows out of t's top limb.
  uint64_t d[kMaxLimbs];
  uint64_t borrow = 0;
  for (size_t j = 0; j < n; ++j) {
    const u128 diff = u128{t[j]} - m_.limb[j] - borrow;
    d[j] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  const uint64_t keep_t = uint64_t{0} - (borrow & (t[n] ^ 1));
  for (size_t j = 0; j < n; ++j) r.limb[j] = (t[j] & keep_t) | (d[j] & ~keep_t);
  for (size_t j = n; j < kMaxLimbs; ++j) r.limb[j] = 0;
  SecureWipe(t, sizeof(t));
  SecureWipe(d, sizeof(d));
}

void MontgomeryContext::Add(const Element& a, const Element& b, Element& r) const {
  const size_t n = limbs_;
  uint64_t s[kMaxLimbs];
  uint64_t carry = 0;
  for (size_t j = 0; j < n; ++j) {
    const u128 sum = u128{a.limb[j]} + b.limb[j] + carry;
    s[j] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
  uint64_t d[kMaxLimbs];
  uint64_t borrow = 0;
  for (size_t j = 0; j < n; ++j) {
    const u128 diff = u128{s[j]} - m_.limb[j] - borrow;
    d[j] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  // The sum is kept only when it is below m: no carry out and s − m borrowed.
  const uint64_t keep_s = uint64_t{0} - (borrow & (carry ^ 1));
  for (size_t j = 0; j < n; ++j) r.limb[j] = (s[j] & keep_s) | (d[j] & ~keep_s);
  SecureWipe(s, sizeof(s));
  SecureWipe(d, sizeof(d));
}

void MontgomeryContext::Sub(const Element& a, const Element& b, Element& r) const {
  const size_t n = limbs_;
  uint64_t d[kMaxLimbs];
  uint64_t borrow = 0;
  for (size_t j = 0; j < n; ++j) {
    const u128 diff = u128{a.limb[j]} - b.limb[j] - borrow;
    d[j] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  // Adds m back when a < b.
  const uint64_t add_m = uint64_t{0} - borrow;
  uint64_t carry = 0;
  for (size_t j = 0; j < n; ++j) {
    const u128 sum = u128{d[j]} + (m_.limb[j] & add_m) + carry;
    r.limb[j] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
  SecureWipe(d, sizeof(d));
}

bool MontgomeryContext::Equal(const Element& a, const Element& b) const {
  uint64_t diff = 0;
  for (size_t j = 0; j < limbs_; ++j) diff |= a.limb[j] ^ b.limb[j];
  return diff == 0;
}

bool MontgomeryContext::IsZero(const Element& a) const {
  uint64_t any = 0;
  for (size_t j = 0; j < limbs_; ++j) any |= a.limb[j];
  return any == 0;
}

void MontgomeryContext::Select(uint64_t mask, const Element& a, const Element& b,
                               Element& r) const {
  for (size_t j = 0; j < limbs_; ++j) r.limb[j] = (a.limb[j] & mask) | (b.limb[j] & ~mask);
}

void MontgomeryContext::Pow(const Element& base, std::span<const uint32_t> e, Element& r) const {
  constexpr size_t kWindow = 4;
  constexpr size_t kEntries = size_t{1} << kWindow;
  Element powers[kEntries];
  powers[0] = one_;
  powers[1] = base;
  for (size_t i = 2; i < kEntries; ++i) Mul(powers[i - 1], base, powers[i]);

  Element acc = one_;
  Element picked;
  for (size_t w = e.size() * 32 / kWindow; w-- > 0;) {
    for (size_t s = 0; s < kWindow; ++s) Square(acc, acc);
    const uint64_t bits = (e[w * kWindow / 32] >> (w * kWindow % 32)) & (kEntries - 1);
    // Scans the whole table so the memory access does not depend on the bits.
    for (size_t i = 0; i < kEntries; ++i) Select(EqualMask(i, bits), powers[i], picked, picked);
    Mul(acc, picked, acc);
  }
  r = acc;
  acc.Clear();
  picked.Clear();
  for (auto& p : powers) p.Clear();
}

void MontgomeryContext::PowFromTable(std::span<const Element> table, std::span<const uint32_t> e,
                                     Element& r) const {
  Element acc = one_;
  Element product;
  const size_t bits = std::min(table.size(), e.size() * 32);
  for (size_t i = 0; i < bits; ++i) {
    Mul(acc, table[i], product);
    const uint64_t mask = uint64_t{0} - ((e[i / 32] >> (i % 32)) & 1u);
    Select(mask, product, acc, acc);
  }
  r = acc;
  acc.Clear();
  product.Clear();
}

void MontgomeryContext::PowFromTablePublic(std::span<const Element> table,
                                           std::span<const uint32_t> e, Element& r) const {
  Element acc = one_;
  const size_t bits = std::min(table.size(), e.size() * 32);
  for (size_t i = 0; i < bits; ++i) {
    if ((e[i / 32] >> (i % 32)) & 1u) Mul(acc, table[i], acc);
  }
  r = acc;
}

}  // namespace velt::cryptprov
