// Event, WorkerThread and MessageLoop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/loop_timer.h"
#include "platform/message_loop.h"
#include "platform/worker_thread.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

// WaitFor(0ms) polls without blocking; one successful wait takes up the set state of an auto-reset
// event.
TEST(Event, AutoResetWakesOneWaiterAndClears) {
  Event e(Event::Reset::kAuto);
  EXPECT_FALSE(e.WaitFor(10ms));
  e.Set();
  EXPECT_TRUE(e.WaitFor(0ms));
  EXPECT_FALSE(e.WaitFor(0ms));  // cleared by the first wait
}

// The waiters may begin waiting before or after Set; a manual-reset event stays set, so all four
// pass either way until ResetEvent.
TEST(Event, ManualResetStaysSetForEveryWaiter) {
  Event e(Event::Reset::kManual);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      e.Wait();
      ++woken;
    });
  e.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(e.IsSet());
  e.ResetEvent();
  EXPECT_FALSE(e.WaitFor(5ms));
}

// Its body marks `waiting` before each wait. OnTerminate sets `wake`, so a stop need not sit out
// the ten-second wait. The destructor calls Stop before the events the body uses are destroyed.
class WaitingWorker : public WorkerThread {
 public:
  ~WaitingWorker() override { Stop(); }
  Event waiting{Event::Reset::kManual};  // set when the body is about to wait
  Event wake{Event::Reset::kAuto};
  std::atomic<int> rounds{0};

 protected:
  void Execute() override {
    while (!terminated()) {
      waiting.Set();
      wake.WaitFor(10s);  // bounded, and Terminate() sets it
      ++rounds;
    }
  }
  void OnTerminate() override { wake.Set(); }
};

// The two-second bound is far below the body's ten-second wait, so passing shows that Terminate
// woke the body rather than the timeout. `rounds` shows that at least one pass finished.
TEST(WorkerThread, TerminateWakesAWaitingBodyPromptly) {
  WaitingWorker w;
  w.Start();
  ASSERT_TRUE(w.waiting.WaitFor(5s));
  auto start = std::chrono::steady_clock::now();
  w.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(w.running());
  EXPECT_GE(w.rounds, 1);
}

// The exception thrown by the body does not escape the thread; its message is kept and read
// through error() after Join.
TEST(WorkerThread, ExceptionOfTheBodyIsKept) {
  FunctionThread t([](FunctionThread&) { throw std::runtime_error("broken queue"); });
  t.Start();
  t.Join();
  EXPECT_EQ(t.error(), "broken queue");
}

// Keeps every message in arrival order and the thread that handled the last one.
struct Recorder : MessageTarget {
  std::vector<std::tuple<uint32_t, intptr_t, intptr_t>> got;
  std::thread::id thread;
  void HandleMessage(uint32_t m, intptr_t a, intptr_t b) override {
    got.emplace_back(m, a, b);
    thread = std::this_thread::get_id();
  }
};

// The Quit closure is posted after all 100 messages from the same thread, so with order kept,
// every message is handled before the loop stops. The handler ran on this thread, the one calling
// Run.
TEST(MessageLoop, PostsFromOtherThreadsAreHandledInOrderOnTheOwner) {
  MessageLoop loop;
  Recorder r;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.Post(&r, 1034, i, -i);
    loop.Post([&] { loop.Quit(); });
  });
  loop.Run();
  poster.join();
  ASSERT_EQ(r.got.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(r.got[i], std::make_tuple(1034u, intptr_t{i}, intptr_t{-i}));
  EXPECT_EQ(r.thread, std::this_thread::get_id());
}

// A message already queued for a target is dropped once the target is removed.
TEST(MessageLoop, RemovedTargetGetsNothingMore) {
  MessageLoop loop;
  Recorder r;
  loop.Post(&r, 1035);
  loop.RemoveTarget(&r);
  loop.RunUntilIdle();
  EXPECT_TRUE(r.got.empty());
}

// The message posted from inside the first handler is handled in the same RunUntilIdle call.
TEST(MessageLoop, RunUntilIdleHandlesWhatHandlersPostAndThenReturns) {
  MessageLoop loop;
  std::vector<int> order;
  loop.Post([&] {
    order.push_back(1);
    loop.Post([&] { order.push_back(2); });
  });
  loop.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  loop.RunUntilIdle();  // nothing left: returns at once
  EXPECT_EQ(order.size(), 2u);
}

// The writer thread is joined first, so the eventfd is already readable when RunUntilIdle polls.
// The callback reads the 8-byte counter once and sets `ready` to 1. UnwatchFd comes before close
// so that the loop does not keep a closed descriptor.
TEST(MessageLoop, WatchedDescriptorIsServedBesideMessages) {
  MessageLoop loop;
  int fd = eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  int ready = 0;
  loop.WatchFd(fd, POLLIN, [&](short revents) {
    uint64_t v;
    if (revents & POLLIN) ready += read(fd, &v, sizeof v) == sizeof v;
  });
  std::thread t([&] {
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), 8);
  });
  t.join();
  loop.RunUntilIdle();
  EXPECT_EQ(ready, 1);
  loop.UnwatchFd(fd);
  close(fd);
}

}  // namespace
}  // namespace velt

namespace velt {
namespace {

// A 500 ms shot would fall outside the 200 ms run anyway, so armed() being false is what shows the
// second Arm replaced the first. The 30 ms timer quits after the cancelled 10 ms one would have
// fired, so `fired` staying 1 shows Cancel worked.
TEST(LoopTimer, FiresOnceOnTheLoopAndRearmReplaces) {
  MessageLoop loop;
  int fired = 0;
  std::thread::id on;
  LoopTimer timer(loop, [&] {
    ++fired;
    on = std::this_thread::get_id();
  });
  timer.Arm(std::chrono::milliseconds(500));
  timer.Arm(std::chrono::milliseconds(10));  // replaces the first shot
  loop.RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(on, std::this_thread::get_id());
  EXPECT_FALSE(timer.armed());
  timer.Arm(std::chrono::milliseconds(10));
  timer.Cancel();
  // A later timer ends the run after the cancelled one would have fired.
  LoopTimer later(loop, [&] { loop.Quit(); });
  later.Arm(std::chrono::milliseconds(30));
  loop.Run();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace velt
