/*
 * Takes the named lock by polling TryAcquire with a pause that doubles from 1 ms up to 50 ms until
 * it succeeds or the wait's deadline passes; the destructor releases only a lock actually taken.
 */
#include "certkit/provider/library_lock.h"

#include <algorithm>
#include <thread>

namespace velt::certkit {

LibraryLock::LibraryLock(std::chrono::milliseconds wait) {
  try {
    lock_.emplace("APITRUSTCLIMUTEX");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    while (!(held_ = lock_->TryAcquire()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  } catch (...) {
    held_ = false;
  }
}

LibraryLock::~LibraryLock() {
  if (held_) lock_->Release();
}

}  // namespace velt::certkit
