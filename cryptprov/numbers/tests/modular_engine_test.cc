// The modular engine: creation codes, the modular operations on odd and
// even moduli, and the three exponentiations against libgcrypt's powm, with
// the variable-base cache filled past its 512 slots.
#include "cryptprov/numbers/modular_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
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
using Words = std::vector<uint32_t>;

std::unique_ptr<ModularEngine> MakeEngine(const Words& m) {
  std::unique_ptr<ModularEngine> engine;
  EXPECT_EQ(ModularEngine::Create(m, engine), 0);
  return engine;
}

TEST(ModularEngine, CreationReportsItsCodes) {
  std::unique_ptr<ModularEngine> engine;
  struct Case {
    const char* why;
    Words modulus;
    int code;
  };
  const Case cases[] = {
      {"empty", {}, 3},  {"50 words", Words(50, 7), 2},           {"zero", Words(4, 0), 1},
      {"even", {10}, 0}, {"49 words", Words(49, 0xFFFFFFFFu), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModularEngine::Create(c.modulus, engine), c.code) << c.why;
  }
  const uint8_t be[] = {0x01, 0x00, 0x00, 0x00, 0x07};
  ASSERT_EQ(ModularEngine::CreateFromBigEndian(be, engine), 0);
  EXPECT_EQ(engine->word_count(), 2u);
  EXPECT_EQ(Words(engine->modulus().begin(), engine->modulus().end()), (Words{7, 1}));
}

TEST(ModularEngine, OperationsMatchLibgcryptOnOddAndEvenModuli) {
  testing::InitGcrypt();
  std::mt19937_64 rng(::velt::testing::TestSeed(3410));
  for (int i = 0; i < 200; ++i) {
    const size_t bits = 2 + rng() % (32 * kMaxWords - 1);
    auto m = RandomNumber(rng, bits);
    if (i % 2 == 0) m[0] &= ~1u;  // Half even, like p − 1.
    const auto a = RandomNumber(rng, 1 + rng() % bits);
    const auto b = RandomNumber(rng, 1 + rng() % bits);
    const auto e = RandomNumber(rng, rng() % 600);
    SCOPED_TRACE("m=" + HexWords(m) + " a=" + HexWords(a) + " b=" + HexWords(b));
    const auto engine = MakeEngine(m);
    ASSERT_TRUE(engine);
    Mpi gm = ToMpi(m), ga = ToMpi(a), gb = ToMpi(b), ge = ToMpi(e), want = NewMpi();
    Mpi ra = NewMpi(), rb = NewMpi();
    gcry_mpi_mod(ra.get(), ga.get(), gm.get());
    gcry_mpi_mod(rb.get(), gb.get(), gm.get());
    Words r(m.size());

    ASSERT_EQ(engine->Add(a, b, r), 0);
    gcry_mpi_addm(want.get(), ga.get(), gb.get(), gm.get());
    EXPECT_EQ(r, FromMpi(want.get(), r.size())) << "add";
    ASSERT_EQ(engine->Double(a, r), 0);
    gcry_mpi_addm(want.get(), ga.get(), ga.get(), gm.get());
    EXPECT_EQ(r, FromMpi(want.get(), r.size())) << "double";
    ASSERT_EQ(engine->Sub(a, b, r), 0);
    gcry_mpi_subm(want.get(), ra.get(), rb.get(), gm.get());
    EXPECT_EQ(r, FromMpi(want.get(), r.size())) << "sub";
    ASSERT_EQ(engine->Mul(a, b, r), 0);
    gcry_mpi_mulm(want.get(), ga.get(), gb.get(), gm.get());
    EXPECT_EQ(r, FromMpi(want.get(), r.size())) << "mul";
    const bool invertible = gcry_mpi_invm(want.get(), ga.get(), gm.get()) != 0 && bits > 1;
    ASSERT_EQ(engine->Inverse(a, r), invertible ? 0 : 1);
    if (invertible) {
      EXPECT_EQ(r, FromMpi(want.get(), r.size())) << "inverse";
    }
    Words base(m.size());
    ASSERT_EQ(engine->Reduce(a, base), 0);
    ASSERT_EQ(engine->Pow(base, e, r), 0);
    gcry_mpi_powm(want.get(), ga.get(), ge.get(), gm.get());
    EXPECT_EQ(r, FromMpi(want.get(), r.size())) << "pow e=" << HexWords(e);
  }
}

TEST(ModularEngine, RefusesOperandsLongerThanTheModulusAndMissingOutputs) {
  const auto engine = MakeEngine({0xFFFFFFFBu, 5});
  Words r(2);
  const Words long_operand{1, 2, 3}, base{3}, e{1};
  EXPECT_EQ(engine->Mul(long_operand, base, r), 2);
  EXPECT_EQ(engine->Add(base, base, std::span<uint32_t>()), 5);
  EXPECT_EQ(engine->Add(base, base, std::span(r).first(1)), 2);
  EXPECT_EQ(engine->Pow(base, e, r), 2) << "the base must span the modulus' words";
  EXPECT_EQ(engine->FixedBasePow(e, r), 5) << "no table built";
}

TEST(ModularEngine, ExponentiationsGiveOneForAZeroExponent) {
  const auto engine = MakeEngine({0xFFFFFFFBu, 5});
  ASSERT_EQ(engine->BuildFixedBaseTable(Words{3, 0}, 2), 0);
  const Words zero(2, 0), y{7, 0};
  Words r(2, 9);
  ASSERT_EQ(engine->FixedBasePow(zero, r), 0);
  EXPECT_EQ(r, (Words{1, 0}));
  ASSERT_EQ(engine->CachedPow(y, zero, r), 0);
  EXPECT_EQ(r, (Words{1, 0}));
  ASSERT_EQ(engine->Pow(y, zero, r), 0);
  EXPECT_EQ(r, (Words{1, 0}));
  ASSERT_EQ(engine->Pow(zero, Words{5}, r), 0);
  EXPECT_EQ(r, (Words{0, 0}));
}

TEST(ModularEngine, FixedBaseTableCoversExponentsOfItsLength) {
  testing::InitGcrypt();
  std::mt19937_64 rng(::velt::testing::TestSeed(94));
  auto m = RandomNumber(rng, 1024);
  m[0] |= 1;
  const auto g = RandomNumber(rng, 1000);
  const auto engine = MakeEngine(m);
  ASSERT_EQ(engine->BuildFixedBaseTable(g, 32), 0);
  Mpi gm = ToMpi(m), gg = ToMpi(g), want = NewMpi();
  Words r(32);
  for (int i = 0; i < 20; ++i) {
    const auto e = RandomNumber(rng, 1 + rng() % 1025);
    ASSERT_EQ(engine->FixedBasePow(e, r), 0);
    gcry_mpi_powm(want.get(), gg.get(), ToMpi(e).get(), gm.get());
    EXPECT_EQ(r, FromMpi(want.get(), r.size())) << "e=" << HexWords(e);
    ASSERT_EQ(engine->FixedBasePow(e, r, ModularEngine::Exponent::kPublic), 0);
    EXPECT_EQ(r, FromMpi(want.get(), r.size())) << "public e=" << HexWords(e);
  }
  EXPECT_EQ(engine->FixedBasePow(RandomNumber(rng, 1026), r), 2) << "beyond the table";
}

TEST(ModularEngine, CacheOf512SlotsReplacesTheClocksSlot) {
  testing::InitGcrypt();
  std::mt19937_64 rng(::velt::testing::TestSeed(512));
  auto m = RandomNumber(rng, 512);
  m[0] |= 1;
  const auto engine = MakeEngine(m);
  const std::time_t now = 1000;  // Slot 1000 mod 512 = 488.
  engine->SetClockForTesting([now] { return now; });
  Mpi gm = ToMpi(m), want = NewMpi();
  std::vector<Words> bases;
  Words r(16);
  for (size_t i = 0; i <= ModularEngine::kCacheSlots; ++i) {
    bases.push_back(RandomNumber(rng, 511));
    const auto e = RandomNumber(rng, 512);
    // Public and secret exponents alike.
    const auto kind = i % 2 ? ModularEngine::Exponent::kPublic : ModularEngine::Exponent::kSecret;
    ASSERT_EQ(engine->CachedPow(bases.back(), e, r, kind), 0);
    gcry_mpi_powm(want.get(), ToMpi(bases.back()).get(), ToMpi(e).get(), gm.get());
    ASSERT_EQ(r, FromMpi(want.get(), r.size())) << "base " << i;
  }
  EXPECT_EQ(engine->CacheSlotForTesting(bases[512]), 488u);
  EXPECT_FALSE(engine->CacheSlotForTesting(bases[488])) << "its table was replaced";
  EXPECT_EQ(engine->CacheSlotForTesting(bases[0]), 0u);
  EXPECT_EQ(engine->CacheSlotForTesting(bases[511]), 511u);
  // A cached base is found again and still gives correct powers.
  const auto e = RandomNumber(rng, 300);
  ASSERT_EQ(engine->CachedPow(bases[7], e, r), 0);
  gcry_mpi_powm(want.get(), ToMpi(bases[7]).get(), ToMpi(e).get(), gm.get());
  EXPECT_EQ(r, FromMpi(want.get(), r.size()));
}

// Two threads filling and replacing the same slots at once: every result
// stays right (and the sanitizer sees no table freed while in use).
TEST(ModularEngine, CacheServesConcurrentCallers) {
  const Words m{0xFFFFFFC5u, 0xFFFFFFFFu};  // 2^64 − 59, prime.
  const auto engine = MakeEngine(m);
  engine->SetClockForTesting([] { return std::time_t{7}; });
  std::atomic<int> wrong{0};
  auto run = [&](uint32_t first) {
    for (uint32_t i = 0; i < 700; ++i) {
      const Words y{first + 2 * i, 1}, e{0x12345u + i, 0x9u};
      Words cached(2), plain(2);
      if (engine->CachedPow(y, e, cached) != 0 || engine->Pow(y, e, plain) != 0 ||
          cached != plain) {
        ++wrong;
      }
    }
  };
  std::thread a(run, 3), b(run, 4);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velt::cryptprov
