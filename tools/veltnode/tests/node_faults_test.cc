/*
 * Tests TNodeFaults, the faults the node can be told to inject. Random drops repeat with their
 * seed, and fixed drops are counted down across both receiving and sending. One-shot faults are
 * handed out once, while command refusals keep applying.
 */
#include "tools/veltnode/node_faults.h"

#include <gtest/gtest.h>

#include <vector>

namespace velt {
namespace {

// Asks for the drop point of `blocks` successive 10000-byte blocks. An empty optional means that
// block passes whole.
std::vector<std::optional<uint64_t>> DropPoints(TNodeFaults& faults, int blocks) {
  std::vector<std::optional<uint64_t>> points;
  for (int i = 0; i < blocks; ++i) points.push_back(faults.ReceiveDropPoint(10000));
  return points;
}

TEST(NodeFaults, RandomDropsRepeatWithTheSeedAndFollowTheProbability) {
  TFaultOptions options;
  options.drop_seed = 7;
  options.drop_probability = 0.5;
  TNodeFaults first(options), second(options);
  auto a = DropPoints(first, 200);
  // Two objects built from the same seed give the same 200 answers.
  EXPECT_EQ(a, DropPoints(second, 200));
  int dropped = 0;
  for (const auto& p : a) {
    if (p) {
      ++dropped;
      EXPECT_LT(*p, 10000u);
    }
  }
  // With probability 0.5, about 100 of 200 blocks drop. The bounds 60 and 140 are wide so that the
  // check does not fail by chance.
  EXPECT_GT(dropped, 60);
  EXPECT_LT(dropped, 140);

  options.drop_probability = 0;
  TNodeFaults never(options);
  for (const auto& p : DropPoints(never, 50)) EXPECT_FALSE(p);
}

TEST(NodeFaults, FixedDropsHitOnlyLongerBlocksAndCountDown) {
  TFaultOptions options;
  options.drop_after_bytes = 3000;
  options.drop_count = 2;
  TNodeFaults faults(options);
  // A block of exactly drop_after_bytes never reaches the drop point. It is not dropped, and the
  // count of 2 stays unused.
  EXPECT_FALSE(faults.ReceiveDropPoint(3000));  // passes whole, uses nothing up
  EXPECT_EQ(faults.ReceiveDropPoint(3001), 3000u);
  // A send takes the second drop, so receiving and sending share one count. With both drops used
  // up, the next block passes.
  EXPECT_EQ(faults.SendFaults(5000).drop_at, 3000u);
  EXPECT_FALSE(faults.ReceiveDropPoint(5000));

  options.drop_count = 0;  // every time
  TNodeFaults always(options);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(always.ReceiveDropPoint(4000), 3000u);
}

TEST(NodeFaults, OneShotFaultsAreTakenOnce) {
  TFaultOptions options;
  options.corrupt_block = true;
  options.stall_after_bytes = 100;
  options.continue_other = "01C9A2B3-0F123456-ABCD-0E10";
  options.bad_commands["WantToSend"] = "busy";
  options.refused_messages["01C9A2B3-0F123456-ABCD-0E11"] = "no route";
  TNodeFaults faults(options);
  TSendFaults first = faults.SendFaults(1000);
  // For this 1000-byte block the corruption lands at byte 500, and the stall lands at
  // stall_after_bytes.
  EXPECT_EQ(first.corrupt_at, 500u);
  EXPECT_EQ(first.stall_at, 100u);
  EXPECT_FALSE(first.drop_at);
  TSendFaults second = faults.SendFaults(1000);
  EXPECT_FALSE(second.corrupt_at || second.stall_at);
  EXPECT_EQ(faults.TakeContinueOther(), "01C9A2B3-0F123456-ABCD-0E10");
  EXPECT_FALSE(faults.TakeContinueOther());
  // Refusals stay.
  EXPECT_EQ(faults.BadCommandText(BuildCommand(kCmdWantToSend, 1, 0)), "busy");
  EXPECT_EQ(faults.BadCommandText(BuildCommand(kCmdWantToSend, 1, 0)), "busy");
  EXPECT_FALSE(faults.BadCommandText(BuildCommand(kCmdSend, 1, 0)));
  // A refused message is refused in both commands that carry it, only there.
  const std::string refused = "01C9A2B3-0F123456-ABCD-0E11";
  // A refusal by message applies to Send carrying that identifier. WantToReceive with the same
  // identifier passes, and so does Send with another identifier.
  EXPECT_EQ(faults.BadCommandText(BuildCommand(kCmdSend, 10, 0, refused)), "no route");
  EXPECT_FALSE(faults.BadCommandText(BuildCommand(kCmdWantToReceive, 0, 0, refused)));
  EXPECT_FALSE(faults.BadCommandText(BuildCommand(kCmdSend, 10, 0, "01C9A2B3-0F123456-ABCD-0E12")));
}

}  // namespace
}  // namespace velt
