#include "platform/message_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/error.h"

namespace velt {

MessageLoop::MessageLoop() {
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) ThrowErrno("cannot create eventfd");
}

MessageLoop::~MessageLoop() = default;

void MessageLoop::Wake() {
  uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write needs no handling.
  [[maybe_unused]] ssize_t r = ::write(wake_fd_.get(), &one, sizeof one);
}

void MessageLoop::Post(MessageTarget* target, uint32_t message, intptr_t a, intptr_t b) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Item{target, message, a, b, {}});
  }
  Wake();
}

void MessageLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Item{nullptr, 0, 0, 0, std::move(task)});
  }
  Wake();
}

void MessageLoop::RemoveTarget(
    MessageTarget* target, const std::function<void(uint32_t, intptr_t, intptr_t)>& on_dropped) {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->target == target) {
        dropped.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (on_dropped)
    for (const Item& item : dropped) on_dropped(item.message, item.a, item.b);
}

void MessageLoop::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  Wake();
}

void MessageLoop::WatchFd(int fd, short events, std::function<void(short)> on_ready,
                          std::function<int()> timeout_ms) {
  UnwatchFd(fd);
  watches_.push_back(Watch{fd, events, std::move(on_ready), std::move(timeout_ms), {}});
}

void MessageLoop::WatchFd(int fd, std::function<short()> events,
                          std::function<void(short)> on_ready, std::function<int()> timeout_ms) {
  UnwatchFd(fd);
  watches_.push_back(Watch{fd, 0, std::move(on_ready), std::move(timeout_ms), std::move(events)});
}

void MessageLoop::UnwatchFd(int fd) {
  std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
}

size_t MessageLoop::DrainQueue() {
  uint64_t count;
  [[maybe_unused]] ssize_t r = ::read(wake_fd_.get(), &count, sizeof count);
  for (size_t handled = 0;; ++handled) {
    Item item;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || quit_) return handled;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (item.target != nullptr)
      item.target->HandleMessage(item.message, item.a, item.b);
    else if (item.task)
      item.task();
  }
}

size_t MessageLoop::RunOnce(int timeout_ms) {
  std::vector<pollfd> fds;
  fds.push_back({wake_fd_.get(), POLLIN, 0});
  for (const Watch& w : watches_) {
    fds.push_back({w.fd, w.events_now ? w.events_now() : w.events, 0});
    if (w.timeout_ms) {
      int t = w.timeout_ms();
      if (t >= 0 && (timeout_ms < 0 || t < timeout_ms)) timeout_ms = t;
    }
  }
  int n = RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), timeout_ms); });
  if (n < 0) ThrowErrno("poll failed");
  // Watches may change while handlers run, so look each one up again.
  std::vector<std::pair<int, short>> ready;
  for (size_t i = 1; i < fds.size(); ++i)
    if (n == 0 || fds[i].revents != 0) ready.emplace_back(fds[i].fd, fds[i].revents);
  size_t handled = 0;
  for (auto [fd, revents] : ready) {
    auto it = std::find_if(watches_.begin(), watches_.end(),
                           [fd = fd](const Watch& w) { return w.fd == fd; });
    if (it == watches_.end()) continue;
    if (revents != 0 || it->timeout_ms) {
      auto handler = it->on_ready;
      handler(revents);
      // A timer's call on a round that ran out is no sign of work.
      handled += revents != 0;
    }
  }
  return handled + DrainQueue();
}

bool MessageLoop::TakeQuit() {
  std::lock_guard lock(mu_);
  return std::exchange(quit_, false);
}

void MessageLoop::Run() {
  for (;;) {
    if (TakeQuit()) return;
    RunOnce(-1);
  }
}

void MessageLoop::RunUntilIdle() {
  for (;;) {
    if (TakeQuit()) return;
    if (RunOnce(0) == 0) return;
  }
}

void MessageLoop::RunFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (TakeQuit()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      RunOnce(0);
      return;
    }
    RunOnce(static_cast<int>(left.count()));
  }
}

}  // namespace velt
