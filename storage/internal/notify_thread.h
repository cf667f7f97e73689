// The notify thread of a queue object and the queue's listener list.
//
// A committed add queues a notification: the identifier and a copy of the
// listener list holding one reference per listener, so a listener stays
// alive until its call is made even if it is unadvised meanwhile. The
// thread takes the newest pending notification first and calls
// MessageArrived on each listener that is still advised; a listener whose
// call fails (or throws) is unadvised. Unadvise returns only when no call to
// that listener is in progress, so that its owner may free it right after
// (a listener unadvising itself from inside its call does not wait).
//
// The thread starts with the first Advise (without a listener nothing is
// ever queued) and lives as long as its TNotifyThread: the destructor stops it,
// drops the notifications still pending and joins it before its state is
// freed. When the destructor runs on the notify thread itself (a listener
// dropped the last reference to the queue), the thread is detached instead
// and frees the state when its loop ends. All methods are thread-safe;
// failures inside the thread and inside listener calls are swallowed.
#ifndef VELT_STORAGE_INTERNAL_NOTIFY_THREAD_H_
#define VELT_STORAGE_INTERNAL_NOTIFY_THREAD_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/com/hresult.h"
#include "storage/storage_interfaces.h"

namespace velt {

class TNotifyThread {
 public:
  // `wait_slice` bounds each wait for work of the thread (it wakes at least
  // that often even without a signal).
  explicit TNotifyThread(std::chrono::milliseconds wait_slice = std::chrono::milliseconds(10000));
  ~TNotifyThread();
  TNotifyThread(const TNotifyThread&) = delete;
  TNotifyThread& operator=(const TNotifyThread&) = delete;

  // Registers `sink` in the first empty slot or a new one. E_POINTER for null.
  HRESULT Advise(IQueueNotify* sink);
  // Empties every slot holding `sink` and waits until no call to it is in
  // progress. E_POINTER for null.
  HRESULT Unadvise(IQueueNotify* sink);
  // Number of occupied listener slots.
  size_t ListenerCount() const;

  // Queues a notification of `message_id` to the listeners advised now.
  void Enqueue(const std::string& message_id);
  // Wakes the thread to deliver what is pending.
  void Signal();

  // Wakes the thread and returns once it has delivered every notification
  // pending at the call (and those queued meanwhile) and is idle. For
  // tests, which thus show that no call is still to come; never from a
  // listener call.
  void Flush();
  // Flush() of every notify thread of the process (those of queue objects
  // a test cannot reach).
  static void FlushAll();

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);
  static void FlushState(State& state);

  std::shared_ptr<State> state_;
  std::once_flag started_;
  std::thread thread_;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_NOTIFY_THREAD_H_
