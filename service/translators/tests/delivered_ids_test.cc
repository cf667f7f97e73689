// The compact identifier table of the delivered record: exact for every
// text, through growth.
#include "service/translators/delivered_ids.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "testing/random.h"

namespace velt {
namespace {

std::string Id(uint64_t high, uint32_t low) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X-%08X-%04X-%04X", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>(high & 0xFFFFFFFF), low >> 16, low & 0xFFFF);
  return text;
}

TEST(DeliveredIds, KeepsEachTextApartEvenWhereTheirDigitsAgree) {
  TDeliveredIds ids;
  const std::string standard = "01C9A2B3-0F123456-ABCD-0E10";
  struct Case {
    const char* id;
    const char* why;
  } others[] = {
      {"01c9a2b3-0f123456-abcd-0e10", "the same digits in lower case"},
      {"01C9A2B30F123456ABCD0E10", "no dashes"},
      {"01C9A2B3-0F123456-ABCD-0E1", "one digit short"},
      {"01C9A2B3+0F123456-ABCD-0E10", "another separator"},
      {"OUT-1", "a peer's own name"},
  };
  ids.Set(standard, 'C');
  for (const Case& c : others) EXPECT_EQ(ids.Find(c.id), 0) << c.why;
  for (const Case& c : others) ids.Set(c.id, 'D');
  EXPECT_EQ(ids.Find(standard), 'C');
  for (const Case& c : others) EXPECT_EQ(ids.Find(c.id), 'D') << c.why;
  ids.Set(standard, 'D');
  EXPECT_EQ(ids.Find(standard), 'D') << "a later state replaces the earlier";
  EXPECT_EQ(ids.size(), 1 + std::size(others));
}

TEST(DeliveredIds, FindsEveryIdentifierAndNoOtherThroughGrowth) {
  std::mt19937_64 random(testing::TestSeed(20261213));
  TDeliveredIds ids;
  std::map<std::string, uint8_t> expected;
  // Identifiers made close together share most of their digits.
  const uint64_t base = random();
  for (int i = 0; i < 20000; ++i) {
    std::string id = Id(base + static_cast<uint64_t>(i) * 977, static_cast<uint32_t>(random()));
    uint8_t state = i % 3 == 0 ? 'D' : 'C';
    ids.Set(id, state);
    expected[id] = state;
  }
  EXPECT_EQ(ids.size(), expected.size());
  for (const auto& [id, state] : expected) ASSERT_EQ(ids.Find(id), state) << id;
  for (int i = 0; i < 2000; ++i) {
    std::string id = Id(random(), static_cast<uint32_t>(random()));
    if (expected.count(id) == 0) {
      ASSERT_EQ(ids.Find(id), 0) << id;
    }
  }
}

}  // namespace
}  // namespace velt
