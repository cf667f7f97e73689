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
#include <thread>

#include "common/message_id.h"
#include "platform/files.h"
#include "platform/tests/child_process.h"
#include "platform/tests/temp_dir.h"
#include "tests/support/node_client.h"
#include "tests/support/node_spool_files.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr const char* kSender = "C=KZ;O=DISK;CN=SENDER";
constexpr const char* kReceiver = "C=KZ;O=DISK;CN=RECEIVER";
constexpr const char* kUnshare = "/usr/bin/unshare";

template <typename Condition>
bool WaitFor(Condition done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Occurrences of `text` in every file of the log directory `dir`.
int Occurrences(const std::string& dir, const std::string& text) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string log = ReadFileIfExists(JoinPath(dir, e->d_name)).value_or("");
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    }
    ::closedir(d);
  }
  return n;
}

bool CanMountInOwnNamespace() {
  if (::access(kUnshare, X_OK) != 0) return false;
  ChildProcess probe(kUnshare, {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /tmp"});
  return probe.ExitCode(10s) == 0;
}

TEST(DiskFull, ReceptionBacksOffSaysWhyAndResumesWhenSpaceReturns) {
  if (!CanMountInOwnNamespace())
    GTEST_SKIP() << "this machine lets no process mount a tmpfs in a namespace of its own";
  testing::TempDir dir, home;
  // A 200 KiB message waits at the node.
  const std::string id = NewMessageId();
  testing::SpoolFor(dir, kReceiver, 1, id,
                    testing::WholeBlob(std::string(200 << 10, 'm'),
                                       testing::Envelope(id, kSender, kReceiver)));
  testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir);
  WriteFileAtomically(home / "DS3.ini", std::string("[Connection]\nDSName=") + kReceiver +
                                            "\nNodeDNSName=\nNodeAddr=127.0.0.1\nNodePort=" +
                                            std::to_string(node.port) + "\nAutoConnect=1\n");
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
  ASSERT_TRUE(WaitFor([&] { return Occurrences(comm, "повтор через 4 с") == 1; }, 60s))
      << ReadFileIfExists(comm).value_or("no comm log");
  EXPECT_EQ(Occurrences(comm, "Сообщение не сохранено"), 3);
  // Nor does the session spin on the node's "Notify" while it waits.
  EXPECT_LT(Occurrences(comm, "Отправка команды WaitForNotify"), 10);
  EXPECT_GE(Occurrences(comm, "No space left on device"), 1) << "the reason reaches the log";
  EXPECT_EQ(testing::FilesIn(testing::NodeInbox(dir, kReceiver)), 1);

  // Space returns: the message goes in at the next try and is acknowledged.
  const std::string inside = "/proc/" + std::to_string(service.pid()) + "/root" + storage;
  ASSERT_EQ(::unlink((inside + "/filler").c_str()), 0) << inside;
  EXPECT_TRUE(WaitFor([&] { return testing::FilesIn(testing::NodeInbox(dir, kReceiver)) == 0; },
                      30s));
  EXPECT_TRUE(WaitFor([&] { return testing::FilesIn(inside + "/iapp_1") == 1; }, 30s))
      << "the message never reached its application's queue";
  service.Signal(SIGTERM);
  EXPECT_EQ(service.ExitCode(), 0);
}

}  // namespace
}  // namespace velt
