// The library's table of threads that open stores: 128 slots, each holding
// a thread and its counts of open TCP stores and of open local-socket
// stores. A thread takes its slot (or the first free one) with its first
// store and frees it when its last store closes (of whatever carrier: the
// in-process stores are counted as well, so that a slot never stays taken by
// a thread that has no store open); a thread that finds no
// free slot still gets its store, without a slot (kNoSlot).
//
// The counts are what callers can observe; the per-thread start-up they
// once counted (the socket library, the DDE client) has no counterpart here.
// The table is guarded by the library's named lock "APITRUSTCLIMUTEX"
// (waited for at most 600 s, 399 when it cannot be had) and a mutex.
// Thread-safe.
#ifndef VELT_CERTKIT_STORE_THREAD_TABLE_H_
#define VELT_CERTKIT_STORE_THREAD_TABLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velt::certkit {

class ThreadTable {
 public:
  static constexpr int kSlots = 128;
  static constexpr int kNoSlot = -1;

  static ThreadTable& Instance();

  // Registers a store of `carrier_type` opened by the calling thread: 0
  // with `*slot` set (kNoSlot when the table is full), or 399.
  int Register(int carrier_type, int* slot);
  // Undoes Register for `slot` (nothing for kNoSlot): 0 or 399.
  int Unregister(int carrier_type, int slot);

  // Observations for tests and diagnostics.
  int UsedSlots() const;
  int SlotOfThisThread() const;  // kNoSlot when the thread has none
  int TcpCount(int slot) const;
  int LocalCount(int slot) const;

  void SetLockWait(std::chrono::milliseconds wait) { wait_ = wait; }

 private:
  struct Slot {
    uint64_t thread = 0;  // 0: free
    int tcp = 0;
    int local = 0;
    int other = 0;  // in-process stores: counted too, so their slot is freed
  };

  ThreadTable() = default;

  Slot slots_[kSlots];
  std::chrono::milliseconds wait_{600000};
};

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_STORE_THREAD_TABLE_H_
