// The node's spool under a simulated power cut right after a routing or an
// acknowledgement returned: a spool opened again on the tree finds a routed
// message whole in its recipient's inbox and its upload remembered as done,
// and an acknowledged message gone.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/tests/temp_dir.h"
#include "testing/fault_injection.h"
#include "tools/veltnode/node_spool.h"
#include "tools/veltnode/tests/test_blob.h"

namespace velt {
namespace {

constexpr const char* kSender = "C=KZ;O=DEMO;CN=CLIENT_A";
constexpr const char* kRecipient = "C=KZ;O=DEMO;CN=CLIENT_B";

class ASpoolAfterAPowerCut : public ::testing::Test {
 protected:
  ASpoolAfterAPowerCut() { MakeDirectories(Root()); }

  std::string Root() const { return dir_ / "spool"; }

  // Uploads `blob` whole as the sender's partial file, unsynced as a
  // session leaves it when it did not sync, and routes it.
  void UploadAndRoute(TNodeSpool& spool, const std::string& id, const std::vector<uint8_t>& blob) {
    FileSystem& fs = spool.file_system();
    const std::string path = spool.PartialPath(a_, id);
    UniqueFd file = fs.Open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_TRUE(file) << path;
    ASSERT_TRUE(fs.WriteAll(file, blob));
    ASSERT_EQ(spool.Route(a_, id), b_);
  }

  testing::TempDir dir_;
  TEventLogging log_{dir_ / "Logs", "node", nullptr, dir_ / "Locks"};
  const std::string a_ = ParticipantKey(kSender);
  const std::string b_ = ParticipantKey(kRecipient);
};

TEST_F(ASpoolAfterAPowerCut, FindsARoutedMessageWholeInItsRecipientsInbox) {
  testing::FaultInjectionFileSystem fs(Root());
  const std::vector<uint8_t> blob = testing::MakeBlob("M-1", kRecipient, 5000);
  {
    TNodeSpool spool(Root(), log_, fs);  // its tree is new as well
    UploadAndRoute(spool, "M-1", blob);
  }
  fs.PowerCut();
  TNodeSpool spool(Root(), log_);
  auto entry = spool.Find(b_, "M-1");
  ASSERT_TRUE(entry) << fs.OperationsText();
  EXPECT_EQ(ReadFile(entry->path), std::string(blob.begin(), blob.end())) << fs.OperationsText();
  EXPECT_TRUE(spool.IsCompleted(a_, "M-1"));
  EXPECT_EQ(spool.HeldBytes(a_, "M-1"), 0u);
  EXPECT_EQ(spool.Count(b_), 1u) << "routed twice";
}

TEST_F(ASpoolAfterAPowerCut, ForgetsAnAcknowledgedMessage) {
  {
    TNodeSpool spool(Root(), log_);
    UploadAndRoute(spool, "M-1", testing::MakeBlob("M-1", kRecipient, 100));
  }
  testing::FaultInjectionFileSystem fs(Root());
  {
    TNodeSpool spool(Root(), log_, fs);
    ASSERT_TRUE(spool.Acknowledge(b_, "M-1"));
  }
  fs.PowerCut();
  TNodeSpool spool(Root(), log_);
  EXPECT_FALSE(spool.Find(b_, "M-1")) << fs.OperationsText();
  EXPECT_EQ(spool.Count(b_), 0u);
}

}  // namespace
}  // namespace velt
