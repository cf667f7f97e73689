#include "platform/worker_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>

namespace velt {

WorkerThread::~WorkerThread() {
  // Derived classes must Stop() in their own destructor, while Execute() is
  // still theirs; this is the last line of defence against a running thread.
  Stop();
}

void WorkerThread::Start() {
  running_ = true;
  thread_ = std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      error_ = e.what();
    } catch (...) {
      std::lock_guard lock(mu_);
      error_ = "unknown exception";
    }
    running_.store(false, std::memory_order_release);
  });
}

void WorkerThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  OnTerminate();
}

void WorkerThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void WorkerThread::Stop() {
  Terminate();
  Join();
}

std::string WorkerThread::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

int CurrentThreadId() {
  thread_local int tid = static_cast<int>(::syscall(SYS_gettid));
  return tid;
}

}  // namespace velt
