/*
 * Holds one named store lock shared by the process, opened once on first use, by polling
 * TryAcquire with growing pauses until a deadline; the hold releases it on destruction.
 */
#include "trustcli/store_lock.h"

#include <memory>
#include <thread>

#include "platform/named_lock.h"
#include "trustcli/guard.h"

namespace velt::trustcli {
namespace {

NamedLock* TheLock() {
  // Initialised once even with concurrent callers; a failed open stays null for the life of the
  // process.
  static const std::unique_ptr<NamedLock> lock = []() -> std::unique_ptr<NamedLock> {
    try {
      return std::make_unique<NamedLock>("LIBTRUSTCLIMUTEX");
    } catch (...) {
      return nullptr;
    }
  }();
  return lock.get();
}

}  // namespace

StoreLockHold::StoreLockHold(std::chrono::milliseconds wait) : lock_(TheLock()) {
  if (lock_ == nullptr) throw TrustError{kSystemCall};
  // The lock file has no timed wait: try, and back off up to 20 ms between
  // tries until the bound.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    bool taken = false;
    try {
      taken = lock_->TryAcquire();
    } catch (...) {
      throw TrustError{kSystemCall};
    }
    if (taken) return;
    // Checked only after a failed try, so even a zero wait tries once.
    if (std::chrono::steady_clock::now() >= deadline) throw TrustError{kSystemCall};
    std::this_thread::sleep_for(pause);
    // Pauses run 100, 200, 400 and on to 12,800 µs, then 20,000 µs each.
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

StoreLockHold::~StoreLockHold() {
  try {
    // Exceptions are swallowed so the destructor never throws.
    lock_->Release();
  } catch (...) {
  }
}

}  // namespace velt::trustcli
