// Two clients exchange 200 messages of mixed sizes through a real veltnode
// that drops connections at random points of data blocks. Each client runs
// its session in this process and reconnects at once whenever the
// connection breaks, until everything is across.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testing/node_client.h"
#include "testing/random.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::NodeClient;

// The program's registry is its own (testing/own_home.cc): the storage
// library is the one beside it.
TEST(TransferFaults, EveryMessageArrivesExactlyOnceThroughRandomDrops) {
  testing::TempDir dir;
  testing::StartedNode node = testing::StartNode(
      VELTNODE_PATH, dir, {"--drop-random", std::to_string(testing::TestSeed(20261213)) + ":0.3"});
  const int port = node.port;

  NodeClient a("C=KZ;O=TEST;CN=A", port), b("C=KZ;O=TEST;CN=B", port);
  std::mt19937 rng(testing::TestSeed(7));
  std::map<std::string, std::vector<uint8_t>> to_b, to_a;
  for (int i = 0; i < 200; ++i) {
    // Mostly small messages, every 20th one large (up to 8 MiB).
    size_t size = i % 20 == 7 ? 1 + rng() % (8u << 20) : rng() % 20000;
    std::vector<uint8_t> body = testing::RandomBytes(rng, size);
    if (i % 2 == 0)
      to_b[a.Send("C=KZ;O=TEST;CN=B", body)] = body;
    else
      to_a[b.Send("C=KZ;O=TEST;CN=A", body)] = body;
  }
  a.Start();
  b.Start();
  testing::WaitUntil(
      [&] {
        return a.Count(a.out()) == 0 && b.Count(b.out()) == 0 && a.Count(a.in()) >= 100 &&
               b.Count(b.in()) >= 100;
      },
      600s);
  a.Stop();
  b.Stop();

  EXPECT_EQ(a.Count(a.out()), 0);
  EXPECT_EQ(b.Count(b.out()), 0);
  // Exactly once: a message delivered twice (the node resends what it sent
  // before a drop hid the acknowledgement) lands under its own identifier
  // and replaces itself in the receiving queue.
  EXPECT_EQ(b.Bodies(b.in()), to_b);
  EXPECT_EQ(a.Bodies(a.in()), to_a);
  EXPECT_GT(a.sessions() + b.sessions(), 2) << "the node never dropped a connection";
}

}  // namespace
}  // namespace velt
