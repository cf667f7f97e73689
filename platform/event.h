// In-process event with manual or automatic reset, the replacement of the
// named events the worker threads wait on. Thread-safe.
#ifndef VELT_PLATFORM_EVENT_H_
#define VELT_PLATFORM_EVENT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velt {

class Event {
 public:
  enum class Reset { kManual, kAuto };
  explicit Event(Reset reset = Reset::kAuto, bool initially_set = false)
      : auto_reset_(reset == Reset::kAuto), set_(initially_set) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals: wakes every waiter (manual) or exactly one (auto).
  void Set();
  void ResetEvent();
  // Waits until set; an auto-reset event is cleared by the waiter it wakes.
  void Wait();
  // False when `timeout` passed without the event being set.
  bool WaitFor(std::chrono::milliseconds timeout);
  bool IsSet() const;

 private:
  const bool auto_reset_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_;  // Guarded by mu_.
};

}  // namespace velt

#endif  // VELT_PLATFORM_EVENT_H_
