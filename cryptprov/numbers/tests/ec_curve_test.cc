// The curve engine against OpenSSL's EC_POINT arithmetic on every curve set.
#include "cryptprov/numbers/ec_curve.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cryptprov/numbers/ec_parameter_sets.h"
#include "testing/random.h"

namespace velt::cryptprov {
namespace {

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
using BnCtx = std::unique_ptr<BN_CTX, BnDeleter>;
using Group = std::unique_ptr<EC_GROUP, BnDeleter>;
using Point = std::unique_ptr<EC_POINT, BnDeleter>;

Bn HexBn(std::string_view hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, std::string(hex).c_str());
  return Bn(b);
}

Bn WordsBn(std::span<const uint32_t> words) {
  std::vector<uint8_t> le(words.size() * 4);
  for (size_t i = 0; i < le.size(); ++i)
    le[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

void BnWords(const BIGNUM* b, BigNumber& out) {
  std::vector<uint8_t> le(kMaxWords * 4);
  BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size()));
  out.fill(0);
  for (size_t i = 0; i < le.size(); ++i) out[i / 4] |= uint32_t{le[i]} << (8 * (i % 4));
}

// One curve in both libraries.
struct Reference {
  explicit Reference(const EcCurveParameters& params) : ctx(BN_CTX_new()) {
    group.reset(EC_GROUP_new_curve_GFp(HexBn(params.p).get(), HexBn(params.a).get(),
                                       HexBn(params.b).get(), ctx.get()));
    Point g(EC_POINT_new(group.get()));
    EC_POINT_set_affine_coordinates(group.get(), g.get(), HexBn(params.gx).get(),
                                    HexBn(params.gy).get(), ctx.get());
    EC_GROUP_set_generator(group.get(), g.get(), HexBn(params.n).get(), BN_value_one());
  }

  // k·P (P = null: the generator) in the engine's point form.
  EcPoint Multiply(std::span<const uint32_t> k, const EcPoint* p) {
    Point r(EC_POINT_new(group.get()));
    Bn kb = WordsBn(k);
    if (p == nullptr) {
      EXPECT_EQ(EC_POINT_mul(group.get(), r.get(), kb.get(), nullptr, nullptr, ctx.get()), 1);
    } else {
      Point pp = ToOpenssl(*p);
      EXPECT_EQ(EC_POINT_mul(group.get(), r.get(), nullptr, pp.get(), kb.get(), ctx.get()), 1);
    }
    return FromOpenssl(r.get());
  }

  Point ToOpenssl(const EcPoint& p) {
    Point r(EC_POINT_new(group.get()));
    if (p.IsZero()) {
      EC_POINT_set_to_infinity(group.get(), r.get());
    } else {
      EXPECT_EQ(EC_POINT_set_affine_coordinates(group.get(), r.get(), WordsBn(p.x).get(),
                                                WordsBn(p.y).get(), ctx.get()),
                1);
    }
    return r;
  }

  EcPoint FromOpenssl(const EC_POINT* p) {
    EcPoint out;
    if (EC_POINT_is_at_infinity(group.get(), p)) return out;
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(group.get(), p, x.get(), y.get(), ctx.get());
    BnWords(x.get(), out.x);
    BnWords(y.get(), out.y);
    return out;
  }

  BnCtx ctx;
  Group group;
};

std::vector<uint32_t> RandomScalar(std::mt19937_64& rng, size_t words) {
  std::vector<uint32_t> k(words);
  for (auto& w : k) w = static_cast<uint32_t>(rng());
  return k;
}

void ExpectSamePoint(const EcPoint& got, const EcPoint& want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
}

class ACurveSet : public ::testing::TestWithParam<int> {
 protected:
  const EcCurveParameters& params() const {
    return GetParam() == 0 ? GostTestCurveParameters() : *CurveParametersForSet(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Sets, ACurveSet, ::testing::Values(0, 11, 12, 13, 27, 28, 29));

TEST_P(ACurveSet, HasItsBasePointOfOrderNAndTheDeclaredSizes) {
  auto curve = EcCurve::Create(params());
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(curve->scalar_words(), params().nq);
  EXPECT_EQ(params().np, 2 * params().nq);
  EcPoint g;
  BigNumber one{};
  one[0] = 1;
  curve->MultiplyBase(one, g);
  EXPECT_TRUE(curve->IsOnCurve(g));
  EcPoint zero;
  curve->MultiplyBase(curve->order(), zero);
  EXPECT_TRUE(zero.IsZero());
  // (n − 1)·G = −G: same x, y = p − y.
  BigNumber n_minus_1{};
  Copy(curve->order(), n_minus_1);
  n_minus_1[0] -= 1;
  EcPoint minus_g;
  curve->MultiplyBase(n_minus_1, minus_g);
  EXPECT_EQ(minus_g.x, g.x);
  EXPECT_NE(minus_g.y, g.y);
  EcPoint sum;
  curve->Add(g, minus_g, sum);
  EXPECT_TRUE(sum.IsZero());
}

TEST_P(ACurveSet, MultipliesAsOpenSslDoes) {
  auto curve = EcCurve::Create(params());
  ASSERT_NE(curve, nullptr);
  Reference ref(params());
  std::mt19937_64 rng(velt::testing::TestSeed(20261213 + GetParam()));
  const size_t nq = params().nq;
  EcPoint p = ref.Multiply(RandomScalar(rng, nq), nullptr);
  ASSERT_TRUE(curve->IsOnCurve(p));
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    // Scalars of every size, also above n (keys are used unreduced).
    std::vector<uint32_t> k = RandomScalar(rng, nq);
    if (i % 4 == 1) std::fill(k.begin() + 1 + i % nq, k.end(), 0u);
    EcPoint got;
    curve->MultiplyBase(k, got);
    ExpectSamePoint(got, ref.Multiply(k, nullptr));
    const EcPoint want = ref.Multiply(k, &p);
    curve->MultiplyCached(k, p, got);
    ExpectSamePoint(got, want);
    curve->MultiplyUncached(k, p, got);
    ExpectSamePoint(got, want);
    // u1·G + u2·P.
    std::vector<uint32_t> u2 = RandomScalar(rng, nq);
    EcPoint sum;
    curve->Add(ref.Multiply(k, nullptr), ref.Multiply(u2, &p), sum);
    curve->VerifyCombination(k, u2, p, got);
    ExpectSamePoint(got, sum);
  }
  EXPECT_EQ(curve->CachedPointsForTesting(), 1u);
}

// The public-scalar multiplication (width-5 NAF, no table) against the
// constant-time window multiplication and OpenSSL, on random scalars of a
// fresh seed and on those whose recoding carries the most: long runs of
// ones, n − 1, n, n + 1 and all ones.
TEST_P(ACurveSet, MultipliesPublicScalarsAsTheConstantTimePathAndOpenSslDo) {
  auto curve = EcCurve::Create(params());
  ASSERT_NE(curve, nullptr);
  Reference ref(params());
  std::mt19937_64 rng(velt::testing::FreshTestSeed());
  const size_t nq = params().nq;
  std::vector<std::vector<uint32_t>> scalars;
  for (uint32_t small : {0u, 1u, 2u, 15u, 16u, 17u, 31u, 0xFFFFu}) {
    scalars.emplace_back(nq, 0u);
    scalars.back()[0] = small;
  }
  scalars.emplace_back(nq, 0xFFFFFFFFu);
  scalars.emplace_back(nq, 0x55555555u);
  scalars.emplace_back(nq, 0xF0F0F0F0u);
  std::vector<uint32_t> n(curve->order().begin(), curve->order().end());
  for (int delta : {-1, 0, 1}) {
    std::vector<uint32_t> k = n;
    k[0] += static_cast<uint32_t>(delta);  // The low word of every order is far from 0.
    scalars.push_back(k);
  }
  for (int i = 0; i < 24; ++i) {
    std::vector<uint32_t> k = RandomScalar(rng, nq);
    if (i % 3 == 1) std::fill(k.begin() + 1 + i % nq, k.end(), 0u);
    if (i % 3 == 2) k[i % nq] |= 0xFFFFFF00u;
    scalars.push_back(k);
  }
  const EcPoint p = ref.Multiply(RandomScalar(rng, nq), nullptr);
  for (size_t i = 0; i < scalars.size(); ++i) {
    SCOPED_TRACE(i);
    EcPoint got, old;
    curve->MultiplyPublic(scalars[i], p, got);
    curve->MultiplyUncached(scalars[i], p, old);
    ExpectSamePoint(got, old);
    ExpectSamePoint(got, ref.Multiply(scalars[i], &p));
  }
  EXPECT_EQ(curve->CachedPointsForTesting(), 0u);
}

// u1·G + u2·Q under a Q seen for the first time goes without a table, the
// second use builds Q's table and the third finds it: the same point each
// time, OpenSSL's.
TEST_P(ACurveSet, CombinesWithoutATableFirstAndBuildsItOnTheSecondUse) {
  auto curve = EcCurve::Create(params());
  ASSERT_NE(curve, nullptr);
  Reference ref(params());
  std::mt19937_64 rng(velt::testing::TestSeed(34102001 + GetParam()));
  const size_t nq = params().nq;
  std::vector<EcPoint> points(3);
  for (EcPoint& q : points) q = ref.Multiply(RandomScalar(rng, nq), nullptr);
  for (int use = 1; use <= 3; ++use) {
    for (const EcPoint& q : points) {
      SCOPED_TRACE(use);
      const std::vector<uint32_t> u1 = RandomScalar(rng, nq), u2 = RandomScalar(rng, nq);
      EcPoint want, got;
      curve->Add(ref.Multiply(u1, nullptr), ref.Multiply(u2, &q), want);
      curve->VerifyCombination(u1, u2, q, got);
      ExpectSamePoint(got, want);
    }
    EXPECT_EQ(curve->CachedPointsForTesting(), use == 1 ? 0u : points.size()) << "use " << use;
  }
}

TEST_P(ACurveSet, InvertsScalarsAlikeInConstantAndVariableTime) {
  auto curve = EcCurve::Create(params());
  ASSERT_NE(curve, nullptr);
  std::mt19937_64 rng(velt::testing::TestSeed(9411 + GetParam()));
  const size_t nq = params().nq;
  std::vector<std::vector<uint32_t>> scalars = {std::vector<uint32_t>(nq, 0u)};
  scalars.emplace_back(nq, 0u);
  scalars.back()[0] = 1;
  scalars.emplace_back(curve->order().begin(), curve->order().end());
  scalars.back()[0] -= 1;
  for (int i = 0; i < 16; ++i) scalars.push_back(RandomScalar(rng, nq));
  for (size_t i = 0; i < scalars.size(); ++i) {
    std::vector<uint32_t> slow(nq), fast(nq), reduced(nq);
    curve->ReduceScalar(scalars[i], reduced);
    curve->InvertScalar(reduced, slow);
    curve->InvertScalarPublic(reduced, fast);
    EXPECT_EQ(fast, slow) << i;
  }
}

TEST_P(ACurveSet, GivesTheZeroPointForAZeroScalar) {
  auto curve = EcCurve::Create(params());
  ASSERT_NE(curve, nullptr);
  const std::vector<uint32_t> zero(params().nq, 0);
  EcPoint g, out;
  BigNumber one{};
  one[0] = 1;
  curve->MultiplyBase(one, g);
  curve->MultiplyBase(zero, out);
  EXPECT_TRUE(out.IsZero());
  curve->MultiplyCached(zero, g, out);
  EXPECT_TRUE(out.IsZero());
  curve->MultiplyUncached(zero, g, out);
  EXPECT_TRUE(out.IsZero());
}

TEST_P(ACurveSet, AddsWithTheZeroPointAsIdentityAndDoublesEqualPoints) {
  auto curve = EcCurve::Create(params());
  ASSERT_NE(curve, nullptr);
  Reference ref(params());
  BigNumber one{}, two{};
  one[0] = 1;
  two[0] = 2;
  EcPoint g, sum;
  curve->MultiplyBase(one, g);
  curve->Add(g, EcPoint{}, sum);
  ExpectSamePoint(sum, g);
  curve->Add(EcPoint{}, g, sum);
  ExpectSamePoint(sum, g);
  curve->Add(g, g, sum);
  ExpectSamePoint(sum, ref.Multiply(two, nullptr));
  curve->Add(EcPoint{}, EcPoint{}, sum);
  EXPECT_TRUE(sum.IsZero());
}

TEST(ACurveEngine, RefusesMalformedParameters) {
  EcCurveParameters bad = *CurveParametersForSet(11);
  struct Case {
    const char* reason;
    std::string_view EcCurveParameters::*field;
    std::string_view value;
  } cases[] = {
      {"not hexadecimal", &EcCurveParameters::p, "FFZZ"},
      {"even prime", &EcCurveParameters::p,
       "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD96"},
      {"base point off the curve", &EcCurveParameters::gy, "02"},
      {"order longer than a scalar", &EcCurveParameters::n,
       "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EcCurveParameters p = bad;
    p.*c.field = c.value;
    EXPECT_EQ(EcCurve::Create(p), nullptr);
  }
}

TEST(ACurveEngine, KeepsResultsRightWhenTheCacheIsFullAndTellsAPointFromItsNegative) {
  const EcCurveParameters& params = *CurveParametersForSet(11);
  auto curve = EcCurve::Create(params);
  ASSERT_NE(curve, nullptr);
  Reference ref(params);
  std::mt19937_64 rng(velt::testing::TestSeed(4357));
  const std::vector<uint32_t> k = RandomScalar(rng, params.nq);
  EcPoint got;
  for (size_t i = 1; i <= EcCurve::kCacheSlots + 1; ++i) {
    BigNumber index{};
    index[0] = static_cast<uint32_t>(i);
    EcPoint p;
    curve->MultiplyBase(index, p);
    curve->MultiplyCached(k, p, got);
    ASSERT_EQ(got.x, ref.Multiply(k, &p).x) << "point " << i;
  }
  EXPECT_EQ(curve->CachedPointsForTesting(), EcCurve::kCacheSlots);

  // −G has the x of G: it must not be served G's table.
  BigNumber one{}, n_minus_1{};
  one[0] = 1;
  Copy(curve->order(), n_minus_1);
  n_minus_1[0] -= 1;
  EcPoint g, minus_g;
  curve->MultiplyBase(one, g);
  curve->MultiplyBase(n_minus_1, minus_g);
  curve->MultiplyCached(k, g, got);
  curve->MultiplyCached(k, minus_g, got);
  ExpectSamePoint(got, ref.Multiply(k, &minus_g));
}

// With every slot taken, verifications under new points still come out
// right, whether their second use gets the slot the clock names or goes
// without a table (one replacement a second).
TEST(ACurveEngine, CombinesRightUnderNewPointsWhenTheCacheIsFull) {
  const EcCurveParameters& params = *CurveParametersForSet(11);
  auto curve = EcCurve::Create(params);
  ASSERT_NE(curve, nullptr);
  Reference ref(params);
  std::mt19937_64 rng(velt::testing::TestSeed(25600));
  const std::vector<uint32_t> k = RandomScalar(rng, params.nq);
  EcPoint got;
  for (size_t i = 1; i <= EcCurve::kCacheSlots; ++i) {
    BigNumber index{};
    index[0] = static_cast<uint32_t>(i + 1000);
    EcPoint p;
    curve->MultiplyBase(index, p);
    curve->MultiplyCached(k, p, got);
  }
  ASSERT_EQ(curve->CachedPointsForTesting(), EcCurve::kCacheSlots);
  std::vector<EcPoint> points(4);
  for (EcPoint& q : points) q = ref.Multiply(RandomScalar(rng, params.nq), nullptr);
  for (int use = 1; use <= 3; ++use) {
    for (size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "use " << use << ", point " << i);
      const std::vector<uint32_t> u1 = RandomScalar(rng, params.nq);
      const std::vector<uint32_t> u2 = RandomScalar(rng, params.nq);
      EcPoint want;
      curve->Add(ref.Multiply(u1, nullptr), ref.Multiply(u2, &points[i]), want);
      curve->VerifyCombination(u1, u2, points[i], got);
      ExpectSamePoint(got, want);
    }
  }
  EXPECT_EQ(curve->CachedPointsForTesting(), EcCurve::kCacheSlots);
}

TEST(ACurveEngine, ServesConcurrentCallersThroughItsCache) {
  const EcCurveParameters& params = *CurveParametersForSet(27);
  auto curve = EcCurve::Create(params);
  ASSERT_NE(curve, nullptr);
  Reference ref(params);
  std::mt19937_64 rng(velt::testing::TestSeed(186));
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  // Each thread multiplies its own scalars by points shared with the others.
  std::vector<EcPoint> points(3);
  for (EcPoint& p : points) p = ref.Multiply(RandomScalar(rng, params.nq), nullptr);
  std::vector<std::vector<uint32_t>> scalars;
  std::vector<EcPoint> want;
  for (int i = 0; i < kThreads * kRounds; ++i) {
    scalars.push_back(RandomScalar(rng, params.nq));
    want.push_back(ref.Multiply(scalars.back(), &points[i % points.size()]));
  }
  std::vector<EcPoint> got(want.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const size_t i = static_cast<size_t>(t * kRounds + r);
        curve->MultiplyCached(scalars[i], points[i % points.size()], got[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < want.size(); ++i) ExpectSamePoint(got[i], want[i]);
  EXPECT_EQ(curve->CachedPointsForTesting(), points.size());
}

}  // namespace
}  // namespace velt::cryptprov
