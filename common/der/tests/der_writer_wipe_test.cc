// What a DER writer held never survives in freed heap memory: its buffer is
// wiped when it grows and when the writer goes. This program replaces the
// global operator new and delete so that every block freed while a writer
// works is searched for the elements' bytes before it goes back to the
// heap; it is a program of its own so that the replacement touches no other
// test.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/der/der.h"

namespace {

// A recognisable run standing for key material.
constexpr uint8_t kMarker[16] = {0x9E, 0x21, 0x6C, 0xD4, 0x3B, 0xF7, 0x05, 0xA8,
                                 0x5D, 0x90, 0x47, 0xE2, 0x1F, 0xC6, 0x7A, 0x33};

std::atomic<bool> watching{false};
std::atomic<int> freed_with_marker{0};

void Inspect(void* p, size_t size) {
  if (p == nullptr || !watching.load()) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  if (std::search(b, b + size, std::begin(kMarker), std::end(kMarker)) != b + size)
    freed_with_marker.fetch_add(1);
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

namespace velt::der {
namespace {

TEST(ADerWriter, LeavesNoCopyOfItsElementsInFreedMemory) {
  std::vector<uint8_t> taken;
  watching = true;
  {
    Writer writer;
    // Element by element, so that the buffer grows many times, with nested
    // writers whose buffers go when their element is added.
    for (int i = 0; i < 64; ++i) {
      writer.Add(kOctetString, kMarker);
      writer.AddNested(kSequence, [](Writer& inner) {
        for (int j = 0; j < 8; ++j) inner.Add(kOctetString, kMarker);
      });
    }
    Writer moved_into;
    moved_into.Add(kOctetString, kMarker);
    moved_into = std::move(writer);
    taken = moved_into.Take();
  }
  watching = false;
  EXPECT_EQ(freed_with_marker.load(), 0);
  EXPECT_NE(std::search(taken.begin(), taken.end(), std::begin(kMarker), std::end(kMarker)),
            taken.end())
      << "what Take hands out is the caller's, whole";
}

}  // namespace
}  // namespace velt::der
