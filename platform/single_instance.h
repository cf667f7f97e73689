// The single-instance lock of a program in its home: the named lock
// "<home>/Locks/<name>.lock", taken without waiting before anything touches
// the storage, and held for the life of the object (the process). Two
// programs on one home exclude each other; different homes are independent.
#ifndef VELT_PLATFORM_SINGLE_INSTANCE_H_
#define VELT_PLATFORM_SINGLE_INSTANCE_H_

#include <memory>
#include <string>

#include "platform/named_lock.h"

namespace velt {

class SingleInstance {
 public:
  // Takes the lock; nullptr when another instance holds it. Throws when the
  // lock file cannot be opened.
  static std::unique_ptr<SingleInstance> TryAcquire(const std::string& lock_directory,
                                                    const std::string& name);

 private:
  explicit SingleInstance(std::unique_ptr<NamedLock> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<NamedLock> lock_;
};

}  // namespace velt

#endif  // VELT_PLATFORM_SINGLE_INSTANCE_H_
