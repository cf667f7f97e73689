// The probable-prime test against libgcrypt's gcry_prime_check on seeded
// random odd numbers, and on composites that fool weaker tests.
#include "cryptprov/numbers/primality.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "cryptprov/numbers/tests/gcrypt_reference.h"
#include "testing/random.h"

namespace velt::cryptprov {
namespace {

using testing::HexWords;
using testing::RandomNumber;
using testing::ToMpi;
using Words = std::vector<uint32_t>;

TEST(IsProbablePrime, AgreesWithLibgcrypt) {
  testing::InitGcrypt();
  std::mt19937_64 rng(::velt::testing::TestSeed(1024));
  int primes = 0;
  for (int i = 0; i < 300; ++i) {
    auto n = RandomNumber(rng, 16 + rng() % 240);
    n[0] |= 1;
    const bool want = gcry_prime_check(ToMpi(n).get(), 0) == 0;
    EXPECT_EQ(IsProbablePrime(n), want) << HexWords(n);
    primes += want;
  }
  EXPECT_GT(primes, 0) << "the sample held no prime";
}

TEST(IsProbablePrime, RefusesCompositesAndSmallCases) {
  struct Case {
    const char* what;
    Words n;
    bool prime;
  };
  const Case cases[] = {
      {"zero", {0}, false},
      {"one", {1}, false},
      {"two", {2}, true},
      {"1999, the largest trial divisor", {1999}, true},
      {"Carmichael 561", {561}, false},
      {"Carmichael 41041", {41041}, false},
      // 2,147,483,647 · 4,294,967,291: no factor below 2,000.
      {"product of two large primes", {0x80000005u, 0x7FFFFFFCu}, false},
      {"2^127 - 1", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu}, true},
      {"2^128 + 1 (a Fermat composite)", {1, 0, 0, 0, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProbablePrime(c.n), c.prime) << c.what;
}

}  // namespace
}  // namespace velt::cryptprov
