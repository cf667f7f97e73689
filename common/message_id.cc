#include "common/message_id.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "common/byte_order.h"
#include "platform/random.h"
#include "platform/worker_thread.h"

namespace velt {
namespace {

constexpr uint64_t kLow56 = (uint64_t{1} << 56) - 1;

// Time of the previous identifier of the process, in 100 ns units.
std::atomic<uint64_t> g_last_time{0};

uint64_t Now100ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<uint64_t>(ns / 100) & kLow56;
}

// A time value no other identifier of the process has used: the clock when
// it has moved on, otherwise one tick past the previous value. Claimed with a
// compare-and-swap so that two threads never share a value.
uint64_t NextTime() {
  uint64_t prev = g_last_time.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t now = Now100ns();
    uint64_t next = now > prev ? now : ((prev + 1) & kLow56);
    if (g_last_time.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace

std::string NewMessageId() {
  uint8_t b[12];
  uint64_t t = NextTime();
  for (int i = 0; i < 7; ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
  RandomBytes(std::span<uint8_t>(b + 7, 3));
  StoreLe16(b + 10, static_cast<uint16_t>(CurrentThreadId()));

  char text[32];
  std::snprintf(text, sizeof text, "%08X-%08X-%04X-%04X", LoadLe32(b), LoadLe32(b + 4),
                unsigned{LoadLe16(b + 8)}, unsigned{LoadLe16(b + 10)});
  return text;
}

}  // namespace velt
