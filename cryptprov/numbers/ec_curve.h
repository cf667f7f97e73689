// The provider's elliptic-curve engine: one object per curve parameter set,
// owning the field and scalar arithmetic, the base point's precomputed table
// and a cache of tables for variable points (peer public keys).
//
// Points cross this interface in affine coordinates as plain numbers (words,
// least significant first); the point with both coordinates zero is the zero
// point (the point at infinity). Inside, points are Jacobian and field
// elements are in Montgomery form (or plain, for a prime 2^256 − c reduced by
// folding); the affine results are those of the textbook formulas (the
// curves here have cofactor 1).
//
// Tables: for the base point G and for every cached point P, window w holds
// j·2^(b·w)·P for j = 1..2^(b−1) (b = 6 for G, 5 for cached points), and the
// scalar is recoded into signed digits of b bits, so k·P is one mixed
// addition per window and no doubling. MultiplyBase, MultiplyCached and
// MultiplyUncached (plain 4-bit windows over 15 multiples, four doublings
// per window) do not branch on the scalar's bits: every window adds the
// entry picked by a full constant-time scan, negated by a mask for a
// negative digit, and a zero digit is masked out. (The one branch left is
// the doubling fallback when an addition meets its own operand, which a
// secret scalar reaches with negligible probability.) VerifyCombination and
// MultiplyPublic are for public scalars: they skip zero digits and branch
// on the values.
//
// Thread-safety: the base table never changes after Create, so MultiplyBase,
// MultiplyUncached, Add and the scalar functions run concurrently; the
// point cache and every multiplication that uses it run under the engine's
// lock.
#ifndef VELT_CRYPTPROV_NUMBERS_EC_CURVE_H_
#define VELT_CRYPTPROV_NUMBERS_EC_CURVE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "cryptprov/numbers/big_number.h"
#include "cryptprov/numbers/ec_parameter_sets.h"

namespace velt::cryptprov {

// An affine point; both coordinates zero is the zero point.
struct EcPoint {
  BigNumber x{};
  BigNumber y{};
  bool IsZero() const;
  // Overwrites both coordinates with zeros.
  void Clear();
};

class EcCurve {
 public:
  // Slots of the variable-point cache.
  static constexpr size_t kCacheSlots = 256;

  // An engine for `params`, its base table built. Null when the parameters
  // are malformed (bad hexadecimal, even or oversized modulus, base point off
  // the curve).
  static std::unique_ptr<EcCurve> Create(const EcCurveParameters& params);
  virtual ~EcCurve() = default;

  // Word counts of scalars (nq) and of the field prime.
  virtual size_t scalar_words() const = 0;
  virtual size_t field_words() const = 0;
  // The order n of the base point.
  virtual std::span<const uint32_t> order() const = 0;

  // out = k·G. k is read over scalar_words() words (higher words must be
  // zero). A zero scalar gives the zero point.
  virtual void MultiplyBase(std::span<const uint32_t> k, EcPoint& out) const = 0;
  // out = k·P through P's cached table: the slots are searched in order for
  // P (recognised by the x of its entry 0, then its y) up to the first empty
  // one; a miss fills the first empty slot, or when all are taken the slot
  // time(nullptr) % kCacheSlots is rebuilt for P.
  // REQUIRES: IsOnCurve(p) and p is not the zero point.
  virtual void MultiplyCached(std::span<const uint32_t> k, const EcPoint& p, EcPoint& out) = 0;
  // out = k·P without a table kept (for points seen once).
  // REQUIRES: IsOnCurve(p) and p is not the zero point.
  virtual void MultiplyUncached(std::span<const uint32_t> k, const EcPoint& p,
                                EcPoint& out) const = 0;
  // out = u1·G + u2·Q for public scalars, variable time. Q's cached table is
  // used when it has one; a Q not seen before is multiplied as by
  // MultiplyPublic and only remembered, and its table is built when it comes
  // again (in the first empty slot, or when all are taken in the slot
  // time(nullptr) % kCacheSlots, at most once a second; other misses go
  // without a table).
  // REQUIRES: IsOnCurve(q) and q is not the zero point.
  virtual void VerifyCombination(std::span<const uint32_t> u1, std::span<const uint32_t> u2,
                                 const EcPoint& q, EcPoint& out) = 0;
  // out = k·P without a table, by the width-5 NAF of k (a doubling per bit,
  // an addition per non-zero digit). Variable time: public scalars only.
  // REQUIRES: IsOnCurve(p) and p is not the zero point.
  virtual void MultiplyPublic(std::span<const uint32_t> k, const EcPoint& p,
                              EcPoint& out) const = 0;
  // out = p + q with the zero point as identity (p + (−p) and doubling a
  // point with y = 0 give the zero point).
  virtual void Add(const EcPoint& p, const EcPoint& q, EcPoint& out) const = 0;
  // True when both coordinates are below the prime and y^2 = x^3 + a·x + b.
  // The zero point is not on the curve.
  virtual bool IsOnCurve(const EcPoint& p) const = 0;

  // Scalar arithmetic modulo n, results over scalar_words() words.
  // r = a mod n for any a of up to scalar_words() words (constant time).
  virtual void ReduceScalar(std::span<const uint32_t> a, std::span<uint32_t> r) const = 0;
  // r = (a·b + c·d) mod n for inputs of up to scalar_words() words, reduced
  // or not (constant time).
  virtual void MulAddScalar(std::span<const uint32_t> a, std::span<const uint32_t> b,
                            std::span<const uint32_t> c, std::span<const uint32_t> d,
                            std::span<uint32_t> r) const = 0;
  // r = (a·b) mod n.
  virtual void MulScalar(std::span<const uint32_t> a, std::span<const uint32_t> b,
                         std::span<uint32_t> r) const = 0;
  // r = a^(−1) mod n (n is prime); zero gives zero.
  virtual void InvertScalar(std::span<const uint32_t> a, std::span<uint32_t> r) const = 0;
  // The same by the binary extended Euclidean algorithm: several times
  // faster, variable time (public values only: verification).
  virtual void InvertScalarPublic(std::span<const uint32_t> a, std::span<uint32_t> r) const = 0;

  // Number of filled cache slots, for tests.
  virtual size_t CachedPointsForTesting() = 0;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_NUMBERS_EC_CURVE_H_
