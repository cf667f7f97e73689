#include "testing/freed_memory_watch.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace velt::testing {
namespace {

std::array<uint8_t, 64> marker_bytes;
size_t marker_size = 0;
std::atomic<bool> watching{false};
std::atomic<int> freed_with_marker{0};

}  // namespace

void WatchFreedBlocksFor(std::span<const uint8_t> marker) {
  marker_size = std::min(marker.size(), marker_bytes.size());
  std::copy_n(marker.begin(), marker_size, marker_bytes.begin());
  freed_with_marker = 0;
  watching = true;
}

int StopWatchingFreedBlocks() {
  watching = false;
  return freed_with_marker.load();
}

// Called by the replaced operator delete.
void InspectFreedBlock(void* p, size_t size) {
  if (p == nullptr || !watching.load() || marker_size == 0) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  const uint8_t* m = marker_bytes.data();
  if (std::search(b, b + size, m, m + marker_size) != b + size) freed_with_marker.fetch_add(1);
}

}  // namespace velt::testing

void* operator new(size_t size) {
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  velt::testing::InspectFreedBlock(p, p != nullptr ? malloc_usable_size(p) : 0);
  std::free(p);
}
void operator delete(void* p, size_t size) noexcept {
  velt::testing::InspectFreedBlock(p, size);
  std::free(p);
}
// The other forms, so that every allocation a library makes (nothrow and
// array forms too) meets the matching replaced deallocation.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t size) noexcept { operator delete(p, size); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
