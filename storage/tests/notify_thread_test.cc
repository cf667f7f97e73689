/*
 * Tests the background delivery of TNotifyThread: Advise registers a listener and holds a
 * reference to it, Enqueue queues a notification only while a listener is registered, and Signal
 * or Flush wakes the thread to deliver what is pending. A pending batch goes to every listener,
 * newest first. A listener whose call fails is dropped until it is advised again. Unadvise waits
 * for a call in progress and stops later ones, including from inside that call. Destroying the
 * object releases pending notifications and listener references without delivering them, even when
 * it happens inside a listener call.
 */
#include "storage/internal/notify_thread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/com/com_object.h"
#include "platform/event.h"
#include "storage/tests/queue_test_support.h"

namespace velt {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// One Signal after three Enqueue calls makes one batch, and the expected order m3, m2, m1 shows
// that a batch is delivered newest first to each listener.
TEST(ANotifyThread, DeliversABatchNewestFirstToEveryListener) {
  auto a = MakeComObject<testing::RecordingListener>();
  auto b = MakeComObject<testing::RecordingListener>();
  TNotifyThread notify;
  ASSERT_EQ(notify.Advise(a.get()), S_OK);
  ASSERT_EQ(notify.Advise(b.get()), S_OK);
  notify.Enqueue("m1");
  notify.Enqueue("m2");
  notify.Enqueue("m3");
  notify.Signal();
  ASSERT_TRUE(testing::WaitUntil([&] { return a->calls() == 3 && b->calls() == 3; }));
  EXPECT_THAT(a->ids(), ElementsAre("m3", "m2", "m1"));
  EXPECT_THAT(b->ids(), ElementsAre("m3", "m2", "m1"));
}

TEST(ANotifyThread, DropsAListenerWhoseCallFailsOnce) {
  auto failing = MakeComObject<testing::RecordingListener>();
  auto steady = MakeComObject<testing::RecordingListener>();
  TNotifyThread notify;
  notify.Advise(failing.get());
  notify.Advise(steady.get());
  // The next call to this listener fails, so the notify thread is expected to drop it after
  // delivering m1 while the other listener keeps hearing.
  failing->FailNext();
  notify.Enqueue("m1");
  notify.Signal();
  ASSERT_TRUE(testing::WaitUntil([&] { return steady->calls() == 1; }));
  // Waiting on the count rather than on calls makes sure the removal happened before m2 is queued,
  // so the later check on `failing` cannot race it.
  ASSERT_TRUE(testing::WaitUntil([&] { return notify.ListenerCount() == 1; }));
  notify.Enqueue("m2");
  notify.Signal();
  ASSERT_TRUE(testing::WaitUntil([&] { return steady->calls() == 2; }));
  EXPECT_THAT(failing->ids(), ElementsAre("m1"));

  // Advised again, it hears again, in the slot the failure emptied.
  notify.Advise(failing.get());
  notify.Enqueue("m3");
  notify.Signal();
  ASSERT_TRUE(testing::WaitUntil([&] { return failing->calls() == 2; }));
  EXPECT_EQ(notify.ListenerCount(), 2u);
}

// before_call blocks the delivery thread inside the first call until `release` is set, so the
// Unadvise started on another thread has a call in progress to wait for.
TEST(ANotifyThread, UnadviseWaitsForTheCallInProgressAndStopsLaterOnes) {
  auto sink = MakeComObject<testing::RecordingListener>();
  Event entered(Event::Reset::kManual);
  Event release(Event::Reset::kManual);
  sink->before_call = [&](const std::string&) {
    entered.Set();
    release.Wait();
  };
  TNotifyThread notify;
  notify.Advise(sink.get());
  notify.Enqueue("m1");
  notify.Enqueue("m2");
  notify.Signal();
  ASSERT_TRUE(entered.WaitFor(5s));
  // Run asynchronously because Unadvise is expected to block until the blocked call returns.
  auto unadvised = std::async(std::launch::async, [&] { return notify.Unadvise(sink.get()); });
  EXPECT_EQ(unadvised.wait_for(100ms), std::future_status::timeout)
      << "Unadvise returned while the listener was still being called";
  release.Set();
  EXPECT_EQ(unadvised.get(), S_OK);
  // The blocked call was for m2, the newest of the batch; m1 was still pending and never reaches
  // the listener once Unadvise returns.
  EXPECT_EQ(sink->calls(), 1u);
  // The other notification, already queued, is not delivered to it.
  notify.Enqueue("m3");
  // With no listener left, m3 is not queued, so Flush returns with nothing delivered and the
  // record below is final.
  notify.Flush();
  EXPECT_THAT(sink->ids(), ElementsAre("m2"));
}

TEST(ANotifyThread, LetsAListenerUnadviseItselfFromItsCall) {
  auto sink = MakeComObject<testing::RecordingListener>();
  TNotifyThread notify;
  // Unadvise runs on the delivery thread inside the listener's own call; it must return rather
  // than wait for the call that invoked it.
  sink->before_call = [&](const std::string&) { notify.Unadvise(sink.get()); };
  notify.Advise(sink.get());
  notify.Enqueue("m1");
  notify.Signal();
  ASSERT_TRUE(testing::WaitUntil([&] { return sink->calls() == 1; }));
  EXPECT_EQ(notify.ListenerCount(), 0u);
}

TEST(ANotifyThread, DropsPendingNotificationsAndTheirReferencesWhenDestroyed) {
  auto sink = MakeComObject<testing::RecordingListener>();
  {
    TNotifyThread notify;
    notify.Advise(sink.get());
    notify.Enqueue("never");          // not signalled
    EXPECT_EQ(sink->RefCount(), 3u);  // ours, the slot, the queued copy
  }
  // Leaving the scope released the slot's reference and the queued copy without delivering
  // "never".
  EXPECT_EQ(sink->RefCount(), 1u);
  EXPECT_EQ(sink->calls(), 0u);
}

TEST(ANotifyThread, QueuesNothingWithoutListeners) {
  auto sink = MakeComObject<testing::RecordingListener>();
  TNotifyThread notify;
  // Enqueued with no listener, "before" is discarded and not delivered after a listener is
  // advised; the Signal below finds nothing pending.
  notify.Enqueue("before");
  notify.Advise(sink.get());
  notify.Signal();
  notify.Enqueue("after");
  notify.Flush();
  EXPECT_THAT(sink->ids(), ElementsAre("after"));
}

TEST(ANotifyThread, FlushReturnsOnceEverythingPendingIsDelivered) {
  auto sink = MakeComObject<testing::RecordingListener>();
  TNotifyThread notify;
  notify.Advise(sink.get());
  notify.Flush();  // nothing pending: returns at once
  notify.Enqueue("m1");
  notify.Enqueue("m2");
  notify.Flush();  // wakes the thread itself
  // Newest first, as for a signalled batch.
  EXPECT_THAT(sink->ids(), ElementsAre("m2", "m1"));
}

TEST(ANotifyThread, SurvivesBeingDestroyedFromInsideAListenerCall) {
  auto sink = MakeComObject<testing::RecordingListener>();
  auto notify = std::make_unique<TNotifyThread>();
  std::atomic<bool> destroyed{false};
  sink->before_call = [&](const std::string&) {
    // Destroys the TNotifyThread from its own delivery thread; the test only requires that this
    // completes and that every reference to the listener is then released.
    notify.reset();
    destroyed = true;
  };
  notify->Advise(sink.get());
  notify->Enqueue("m1");
  notify->Signal();
  ASSERT_TRUE(testing::WaitUntil([&] { return destroyed.load(); }));
  ASSERT_TRUE(testing::WaitUntil([&] { return sink->RefCount() == 1; }));
}

TEST(ANotifyThread, RefusesANullListener) {
  TNotifyThread notify;
  // A null listener is refused with E_POINTER by both calls, without touching the list.
  EXPECT_EQ(notify.Advise(nullptr), E_POINTER);
  EXPECT_EQ(notify.Unadvise(nullptr), E_POINTER);
}

}  // namespace
}  // namespace velt
