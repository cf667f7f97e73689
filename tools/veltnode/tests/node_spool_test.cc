/*
 * Tests TNodeSpool on a real temporary directory: participant keys, delivery order, the done log
 * and its window, and finishing an interrupted routing. It also covers undeliverable messages and
 * eventfd wake-ups. A file system hook checks that the index and wake-up come before the inbox
 * flush, and that a failed flush makes Route throw. A restart is tested by reopening the spool
 * through ASpool::Open on the same tree.
 */
#include "tools/veltnode/node_spool.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/files.h"
#include "testing/directory_flush_hook.h"
#include "testing/temp_dir.h"
#include "tools/veltnode/tests/test_blob.h"

namespace velt {
namespace {

using testing::TempDir;

constexpr const char* kSender = "C=KZ;O=DEMO;CN=CLIENT_A";
constexpr const char* kRecipient = "C=KZ;O=DEMO;CN=CLIENT_B";

// Blanks around ";" and "=" and at both ends are dropped, then "=" becomes %3D and ";" becomes
// %3B. Dots and slashes are escaped too, so "../x" becomes one plain name, and "Б" becomes its two
// UTF-8 bytes.
TEST(ParticipantKey, IsOneSafeDirectoryNamePerParticipant) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"C=KZ;O=DEMO;CN=CLIENT_B", "C%3DKZ%3BO%3DDEMO%3BCN%3DCLIENT_B"},
      {"C=KZ; O=DEMO; CN=CLIENT_B", "C%3DKZ%3BO%3DDEMO%3BCN%3DCLIENT_B"},
      {" C = KZ ;O=DEMO;CN=CLIENT_B ", "C%3DKZ%3BO%3DDEMO%3BCN%3DCLIENT_B"},
      {"../x", "%2E%2E%2Fx"},
      {"100%", "100%25"},
      {"Б", "%D0%91"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParticipantKey(c.name), c.key) << c.name;

  std::string a(300, 'a');
  std::string b = a + "b";
  EXPECT_LE(ParticipantKey(a).size(), 200u);
  // Both names are over 200 characters, so both are cut. The CRC of the whole name at the end
  // keeps the two keys apart.
  EXPECT_NE(ParticipantKey(a), ParticipantKey(b));
}

class ASpool : public ::testing::Test {
 protected:
  ASpool() { Open(); }

  void Open(size_t done_window = TNodeSpool::kDoneWindow) {
    // The old spool goes first because it holds a reference to the old log. Its spare-file thread
    // also stops before a new spool opens the same tree.
    spool_.reset();
    log_ = std::make_unique<TEventLogging>(dir_ / "Logs", "node", nullptr, dir_ / "Locks");
    spool_ =
        std::make_unique<TNodeSpool>(dir_ / "spool", *log_, FileSystem::Default(), done_window);
  }

  // Uploads `blob` whole as sender A and routes it.
  void Upload(const std::string& id, const std::vector<uint8_t>& blob) {
    // Writes the partial file directly, as a complete upload would leave it, so that Route finds a
    // whole blob.
    WriteFileAtomically(spool_->PartialPath(ParticipantKey(kSender), id), blob);
    spool_->Route(ParticipantKey(kSender), id);
  }

  TempDir dir_;
  std::unique_ptr<TEventLogging> log_;
  std::unique_ptr<TNodeSpool> spool_;
};

TEST_F(ASpool, DeliversHigherPriorityFirstThenInArrivalOrderAlsoAfterReopening) {
  const std::string b = ParticipantKey(kRecipient);
  // Priorities 1, 5, 9 and 5 give the order keys (254,1), (250,2), (246,3) and (250,4) from (255 -
  // priority, sequence). The delivery order is therefore HIGH-1, MID-1, MID-2, LOW-1.
  Upload("LOW-1", testing::MakeBlob("LOW-1", kRecipient, 10, 1));
  Upload("MID-1", testing::MakeBlob("MID-1", kRecipient, 10, 5));
  Upload("HIGH-1", testing::MakeBlob("HIGH-1", kRecipient, 10, 9));
  Upload("MID-2", testing::MakeBlob("MID-2", kRecipient, 10, 5));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as routed" : "after reopening");
    std::vector<std::string> order;
    TNodeSpool& spool = *spool_;
    auto first = spool.First(b);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "HIGH-1");
    EXPECT_EQ(spool.Count(b), 4u);
    // Walk the order by acknowledging on a copy of the tree.
    std::filesystem::copy(dir_ / "spool", dir_ / "copy", std::filesystem::copy_options::recursive);
    {
      TNodeSpool copy(dir_ / "copy", *log_);
      while (auto next = copy.First(b)) {
        order.push_back(next->id);
        ASSERT_TRUE(copy.Acknowledge(b, next->id));
      }
      EXPECT_EQ(copy.Count(b), 0u);
    }
    std::filesystem::remove_all(dir_ / "copy");
    EXPECT_EQ(order, (std::vector<std::string>{"HIGH-1", "MID-1", "MID-2", "LOW-1"}));
    Open();
  }
  // A message routed after reopening comes after the older ones of its priority.
  Upload("MID-3", testing::MakeBlob("MID-3", kRecipient, 10, 5));
  ASSERT_TRUE(spool_->Acknowledge(b, "HIGH-1"));
  ASSERT_TRUE(spool_->Acknowledge(b, "MID-1"));
  ASSERT_TRUE(spool_->Acknowledge(b, "MID-2"));
  EXPECT_EQ(spool_->First(b)->id, "MID-3");
}

TEST_F(ASpool, RemembersCompletedUploadsAndForgetsAcknowledgedMessages) {
  const std::string a = ParticipantKey(kSender);
  const std::string b = ParticipantKey(kRecipient);
  std::vector<uint8_t> blob = testing::MakeBlob("M-1", kRecipient, 500);
  Upload("M-1", blob);
  EXPECT_TRUE(spool_->IsCompleted(a, "M-1"));
  // Routing renamed the partial file into the inbox, so the spool holds no bytes of the upload any
  // more.
  EXPECT_EQ(spool_->HeldBytes(a, "M-1"), 0u);
  auto entry = spool_->Find(b, "M-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size, blob.size());
  EXPECT_EQ(ReadFile(entry->path), std::string(blob.begin(), blob.end()));

  EXPECT_TRUE(spool_->Acknowledge(b, "M-1"));
  // A second acknowledgement finds nothing there and returns false.
  EXPECT_FALSE(spool_->Acknowledge(b, "M-1"));
  EXPECT_FALSE(FileExists(entry->path));
  Open();
  EXPECT_FALSE(spool_->Find(b, "M-1"));
  // The done identifier outlives the message, because it is read back from the done log at start.
  EXPECT_TRUE(spool_->IsCompleted(a, "M-1"));
}

// Routed uploads are remembered in a log per sender, read again at start:
// the last `window` of them, with the log kept to at most twice that. The
// marker files of an older spool count too.
TEST_F(ASpool, RemembersTheLastWindowOfRoutedUploadsAcrossARestart) {
  const std::string a = ParticipantKey(kSender);
  // An empty marker file under done/<key>/ is the form older spools used, and the spool reads it
  // at start.
  MakeDirectories(dir_ / "spool/done/" + a);
  WriteFileAtomically(dir_ / "spool/done/" + a + "/OLD-1", std::string());
  Open(/*done_window=*/3);
  EXPECT_TRUE(spool_->IsCompleted(a, "OLD-1"));
  for (int i = 1; i <= 8; ++i) {
    const std::string id = "M-" + std::to_string(i);
    Upload(id, testing::MakeBlob(id, kRecipient, 10));
  }
  // With window 3, only the last three routed uploads, M-6 to M-8, are remembered after the
  // restart, and OLD-1 is not.
  Open(/*done_window=*/3);
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spool_->IsCompleted(a, "M-" + std::to_string(i)), i >= 6);
  }
  EXPECT_FALSE(spool_->IsCompleted(a, "OLD-1"));
  const std::string log = ReadFile(dir_ / "spool/done/" + a + ".log");
  // The log is kept to at most twice the window, 6 lines, even though 8 identifiers were appended.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 6);
  // The window limits only the done identifiers; all eight messages stay in the inbox.
  EXPECT_EQ(spool_->Count(ParticipantKey(kRecipient)), 8u);
}

TEST_F(ASpool, FinishesARoutingInterruptedBetweenMarkerAndRename) {
  const std::string a = ParticipantKey(kSender);
  std::vector<uint8_t> blob = testing::MakeBlob("M-1", kRecipient, 100);
  // What a crash right after the done marker leaves behind.
  WriteFileAtomically(spool_->PartialPath(a, "M-1"), blob);
  MakeDirectories(dir_ / "spool/done/" + a);
  WriteFileAtomically(dir_ / "spool/done/" + a + "/M-1", std::string());
  // Opening the spool finds the partial file of a routed upload and routes it again.
  Open();
  EXPECT_EQ(spool_->HeldBytes(a, "M-1"), 0u);
  auto entry = spool_->Find(ParticipantKey(kRecipient), "M-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->size, blob.size());
}

TEST_F(ASpool, PutsAMessageWithoutRecipientAsideAndWakesOnlyTheRecipientsWaiters) {
  const std::string a = ParticipantKey(kSender);
  const std::string b = ParticipantKey(kRecipient);
  int for_b = ::eventfd(0, EFD_NONBLOCK);
  int for_a = ::eventfd(0, EFD_NONBLOCK);
  spool_->Subscribe(b, for_b);
  spool_->Subscribe(a, for_a);

  // The envelope's header names no recipient, so Route puts the blob under undeliverable/.
  Upload("NOBODY", testing::AssembleBlob({1, 2, 3}, "<message><header/></message>"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "spool/undeliverable"),
                          std::filesystem::directory_iterator()),
            1);
  Upload("M-1", testing::MakeBlob("M-1", kRecipient, 10));
  uint64_t count = 0;
  // One routing wrote the eventfd once, so its counter reads 1.
  EXPECT_EQ(::read(for_b, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  // For a nonblocking eventfd whose counter is zero, the read fails with -1.
  EXPECT_EQ(::read(for_a, &count, sizeof count), -1);  // nothing for A

  spool_->Unsubscribe(b, for_b);
  Upload("M-2", testing::MakeBlob("M-2", kRecipient, 10));
  // After unsubscribing, routing M-2 writes nothing to for_b.
  EXPECT_EQ(::read(for_b, &count, sizeof count), -1);
  ::close(for_a);
  ::close(for_b);
}

TEST_F(ASpool, OffersARoutedMessageToItsRecipientWhileTheInboxIsFlushed) {
  testing::DirectoryFlushHook fs;
  // Replaces the fixture's spool with one that works through the hook, so the flush of the inbox
  // can be watched.
  spool_ = std::make_unique<TNodeSpool>(dir_ / "spool", *log_, fs);
  const std::string b = ParticipantKey(kRecipient);
  int for_b = ::eventfd(0, EFD_NONBLOCK);
  spool_->Subscribe(b, for_b);
  // The inbox path is built from the canonical root, the form in which the hook receives it here.
  const std::string inbox = std::filesystem::canonical(dir_ / "spool").string() + "/inbox/" + b;
  bool flushed = false, offered = false, woken = false;
  // The hook runs inside Route, just before the inbox directory is flushed. By then the message
  // must already be in the index and the eventfd must already have been written.
  fs.before_directory_flush = [&](const std::string& path) {
    if (path != inbox) return;
    flushed = true;
    std::optional<TSpoolEntry> first = spool_->First(b);
    offered = first && first->id == "M-1";
    uint64_t count = 0;
    woken = ::read(for_b, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  };
  Upload("M-1", testing::MakeBlob("M-1", kRecipient, 10));
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(offered);
  EXPECT_TRUE(woken);

  // A flush that fails leaves the sender unacknowledged: Route fails.
  fs.fail_directory_flush = true;
  const std::string a = ParticipantKey(kSender);
  WriteFileAtomically(spool_->PartialPath(a, "M-2"), testing::MakeBlob("M-2", kRecipient, 10));
  EXPECT_THROW(spool_->Route(a, "M-2"), Error);
  spool_->Unsubscribe(b, for_b);
  ::close(for_b);
}

}  // namespace
}  // namespace velt
