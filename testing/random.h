// Randomised tests: a seed that is printed and can be given from outside,
// so that a failure seen once can be run again exactly, and random bytes.
#ifndef VELT_TESTING_RANDOM_H_
#define VELT_TESTING_RANDOM_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace velt::testing {

// The seed of a randomised test: $VELT_TEST_SEED when it is set, otherwise
// `default_seed`. Printed, and recorded as the test's property "seed", so
// that a failing run is replayed with VELT_TEST_SEED=<seed>.
inline uint64_t TestSeed(uint64_t default_seed) {
  uint64_t seed = default_seed;
  if (const char* given = std::getenv("VELT_TEST_SEED")) {
    char* end = nullptr;
    seed = std::strtoull(given, &end, 10);
    if (*given == '\0' || *end != '\0') {
      ADD_FAILURE() << "VELT_TEST_SEED is not a decimal number: " << given;
      seed = default_seed;
    }
  }
  std::printf("[   SEED   ] %llu (VELT_TEST_SEED=%llu runs it again)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

// As TestSeed, with a new seed on every run unless one is given.
inline uint64_t FreshTestSeed() { return TestSeed(std::random_device{}()); }

// `n` bytes drawn from `rng`, one per call.
template <typename Engine>
std::vector<uint8_t> RandomBytes(Engine& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace velt::testing

#endif  // VELT_TESTING_RANDOM_H_
