/*
 * Checks the naming helpers for application queues and registry keys: the plain prefix,
 * application, underscore, instance form for ordinary names, and that no two distinct
 * (application, instance) pairs share a queue name or a key, even when the names themselves hold
 * the separator, digits or a colon.
 */
#include "service/config/app_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velt {
namespace {

TEST(AppQueueName, KeepsThePlainFormForNamesWithoutTheSeparator) {
  EXPECT_EQ(AppQueueName('i', "AppA", "1"), "iAppA_1");
  EXPECT_EQ(AppQueueName('o', "Платежи", "main"), "oПлатежи_main");
  EXPECT_EQ(AppQueueName('i', "", ""), "i_");
}

TEST(AppNames, GiveEveryPairOfNamesItsOwnQueueAndKey) {
  // Pairs that one plain concatenation or another would merge.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"ab", "c"},    {"a", "bc"},    {"abc", ""},  {"", "abc"},  {"A_B", "C"},
      {"A", "B_C"},   {"A_", "B"},    {"A", "_B"},  {"A", "B"},   {"A_B_C", ""},
      {"", "A_B_C"},  {"A", "B_1"},   {"A_B", "1"}, {"A_1", "1"}, {"A", "1_1"},
      {"A", "B_C_1"}, {"A_B_C", "1"}, {"1:a", "b"}, {"1", ":ab"}};
  // A set insert that returns false means an earlier pair already produced the same string, so the
  // failure prints the colliding value.
  std::set<std::string> queues, keys;
  for (const auto& [app, instance] : pairs) {
    SCOPED_TRACE(app + " / " + instance);
    EXPECT_TRUE(queues.insert(AppQueueName('i', app, instance)).second)
        << AppQueueName('i', app, instance);
    EXPECT_TRUE(keys.insert(AppRegistryKey(app, instance)).second) << AppRegistryKey(app, instance);
  }
}

}  // namespace
}  // namespace velt
