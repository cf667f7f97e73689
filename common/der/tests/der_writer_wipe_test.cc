// What a DER writer held never survives in freed heap memory: its buffer is
// wiped when it grows and when the writer goes. This program replaces the
// global operator new and delete (testing/freed_memory_watch.h) so that
// every block freed while a writer works is searched for the elements'
// bytes; it is a program of its own so that the replacement touches no
// other test.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/der/der.h"
#include "testing/freed_memory_watch.h"

namespace {

// A recognisable run standing for key material.
constexpr uint8_t kMarker[16] = {0x9E, 0x21, 0x6C, 0xD4, 0x3B, 0xF7, 0x05, 0xA8,
                                 0x5D, 0x90, 0x47, 0xE2, 0x1F, 0xC6, 0x7A, 0x33};

}  // namespace

namespace velt::der {
namespace {

TEST(ADerWriter, LeavesNoCopyOfItsElementsInFreedMemory) {
  std::vector<uint8_t> taken;
  testing::WatchFreedBlocksFor(kMarker);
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
  EXPECT_EQ(testing::StopWatchingFreedBlocks(), 0);
  EXPECT_NE(std::search(taken.begin(), taken.end(), std::begin(kMarker), std::end(kMarker)),
            taken.end())
      << "what Take hands out is the caller's, whole";
}

}  // namespace
}  // namespace velt::der
