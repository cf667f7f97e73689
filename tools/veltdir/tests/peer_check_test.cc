/*
 * Tables PeerMayConnect's answer for root, the server's own user, velt as primary or supplementary
 * group, and other users, among them a peer whose gid equals a velt group that does not exist on
 * the system.
 */
#include "tools/veltdir/peer_check.h"

#include <gtest/gtest.h>

namespace velt {
namespace {

TEST(VeltdirPeerCheck, LetsInRootItsOwnUserAndTheGroupVeltOnly) {
  constexpr uid_t kOwn = 1000;
  constexpr gid_t kVelt = 950;
  struct Case {
    const char* why;
    PeerIdentity peer;
    std::optional<gid_t> velt;
    bool allowed;
  };
  const Case cases[] = {
      {"root", {0, 0, {}}, kVelt, true},
      {"its own user", {kOwn, 100, {}}, kVelt, true},
      {"velt as primary group", {1001, kVelt, {}}, kVelt, true},
      {"velt as supplementary group", {1001, 100, {27, kVelt}}, kVelt, true},
      {"another user", {1001, 100, {27}}, kVelt, false},
      {"another user without a velt group on the system",
       {1001, kVelt, {kVelt}},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(PeerMayConnect(c.peer, kOwn, c.velt), c.allowed);
  }
}

}  // namespace
}  // namespace velt
