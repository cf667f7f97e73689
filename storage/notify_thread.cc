#include "storage/internal/notify_thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/event.h"

namespace velt {

struct TNotifyThread::State {
  explicit State(std::chrono::milliseconds slice) : wait_slice(slice) {}

  const std::chrono::milliseconds wait_slice;
  Event event{Event::Reset::kAuto};
  std::atomic<bool> terminated{false};
  std::thread::id thread_id;  // set before the loop starts, read-only after

  struct Pending {
    std::vector<ComPtr<IQueueNotify>> listeners;
    std::string message_id;
  };

  std::mutex mu;
  std::condition_variable call_ended;
  std::condition_variable idle;                 // Flush() waits for it.
  std::vector<ComPtr<IQueueNotify>> listeners;  // Guarded by mu. Empty slots allowed.
  std::vector<Pending> pending;                 // Guarded by mu.
  IQueueNotify* calling = nullptr;              // Guarded by mu.
  bool delivering = false;                      // Guarded by mu: an entry is taken.

  bool IsAdvisedLocked(IQueueNotify* sink) const {
    return std::any_of(listeners.begin(), listeners.end(),
                       [&](const ComPtr<IQueueNotify>& l) { return l.get() == sink; });
  }
  void EmptySlotsLocked(IQueueNotify* sink) {
    for (auto& l : listeners) {
      if (l.get() == sink) l = nullptr;
    }
  }
};

namespace {

// The state of every notify thread, for FlushAll().
std::mutex g_all_mu;
std::vector<std::weak_ptr<void>>& AllStates() {
  static auto* all = new std::vector<std::weak_ptr<void>>;  // never destroyed
  return *all;
}

}  // namespace

TNotifyThread::TNotifyThread(std::chrono::milliseconds wait_slice)
    : state_(std::make_shared<State>(wait_slice)) {
  {
    std::lock_guard lock(g_all_mu);
    std::erase_if(AllStates(), [](const auto& s) { return s.expired(); });
    AllStates().push_back(state_);
  }
}

TNotifyThread::~TNotifyThread() {
  state_->terminated.store(true, std::memory_order_release);
  state_->event.Set();
  if (!thread_.joinable()) return;  // nobody ever listened
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from inside a listener call: the loop ends after that call
    // and its own reference keeps the state alive until then.
    thread_.detach();
  } else {
    thread_.join();
  }
  // Pending notifications and listener references go with the state.
}

HRESULT TNotifyThread::Advise(IQueueNotify* sink) {
  if (sink == nullptr) return E_POINTER;
  // The thread starts with the first listener: most queue objects (a
  // translator's view of an application queue, a round's storage) never
  // have one, and a thread per object would cost each of them a start.
  std::call_once(started_, [&] { thread_ = std::thread(&TNotifyThread::Run, state_); });
  std::lock_guard lock(state_->mu);
  for (auto& l : state_->listeners) {
    if (!l) {
      l = ComPtr<IQueueNotify>(sink);
      return S_OK;
    }
  }
  state_->listeners.emplace_back(sink);
  return S_OK;
}

HRESULT TNotifyThread::Unadvise(IQueueNotify* sink) {
  if (sink == nullptr) return E_POINTER;
  std::unique_lock lock(state_->mu);
  state_->EmptySlotsLocked(sink);
  if (std::this_thread::get_id() != state_->thread_id) {
    state_->call_ended.wait(lock, [&] { return state_->calling != sink; });
  }
  return S_OK;
}

size_t TNotifyThread::ListenerCount() const {
  std::lock_guard lock(state_->mu);
  return static_cast<size_t>(std::count_if(state_->listeners.begin(), state_->listeners.end(),
                                           [](const auto& l) { return static_cast<bool>(l); }));
}

void TNotifyThread::Enqueue(const std::string& message_id) {
  try {
    std::lock_guard lock(state_->mu);
    State::Pending p;
    for (const auto& l : state_->listeners) {
      if (l) p.listeners.push_back(l);
    }
    if (p.listeners.empty()) return;
    p.message_id = message_id;
    state_->pending.push_back(std::move(p));
  } catch (...) {
    // A notification that cannot be queued is lost; the message is not.
  }
}

void TNotifyThread::Signal() { state_->event.Set(); }

void TNotifyThread::Flush() { FlushState(*state_); }

void TNotifyThread::FlushAll() {
  std::vector<std::shared_ptr<State>> states;
  {
    std::lock_guard lock(g_all_mu);
    for (const auto& weak : AllStates()) {
      if (auto state = weak.lock()) states.push_back(std::static_pointer_cast<State>(state));
    }
  }
  for (const auto& state : states) FlushState(*state);
}

void TNotifyThread::FlushState(State& state) {
  std::unique_lock lock(state.mu);
  // Woken only for work: a wake-up left over from an empty flush would let
  // the thread take a later notification before the ones queued with it.
  if (!state.pending.empty() || state.delivering) state.event.Set();
  state.idle.wait(lock, [&] {
    return state.terminated.load(std::memory_order_acquire) ||
           (state.pending.empty() && !state.delivering);
  });
}

void TNotifyThread::Run(std::shared_ptr<State> state) {
  {
    std::lock_guard lock(state->mu);
    state->thread_id = std::this_thread::get_id();
  }
  // A Flush() still waiting when the loop ends returns.
  struct WakeFlushesAtEnd {
    State& state;
    ~WakeFlushesAtEnd() {
      std::lock_guard lock(state.mu);
      state.idle.notify_all();
    }
  } wake_flushes_at_end{*state};
  while (!state->terminated.load(std::memory_order_acquire)) {
    if (!state->event.WaitFor(state->wait_slice)) continue;
    for (;;) {
      if (state->terminated.load(std::memory_order_acquire)) return;
      State::Pending entry;
      {
        std::lock_guard lock(state->mu);
        if (state->pending.empty()) {
          state->delivering = false;
          break;
        }
        entry = std::move(state->pending.back());  // newest first
        state->pending.pop_back();
        state->delivering = true;
      }
      for (ComPtr<IQueueNotify>& sink : entry.listeners) {
        {
          std::lock_guard lock(state->mu);
          if (state->terminated.load(std::memory_order_acquire)) return;
          if (!state->IsAdvisedLocked(sink.get())) continue;  // unadvised meanwhile
          state->calling = sink.get();
        }
        bool failed = false;
        try {
          failed = FAILED(sink->MessageArrived(entry.message_id));
        } catch (...) {
          failed = true;
        }
        {
          std::lock_guard lock(state->mu);
          state->calling = nullptr;
          if (failed) state->EmptySlotsLocked(sink.get());
        }
        state->call_ended.notify_all();
      }
    }
    state->idle.notify_all();
  }
}

}  // namespace velt
