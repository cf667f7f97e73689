// A check that secrets do not survive in freed heap memory. The library
// replaces the global operator new and delete: while a watch runs, every
// block freed is searched for a marker before it goes back to the heap.
// Link it only into a test program of its own, so that the replacement
// touches no other test.
#ifndef VELT_TESTING_FREED_MEMORY_WATCH_H_
#define VELT_TESTING_FREED_MEMORY_WATCH_H_

#include <cstdint>
#include <span>

namespace velt::testing {

// Starts counting the freed blocks that hold `marker` (at most 64 bytes).
void WatchFreedBlocksFor(std::span<const uint8_t> marker);
// Ends the watch; how many freed blocks held the marker meanwhile.
int StopWatchingFreedBlocks();

}  // namespace velt::testing

#endif  // VELT_TESTING_FREED_MEMORY_WATCH_H_
