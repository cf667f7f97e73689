#include "cryptprov/numbers/ec_curve.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cryptprov/algorithms/secure_bytes.h"
#include "cryptprov/numbers/ec_field.h"

namespace velt::cryptprov {
namespace {

using ec::Fe;
using ec::MontField;
using ec::ZeroMask;

// Uncached multiplication: unsigned 4-bit windows over 15 multiples.
constexpr size_t kWindowBits = 4;
constexpr size_t kWindowEntries = (1u << kWindowBits) - 1;
// Tables: signed windows of 6 bits for the base point (32 multiples per
// window) and of 5 bits for cached points (16 per window, the smaller
// tables that 256 slots hold).
constexpr size_t kBaseTableBits = 6;
constexpr size_t kCachedTableBits = 5;
// Verification without a table: width-5 NAF (odd multiples up to 15·P).
constexpr size_t kWnafWidth = 5;
// Points verified without a table that are remembered, so that the second
// verification under one of them builds its table.
constexpr size_t kSeenPoints = 2 * EcCurve::kCacheSlots;

// Wipes an object's bytes when the scope ends, whichever path leaves it.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& object) : object_(object) {}
  ~WipeOnExit() { SecureWipe(&object_, sizeof(T)); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& object_;
};

// Hexadecimal text (most significant first) to words through the big-endian
// converter. False on a character that is not a hex digit or a value that
// does not fit.
bool HexToWords(std::string_view hex, std::span<uint32_t> words) {
  std::vector<uint8_t> bytes((hex.size() + 1) / 2);
  const size_t odd = hex.size() % 2;
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return false;
    }
    const size_t pos = i + odd;
    bytes[pos / 2] = static_cast<uint8_t>(bytes[pos / 2] | (v << (pos % 2 == 0 ? 4 : 0)));
  }
  // Leading zero bytes do not count against the word span.
  size_t first = 0;
  while (first < bytes.size() && bytes[first] == 0) ++first;
  if (bytes.size() - first > words.size() * 4) return false;
  return BytesToWordsBE(std::span(bytes).subspan(first), words) == kNumberOk ||
         first == bytes.size();
}

// The digit of window w of a scalar given in words.
inline uint64_t WindowDigit(std::span<const uint32_t> k, size_t w) {
  return (k[w / 8] >> (kWindowBits * (w % 8))) & 15u;
}

// `count` (at most 32) bits of k from bit `pos` on. REQUIRES: pos / 32 + 1 <
// k.size().
inline uint64_t BitsAt(const BigNumber& k, size_t pos, size_t count) {
  const uint64_t two = uint64_t{k[pos / 32]} | (uint64_t{k[pos / 32 + 1]} << 32);
  return (two >> (pos % 32)) & ((uint64_t{1} << count) - 1);
}

// Signed digit of window w (bits wide): k = sum of digit_w·2^(bits·w) with
// digits in −2^(bits−1)..2^(bits−1) (Booth recoding: the window's bits plus
// the top bit of the window below). Branch-free; `negative` is all ones for
// a negative digit, and the magnitude is returned.
inline uint64_t SignedDigit(const BigNumber& k, size_t bits, size_t w, uint64_t& negative) {
  const uint64_t raw = w == 0 ? BitsAt(k, 0, bits) << 1 : BitsAt(k, bits * w - 1, bits + 1);
  const uint64_t sign = uint64_t{0} - (raw >> bits);
  uint64_t d = (uint64_t{1} << (bits + 1)) - raw - 1;
  d = (d & sign) | (raw & ~sign);
  negative = sign;
  return (d >> 1) + (d & 1);
}

template <size_t N>
class Curve final : public EcCurve {
 public:
  using F = Fe<N>;

  struct Affine {
    F x, y;
  };
  struct Jacobian {
    F x, y, z;
  };
  // Temporaries of the point formulas: one per multiplication, wiped once at
  // its end instead of after every step.
  struct Scratch {
    F t[10];
    Jacobian sum;
  };
  // Window tables: entry (w, j − 1) = j·2^(bits·w)·P for j = 1..entries,
  // affine, Montgomery form.
  struct Table {
    size_t bits = 0;
    size_t windows = 0;
    size_t entries = 0;
    std::vector<Affine> points;
    const Affine* window(size_t w) const { return &points[w * entries]; }
  };

  struct CacheSlot {
    BigNumber x{}, y{};  // The plain coordinates of entry 0 (the point itself).
    std::unique_ptr<Table> table;
  };

  bool Init(const EcCurveParameters& params) {
    nq_ = params.nq;
    windows_ = nq_ * 32 / kWindowBits;
    if (nq_ == 0 || nq_ > kMaxWords - 2) return false;
    BigNumber p{}, a{}, b{}, gx{}, gy{};
    if (!HexToWords(params.p, p) || !HexToWords(params.a, a) || !HexToWords(params.b, b) ||
        !HexToWords(params.n, n_words_) || !HexToWords(params.gx, gx) ||
        !HexToWords(params.gy, gy)) {
      return false;
    }
    const size_t p_words = SignificantWords(p);
    if (p_words == 0 || (p_words + 1) / 2 != N || (p[0] & 1) == 0 || IsOne(p) ||
        (n_words_[0] & 1) == 0 || IsOne(n_words_) || SignificantWords(n_words_) > nq_ ||
        nq_ > 2 * N) {
      return false;
    }
    p_words_ = p_words;
    prime_ = p;
    fp_.Init(std::span<const uint32_t>(p).first(p_words));
    fn_.Init(std::span<const uint32_t>(n_words_).first(SignificantWords(n_words_)));
    if (Compare(a, p) >= 0 || Compare(b, p) >= 0) return false;
    fp_.ToMontgomery(std::span<const uint32_t>(a).first(2 * N), a_);
    fp_.ToMontgomery(std::span<const uint32_t>(b).first(2 * N), b_);
    F minus3 = fp_.one();
    fp_.Add(minus3, fp_.one(), minus3);
    fp_.Add(minus3, fp_.one(), minus3);
    fp_.Neg(minus3, minus3);
    a_is_minus_3_ = MontField<N>::EqualMask(minus3, a_) != 0;
    EcPoint g;
    Copy(gx, g.x);
    Copy(gy, g.y);
    if (!IsOnCurve(g)) return false;
    base_table_ = BuildTable(g, kBaseTableBits);
    return true;
  }

  size_t scalar_words() const override { return nq_; }
  size_t field_words() const override { return p_words_; }
  std::span<const uint32_t> order() const override {
    return std::span<const uint32_t>(n_words_).first(nq_);
  }

  void MultiplyBase(std::span<const uint32_t> k, EcPoint& out) const override {
    BigNumber scalar = ScalarCopy(k);
    WipeOnExit wipe(scalar);
    MultiplyWithTable(base_table_, scalar, out);
  }

  void MultiplyCached(std::span<const uint32_t> k, const EcPoint& p, EcPoint& out) override {
    BigNumber scalar = ScalarCopy(k);
    WipeOnExit wipe(scalar);
    std::lock_guard lock(mu_);
    MultiplyWithTable(CachedTable(p), scalar, out);
  }

  void MultiplyUncached(std::span<const uint32_t> k_in, const EcPoint& p,
                        EcPoint& out) const override {
    BigNumber k = ScalarCopy(k_in);
    WipeOnExit wipe_k(k);
    // Multiples 1·P to 15·P, then 4-bit windows from the top: four doublings
    // and one masked addition per window, the same work for every digit.
    Scratch sc;
    WipeOnExit wipe_sc(sc);
    Jacobian multiples[kWindowEntries];
    WipeOnExit wipe_multiples(multiples);
    ToJacobian(p, multiples[0]);
    for (size_t j = 2; j <= kWindowEntries; ++j) {
      if (j % 2 == 0) {
        Double(multiples[j / 2 - 1], multiples[j - 1], sc);
      } else {
        AddJacobian(multiples[j - 2], multiples[0], multiples[j - 1]);
      }
    }
    Affine table[kWindowEntries];
    WipeOnExit wipe_table(table);
    ToAffineBatch(multiples, table, kWindowEntries);

    Jacobian acc{};
    WipeOnExit wipe_acc(acc);
    Affine pick;
    WipeOnExit wipe_pick(pick);
    for (size_t w = windows_; w-- > 0;) {
      for (size_t s = 0; s < kWindowBits; ++s) Double(acc, acc, sc);
      const uint64_t digit = WindowDigit(k, w);
      Select(table, kWindowEntries, digit, pick);
      AddMasked(acc, pick, ZeroMask(digit), acc, sc);
    }
    FromJacobian(acc, out);
  }

  void VerifyCombination(std::span<const uint32_t> u1_in, std::span<const uint32_t> u2_in,
                         const EcPoint& q, EcPoint& out) override {
    const BigNumber u1 = ScalarCopy(u1_in);
    const BigNumber u2 = ScalarCopy(u2_in);
    Scratch sc;
    Jacobian acc{};
    {
      std::lock_guard lock(mu_);
      if (const Table* q_table = VerificationTable(q)) {
        // The table may be rebuilt for another point once the lock goes.
        AddSignedWindows(*q_table, u2, acc, sc);
        AddSignedWindows(base_table_, u1, acc, sc);
        FromJacobianPublic(acc, out);
        return;
      }
    }
    MultiplyPublicJacobian(u2, q, acc, sc);
    AddSignedWindows(base_table_, u1, acc, sc);
    FromJacobianPublic(acc, out);
  }

  void MultiplyPublic(std::span<const uint32_t> k_in, const EcPoint& p,
                      EcPoint& out) const override {
    const BigNumber k = ScalarCopy(k_in);
    Scratch sc;
    Jacobian acc{};
    MultiplyPublicJacobian(k, p, acc, sc);
    FromJacobianPublic(acc, out);
  }

  void Add(const EcPoint& p, const EcPoint& q, EcPoint& out) const override {
    Scratch sc;
    Jacobian acc{};
    if (!p.IsZero()) ToJacobian(p, acc);
    if (!q.IsZero()) {
      Affine qa;
      ToAffineMont(q, qa);
      AddMasked(acc, qa, 0, acc, sc);
    }
    FromJacobian(acc, out);
  }

  bool IsOnCurve(const EcPoint& p) const override {
    if (p.IsZero()) return false;
    if (Compare(p.x, prime_) >= 0 || Compare(p.y, prime_) >= 0) return false;
    Affine a;
    ToAffineMont(p, a);
    F lhs, rhs, t;
    fp_.Sqr(a.y, lhs);
    fp_.Sqr(a.x, rhs);
    fp_.Mul(rhs, a.x, rhs);
    fp_.Mul(a_, a.x, t);
    fp_.Add(rhs, t, rhs);
    fp_.Add(rhs, b_, rhs);
    return MontField<N>::EqualMask(lhs, rhs) != 0;
  }

  void ReduceScalar(std::span<const uint32_t> a, std::span<uint32_t> r) const override {
    F am;
    WipeOnExit wipe(am);
    fn_.ToMontgomery(a, am);
    fn_.FromMontgomery(am, r);
  }

  void MulAddScalar(std::span<const uint32_t> a, std::span<const uint32_t> b,
                    std::span<const uint32_t> c, std::span<const uint32_t> d,
                    std::span<uint32_t> r) const override {
    F t[5];
    WipeOnExit wipe(t);
    fn_.ToMontgomery(a, t[0]);
    fn_.ToMontgomery(b, t[1]);
    fn_.ToMontgomery(c, t[2]);
    fn_.ToMontgomery(d, t[3]);
    fn_.Mul(t[0], t[1], t[4]);
    fn_.Mul(t[2], t[3], t[0]);
    fn_.Add(t[4], t[0], t[4]);
    fn_.FromMontgomery(t[4], r);
  }

  void MulScalar(std::span<const uint32_t> a, std::span<const uint32_t> b,
                 std::span<uint32_t> r) const override {
    F t[3];
    WipeOnExit wipe(t);
    fn_.ToMontgomery(a, t[0]);
    fn_.ToMontgomery(b, t[1]);
    fn_.Mul(t[0], t[1], t[2]);
    fn_.FromMontgomery(t[2], r);
  }

  void InvertScalar(std::span<const uint32_t> a, std::span<uint32_t> r) const override {
    F t[2];
    WipeOnExit wipe(t);
    fn_.ToMontgomery(a, t[0]);
    fn_.Invert(t[0], t[1]);
    fn_.FromMontgomery(t[1], r);
  }

  void InvertScalarPublic(std::span<const uint32_t> a, std::span<uint32_t> r) const override {
    F t[2];
    fn_.ToMontgomery(a, t[0]);
    fn_.InvertPublic(t[0], t[1]);
    fn_.FromMontgomery(t[1], r);
  }

  size_t CachedPointsForTesting() override {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(std::begin(cache_), std::end(cache_),
                      [](const CacheSlot& s) { return s.table != nullptr; }));
  }

 private:
  // A scalar over the table's windows: words beyond nq are dropped, missing
  // ones are zero.
  BigNumber ScalarCopy(std::span<const uint32_t> k) const {
    BigNumber out{};
    std::copy_n(k.begin(), std::min(k.size(), nq_), out.begin());
    return out;
  }

  // Plain numbers (at most 2·N words) to Montgomery form and back.
  void ToAffineMont(const EcPoint& p, Affine& a) const {
    fp_.ToMontgomery(std::span<const uint32_t>(p.x).first(2 * N), a.x);
    fp_.ToMontgomery(std::span<const uint32_t>(p.y).first(2 * N), a.y);
  }
  void ToJacobian(const EcPoint& p, Jacobian& j) const {
    Affine a;
    ToAffineMont(p, a);
    j.x = a.x;
    j.y = a.y;
    j.z = fp_.one();
  }
  // Z = 0 gives the zero point: its inverse comes out as zero.
  void FromJacobian(const Jacobian& j, EcPoint& out) const {
    F zi, zi2, t;
    WipeOnExit wipe_zi(zi);
    WipeOnExit wipe_zi2(zi2);
    WipeOnExit wipe_t(t);
    fp_.Invert(j.z, zi);
    fp_.Sqr(zi, zi2);
    fp_.Mul(j.x, zi2, t);
    out.x.fill(0);
    out.y.fill(0);
    fp_.FromMontgomery(t, std::span<uint32_t>(out.x).first(2 * N));
    fp_.Mul(zi2, zi, zi2);
    fp_.Mul(j.y, zi2, t);
    fp_.FromMontgomery(t, std::span<uint32_t>(out.y).first(2 * N));
  }

  // FromJacobian for a public point (verification): the inversion by the
  // variable-time algorithm.
  void FromJacobianPublic(const Jacobian& j, EcPoint& out) const {
    F zi, zi2, t;
    fp_.InvertPublic(j.z, zi);
    fp_.Sqr(zi, zi2);
    fp_.Mul(j.x, zi2, t);
    out.x.fill(0);
    out.y.fill(0);
    fp_.FromMontgomery(t, std::span<uint32_t>(out.x).first(2 * N));
    fp_.Mul(zi2, zi, zi2);
    fp_.Mul(j.y, zi2, t);
    fp_.FromMontgomery(t, std::span<uint32_t>(out.y).first(2 * N));
  }

  // Affine forms of `count` Jacobian points with one inversion (Montgomery's
  // trick). REQUIRES: no point is the zero point.
  void ToAffineBatch(const Jacobian* in, Affine* out, size_t count) const {
    std::vector<F> prefix(count);
    prefix[0] = in[0].z;
    for (size_t i = 1; i < count; ++i) fp_.Mul(prefix[i - 1], in[i].z, prefix[i]);
    F inv;
    fp_.Invert(prefix[count - 1], inv);
    for (size_t i = count; i-- > 0;) {
      F zi = inv;
      if (i > 0) {
        fp_.Mul(inv, prefix[i - 1], zi);
        fp_.Mul(inv, in[i].z, inv);
      }
      F zi2;
      fp_.Sqr(zi, zi2);
      fp_.Mul(in[i].x, zi2, out[i].x);
      fp_.Mul(zi2, zi, zi2);
      fp_.Mul(in[i].y, zi2, out[i].y);
    }
    SecureWipe(prefix.data(), prefix.size() * sizeof(F));
    SecureWipe(&inv, sizeof(inv));
  }

  // r = 2·p (dbl-2007-bl with the a = −3 shortcut). The zero point (Z = 0)
  // stays zero, and so does a point with y = 0 (Z3 = 2·Y·Z).
  void Double(const Jacobian& p, Jacobian& r, Scratch& sc) const {
    F& xx = sc.t[0];
    F& yy = sc.t[1];
    F& yyyy = sc.t[2];
    F& zz = sc.t[3];
    F& s = sc.t[4];
    F& m = sc.t[5];
    F& t = sc.t[6];
    fp_.Sqr(p.y, yy);
    fp_.Sqr(p.z, zz);
    if (a_is_minus_3_) {
      // M = 3·(X − Z²)·(X + Z²).
      fp_.Sub(p.x, zz, t);
      fp_.Add(p.x, zz, m);
      fp_.Mul(t, m, m);
      fp_.Add(m, m, t);
      fp_.Add(m, t, m);
    } else {
      // M = 3·X² + a·Z⁴.
      fp_.Sqr(p.x, xx);
      fp_.Add(xx, xx, m);
      fp_.Add(m, xx, m);
      fp_.Sqr(zz, t);
      fp_.Mul(t, a_, t);
      fp_.Add(m, t, m);
    }
    // S = 4·X·Y².
    fp_.Mul(p.x, yy, s);
    fp_.Add(s, s, s);
    fp_.Add(s, s, s);
    // Z3 = 2·Y·Z (before r.y is written, r may alias p).
    fp_.Mul(p.y, p.z, t);
    fp_.Add(t, t, r.z);
    fp_.Sqr(yy, yyyy);
    // X3 = M² − 2·S.
    fp_.Sqr(m, t);
    fp_.Sub(t, s, t);
    fp_.Sub(t, s, r.x);
    // Y3 = M·(S − X3) − 8·Y⁴.
    fp_.Sub(s, r.x, t);
    fp_.Mul(m, t, t);
    fp_.Add(yyyy, yyyy, yyyy);
    fp_.Add(yyyy, yyyy, yyyy);
    fp_.Add(yyyy, yyyy, yyyy);
    fp_.Sub(t, yyyy, r.y);
  }

  // r = p + q for an affine q, unless skip is all ones (then r = p). A zero p
  // gives q. When p equals q the sum is a doubling: that case branches, and
  // a secret scalar reaches it with negligible probability. p + (−p) gives
  // Z3 = Z1·H = 0, the zero point.
  void AddMasked(const Jacobian& p, const Affine& q, uint64_t skip, Jacobian& r,
                 Scratch& sc) const {
    F& z1z1 = sc.t[0];
    F& u2 = sc.t[1];
    F& s2 = sc.t[2];
    F& h = sc.t[3];
    F& hh = sc.t[4];
    F& hhh = sc.t[5];
    F& rr = sc.t[6];
    F& v = sc.t[7];
    F& t = sc.t[8];
    Jacobian& sum = sc.sum;
    const uint64_t p_zero = MontField<N>::IsZeroMask(p.z);
    fp_.Sqr(p.z, z1z1);
    fp_.Mul(q.x, z1z1, u2);
    fp_.Mul(p.z, z1z1, s2);
    fp_.Mul(q.y, s2, s2);
    fp_.Sub(u2, p.x, h);
    fp_.Sub(s2, p.y, rr);
    if ((MontField<N>::IsZeroMask(h) & MontField<N>::IsZeroMask(rr) & ~p_zero & ~skip) != 0) {
      Double(p, sum, sc);
    } else {
      fp_.Sqr(h, hh);
      fp_.Mul(hh, h, hhh);
      fp_.Mul(p.x, hh, v);
      // X3 = R² − H³ − 2·X1·H².
      fp_.Sqr(rr, t);
      fp_.Sub(t, hhh, t);
      fp_.Sub(t, v, t);
      fp_.Sub(t, v, sum.x);
      // Y3 = R·(X1·H² − X3) − Y1·H³.
      fp_.Sub(v, sum.x, t);
      fp_.Mul(rr, t, t);
      fp_.Mul(p.y, hhh, v);
      fp_.Sub(t, v, sum.y);
      fp_.Mul(p.z, h, sum.z);
    }
    // p zero: the sum is q itself.
    MontField<N>::CondCopy(p_zero, q.x, sum.x);
    MontField<N>::CondCopy(p_zero, q.y, sum.y);
    MontField<N>::CondCopy(p_zero, fp_.one(), sum.z);
    // skip: p unchanged.
    r.x = p.x;
    r.y = p.y;
    r.z = p.z;
    MontField<N>::CondCopy(~skip, sum.x, r.x);
    MontField<N>::CondCopy(~skip, sum.y, r.y);
    MontField<N>::CondCopy(~skip, sum.z, r.z);
  }

  // r = p + q, both Jacobian and non-zero, p != ±q (table building only).
  void AddJacobian(const Jacobian& p, const Jacobian& q, Jacobian& r) const {
    F z1z1, z2z2, u1, u2, s1, s2, h, hh, hhh, rr, v, t;
    fp_.Sqr(p.z, z1z1);
    fp_.Sqr(q.z, z2z2);
    fp_.Mul(p.x, z2z2, u1);
    fp_.Mul(q.x, z1z1, u2);
    fp_.Mul(q.z, z2z2, s1);
    fp_.Mul(p.y, s1, s1);
    fp_.Mul(p.z, z1z1, s2);
    fp_.Mul(q.y, s2, s2);
    fp_.Sub(u2, u1, h);
    fp_.Sub(s2, s1, rr);
    fp_.Sqr(h, hh);
    fp_.Mul(hh, h, hhh);
    fp_.Mul(u1, hh, v);
    Jacobian sum;
    fp_.Sqr(rr, t);
    fp_.Sub(t, hhh, t);
    fp_.Sub(t, v, t);
    fp_.Sub(t, v, sum.x);
    fp_.Sub(v, sum.x, t);
    fp_.Mul(rr, t, t);
    fp_.Mul(s1, hhh, v);
    fp_.Sub(t, v, sum.y);
    fp_.Mul(p.z, q.z, t);
    fp_.Mul(t, h, sum.z);
    r = sum;
  }

  // Constant-time pick of entry `digit` (1..entries) of one window; digit 0
  // leaves pick as entry 1 (the caller masks the addition out).
  // Every entry is read and masked in 128-bit lanes (the scan over a
  // window is a good part of a signature's time).
  static void Select(const Affine* window, size_t entries, uint64_t digit, Affine& pick) {
#if defined(__SSE2__)
    static_assert(sizeof(Affine) % 16 == 0);
    constexpr size_t kLanes = sizeof(Affine) / 16;
    __m128i acc[kLanes];
    for (size_t l = 0; l < kLanes; ++l) acc[l] = _mm_setzero_si128();
    for (uint64_t j = 1; j <= entries; ++j) {
      // Entry 1 also for digit 0.
      const uint64_t m = ZeroMask(j ^ digit) | (j == 1 ? ZeroMask(digit) : 0);
      const __m128i mask = _mm_set1_epi64x(static_cast<long long>(m));
      const __m128i* src = reinterpret_cast<const __m128i*>(&window[j - 1]);
#pragma GCC unroll 9
      for (size_t l = 0; l < kLanes; ++l) {
        acc[l] = _mm_or_si128(acc[l], _mm_and_si128(mask, _mm_loadu_si128(src + l)));
      }
    }
    __m128i* dst = reinterpret_cast<__m128i*>(&pick);
    for (size_t l = 0; l < kLanes; ++l) _mm_storeu_si128(dst + l, acc[l]);
    SecureWipe(acc, sizeof(acc));
#else
    pick = window[0];
    for (uint64_t j = 2; j <= entries; ++j) {
      const uint64_t mask = ZeroMask(j ^ digit);
      MontField<N>::CondCopy(mask, window[j - 1].x, pick.x);
      MontField<N>::CondCopy(mask, window[j - 1].y, pick.y);
    }
#endif
  }

  // k·P as the sum of one signed table entry per window, masked where the
  // digit is zero: no doubling, and the same work whatever k is.
  void MultiplyWithTable(const Table& table, const BigNumber& k, EcPoint& out) const {
    Scratch sc;
    WipeOnExit wipe_sc(sc);
    Jacobian acc{};
    WipeOnExit wipe_acc(acc);
    Affine pick;
    WipeOnExit wipe_pick(pick);
    F minus_y;
    WipeOnExit wipe_minus_y(minus_y);
    for (size_t w = 0; w < table.windows; ++w) {
      uint64_t negative;
      const uint64_t digit = SignedDigit(k, table.bits, w, negative);
      Select(table.window(w), table.entries, digit, pick);
      fp_.Neg(pick.y, minus_y);
      MontField<N>::CondCopy(negative, minus_y, pick.y);
      AddMasked(acc, pick, ZeroMask(digit), acc, sc);
    }
    FromJacobian(acc, out);
  }

  // acc += k·P for the point of `table`, one signed digit per window, zero
  // digits skipped: variable time, for public scalars only.
  void AddSignedWindows(const Table& table, const BigNumber& k, Jacobian& acc, Scratch& sc) const {
    for (size_t w = 0; w < table.windows; ++w) {
      uint64_t negative;
      const uint64_t d = SignedDigit(k, table.bits, w, negative);
      if (d == 0) continue;
      Affine entry = table.window(w)[d - 1];
      if (negative != 0) fp_.Neg(entry.y, entry.y);
      AddMasked(acc, entry, 0, acc, sc);
    }
  }

  // The width-w NAF of k (public): digits[i] is 0 or odd in −(2^(w−1) − 1) ..
  // 2^(w−1) − 1, k = sum of digits[i]·2^i, and any w consecutive digits hold
  // at most one that is not zero. Returns the number of digits written
  // (the top one not zero), at most 32·nq + 1.
  size_t Wnaf(const BigNumber& k, int8_t* digits) const {
    const size_t length = nq_ * 32 + 1;
    std::fill_n(digits, length, int8_t{0});
    size_t used = 0;
    uint64_t carry = 0;
    for (size_t bit = 0; bit < length;) {
      if (BitsAt(k, bit, 1) == carry) {
        ++bit;
        continue;
      }
      const size_t now = std::min<size_t>(kWnafWidth, length - bit);
      int64_t word = static_cast<int64_t>(BitsAt(k, bit, now) + carry);
      carry = (static_cast<uint64_t>(word) >> (kWnafWidth - 1)) & 1;
      word -= static_cast<int64_t>(carry << kWnafWidth);
      digits[bit] = static_cast<int8_t>(word);
      used = bit + 1;
      bit += now;
    }
    return used;
  }

  // acc = k·P for a public k and a point seen once: no table is kept, the
  // odd multiples P, 3P, .., 15P are made in Jacobian form (converting them
  // would cost an inversion, worth more than what mixed additions save) and
  // k is read as its width-5 NAF from the top, one doubling per bit and an
  // addition per non-zero digit (about one in six). Variable time.
  // REQUIRES: P on the curve and not the zero point.
  void MultiplyPublicJacobian(const BigNumber& k, const EcPoint& p, Jacobian& acc,
                              Scratch& sc) const {
    constexpr size_t kOdd = size_t{1} << (kWnafWidth - 2);
    Jacobian odd[kOdd];
    ToJacobian(p, odd[0]);
    Jacobian twice;
    Double(odd[0], twice, sc);
    // (2i + 1)·P ≠ ±2·P and never zero: the order of P is far above 16.
    for (size_t i = 1; i < kOdd; ++i) AddJacobian(odd[i - 1], twice, odd[i]);
    int8_t digits[kMaxWords * 32 + 1];
    acc = Jacobian{};
    for (size_t i = Wnaf(k, digits); i-- > 0;) {
      Double(acc, acc, sc);
      const int d = digits[i];
      if (d == 0) continue;
      Jacobian term = odd[(d < 0 ? -d : d) / 2];
      if (d < 0) fp_.Neg(term.y, term.y);
      AddJacobianPublic(acc, term, acc, sc);
    }
  }

  // r = p + q for Jacobian points, any of them zero or equal: branches on
  // the values (public data only).
  void AddJacobianPublic(const Jacobian& p, const Jacobian& q, Jacobian& r, Scratch& sc) const {
    if (MontField<N>::IsZeroMask(p.z) != 0) {
      r = q;
      return;
    }
    if (MontField<N>::IsZeroMask(q.z) != 0) {
      r = p;
      return;
    }
    F& z1z1 = sc.t[0];
    F& z2z2 = sc.t[1];
    F& u1 = sc.t[2];
    F& u2 = sc.t[3];
    F& s1 = sc.t[4];
    F& s2 = sc.t[5];
    fp_.Sqr(p.z, z1z1);
    fp_.Sqr(q.z, z2z2);
    fp_.Mul(p.x, z2z2, u1);
    fp_.Mul(q.x, z1z1, u2);
    fp_.Mul(q.z, z2z2, s1);
    fp_.Mul(p.y, s1, s1);
    fp_.Mul(p.z, z1z1, s2);
    fp_.Mul(q.y, s2, s2);
    if (MontField<N>::EqualMask(u1, u2) != 0) {
      if (MontField<N>::EqualMask(s1, s2) != 0) {
        Double(p, r, sc);
      } else {
        r = Jacobian{};  // p + (−p).
      }
      return;
    }
    AddJacobian(p, q, r);
  }

  // The table a verification uses for q, or null when q goes without one:
  // a point found in the cache has its table; a point not seen before is
  // only remembered (most keys that arrive once never come again, and a
  // table costs several multiplications); one seen before gets a table in
  // the first empty slot, or, with every slot taken, in the slot named by
  // the clock, at most one such replacement per second (within a second the
  // clock names the same slot, and rebuilding it for each of a stream of
  // keys would serve none of them).
  // REQUIRES: mu_ held.
  const Table* VerificationTable(const EcPoint& q) {
    size_t empty = kCacheSlots;
    for (size_t i = 0; i < kCacheSlots; ++i) {
      const CacheSlot& s = cache_[i];
      if (s.table == nullptr) {
        empty = i;
        break;
      }
      if (Compare(s.x, q.x) == 0 && Compare(s.y, q.y) == 0) return s.table.get();
    }
    const uint64_t print = Fingerprint(q);
    if (std::find(std::begin(seen_), std::end(seen_), print) == std::end(seen_)) {
      seen_[seen_next_] = print;
      seen_next_ = (seen_next_ + 1) % kSeenPoints;
      return nullptr;
    }
    size_t slot = empty;
    if (slot == kCacheSlots) {
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      if (now == last_replacement_) return nullptr;
      last_replacement_ = now;
      slot = static_cast<size_t>(now) % kCacheSlots;
    }
    return &FillSlot(slot, q);
  }

  // A 64-bit digest of a point's coordinates (FNV-1a over their words), never
  // 0 (an empty entry). A collision only builds a table early.
  uint64_t Fingerprint(const EcPoint& q) const {
    uint64_t h = 0xCBF29CE484222325ULL;
    for (size_t i = 0; i < p_words_; ++i) {
      h = (h ^ q.x[i]) * 0x100000001B3ULL;
      h = (h ^ q.y[i]) * 0x100000001B3ULL;
    }
    return h == 0 ? 1 : h;
  }

  // The signed-window table of a point on the curve.
  Table BuildTable(const EcPoint& p, size_t bits) const {
    Table table;
    table.bits = bits;
    // One window more than the scalar's bits for the recoding's carry.
    table.windows = (nq_ * 32 + 1 + bits - 1) / bits;
    table.entries = size_t{1} << (bits - 1);
    Scratch sc;
    std::vector<Jacobian> points(table.windows * table.entries);
    ToJacobian(p, points[0]);
    for (size_t w = 0; w < table.windows; ++w) {
      Jacobian* win = &points[w * table.entries];
      if (w > 0) {
        // 2^(bits·w)·P = 2·(2^(bits−1)·2^(bits·(w−1))·P).
        Double(points[(w - 1) * table.entries + table.entries - 1], win[0], sc);
      }
      for (size_t j = 2; j <= table.entries; ++j) {
        if (j % 2 == 0) {
          Double(win[j / 2 - 1], win[j - 1], sc);
        } else {
          AddJacobian(win[j - 2], win[0], win[j - 1]);
        }
      }
    }
    table.points.resize(points.size());
    ToAffineBatch(points.data(), table.points.data(), points.size());
    return table;
  }

  // The cached table of p, built or rebuilt as the header says.
  // REQUIRES: mu_ held.
  const Table& CachedTable(const EcPoint& p) {
    size_t slot = kCacheSlots;
    for (size_t i = 0; i < kCacheSlots; ++i) {
      CacheSlot& s = cache_[i];
      if (s.table == nullptr) {
        slot = i;
        break;
      }
      // x alone would take −P for P (same x): y must match as well.
      if (Compare(s.x, p.x) == 0 && Compare(s.y, p.y) == 0) return *s.table;
    }
    if (slot == kCacheSlots) slot = static_cast<size_t>(std::time(nullptr)) % kCacheSlots;
    return FillSlot(slot, p);
  }

  // Builds p's table into cache slot `slot`. REQUIRES: mu_ held.
  const Table& FillSlot(size_t slot, const EcPoint& p) {
    CacheSlot& s = cache_[slot];
    // Freed first so that a failed allocation leaves the slot empty.
    s.table.reset();
    s.x = p.x;
    s.y = p.y;
    s.table = std::make_unique<Table>(BuildTable(p, kCachedTableBits));
    return *s.table;
  }

  size_t nq_ = 0;
  size_t windows_ = 0;
  size_t p_words_ = 0;
  BigNumber n_words_{};
  BigNumber prime_{};
  MontField<N> fp_;
  MontField<N> fn_;
  F a_{};
  F b_{};
  bool a_is_minus_3_ = false;
  Table base_table_;

  std::mutex mu_;
  CacheSlot cache_[kCacheSlots];  // Guarded by mu_.
  // Fingerprints of the last points verified without a table (0: empty),
  // written round the ring, and the second of the last slot replacement by
  // a verification. Guarded by mu_.
  uint64_t seen_[kSeenPoints] = {};
  size_t seen_next_ = 0;
  int64_t last_replacement_ = -1;
};

template <size_t N>
std::unique_ptr<EcCurve> MakeCurveOf(const EcCurveParameters& params) {
  auto curve = std::make_unique<Curve<N>>();
  if (!curve->Init(params)) return nullptr;
  return curve;
}

}  // namespace

bool EcPoint::IsZero() const { return velt::cryptprov::IsZero(x) && velt::cryptprov::IsZero(y); }

void EcPoint::Clear() {
  SecureWipe(x.data(), sizeof(x));
  SecureWipe(y.data(), sizeof(y));
}

std::unique_ptr<EcCurve> EcCurve::Create(const EcCurveParameters& params) {
  BigNumber p{};
  if (!HexToWords(params.p, p)) return nullptr;
  switch ((SignificantWords(p) + 1) / 2) {
    case 4:
      return MakeCurveOf<4>(params);
    case 6:
      return MakeCurveOf<6>(params);
    case 9:
      return MakeCurveOf<9>(params);
    default:
      return nullptr;
  }
}

}  // namespace velt::cryptprov
