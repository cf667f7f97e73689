// The library's thread table as callers see it: a slot per thread with its
// counts of open stores, 128 slots, and a handle without a slot beyond them.
#include <barrier>
#include <thread>

#include "certkit/store/tests/store_fixture.h"

namespace velt::certkit::testing {
namespace {

// Checks the per-thread slot table through CrtThreadSlots, which reports the slots in use, the
// calling thread's slot (-1 when it has none) and that thread's counts of carrier-0 (tcp) and
// carrier-1 (local) stores; Observe wraps the call in a Slots record. The first test closes the
// fixture's handles, opens two carrier-0 stores and one carrier-1 store on one thread, and shows
// that the thread takes one slot, holds it until its last store closes, then reads -1 again. The
// second opens a store on each of 129 threads held together by two barriers: every open succeeds,
// 128 slots fill, exactly one thread reads -1, and closing all brings the count back to 0.
struct Slots {
  int used = 0, slot = 0, tcp = 0, local = 0;
};

Slots Observe() {
  Slots s;
  EXPECT_EQ(Api().CrtThreadSlots(&s.used, &s.slot, &s.tcp, &s.local), 0);
  return s;
}

using AThreadTable = StoreTest;

TEST_P(AThreadTable, CountsTheStoresOfAThreadAndFreesItsSlotWithTheLast) {
  for (CertkitStore& s : open_) Api().CrtCloseStore(&s);
  open_.clear();
  const int before = Observe().used;
  EXPECT_EQ(Observe().slot, -1);
  CertkitStore tcp1 = nullptr, tcp2 = nullptr, local = nullptr;
  ASSERT_EQ(Api().CrtOpenStore(0, 0, 0, 0, 0, &tcp1), 0);
  ASSERT_EQ(Api().CrtOpenStore(0, 0, 0, 0, 0, &tcp2), 0);
  ASSERT_EQ(Api().CrtOpenStore(1, 0, 0, 0, 0, &local), 0);
  Slots s = Observe();
  EXPECT_EQ(s.used, before + 1);
  EXPECT_GE(s.slot, 0);
  EXPECT_EQ(s.tcp, 2);
  EXPECT_EQ(s.local, 1);
  ASSERT_EQ(Api().CrtCloseStore(&tcp1), 0);
  EXPECT_EQ(tcp1, nullptr);
  EXPECT_EQ(Observe().tcp, 1);
  ASSERT_EQ(Api().CrtCloseStore(&tcp2), 0);
  EXPECT_EQ(Observe().used, before + 1);
  ASSERT_EQ(Api().CrtCloseStore(&local), 0);
  EXPECT_EQ(Observe().used, before);
  EXPECT_EQ(Observe().slot, -1);
}

TEST_P(AThreadTable, GivesThe129thThreadAHandleWithoutASlot) {
  for (CertkitStore& s : open_) Api().CrtCloseStore(&s);
  open_.clear();
  ASSERT_EQ(Observe().used, 0);
  constexpr int kThreads = 129;
  std::barrier opened(kThreads + 1);
  std::barrier close(kThreads + 1);
  std::vector<int> results(kThreads, -1), slots(kThreads, -2);
  std::vector<CertkitStore> handles(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[i] = Api().CrtOpenStore(carrier(), 0, 0, 0, 0, &handles[i]);
      int used = 0, tcp = 0, local = 0;
      Api().CrtThreadSlots(&used, &slots[i], &tcp, &local);
      opened.arrive_and_wait();
      close.arrive_and_wait();
      Api().CrtCloseStore(&handles[i]);
    });
  }
  opened.arrive_and_wait();
  EXPECT_EQ(Observe().used, 128);
  int without = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 0);
    EXPECT_NE(handles[i], nullptr);
    if (slots[i] == -1) ++without;
  }
  EXPECT_EQ(without, 1);
  close.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(Observe().used, 0);
}

INSTANTIATE_TEST_SUITE_P(InProcess, AThreadTable, ::testing::Values(3));

}  // namespace
}  // namespace velt::certkit::testing
