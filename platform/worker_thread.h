// A worker thread with a terminate flag, the replacement of the class
// library's thread objects. The owner starts it, asks it to terminate and
// joins it; a worker never frees itself. The body must check terminated()
// at least at every bounded wait so that termination is prompt.
// Exceptions escaping the body are caught, kept, and reported by error().
#ifndef VELT_PLATFORM_WORKER_THREAD_H_
#define VELT_PLATFORM_WORKER_THREAD_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velt {

class WorkerThread {
 public:
  WorkerThread() = default;
  // Terminates and joins if still running.
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts Execute() on a new thread. REQUIRES: not started before.
  void Start();
  // Sets the terminate flag and calls OnTerminate() (to wake a waiting body).
  void Terminate();
  // Waits for the body to return. Safe to call more than once.
  void Join();
  // Terminate() then Join().
  void Stop();

  bool terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Text of an exception that ended the body, empty when none did.
  std::string error() const;

 protected:
  virtual void Execute() = 0;
  // Called by Terminate(), on the terminating thread: set events the body waits on.
  virtual void OnTerminate() {}

 private:
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;
  std::string error_;  // Guarded by mu_.
};

// A WorkerThread running a function that receives the thread (for terminated()).
class FunctionThread : public WorkerThread {
 public:
  explicit FunctionThread(std::function<void(FunctionThread&)> body) : body_(std::move(body)) {}
  ~FunctionThread() override { Stop(); }

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(FunctionThread&)> body_;
};

// Identifier of the calling thread as the logs and identifiers show it (the kernel tid).
int CurrentThreadId();

}  // namespace velt

#endif  // VELT_PLATFORM_WORKER_THREAD_H_
