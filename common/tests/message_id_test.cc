#include "common/message_id.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace velt {
namespace {

TEST(MessageId, ShapeIsFourUpperHexGroups) {
  std::regex shape("[0-9A-F]{8}-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}");
  for (int i = 0; i < 100; ++i) {
    std::string id = NewMessageId();
    EXPECT_EQ(id.size(), 27u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
  }
}

TEST(MessageId, FirstGroupCarriesTheClock) {
  // Bytes 0-3 are the low word of the time in 100 ns units: two identifiers
  // taken a few milliseconds apart differ there, and not by much.
  std::string a = NewMessageId();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string b = NewMessageId();
  uint32_t ta = std::stoul(a.substr(0, 8), nullptr, 16);
  uint32_t tb = std::stoul(b.substr(0, 8), nullptr, 16);
  uint32_t delta = tb - ta;        // wraps correctly
  EXPECT_GE(delta, 50'000u);       // >= 5 ms
  EXPECT_LT(delta, 100'000'000u);  // < 10 s
}

TEST(MessageId, DistinctAcrossThreads) {
  constexpr int kThreads = 8, kEach = 5000;
  std::mutex mu;
  std::set<std::string> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(NewMessageId());
      std::lock_guard lock(mu);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

}  // namespace
}  // namespace velt
