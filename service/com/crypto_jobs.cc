/*
 * Runs queued work on a fixed set of threads that all take jobs from one mutex-guarded deque, and
 * posts each job's end to the main loop with whatever the work threw. Run queues a job and wakes
 * one thread; the destructor sets stopping_, takes every job not yet started and joins the
 * threads.
 */
#include "service/com/crypto_jobs.h"

#include <utility>

namespace velt {

TCryptoJobs::TCryptoJobs(MessageLoop& loop, size_t threads) : loop_(loop) {
  // A thread count of zero still starts one thread, so queued work always has a taker.
  for (size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) {
    threads_.push_back(
        std::make_unique<FunctionThread>([this](FunctionThread& self) { Serve(self); }));
    threads_.back()->Start();
  }
}

TCryptoJobs::~TCryptoJobs() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t->Join();
  // `dropped` goes here, on the owner's thread, after the running work.
}

void TCryptoJobs::Run(std::function<void()> work, std::function<void(std::exception_ptr)> end) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once stopping, new work is dropped and its end never runs.
    if (stopping_) return;
    queue_.push_back({std::move(work), std::move(end)});
  }
  wake_.notify_one();
}

void TCryptoJobs::Serve(FunctionThread&) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a non-empty queue, so no job starts once the destructor has begun.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::exception_ptr failure;
    try {
      job.work();
    } catch (...) {
      failure = std::current_exception();
    }
    // What the work held goes with it, here; the end holds only results.
    job.work = nullptr;
    loop_.Post([end = std::move(job.end), failure] { end(failure); });
  }
}

}  // namespace velt
