// The library's named lock "APITRUSTCLIMUTEX" of the home, taken with a
// bounded wait: what loading the provider and the store's thread table run
// under. held() is false when the wait ran out or the lock file could not
// be opened (callers answer 399). Released when the object goes. One thread.
#ifndef VELT_CERTKIT_PROVIDER_LIBRARY_LOCK_H_
#define VELT_CERTKIT_PROVIDER_LIBRARY_LOCK_H_

#include <chrono>
#include <optional>

#include "platform/named_lock.h"

namespace velt::certkit {

class LibraryLock {
 public:
  explicit LibraryLock(std::chrono::milliseconds wait);
  ~LibraryLock();
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;

  bool held() const { return held_; }

 private:
  std::optional<NamedLock> lock_;
  bool held_ = false;
};

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_PROVIDER_LIBRARY_LOCK_H_
