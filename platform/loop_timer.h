// A one-shot timer served by a MessageLoop (a timerfd watched beside the
// loop's other descriptors): Arm(delay) runs the callback once on the loop's
// thread after `delay`; arming again replaces the pending shot. Created,
// armed and destroyed on the loop's thread.
#ifndef VELT_PLATFORM_LOOP_TIMER_H_
#define VELT_PLATFORM_LOOP_TIMER_H_

#include <chrono>
#include <functional>

#include "platform/message_loop.h"
#include "platform/unique_fd.h"

namespace velt {

class LoopTimer {
 public:
  // Throws velt::Error when the timerfd cannot be created.
  LoopTimer(MessageLoop& loop, std::function<void()> on_fire);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void Arm(std::chrono::milliseconds delay);
  void Cancel();
  bool armed() const { return armed_; }

 private:
  MessageLoop& loop_;
  std::function<void()> on_fire_;
  UniqueFd fd_;
  bool armed_ = false;
};

}  // namespace velt

#endif  // VELT_PLATFORM_LOOP_TIMER_H_
