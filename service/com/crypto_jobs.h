// TCryptoJobs: the threads on which the crypto objects of the bus do their
// library calls. A call into the PKI client may wait on the store's
// cross-process lock or run long over a large body, and the service's main
// thread, which serves every bus call, must never wait on it: the object
// hands the work here and answers its caller when the end comes back
// through the main loop.
//
// Work runs in arrival order on a few threads (different objects at the
// same time; one object keeps to one job at a time itself). Thread-safe.
// Destroying it waits for the running work and drops what has not started
// (its ends never run), so whatever the work holds (a crypto worker, say) is
// released before the main crypto goes.
#ifndef VELT_SERVICE_COM_CRYPTO_JOBS_H_
#define VELT_SERVICE_COM_CRYPTO_JOBS_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/message_loop.h"
#include "platform/worker_thread.h"

namespace velt {

class TCryptoJobs {
 public:
  TCryptoJobs(MessageLoop& loop, size_t threads);
  ~TCryptoJobs();
  TCryptoJobs(const TCryptoJobs&) = delete;
  TCryptoJobs& operator=(const TCryptoJobs&) = delete;

  // Runs `work` on a job thread, then `end` on the main thread with what
  // `work` threw (null when it returned).
  void Run(std::function<void()> work, std::function<void(std::exception_ptr)> end);

 private:
  struct Job {
    std::function<void()> work;
    std::function<void(std::exception_ptr)> end;
  };
  void Serve(FunctionThread& self);

  MessageLoop& loop_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // Guarded by mu_.
  bool stopping_ = false;  // Guarded by mu_.
  std::vector<std::unique_ptr<FunctionThread>> threads_;
};

}  // namespace velt

#endif  // VELT_SERVICE_COM_CRYPTO_JOBS_H_
