/*
 * Queues requested paths in a map under one mutex, and one worker thread, started lazily by the
 * first Ask, creates each file and reports failures through the callback. The destructor sets the
 * stop flag and joins that thread.
 */
#include "platform/spare_file_maker.h"

#include <fcntl.h>

#include <exception>
#include <utility>

#include "platform/error.h"

namespace velt {

SpareFileMaker::SpareFileMaker(FileSystem& fs, std::function<void(const std::string&)> on_error)
    : fs_(fs), on_error_(std::move(on_error)) {}

SpareFileMaker::~SpareFileMaker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  asked_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SpareFileMaker::Ask(const std::string& path, unsigned mode) {
  {
    std::lock_guard lock(mu_);
    // Asking again for a path that is still queued only replaces its mode, so that path is still
    // made once.
    wanted_[path] = mode;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  asked_.notify_one();
}

void SpareFileMaker::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    asked_.wait(lock, [&] { return stopping_ || !wanted_.empty(); });
    if (stopping_) return;
    // The map is ordered, so the worker takes the lexicographically smallest queued path first.
    auto [path, mode] = *wanted_.begin();
    wanted_.erase(wanted_.begin());
    // The lock is released while the file system call runs, so Ask can keep queuing without
    // waiting for a slow create.
    lock.unlock();
    try {
      if (!fs_.Open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode))
        ThrowErrno("cannot create", path);
    } catch (const std::exception& e) {
      try {
        if (on_error_) on_error_(e.what());
      } catch (...) {
        // A lost report must not end the thread.
      }
    }
    lock.lock();
  }
}

}  // namespace velt
