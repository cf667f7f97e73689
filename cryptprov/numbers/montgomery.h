// Montgomery arithmetic modulo an odd number of up to 49 words: the fast
// path under the modular engine's exponentiations and the curve engine's
// field operations.
//
// Elements are held in Montgomery form (a·R mod m with R = 2^(64·limbs)) in
// 64-bit limbs, least significant first; limbs above the modulus' limb count
// are zero. Every operation takes and returns fully reduced elements (below
// m). Mul, Square, Add, Sub, Select and the exponentiations do not branch on
// the values of their operands or exponents: their time depends only on the
// modulus size and the exponent's length in words, so they serve secret
// exponents (private keys, per-signature secrets).
//
// A context is immutable after Create and may be shared between threads;
// elements belong to their callers. Elements that held secrets should be
// wiped by their owner (Element::Clear).
#ifndef VELT_CRYPTPROV_NUMBERS_MONTGOMERY_H_
#define VELT_CRYPTPROV_NUMBERS_MONTGOMERY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "cryptprov/numbers/big_number.h"

namespace velt::cryptprov {

class MontgomeryContext {
 public:
  static constexpr size_t kMaxLimbs = (kMaxWords + 1) / 2;

  struct Element {
    uint64_t limb[kMaxLimbs] = {};
    // Overwrites the limbs with zeros (kept by the optimiser).
    void Clear();
  };

  // A context for `modulus` (words, least significant first). Empty for an
  // even or zero modulus, a modulus of 1, or one above 49 words.
  static std::optional<MontgomeryContext> Create(std::span<const uint32_t> modulus);

  // Word count of the modulus (its significant words) and limb count.
  size_t word_count() const { return words_; }
  size_t limb_count() const { return limbs_; }
  std::span<const uint32_t> modulus() const { return std::span(modulus_words_.data(), words_); }

  // out = a·R mod m for any a of up to kMaxProductWords words (reduced first).
  void ToMontgomery(std::span<const uint32_t> a, Element& out) const;
  // out = the ordinary value of a, written over all of out's words (out must
  // hold at least word_count() words; the words above are zeroed).
  void FromMontgomery(const Element& a, std::span<uint32_t> out) const;

  // The Montgomery forms of 1 and 0.
  const Element& One() const { return one_; }
  static Element Zero() { return Element{}; }

  // r = a·b, r = a², r = a + b, r = a − b, r = 2a (all mod m). r may alias
  // any operand.
  void Mul(const Element& a, const Element& b, Element& r) const;
  void Square(const Element& a, Element& r) const { Mul(a, a, r); }
  void Add(const Element& a, const Element& b, Element& r) const;
  void Sub(const Element& a, const Element& b, Element& r) const;
  void Double(const Element& a, Element& r) const { Add(a, a, r); }

  bool Equal(const Element& a, const Element& b) const;
  bool IsZero(const Element& a) const;
  // r = mask ? a : b, with mask all ones or all zeros.
  void Select(uint64_t mask, const Element& a, const Element& b, Element& r) const;

  // r = base^e with 4-bit fixed windows: every window costs four squarings
  // and one multiplication by a table entry picked by a full scan, whatever
  // the exponent's bits. A zero exponent gives One(), so 0^0 = 1.
  void Pow(const Element& base, std::span<const uint32_t> e, Element& r) const;

  // r = base^e from a table of squarings: table[i] = base^(2^i). Multiplies
  // by every entry and keeps the product only where e's bit is set (masked),
  // so the cost is one multiplication per exponent bit, set or not.
  // REQUIRES: e has no set bit at or above table.size().
  void PowFromTable(std::span<const Element> table, std::span<const uint32_t> e, Element& r) const;
  // As PowFromTable for a public exponent (verification): multiplies only by
  // the entries of set bits. Its time depends on e: never for secrets.
  void PowFromTablePublic(std::span<const Element> table, std::span<const uint32_t> e,
                          Element& r) const;

 private:
  MontgomeryContext() = default;

  size_t words_ = 0;
  size_t limbs_ = 0;
  uint64_t n0_ = 0;  // −m^(−1) mod 2^64.
  Element m_;        // The modulus in limbs.
  Element one_;      // R mod m.
  Element r2_;       // R² mod m.
  BigNumber modulus_words_{};
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_NUMBERS_MONTGOMERY_H_
