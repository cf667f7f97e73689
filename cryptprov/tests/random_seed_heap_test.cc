// The random generator's seed never survives in freed heap memory. This
// program replaces the global operator new and delete
// (testing/freed_memory_watch.h) so that every block freed while a generator
// seeds itself is searched for the seed's bytes; it is a program of its own
// so that the replacement touches no other test.
#include <gtest/gtest.h>

#include <iterator>

#include "cryptprov/algorithms/random_generator.h"
#include "testing/freed_memory_watch.h"

namespace {

// A recognisable 16-byte run that the seed source writes many times.
constexpr uint8_t kMarker[16] = {0xC3, 0x5A, 0x17, 0xE9, 0x42, 0x8D, 0x6B, 0xF0,
                                 0x1E, 0xA4, 0x77, 0x39, 0xD2, 0x05, 0xBC, 0x60};

}  // namespace

namespace velt::cryptprov {
namespace {

TEST(RandomGeneratorSeed, LeavesNoCopyInFreedMemoryEvenWhenItsBufferGrows) {
  RandomGenerator::Sources sources = RandomGenerator::SystemSources();
  // Piece by piece and far more than any reserve, so the buffer must grow.
  sources.seed = [](auto& out) {
    for (int i = 0; i < 400; ++i) out.insert(out.end(), std::begin(kMarker), std::end(kMarker));
  };
  velt::testing::WatchFreedBlocksFor(kMarker);
  { RandomGenerator generator(sources); }
  EXPECT_EQ(velt::testing::StopWatchingFreedBlocks(), 0) << "freed blocks still holding seed bytes";
}

}  // namespace
}  // namespace velt::cryptprov
