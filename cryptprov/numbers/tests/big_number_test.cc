// The number form: converters with their codes, and the plain arithmetic
// against libgcrypt on seeded random operands with many all-ones and
// top-bit words (the awkward cases of long division).
#include "cryptprov/numbers/big_number.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "cryptprov/numbers/tests/gcrypt_reference.h"
#include "testing/random.h"

namespace velt::cryptprov {
namespace {

using testing::FromMpi;
using testing::HexWords;
using testing::Mpi;
using testing::NewMpi;
using testing::ToMpi;

TEST(NumberConverters, ReportTheirCodes) {
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  uint32_t words[50] = {};
  uint8_t out[8] = {};
  struct Case {
    const char* what;
    int code;
  };
  const Case cases[] = {
      {"LE fits", BytesToWordsLE(bytes, std::span(words, 2))},
      {"BE fits", BytesToWordsBE(bytes, std::span(words, 2))},
      {"LE missing words", BytesToWordsLE(bytes, std::span<uint32_t>())},
      {"BE zero count", BytesToWordsBE(bytes, std::span(words, 0))},
      {"LE above 49", BytesToWordsLE(bytes, std::span(words, 50))},
      {"BE longer than words", BytesToWordsBE(bytes, std::span(words, 1))},
      {"to LE missing bytes",
       WordsToBytesLE(std::span(words, 2),
                      std::span<uint8_t>(static_cast<uint8_t*>(nullptr), size_t{0}))},
      {"to BE zero count", WordsToBytesBE(std::span(words, 0), out)},
      {"to LE above 49", WordsToBytesLE(std::span(words, 50), out)},
  };
  const int expected[] = {0, 0, 5, 3, 2, 2, 5, 3, 2};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].code, expected[i]) << cases[i].what;
  }
}

TEST(NumberConverters, PlaceBytesByTheirOrder) {
  const uint8_t bytes[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
  BigNumber le{}, be{};
  ASSERT_EQ(BytesToWordsLE(bytes, std::span(le).first(2)), 0);
  ASSERT_EQ(BytesToWordsBE(bytes, std::span(be).first(2)), 0);
  EXPECT_EQ(le[0], 0x04030201u);
  EXPECT_EQ(le[1], 0x05u);
  EXPECT_EQ(be[0], 0x02030405u);
  EXPECT_EQ(be[1], 0x01u);

  // Longer outputs pad with zeros at the end (LE) or the front (BE).
  uint8_t out_le[7], out_be[7];
  ASSERT_EQ(WordsToBytesLE(std::span(le).first(2), out_le), 0);
  ASSERT_EQ(WordsToBytesBE(std::span(be).first(2), out_be), 0);
  EXPECT_EQ(std::vector<uint8_t>(out_le, out_le + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(out_be, out_be + 7), (std::vector<uint8_t>{0, 0, 1, 2, 3, 4, 5}));
}

// Words that are random, or zero, all ones or only the top bit.
template <typename Engine>
std::vector<uint32_t> AwkwardNumber(Engine& rng, size_t words) {
  std::vector<uint32_t> w(words);
  for (auto& x : w) {
    switch (rng() % 6) {
      case 0:
        x = 0xFFFFFFFFu;
        break;
      case 1:
        x = 0;
        break;
      case 2:
        x = 0x80000000u;
        break;
      default:
        x = static_cast<uint32_t>(rng());
    }
  }
  if (words > 0 && w.back() == 0) w.back() = 1 + static_cast<uint32_t>(rng() % 0xFFFFFFFEu);
  return w;
}

TEST(NumberArithmetic, MatchesLibgcrypt) {
  testing::InitGcrypt();
  std::mt19937_64 rng(::velt::testing::TestSeed(20261213));
  for (int i = 0; i < 300; ++i) {
    const size_t mw = 1 + rng() % kMaxWords;
    const size_t aw = 1 + rng() % kMaxProductWords;
    const auto a = AwkwardNumber(rng, aw);
    const auto m = AwkwardNumber(rng, mw);
    const auto b = AwkwardNumber(rng, 1 + rng() % kMaxWords);
    SCOPED_TRACE("a=" + HexWords(a) + " m=" + HexWords(m));
    Mpi ga = ToMpi(a), gm = ToMpi(m), gb = ToMpi(b);

    std::vector<uint32_t> q(kMaxProductWords), r(kMaxWords);
    ASSERT_EQ(DivMod(a, m, q, r), 0);
    Mpi gq = NewMpi(), gr = NewMpi();
    gcry_mpi_div(gq.get(), gr.get(), ga.get(), gm.get(), 0);
    EXPECT_EQ(q, FromMpi(gq.get(), q.size()));
    EXPECT_EQ(r, FromMpi(gr.get(), r.size()));

    std::vector<uint32_t> prod(kMaxProductWords);
    ASSERT_EQ(Multiply(m, b, prod), 0);
    Mpi gp = NewMpi();
    gcry_mpi_mul(gp.get(), gm.get(), gb.get());
    EXPECT_EQ(prod, FromMpi(gp.get(), prod.size()));

    std::vector<uint32_t> g(kMaxWords);
    ASSERT_EQ(Gcd(m, b, g), 0);
    Mpi gg = NewMpi();
    gcry_mpi_gcd(gg.get(), gm.get(), gb.get());
    EXPECT_EQ(g, FromMpi(gg.get(), g.size()));

    std::vector<uint32_t> inv(kMaxWords);
    Mpi ginv = NewMpi();
    const bool has_inverse = gcry_mpi_invm(ginv.get(), gb.get(), gm.get()) != 0 &&
                             Compare(m, std::vector<uint32_t>{1}) > 0;
    ASSERT_EQ(ModInverse(b, m, inv), has_inverse ? kNumberOk : kNumberNoInverse);
    if (has_inverse) {
      EXPECT_EQ(inv, FromMpi(ginv.get(), inv.size()));
    }

    const size_t shift = rng() % 200;
    std::vector<uint32_t> left(kMaxProductWords + 8), right(kMaxProductWords);
    ShiftLeft(a, shift, left);
    ShiftRight(a, shift, right);
    Mpi gl = NewMpi(), grt = NewMpi();
    gcry_mpi_lshift(gl.get(), ga.get(), static_cast<unsigned>(shift));
    gcry_mpi_rshift(grt.get(), ga.get(), static_cast<unsigned>(shift));
    EXPECT_EQ(left, FromMpi(gl.get(), left.size()));
    EXPECT_EQ(right, FromMpi(grt.get(), right.size()));

    std::vector<uint32_t> sum(kMaxProductWords + 1), diff(kMaxProductWords);
    Add(a, b, sum);
    Mpi gs = NewMpi();
    gcry_mpi_add(gs.get(), ga.get(), gb.get());
    EXPECT_EQ(sum, FromMpi(gs.get(), sum.size()));
    if (Compare(a, b) >= 0) {
      EXPECT_EQ(Sub(a, b, diff), 0u);
      Mpi gd = NewMpi();
      gcry_mpi_sub(gd.get(), ga.get(), gb.get());
      EXPECT_EQ(diff, FromMpi(gd.get(), diff.size()));
    }
    EXPECT_EQ(BitLength(a), gcry_mpi_get_nbits(ga.get()));
  }
}

// Operands whose first quotient digit estimate survives the refinement
// and must be corrected by adding the divisor back (Knuth's step D6).
TEST(NumberArithmetic, DividesWhenTheQuotientDigitIsAddedBack) {
  testing::InitGcrypt();
  const std::vector<uint32_t> a{0, 0, 0x80000000u, 0x7FFFFFFFu};
  const std::vector<uint32_t> m{1, 0, 0x80000000u};
  std::vector<uint32_t> q(4), r(3);
  ASSERT_EQ(DivMod(a, m, q, r), 0);
  Mpi gq = NewMpi(), gr = NewMpi();
  gcry_mpi_div(gq.get(), gr.get(), ToMpi(a).get(), ToMpi(m).get(), 0);
  EXPECT_EQ(q, FromMpi(gq.get(), q.size()));
  EXPECT_EQ(r, FromMpi(gr.get(), r.size()));
}

TEST(NumberArithmetic, ReportsZeroDivisorAndMissingInverse) {
  const std::vector<uint32_t> six{6}, nine{9}, zero{0}, one{1};
  std::vector<uint32_t> r(2);
  EXPECT_EQ(Remainder(six, zero, r), kNumberNoInverse);
  EXPECT_EQ(ModInverse(six, nine, r), kNumberNoInverse);  // gcd 3
  EXPECT_EQ(ModInverse(zero, nine, r), kNumberNoInverse);
  EXPECT_EQ(ModInverse(nine, one, r), kNumberNoInverse);
  ASSERT_EQ(ModInverse(one, nine, r), kNumberOk);  // The inverse of 1 is 1.
  EXPECT_EQ(r, (std::vector<uint32_t>{1, 0}));
}

}  // namespace
}  // namespace velt::cryptprov
