/*
 * Polls the condition with a back-off that doubles from 1 ms up to a cap.
 */
#include "testing/wait.h"

#include <algorithm>
#include <thread>

namespace velt::testing {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8 and 16 ms, then 20 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velt::testing
