// The provider's random generator: the quality check, the request steps with
// reproducible sources, and the real system sources.
#include "cryptprov/algorithms/random_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "cryptprov/tests/test_util.h"
#include "cryptprov/tests/vector_file.h"

namespace velt::cryptprov {
namespace {

using testing::Hex;

// A 32-byte value whose 64 half-bytes have the given counts per value 0..15.
std::vector<uint8_t> WithCounts(const std::vector<int>& counts) {
  std::vector<uint8_t> nibbles;
  for (size_t value = 0; value < counts.size(); ++value) {
    for (int k = 0; k < counts[value]; ++k) nibbles.push_back(static_cast<uint8_t>(value));
  }
  EXPECT_EQ(nibbles.size(), 64u);
  std::vector<uint8_t> out(32);
  for (int i = 0; i < 32; ++i)
    out[i] = static_cast<uint8_t>(nibbles[2 * i] << 4 | nibbles[2 * i + 1]);
  return out;
}

TEST(RandomQualityCheck, BoundsTheSumOfSquaredHalfByteCountsBy340) {
  struct Case {
    const char* why;
    std::vector<int> counts;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"each value four times: 256", {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, true},
      {"exactly the bound: 340", {9, 9, 0, 0, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, true},
      {"the next possible sum: 342", {10, 0, 3, 3, 8, 0, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, false},
      {"one value everywhere: 4096", {64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    auto value = WithCounts(c.counts);
    EXPECT_EQ(PassesRandomQualityCheck(std::span<const uint8_t, 32>(value.data(), 32)), c.passes)
        << c.why;
  }
}

// Reproducible sources: a counter in the record, a fixed system stream.
RandomGenerator::Sources FakeSources(uint8_t system_byte, bool system_available = true) {
  auto counter = std::make_shared<uint32_t>(0);
  return RandomGenerator::Sources{[](SecureBytes& out) {
                                    out.assign({1, 2, 3, 4, 5});
                                  },
                                  [counter](std::span<uint8_t, RandomGenerator::kRecordSize> out) {
                                    std::fill(out.begin(), out.end(), 0);
                                    std::memcpy(out.data(), counter.get(), 4);
                                    ++*counter;
                                  },
                                  [system_byte, system_available](std::span<uint8_t> out) {
                                    std::fill(out.begin(), out.end(), system_byte);
                                    return system_available;
                                  }};
}

TEST(RandomGenerator, IsReproducibleWithFixedSources) {
  RandomGenerator a(FakeSources(0)), b(FakeSources(0));
  std::vector<uint8_t> x(100, 0), y(100, 0);
  a.Generate(x);
  b.Generate(y);
  EXPECT_EQ(Hex(x), Hex(y));
  std::set<uint8_t> distinct(x.begin(), x.end());
  EXPECT_GT(distinct.size(), 40u);
}

TEST(RandomGenerator, XorsTheSystemGeneratorAndTheOldBufferIntoTheOutput) {
  RandomGenerator plain(FakeSources(0x00)), with_system(FakeSources(0x5A)),
      closed(FakeSources(0x5A, false));
  std::vector<uint8_t> x(64, 0), y(64, 0), z(64, 0);
  plain.Generate(x);
  with_system.Generate(y);
  closed.Generate(z);
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(x[i] ^ 0x5A, y[i]) << i;
    ASSERT_EQ(x[i], z[i]) << i;
  }
}

TEST(RandomGenerator, EmptyRequestsStirTheState) {
  RandomGenerator generator(FakeSources(0));
  uint8_t before[32], after[32];
  generator.StateForTesting(before);
  generator.Stir();
  generator.StateForTesting(after);
  EXPECT_NE(Hex(before, 32), Hex(after, 32));
}

TEST(RandomGenerator, RejectsValuesThatFailTheQualityCheck) {
  RandomGenerator generator(FakeSources(0));
  std::vector<uint8_t> buffer(16);
  // About one value in seven fails; 200 requests without a rejection would
  // mean the check is not applied.
  for (int i = 0; i < 200; ++i) generator.Generate(buffer);
  EXPECT_GT(generator.rejected_for_testing(), 0u);
  EXPECT_LT(generator.rejected_for_testing(), 100u);
}

TEST(RandomGenerator, ClearZeroesTheStateAndTheNextRequestSeedsAgain) {
  RandomGenerator generator(FakeSources(0)), fresh(FakeSources(0));
  uint8_t state[32];
  generator.Clear();
  generator.StateForTesting(state);
  EXPECT_EQ(Hex(state, 32), std::string(64, '0'));
  // Seeding again from the same sources gives what a new generator gives.
  std::vector<uint8_t> x(24, 0), y(24, 0);
  generator.Generate(x);
  fresh.Generate(y);
  EXPECT_EQ(Hex(x), Hex(y));
}

// The process-wide generator's state is zeroed when the process exits. The
// check runs as an exit handler registered before the generator exists, so
// it runs after the generator's own handler.
TEST(RandomGeneratorDeathTest, ProcessWideStateIsZeroedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          uint8_t state[RandomGenerator::kStateSize];
          RandomGenerator::Instance().StateForTesting(state);
          bool zero =
              std::all_of(std::begin(state), std::end(state), [](uint8_t b) { return b == 0; });
          std::_Exit(zero ? 0 : 3);
        });
        std::vector<uint8_t> buffer(16);
        RandomGenerator::Instance().Generate(buffer);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RandomGenerator, SystemSourcesGiveDistinctOutputAcrossThreads) {
  RandomGenerator& generator = RandomGenerator::Instance();
  std::vector<std::vector<uint8_t>> outputs(4, std::vector<uint8_t>(32));
  std::vector<std::thread> threads;
  for (auto& out : outputs) {
    threads.emplace_back([&generator, &out] {
      for (int i = 0; i < 20; ++i) generator.Generate(out);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& out : outputs) distinct.insert(Hex(out));
  EXPECT_EQ(distinct.size(), outputs.size());
}

}  // namespace
}  // namespace velt::cryptprov
