// Montgomery arithmetic against libgcrypt's mulm, addm, subm and powm on
// seeded random odd moduli of 1 to 49 words.
#include "cryptprov/numbers/montgomery.h"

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
using testing::RandomNumber;
using testing::ToMpi;
using Element = MontgomeryContext::Element;

TEST(MontgomeryContext, RefusesModuliWithoutAnOddForm) {
  BigNumber big{};
  big.fill(0xFFFFFFFFu);
  const std::vector<uint32_t> fifty(50, 0xFFFFFFFFu);
  const std::vector<uint32_t> even{10}, zero{0}, one{1}, three{3};
  EXPECT_FALSE(MontgomeryContext::Create(even));
  EXPECT_FALSE(MontgomeryContext::Create(zero));
  EXPECT_FALSE(MontgomeryContext::Create(one));
  EXPECT_FALSE(MontgomeryContext::Create(fifty));
  EXPECT_TRUE(MontgomeryContext::Create(three));
  EXPECT_TRUE(MontgomeryContext::Create(big));
}

TEST(MontgomeryContext, MatchesLibgcrypt) {
  testing::InitGcrypt();
  std::mt19937_64 rng(::velt::testing::TestSeed(4357));
  for (int i = 0; i < 300; ++i) {
    const size_t bits = 2 + rng() % (32 * kMaxWords - 1);
    auto m = RandomNumber(rng, bits);
    m[0] |= 1;
    // Operands below m: one bit shorter, or m − 1 now and then.
    auto a = RandomNumber(rng, bits - 1);
    auto b = RandomNumber(rng, 1 + rng() % (bits - 1));
    if (i % 10 == 0) Sub(m, std::vector<uint32_t>{1}, a);
    const auto e = RandomNumber(rng, rng() % (32 * kMaxWords + 1));
    SCOPED_TRACE("m=" + HexWords(m) + " a=" + HexWords(a) + " b=" + HexWords(b));

    const auto ctx = MontgomeryContext::Create(m);
    ASSERT_TRUE(ctx);
    Element ma, mb, r;
    ctx->ToMontgomery(a, ma);
    ctx->ToMontgomery(b, mb);
    std::vector<uint32_t> out(m.size());
    Mpi ga = ToMpi(a), gb = ToMpi(b), gm = ToMpi(m), ge = ToMpi(e), want = NewMpi();

    ctx->Mul(ma, mb, r);
    ctx->FromMontgomery(r, out);
    gcry_mpi_mulm(want.get(), ga.get(), gb.get(), gm.get());
    EXPECT_EQ(out, FromMpi(want.get(), out.size())) << "mul";

    ctx->Add(ma, mb, r);
    ctx->FromMontgomery(r, out);
    gcry_mpi_addm(want.get(), ga.get(), gb.get(), gm.get());
    EXPECT_EQ(out, FromMpi(want.get(), out.size())) << "add";

    ctx->Sub(mb, ma, r);
    ctx->FromMontgomery(r, out);
    gcry_mpi_subm(want.get(), gb.get(), ga.get(), gm.get());
    EXPECT_EQ(out, FromMpi(want.get(), out.size())) << "sub";

    ctx->Pow(ma, e, r);
    ctx->FromMontgomery(r, out);
    gcry_mpi_powm(want.get(), ga.get(), ge.get(), gm.get());
    EXPECT_EQ(out, FromMpi(want.get(), out.size())) << "pow e=" << HexWords(e);

    // A table of squarings long enough for e.
    std::vector<Element> table(std::max<size_t>(e.size() * 32, 1));
    table[0] = ma;
    for (size_t k = 1; k < table.size(); ++k) ctx->Square(table[k - 1], table[k]);
    ctx->PowFromTable(table, e, r);
    ctx->FromMontgomery(r, out);
    EXPECT_EQ(out, FromMpi(want.get(), out.size())) << "table pow";
  }
}

TEST(MontgomeryContext, ZeroExponentGivesOneAndZeroBaseZero) {
  const std::vector<uint32_t> m{0xFFFFFFFBu, 0xFFFFFFFFu, 0x7u};
  const auto ctx = MontgomeryContext::Create(m);
  ASSERT_TRUE(ctx);
  const std::vector<uint32_t> zero_e(3, 0), e{5};
  Element base, r;
  ctx->ToMontgomery(std::vector<uint32_t>{12345}, base);
  std::vector<uint32_t> out(3);
  ctx->Pow(base, zero_e, r);
  ctx->FromMontgomery(r, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 0, 0}));
  ctx->Pow(MontgomeryContext::Zero(), e, r);
  EXPECT_TRUE(ctx->IsZero(r));
  ctx->Pow(MontgomeryContext::Zero(), zero_e, r);
  EXPECT_TRUE(ctx->Equal(r, ctx->One()));
}

}  // namespace
}  // namespace velt::cryptprov
