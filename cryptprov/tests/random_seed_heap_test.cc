// The random generator's seed never survives in freed heap memory. This
// program replaces the global operator new and delete so that every block
// freed while a generator seeds itself is searched for the seed's bytes
// before it goes back to the heap; it is a program of its own so that the
// replacement touches no other test.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cryptprov/algorithms/random_generator.h"

namespace {

// A recognisable 16-byte run that the seed source writes many times.
constexpr uint8_t kMarker[16] = {0xC3, 0x5A, 0x17, 0xE9, 0x42, 0x8D, 0x6B, 0xF0,
                                 0x1E, 0xA4, 0x77, 0x39, 0xD2, 0x05, 0xBC, 0x60};

std::atomic<bool> watching{false};
std::atomic<int> freed_with_seed{0};

void Inspect(void* p, size_t size) {
  if (p == nullptr || !watching.load()) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  if (std::search(b, b + size, std::begin(kMarker), std::end(kMarker)) != b + size) {
    freed_with_seed.fetch_add(1);
  }
}

}  // namespace

void* operator new(size_t size) {
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  Inspect(p, p != nullptr ? malloc_usable_size(p) : 0);
  std::free(p);
}
void operator delete(void* p, size_t size) noexcept {
  Inspect(p, size);
  std::free(p);
}

namespace velt::cryptprov {
namespace {

TEST(RandomGeneratorSeed, LeavesNoCopyInFreedMemoryEvenWhenItsBufferGrows) {
  RandomGenerator::Sources sources = RandomGenerator::SystemSources();
  // Piece by piece and far more than any reserve, so the buffer must grow.
  sources.seed = [](auto& out) {
    for (int i = 0; i < 400; ++i) out.insert(out.end(), std::begin(kMarker), std::end(kMarker));
  };
  watching = true;
  { RandomGenerator generator(sources); }
  watching = false;
  EXPECT_EQ(freed_with_seed.load(), 0) << "freed blocks still holding seed bytes";
}

}  // namespace
}  // namespace velt::cryptprov
