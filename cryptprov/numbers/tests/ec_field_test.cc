// The curve engine's fixed-size fields against the plain arithmetic of
// big_number.h: products and squares of edge values and random values, for
// a folded prime (CryptoPro-A's 2^256 − 617) and a Montgomery one (P-256).
#include "cryptprov/numbers/ec_field.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/random.h"

namespace velt::cryptprov {
namespace {

BigNumber FromHex(std::string_view hex) {
  BigNumber out{};
  for (char c : hex) {
    const uint32_t v = c <= '9' ? c - '0' : c - 'A' + 10;
    ShiftLeft(out, 4, out);
    out[0] |= v;
  }
  return out;
}

struct FieldCase {
  const char* name;
  std::string_view prime;
};

class AField : public ::testing::TestWithParam<FieldCase> {};

INSTANTIATE_TEST_SUITE_P(
    Primes, AField,
    ::testing::Values(
        FieldCase{"Folded", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97"},
        FieldCase{"Montgomery",
                  "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AField, MultipliesSquaresAddsAndSubtractsAsPlainArithmetic) {
  const BigNumber p = FromHex(GetParam().prime);
  ec::MontField<4> field;
  field.Init(std::span<const uint32_t>(p).first(8));
  std::mt19937_64 rng(velt::testing::TestSeed(256617));

  std::vector<BigNumber> values;
  for (uint32_t small : {0u, 1u, 2u, 617u}) {
    BigNumber v{};
    v[0] = small;
    values.push_back(v);
  }
  for (uint32_t below : {1u, 2u, 3u, 617u}) {
    BigNumber v{}, d{};
    d[0] = below;
    Sub(p, d, v);
    values.push_back(v);  // p − 1, p − 2, ...
  }
  BigNumber half{};
  half[7] = 0x80000000u;
  values.push_back(half);
  for (int i = 0; i < 40; ++i) {
    BigNumber v{}, r{};
    for (size_t w = 0; w < 8; ++w) v[w] = static_cast<uint32_t>(rng());
    Remainder(v, p, r);
    values.push_back(r);
  }

  auto to_field = [&](const BigNumber& v) {
    ec::Fe<4> f;
    field.ToMontgomery(std::span<const uint32_t>(v).first(8), f);
    return f;
  };
  auto from_field = [&](const ec::Fe<4>& f) {
    BigNumber out{};
    field.FromMontgomery(f, std::span<uint32_t>(out).first(8));
    return out;
  };
  for (const BigNumber& a : values) {
    for (const BigNumber& b : values) {
      std::array<uint32_t, kMaxProductWords> product{};
      Multiply(std::span<const uint32_t>(a).first(8), std::span<const uint32_t>(b).first(8),
               product);
      BigNumber want{};
      Remainder(product, p, want);
      ec::Fe<4> r;
      field.Mul(to_field(a), to_field(b), r);
      ASSERT_EQ(from_field(r), want);
      if (a == b) {
        field.Sqr(to_field(a), r);
        ASSERT_EQ(from_field(r), want);
      }
      std::array<uint32_t, 9> sum{};
      Add(std::span<const uint32_t>(a).first(8), std::span<const uint32_t>(b).first(8), sum);
      Remainder(sum, p, want);
      field.Add(to_field(a), to_field(b), r);
      ASSERT_EQ(from_field(r), want);
      field.Sub(to_field(a), to_field(b), r);
      field.Add(r, to_field(b), r);
      ASSERT_EQ(from_field(r), a);
    }
  }
  // Values up to 2^256 (not reduced) come in reduced.
  BigNumber top{}, want{};
  for (size_t w = 0; w < 8; ++w) top[w] = 0xFFFFFFFFu;
  Remainder(top, p, want);
  EXPECT_EQ(from_field(to_field(top)), want);
  // a · a^(−1) = 1, and the variable-time inversion gives the same inverse
  // (zero: zero).
  for (size_t i = 1; i < values.size(); ++i) {
    ec::Fe<4> inv, r, fast;
    field.Invert(to_field(values[i]), inv);
    field.Mul(inv, to_field(values[i]), r);
    BigNumber one{};
    one[0] = 1;
    ASSERT_EQ(from_field(r), one) << i;
    field.InvertPublic(to_field(values[i]), fast);
    ASSERT_EQ(from_field(fast), from_field(inv)) << i;
  }
  ec::Fe<4> zero_inverse;
  field.InvertPublic(to_field(values[0]), zero_inverse);
  EXPECT_EQ(from_field(zero_inverse), values[0]);
}

}  // namespace
}  // namespace velt::cryptprov
