// The main thread's message loop: the replacement of hidden windows and
// posted window messages. Any thread posts (target, message, a, b) or a
// closure; the owning thread handles them in posting order inside Run().
// Extra file descriptors (the bus connection) are polled beside the loop's
// own eventfd, so the bus can be served on the same thread.
//
// Post*, Quit and RemoveTarget are thread-safe; Run, RunFor, RunUntilIdle,
// WatchFd and UnwatchFd are called on the owning thread.
#ifndef VELT_PLATFORM_MESSAGE_LOOP_H_
#define VELT_PLATFORM_MESSAGE_LOOP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/unique_fd.h"

namespace velt {

// Receives posted messages on the loop's thread.
class MessageTarget {
 public:
  virtual ~MessageTarget() = default;
  virtual void HandleMessage(uint32_t message, intptr_t a, intptr_t b) = 0;
};

class MessageLoop {
 public:
  // Throws velt::Error when the eventfd cannot be created.
  MessageLoop();
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  void Post(MessageTarget* target, uint32_t message, intptr_t a = 0, intptr_t b = 0);
  void Post(std::function<void()> task);
  // Drops every queued message of `target`; call before destroying it.
  // `on_dropped` sees each dropped message (to free what it carries).
  void RemoveTarget(MessageTarget* target,
                    const std::function<void(uint32_t, intptr_t, intptr_t)>& on_dropped = {});

  // Handles messages and fd events until Quit(). An exception thrown by a
  // handler ends Run() and reaches its caller.
  void Run();
  // Handles what arrives within `timeout`, then returns (tests, shutdown drains).
  void RunFor(std::chrono::milliseconds timeout);
  // Handles the messages posted so far, those they post in turn and the
  // descriptors ready now, without waiting; returns once nothing is left
  // (a descriptor its handler leaves ready keeps it going). Lets a test
  // show that something did not happen.
  void RunUntilIdle();
  // Makes Run() return after the message being handled.
  void Quit();

  // Polls `fd` for `events` (POLLIN...); `on_ready(revents)` runs on the loop thread.
  // `timeout_ms` (optional) bounds the wait when the fd's owner needs a timer
  // (-1 = none); it is asked again on every round.
  void WatchFd(int fd, short events, std::function<void(short)> on_ready,
               std::function<int()> timeout_ms = {});
  // The same for an owner whose wanted events change (a bus connection
  // wants POLLOUT only while it has output queued): `events` is asked
  // again on every round.
  void WatchFd(int fd, std::function<short()> events, std::function<void(short)> on_ready,
               std::function<int()> timeout_ms = {});
  void UnwatchFd(int fd);

 private:
  struct Item {
    MessageTarget* target;  // null for a closure
    uint32_t message;
    intptr_t a, b;
    std::function<void()> task;
  };
  struct Watch {
    int fd;
    short events;
    std::function<void(short)> on_ready;
    std::function<int()> timeout_ms;
    std::function<short()> events_now;  // replaces `events` when set
  };

  void Wake();
  // True once after Quit(): the request is taken.
  bool TakeQuit();
  // One poll round bounded by `timeout_ms`; handles what is ready. Returns
  // the number of descriptors and messages handled.
  size_t RunOnce(int timeout_ms);
  size_t DrainQueue();

  UniqueFd wake_fd_;
  std::mutex mu_;
  std::deque<Item> queue_;  // Guarded by mu_.
  bool quit_ = false;       // Guarded by mu_.
  std::vector<Watch> watches_;
};

}  // namespace velt

#endif  // VELT_PLATFORM_MESSAGE_LOOP_H_
