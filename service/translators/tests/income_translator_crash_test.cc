// The incoming translator killed at random points of its work while every
// message is delivered again after each kill (the node delivers at least
// once): no message is lost and none reaches its application twice, and
// each has one note (made again after a kill, a note replaces the first).
#include <signal.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "service/translators/tests/translator_test_support.h"
#include "testing/child_process.h"
#include "testing/random.h"

namespace velt {
namespace {

using testing::BodyOf;
using testing::WaitUntil;
using testing::WalkAll;

class AKilledIncomeTranslator : public testing::TranslatorTest {
 protected:
  // Puts every message into "InQueue" again, as a node that lost its
  // acknowledgements does.
  void DeliverAll() {
    ComPtr<IMsgQueue> in = FreshQueue("InQueue");
    for (const std::string& id : ids_) Put(in.get(), {.id = id, .notify = 2});
  }
  // The application takes what its queue holds; answers how many it took in all.
  int Take() {
    ComPtr<IMsgQueue> app = FreshQueue("iA_1");
    if (!app) return taken_total_;
    for (const std::string& id : WalkAll(app.get())) {
      std::string transaction;
      if (app->RemoveMessage(id, &transaction) != S_OK) continue;
      if (app->Commit(transaction) != S_OK) continue;
      ++taken_[id];
      ++taken_total_;
    }
    return taken_total_;
  }
  size_t InCount() { return IdsOf("InQueue").size(); }
  std::unique_ptr<testing::ChildProcess> StartTranslator() {
    return std::make_unique<testing::ChildProcess>(INCOME_CHILD_PATH,
                                                   std::vector<std::string>{info_.home(), "1000"});
  }

  std::vector<std::string> ids_;
  std::map<std::string, int> taken_;
  int taken_total_ = 0;
};

TEST_F(AKilledIncomeTranslator, LosesNothingAndRepeatsNoMessage) {
  const uint64_t seed = testing::FreshTestSeed();
  std::mt19937_64 rng(seed);
  constexpr int kMessages = 40;
  constexpr int kKills = 6;
  // Identifiers of the system's form, whose notes have one identifier each.
  for (int i = 0; i < kMessages; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "00C0FFEE-00000000-0000-%04X", i);
    ids_.push_back(id);
  }

  for (int kill = 0; kill < kKills; ++kill) {
    DeliverAll();
    auto child = StartTranslator();
    // Killed after a random number of deliveries, or when nothing is left.
    const int until = Take() + std::uniform_int_distribution<int>(0, 8)(rng);
    ASSERT_TRUE(WaitUntil([&] { return Take() >= until || InCount() == 0; })) << "seed " << seed;
    child->Signal(SIGKILL);
    ASSERT_TRUE(child->Wait());
  }
  DeliverAll();
  auto child = StartTranslator();
  ASSERT_TRUE(WaitUntil([&] {
    Take();
    return InCount() == 0 && IdsOf("iA_1").empty();
  })) << "seed "
      << seed;
  child->Signal(SIGKILL);
  child->Wait();

  std::map<std::string, int> notes;
  for (const std::string& n : WalkAll(FreshQueue("OutQueue").get())) {
    ComPtr<IVELTMessage> m;
    ASSERT_EQ(FreshQueue("OutQueue")->GetMessage(n, m.Put()), S_OK);
    const std::string body = BodyOf(m.get());
    const size_t at = body.find("<refer_uuid>") + 12;
    ++notes[body.substr(at, body.find('<', at) - at)];
  }
  int repeated = 0, repeated_notes = 0;
  for (const std::string& id : ids_) {
    EXPECT_GE(taken_[id], 1) << id << " lost, seed " << seed;
    EXPECT_GE(notes[id], 1) << "no note for " << id << ", seed " << seed;
    repeated += std::max(taken_[id] - 1, 0);
    repeated_notes += std::max(notes[id] - 1, 0);
  }
  EXPECT_EQ(repeated, 0) << "seed " << seed;
  EXPECT_EQ(repeated_notes, 0) << "seed " << seed;
}

}  // namespace
}  // namespace velt
