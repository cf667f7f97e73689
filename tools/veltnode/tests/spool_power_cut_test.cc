// The node's spool under a simulated power cut right after a routing or an
// acknowledgement returned: a spool opened again on the tree finds a routed
// message whole and once in its recipient's inbox and no partial upload left
// of it; an acknowledged message, whose removal is not synced, comes back
// whole (its recipient drops it) until the next routing into that inbox.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "testing/fault_injection.h"
#include "testing/temp_dir.h"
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

  // Writes `blob` whole as the sender's partial file of `id`, unsynced, as
  // a session leaves an upload that it did not sync.
  void Upload(TNodeSpool& spool, const std::string& id, const std::vector<uint8_t>& blob) {
    FileSystem& fs = spool.file_system();
    const std::string path = spool.PartialPath(a_, id);
    UniqueFd file = fs.Open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_TRUE(file) << path;
    ASSERT_TRUE(fs.WriteAll(file, blob));
  }

  testing::TempDir dir_;
  TEventLogging log_{dir_ / "Logs", "node", nullptr, dir_ / "Locks"};
  const std::string a_ = ParticipantKey(kSender);
  const std::string b_ = ParticipantKey(kRecipient);
};

TEST_F(ASpoolAfterAPowerCut, FindsEveryRoutedMessageWholeAndOnceInItsRecipientsInbox) {
  const std::vector<uint8_t> first = testing::MakeBlob("M-1", kRecipient, 5000);
  const std::vector<uint8_t> second = testing::MakeBlob("M-2", kRecipient, 3000);
  {
    // An upload from before the last start: its partial file is on disk.
    TNodeSpool spool(Root(), log_);
    Upload(spool, "M-2", second);
  }
  testing::FaultInjectionFileSystem fs(Root());
  {
    TNodeSpool spool(Root(), log_, fs);
    Upload(spool, "M-1", first);
    ASSERT_EQ(spool.Route(a_, "M-1"), b_);
    ASSERT_EQ(spool.Route(a_, "M-2"), b_);
  }
  fs.PowerCut();
  TNodeSpool spool(Root(), log_);
  for (const auto& [id, blob] : {std::pair{"M-1", first}, std::pair{"M-2", second}}) {
    SCOPED_TRACE(id);
    auto entry = spool.Find(b_, id);
    ASSERT_TRUE(entry) << fs.OperationsText();
    EXPECT_EQ(ReadFile(entry->path), std::string(blob.begin(), blob.end())) << fs.OperationsText();
    EXPECT_EQ(spool.HeldBytes(a_, id), 0u) << fs.OperationsText();
  }
  EXPECT_EQ(spool.Count(b_), 2u) << "a message routed twice\n" << fs.OperationsText();
}

TEST_F(ASpoolAfterAPowerCut, KeepsAnAcknowledgedMessageWholeOrForgetsItOnceItsInboxIsSynced) {
  const std::vector<uint8_t> blob = testing::MakeBlob("M-1", kRecipient, 100);
  struct Case {
    const char* name;
    bool route_another;  // a later routing into the same inbox
    bool back;
  };
  for (const Case& c : {Case{"alone", false, true}, Case{"then a routing", true, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string root = dir / "spool";
    MakeDirectories(root);
    {
      TNodeSpool spool(root, log_);
      Upload(spool, "M-1", blob);
      ASSERT_EQ(spool.Route(a_, "M-1"), b_);
    }
    testing::FaultInjectionFileSystem fs(root);
    {
      TNodeSpool spool(root, log_, fs);
      ASSERT_TRUE(spool.Acknowledge(b_, "M-1"));
      if (c.route_another) {
        Upload(spool, "M-2", testing::MakeBlob("M-2", kRecipient, 100));
        ASSERT_EQ(spool.Route(a_, "M-2"), b_);
      }
    }
    fs.PowerCut();
    TNodeSpool spool(root, log_);
    auto entry = spool.Find(b_, "M-1");
    ASSERT_EQ(entry.has_value(), c.back) << fs.OperationsText();
    if (entry) {
      EXPECT_EQ(ReadFile(entry->path), std::string(blob.begin(), blob.end()));
    }
  }
}

}  // namespace
}  // namespace velt
