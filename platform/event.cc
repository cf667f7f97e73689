#include "platform/event.h"

namespace velt {

void Event::Set() {
  std::lock_guard lock(mu_);
  set_ = true;
  if (auto_reset_)
    cv_.notify_one();
  else
    cv_.notify_all();
}

void Event::ResetEvent() {
  std::lock_guard lock(mu_);
  set_ = false;
}

void Event::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
  if (auto_reset_) set_ = false;
}

bool Event::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return set_; })) return false;
  if (auto_reset_) set_ = false;
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

}  // namespace velt
