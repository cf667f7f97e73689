// A line whose level is not written costs no formatting: this program
// replaces the global operator new to count the allocations a write makes,
// so it is a test program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/event_logging.h"
#include "testing/temp_dir.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

}  // namespace

void* operator new(size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace velt {
namespace {

// The allocations `f` makes.
template <typename F>
int AllocationsOf(F f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations.load();
}

TEST(AnEventLog, FormatsNoLineOfALevelItDoesNotWrite) {
  testing::TempDir dir;
  TEventLogging log(dir / "Logs/system/", "system", {}, dir / "Locks");
  const std::string detail(4096, 'd');  // longer than any small-string buffer
  ASSERT_FALSE(log.Writes(kLogDbg));
  EXPECT_EQ(AllocationsOf([&] {
              for (int i = 0; i < 100; ++i) {
                log.Write(kLogDbg, detail);
                log.Write(kLogDbg, {"AttrBody = ", detail});
                log.Write(kLogSec, {"x", detail, "y"});
                log.Write(9, detail);
              }
            }),
            0);
  // The same writes at a level that is written do format: the count above
  // is not zero by accident.
  log.EnableDebug();
  EXPECT_GT(AllocationsOf([&] { log.Write(kLogDbg, {"AttrBody = ", detail}); }), 0);
}

}  // namespace
}  // namespace velt
