// Telling systemd how the service does when its unit is Type=notify: READY=1
// once the global module is up, STOPPING=1 when the run ends, and WATCHDOG=1
// from the main loop at half the interval systemd asks for, so that a main
// thread that hangs stops the pets and systemd restarts the service. Started
// outside systemd (no NOTIFY_SOCKET) every call does nothing.
#ifndef VELT_SERVICE_SYSTEMD_NOTIFY_H_
#define VELT_SERVICE_SYSTEMD_NOTIFY_H_

#include <chrono>
#include <memory>

#include "platform/loop_timer.h"
#include "platform/message_loop.h"

namespace velt {

class SystemdNotifier {
 public:
  // Starts the watchdog pets on `loop` when WATCHDOG_USEC (and WATCHDOG_PID,
  // when set, naming this process) ask for them. Created on the loop's thread.
  explicit SystemdNotifier(MessageLoop& loop);
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  void Ready();
  void Stopping();

  // Time between two pets; zero when no watchdog is asked for.
  std::chrono::milliseconds pet_interval() const { return pet_interval_; }

 private:
  void Pet();

  std::chrono::milliseconds pet_interval_{0};
  std::unique_ptr<LoopTimer> pet_timer_;
};

}  // namespace velt

#endif  // VELT_SERVICE_SYSTEMD_NOTIFY_H_
