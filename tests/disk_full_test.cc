// A receiving service whose storage disk is full while its logs can still
// be written: it backs off instead of retrying hot, says why, and takes the
// message by itself once space returns. The service runs in a mount
// namespace of its own with its storage on a small tmpfs, which this test
// reaches through /proc/<pid>/root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/message_id.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/directory.h"
#include "testing/node_runner.h"
#include "testing/node_spool_files.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr const char* kSender = "C=KZ;O=DISK;CN=SENDER";
constexpr const char* kReceiver = "C=KZ;O=DISK;CN=RECEIVER";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Occurrences of `text` in every file of the log directory `dir`.
size_t Occurrences(const std::string& dir, const std::string& text) {
  return testing::Occurrences(testing::ReadAllFiles(dir), text);
}

bool CanMountInOwnNamespace() {
  if (::access(kUnshare, X_OK) != 0) return false;
  ChildProcess probe(kUnshare, {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /tmp"});
  return probe.ExitCode(10s) == 0;
}

TEST(DiskFull, ReceptionBacksOffSaysWhyAndResumesWhenSpaceReturns) {
  if (!CanMountInOwnNamespace())
    GTEST_SKIP() << "this machine lets no process mount a tmpfs in a namespace of its own";
  testing::TempDir dir;
  testing::TestHome home;
  // A 200 KiB message waits at the node.
  const std::string id = NewMessageId();
  testing::SpoolFor(
      dir, kReceiver, 1, id,
      testing::WholeBlob(std::string(200 << 10, 'm'), testing::Envelope(id, kSender, kReceiver)));
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir);
  home.WriteDs3(testing::NodeConnectionKeys(kReceiver, node.port));
  // The storage gets 640 KiB, of which a filler takes all but 40 KiB;
  // the raw file and the logs stay on the real disk.
  const std::string storage = home / kReceiver;
  MakeDirectories(storage);
  ChildProcess service(
      kUnshare,
      {"-rm", "sh", "-c",
       "mount -t tmpfs -o size=640k tmpfs \"$0\" && head -c 614400 /dev/zero > \"$0/filler\" && "
       "exec \"$1\"",
       storage, DELIVERYSVC_PATH},
      {{"VELT_HOME", home.path()}, {"VELT_REGISTRY", dir / "registry"}});

  const std::string comm = home / "Logs/comm";
  // Three tries one, two and four seconds apart, not thousands.
  ASSERT_TRUE(testing::WaitUntil([&] { return Occurrences(comm, "повтор через 4 с") == 1; }, 60s))
      << testing::ReadAllFiles(comm);
  EXPECT_EQ(Occurrences(comm, "Сообщение не сохранено"), 3u);
  // Nor does the session spin on the node's "Notify" while it waits.
  EXPECT_LT(Occurrences(comm, "Отправка команды WaitForNotify"), 10u);
  EXPECT_GE(Occurrences(comm, "No space left on device"), 1u) << "the reason reaches the log";
  EXPECT_EQ(testing::FilesIn(testing::NodeInbox(dir, kReceiver)), 1);

  // Space returns: the message goes in at the next try and is acknowledged.
  const std::string inside = "/proc/" + std::to_string(service.pid()) + "/root" + storage;
  ASSERT_EQ(::unlink((inside + "/filler").c_str()), 0) << inside;
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::FilesIn(testing::NodeInbox(dir, kReceiver)) == 0; }, 30s));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::FilesIn(inside + "/iapp_1") == 1; }, 30s))
      << "the message never reached its application's queue";
  service.Signal(SIGTERM);
  EXPECT_EQ(service.ExitCode(), 0);
}

}  // namespace
}  // namespace velt
