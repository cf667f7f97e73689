// Named lock shared by processes and threads: the lock file
// "<directory>/<name>.lock" held with an open-file-description lock
// (F_OFD_SETLKW). Each NamedLock object opens its own description, so two
// objects of one process exclude each other just as two processes do.
// The lock is released when the object is released or destroyed, and by the
// kernel when the process dies. One object may be shared by threads: an
// in-process mutex comes first, because a second thread using the same
// open file description would otherwise be granted the lock it already
// holds. The thread that acquired is the one that releases.
#ifndef VELT_PLATFORM_NAMED_LOCK_H_
#define VELT_PLATFORM_NAMED_LOCK_H_

#include <mutex>
#include <string>

#include "platform/unique_fd.h"

namespace velt {

class NamedLock {
 public:
  // Opens (creating when needed) "<directory>/<name>.lock"; the directory is
  // created too. Throws velt::Error when the file cannot be opened. A name
  // that is not a plain file name (separators, "..", control characters) is
  // refused.
  NamedLock(const std::string& directory, const std::string& name);
  // Lock directory "<home>/Locks".
  explicit NamedLock(const std::string& name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Waits without limit. Throws on failure.
  void Acquire();
  // Takes the lock only when it is free; false when someone else holds it.
  bool TryAcquire();
  void Release();
  // True while some thread holds the lock through this object.
  bool held() const;
  const std::string& path() const { return path_; }

 private:
  bool Lock(bool wait);

  std::string path_;
  UniqueFd fd_;
  std::mutex thread_mu_;  // held by the thread that holds the lock
  mutable std::mutex state_mu_;
  bool held_ = false;  // Guarded by state_mu_.
};

}  // namespace velt

#endif  // VELT_PLATFORM_NAMED_LOCK_H_
