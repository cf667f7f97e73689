#include "platform/loop_timer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/error.h"

namespace velt {

LoopTimer::LoopTimer(MessageLoop& loop, std::function<void()> on_fire)
    : loop_(loop), on_fire_(std::move(on_fire)) {
  fd_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd_) ThrowErrno("cannot create timerfd");
  loop_.WatchFd(fd_.get(), POLLIN, [this](short) {
    uint64_t expirations;
    if (::read(fd_.get(), &expirations, sizeof expirations) != sizeof expirations) return;
    armed_ = false;
    on_fire_();
  });
}

LoopTimer::~LoopTimer() { loop_.UnwatchFd(fd_.get()); }

void LoopTimer::Arm(std::chrono::milliseconds delay) {
  itimerspec spec = {};
  auto ms = delay.count() > 0 ? delay.count() : 1;  // zero would disarm
  spec.it_value.tv_sec = ms / 1000;
  spec.it_value.tv_nsec = (ms % 1000) * 1000000;
  if (::timerfd_settime(fd_.get(), 0, &spec, nullptr) != 0) ThrowErrno("cannot arm timer");
  armed_ = true;
}

void LoopTimer::Cancel() {
  itimerspec spec = {};
  ::timerfd_settime(fd_.get(), 0, &spec, nullptr);
  armed_ = false;
}

}  // namespace velt
