// The one wait of the tests: poll a condition until it holds or a time limit
// passes. A test waits for what it expects to happen this way, never with a
// fixed sleep.
#ifndef VELT_TESTING_WAIT_H_
#define VELT_TESTING_WAIT_H_

#include <chrono>
#include <functional>

namespace velt::testing {

// True as soon as `condition` holds; false when it still does not after
// `timeout`. Polls at once, then at growing intervals of up to 20 ms, so
// that a quick event is seen quickly and a slow one costs little.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velt::testing

#endif  // VELT_TESTING_WAIT_H_
