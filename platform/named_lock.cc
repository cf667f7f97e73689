/*
 * Guards a lock file "<directory>/<name>.lock" with an open-file-description lock held through
 * this object's own descriptor. Lock takes thread_mu_ before the kernel lock, and Release drops it
 * after the kernel lock. held_, guarded by state_mu_, records whether both are held, for held(),
 * Release and the destructor.
 */
#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/home.h"

namespace velt {
namespace {

// Like the logs beside them: the operators' group reads, nobody else.
constexpr mode_t kLockFileMode = 0640;

bool IsPlainName(const std::string& name) {
  // Refused are the empty name, "." and "..", and any name with a control byte (below 0x20 or
  // 0x7f) or either separator; bytes from 0x80 up pass.
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

}  // namespace

NamedLock::NamedLock(const std::string& name)
    : NamedLock(JoinPath(HomeDirectory(), "Locks"), name) {}

NamedLock::NamedLock(const std::string& directory, const std::string& name) {
  if (!IsPlainName(name)) throw Error(EINVAL, "invalid lock name \"" + name + "\"");
  MakeDirectories(directory);
  path_ = JoinPath(directory, name + ".lock");
  fd_ = UniqueFd::Open(path_, O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  if (!fd_) ThrowErrno("cannot open lock file", path_);
}

NamedLock::~NamedLock() {
  if (held()) Release();
}

bool NamedLock::held() const {
  std::lock_guard lock(state_mu_);
  return held_;
}

bool NamedLock::Lock(bool wait) {
  if (wait)
    thread_mu_.lock();
  else if (!thread_mu_.try_lock())
    return false;
  // The zeroed fields give start 0 and length 0, meaning the whole file, and the pid 0 that OFD
  // locks require.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int r = RetryOnEintr([&] { return ::fcntl(fd_.get(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); });
  if (r != 0) {
    // errno is saved before later calls can change it, and the thread mutex is dropped so other
    // threads can try again.
    int err = errno;
    thread_mu_.unlock();
    // On the non-blocking call a conflict reports EAGAIN or EACCES and reads as false; every other
    // error throws.
    if (!wait && (err == EAGAIN || err == EACCES)) return false;
    throw ErrnoError(err, "cannot lock", path_);
  }
  std::lock_guard lock(state_mu_);
  held_ = true;
  return true;
}

void NamedLock::Acquire() { Lock(true); }

bool NamedLock::TryAcquire() { return Lock(false); }

void NamedLock::Release() {
  {
    std::lock_guard lock(state_mu_);
    if (!held_) return;
    held_ = false;
  }
  // The file lock goes before thread_mu_. In the other order another thread could take both, and
  // this F_UNLCK would then remove that thread's new lock.
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd_.get(), F_OFD_SETLK, &fl);
  thread_mu_.unlock();
}

}  // namespace velt
