// A real client session uploads a message to a node running in this process
// over the fault-injecting file system; the power fails as soon as the node
// has acknowledged the whole upload. A node started again on what is left
// of its spool holds the message, whole, for its recipient.
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "testing/fault_injection.h"
#include "testing/node_client.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/veltnode/blob_routing.h"
#include "tools/veltnode/node_faults.h"
#include "tools/veltnode/node_server.h"
#include "tools/veltnode/node_spool.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSender = "C=KZ;O=TEST;CN=A";
constexpr const char* kRecipient = "C=KZ;O=TEST;CN=B";

TEST(ANodeAfterAPowerCut, HoldsEveryUploadItAcknowledged) {
  setenv("VELT_REGISTRY", "/nonexistent-velt-registry", 1);  // registration-free activation
  testing::TempDir dir;
  MakeDirectories(dir / "spool");
  testing::FaultInjectionFileSystem fs(dir / "spool");
  TEventLogging log(dir / "nodelog", "node", {}, dir / "nodelog/Locks");
  TNodeOptions options;
  options.listen_port = 0;
  options.spool = dir / "spool";
  TNodeFaults faults(options.faults);
  std::string id;
  {
    TNodeSpool spool(options.spool, log, fs);
    TNodeContext context{options, spool, faults, log};
    TNodeServer server(context);
    const uint16_t port = server.Listen();
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(stop);
    std::thread node([&] { server.Run(stop.get()); });
    {
      testing::NodeClient a(kSender, port);
      id = a.Send(kRecipient, std::vector<uint8_t>(70000, 0x5A));
      a.Start();
      // The client lets a message go only when the node reports holding it whole.
      const bool taken = testing::WaitUntil([&] { return a.Count(a.out()) == 0; }, 20s);
      a.Stop();
      EXPECT_TRUE(taken) << "the node never took the message";
    }
    uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    node.join();
  }
  fs.PowerCut();
  TNodeSpool spool(dir / "spool", log);
  auto entry = spool.Find(ParticipantKey(kRecipient), id);
  ASSERT_TRUE(entry) << fs.OperationsText();
  EXPECT_TRUE(BlobFileIsWhole(entry->path)) << fs.OperationsText();
  // Nothing of it is left to resume as an upload.
  EXPECT_EQ(spool.HeldBytes(ParticipantKey(kSender), id), 0u) << fs.OperationsText();
  unsetenv("VELT_REGISTRY");
}

}  // namespace
}  // namespace velt
