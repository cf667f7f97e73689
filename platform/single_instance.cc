/*
 * Creates a NamedLock and tries it once without waiting; only a successful try gives a
 * SingleInstance, which owns the held lock until it is destroyed.
 */
#include "platform/single_instance.h"

namespace velt {

std::unique_ptr<SingleInstance> SingleInstance::TryAcquire(const std::string& lock_directory,
                                                           const std::string& name) {
  auto lock = std::make_unique<NamedLock>(lock_directory, name);
  if (!lock->TryAcquire()) return nullptr;
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock)));
}

}  // namespace velt
