// The store lock "LIBTRUSTCLIMUTEX": serialises the operations that change
// or rebuild stores, across the threads of this process and the processes
// sharing the home (a lock file in "<home>/Locks", platform/named_lock.h).
// The lock is opened on first use; when it cannot be, every later wait
// fails. A wait is bounded: a StoreLockHold that cannot get the lock within
// the bound throws 399. Thread-safe.
#ifndef VELT_TRUSTCLI_STORE_LOCK_H_
#define VELT_TRUSTCLI_STORE_LOCK_H_

#include <chrono>

namespace velt {
class NamedLock;
}

namespace velt::trustcli {

inline constexpr std::chrono::milliseconds kStoreLockWait{120000};

// Holds the store lock for its lifetime.
class StoreLockHold {
 public:
  // Waits at most `wait`; throws TrustError{399} on failure or time-out.
  explicit StoreLockHold(std::chrono::milliseconds wait = kStoreLockWait);
  ~StoreLockHold();
  StoreLockHold(const StoreLockHold&) = delete;
  StoreLockHold& operator=(const StoreLockHold&) = delete;

 private:
  NamedLock* lock_;
};

}  // namespace velt::trustcli

#endif  // VELT_TRUSTCLI_STORE_LOCK_H_
