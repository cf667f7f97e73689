#include "certkit/store/thread_table.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "certkit/store/store_carrier.h"
#include "platform/named_lock.h"

namespace velt::certkit {

namespace {

std::mutex& TableMutex() {
  static std::mutex mu;
  return mu;
}

uint64_t ThisThread() { return static_cast<uint64_t>(::pthread_self()); }

// The library's named lock, taken with a bounded wait; held() false when
// it could not be had.
class LibraryLock {
 public:
  explicit LibraryLock(std::chrono::milliseconds wait) {
    try {
      lock_.emplace("APITRUSTCLIMUTEX");
      const auto deadline = std::chrono::steady_clock::now() + wait;
      auto pause = std::chrono::milliseconds(1);
      while (!(held_ = lock_->TryAcquire()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
      }
    } catch (...) {
      held_ = false;
    }
  }
  ~LibraryLock() {
    if (held_) lock_->Release();
  }
  bool held() const { return held_; }

 private:
  std::optional<NamedLock> lock_;
  bool held_ = false;
};

bool IsLocal(int carrier_type) {
  return carrier_type == kCarrierLocal || carrier_type == kCarrierLocalSecond;
}

}  // namespace

ThreadTable& ThreadTable::Instance() {
  static ThreadTable table;
  return table;
}

int ThreadTable::Register(int carrier_type, int* slot) {
  std::lock_guard<std::mutex> guard(TableMutex());
  const LibraryLock lock(wait_);
  if (!lock.held()) return 399;
  const uint64_t self = ThisThread();
  int found = kNoSlot;
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i].thread == self) {
      found = i;
      break;
    }
    if (found == kNoSlot && slots_[i].thread == 0) found = i;
  }
  // A free slot was remembered, but this thread may own a later one.
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i].thread == self) found = i;
  }
  *slot = found;
  if (found == kNoSlot) return 0;
  Slot& s = slots_[found];
  s.thread = self;
  if (carrier_type == kCarrierTcp) {
    ++s.tcp;
  } else if (IsLocal(carrier_type)) {
    ++s.local;
  } else {
    ++s.other;
  }
  return 0;
}

int ThreadTable::Unregister(int carrier_type, int slot) {
  if (slot < 0 || slot >= kSlots) return 0;
  std::lock_guard<std::mutex> guard(TableMutex());
  const LibraryLock lock(wait_);
  if (!lock.held()) return 399;
  Slot& s = slots_[slot];
  int& count = carrier_type == kCarrierTcp ? s.tcp : IsLocal(carrier_type) ? s.local : s.other;
  if (count > 0) --count;
  if (s.tcp == 0 && s.local == 0 && s.other == 0) s = Slot{};
  return 0;
}

int ThreadTable::UsedSlots() const {
  std::lock_guard<std::mutex> guard(TableMutex());
  return static_cast<int>(
      std::count_if(std::begin(slots_), std::end(slots_), [](const Slot& s) { return s.thread; }));
}

int ThreadTable::SlotOfThisThread() const {
  std::lock_guard<std::mutex> guard(TableMutex());
  const uint64_t self = ThisThread();
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i].thread == self) return i;
  }
  return kNoSlot;
}

int ThreadTable::TcpCount(int slot) const {
  std::lock_guard<std::mutex> guard(TableMutex());
  return slot >= 0 && slot < kSlots ? slots_[slot].tcp : 0;
}

int ThreadTable::LocalCount(int slot) const {
  std::lock_guard<std::mutex> guard(TableMutex());
  return slot >= 0 && slot < kSlots ? slots_[slot].local : 0;
}

}  // namespace velt::certkit
