/*
 * Reports readiness and stopping to systemd through sd_notify, and feeds the watchdog with a loop
 * timer that re-arms itself: the constructor arms it, each Pet re-arms it, and Stopping cancels
 * it.
 */
#include "service/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

namespace velt {

SystemdNotifier::SystemdNotifier(MessageLoop& loop) {
  uint64_t usec = 0;
  // Without a watchdog, the timer stays null and the interval stays zero.
  if (sd_watchdog_enabled(/*unset_environment=*/0, &usec) <= 0 || usec == 0) return;
  // Half the limit: one late pet still arrives in time.
  pet_interval_ = std::max(
      std::chrono::milliseconds(1),
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2)));
  pet_timer_ = std::make_unique<LoopTimer>(loop, [this] { Pet(); });
  pet_timer_->Arm(pet_interval_);
}

void SystemdNotifier::Ready() { sd_notify(/*unset_environment=*/0, "READY=1"); }

void SystemdNotifier::Stopping() {
  // The timer is cancelled first, so no pet follows STOPPING=1.
  if (pet_timer_) pet_timer_->Cancel();
  sd_notify(/*unset_environment=*/0, "STOPPING=1");
}

void SystemdNotifier::Pet() {
  sd_notify(/*unset_environment=*/0, "WATCHDOG=1");
  pet_timer_->Arm(pet_interval_);
}

}  // namespace velt
