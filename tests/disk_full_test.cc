// A receiving service whose storage disk is full while its logs can still
// be written: it backs off instead of retrying hot, says why, and takes the
// message by itself once space returns. A sending service whose whole home
// (logs included) is full of its own unsent messages: it sends them once
// the node returns, which frees the space. A node whose spool and log fill
// up: it goes on with the recipient, whose downloads free the space. The
// service or node runs in a mount
// namespace of its own with its storage or home on a small tmpfs, which this
// test reaches through /proc/<pid>/root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/message_id.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/directory.h"
#include "testing/node_client.h"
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

// Identifiers of the messages in `dir`, a node's inbox
// ("<priority>-<sequence>-<id>").
std::set<std::string> IdsIn(const std::string& dir) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    ids.insert(name.substr(name.find('-', name.find('-') + 1) + 1));
  }
  return ids;
}

TEST(DiskFull, ANodeWhoseSpoolIsFullServesTheRecipientWhoseDownloadsFreeIt) {
  if (!CanMountInOwnNamespace())
    GTEST_SKIP() << "this machine lets no process mount a tmpfs in a namespace of its own";
  testing::TempDir dir;
  // The spool and the node's log share 1 MiB.
  const std::string root = dir / "node";
  MakeDirectories(root);
  ChildProcess node(kUnshare,
                    {"-rm", "sh", "-c",
                     "mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$1\" --listen 127.0.0.1:0 "
                     "--spool \"$0/spool\" --log \"$0/nodelog\"",
                     root, VELTNODE_PATH},
                    {}, dir / "node.out");
  int port = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::string out = ReadFileIfExists(dir / "node.out").value_or("");
        const size_t at = out.find("listening on ");
        const size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end == std::string::npos) return false;
        port = std::stoi(out.substr(out.rfind(':', end) + 1));
        return true;
      },
      10s));

  // The sender has more than the spool can hold; it fills the spool and
  // its uploads then fail, one session after the other.
  constexpr int kMessages = 10;
  testing::NodeClient a(kSender, port);
  const std::string body(200 << 10, 's');
  for (int i = 0; i < kMessages; ++i) a.Send(kReceiver, AsBytes(body));
  a.Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return a.sessions() >= 3; }, 60s));
  ASSERT_GT(a.Count(a.out()), 0) << "the spool never filled";

  // The recipient comes: every message reaches it.
  testing::NodeClient b(kReceiver, port);
  b.Start();
  EXPECT_TRUE(testing::WaitUntil([&] { return b.Count(b.in()) == kMessages; }, 60s))
      << b.Count(b.in()) << " of " << kMessages << " messages arrived";
  EXPECT_EQ(a.Count(a.out()), 0);
  b.Stop();
  a.Stop();
  node.Signal(SIGTERM);
  EXPECT_EQ(node.ExitCode(), 0);
}

TEST(DiskFull, AHomeFullOfItsOwnUnsentMessagesSendsThemOnceTheNodeReturns) {
  if (!CanMountInOwnNamespace())
    GTEST_SKIP() << "this machine lets no process mount a tmpfs in a namespace of its own";
  testing::TempDir dir;
  testing::TestHome home;
  // The node is down while the application puts; its port is kept for its return.
  int port = 0;
  {
    testing::StartedNode node = testing::StartNode(VELTNODE_PATH, dir);
    port = node.port;
  }
  home.WriteDs3(testing::NodeConnectionKeys(kSender, port));
  const std::map<std::string, std::string> env = {{"VELT_REGISTRY", dir / "registry"}};
  // The whole home, logs and locks included, on 3 MiB.
  ChildProcess service(kUnshare,
                       {"-rm", "sh", "-c",
                        "ini=$(cat \"$0/DS3.ini\") && mount -t tmpfs -o size=3m tmpfs \"$0\" && "
                        "printf '%s\\n' \"$ini\" > \"$0/DS3.ini\" && VELT_HOME=\"$0\" exec \"$1\"",
                        home.path(), DELIVERYSVC_PATH},
                       env);
  const std::string inside = "/proc/" + std::to_string(service.pid()) + "/root" + home.path();
  ASSERT_TRUE(testing::WaitForText(inside + "/Logs/system", "Режим приложения", 30s));

  // The application puts messages until the disk refuses one, then smaller
  // ones, until not even a message of one byte fits.
  std::vector<std::string> put;
  auto put_one = [&](size_t size) {
    const std::string body = dir / "body";
    WriteFileAtomically(body, std::string(size, 'b'));
    const std::string out = dir / "put.out";
    auto put_env = env;
    put_env["VELT_HOME"] = inside;
    ChildProcess veltqueue(
        VELTQUEUE_PATH,
        {"--home", inside, "put", "--queue", "oAppA_1", "--from", std::string(kSender) + ",AppA,1",
         "--to", std::string(kReceiver) + ",AppB,1", "--body", body},
        put_env, out);
    if (veltqueue.ExitCode(60s) != 0) return false;
    std::string id = ReadFile(out);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    put.push_back(id);
    return true;
  };
  bool full = false;
  for (size_t size : {size_t{256} << 10, size_t{16} << 10, size_t{1}}) {
    full = false;
    for (int n = 0; n < 20 && !full; ++n) full = !put_one(size);
  }
  ASSERT_TRUE(full) << "the disk never filled";
  ASSERT_GE(put.size(), 5u);

  // The node returns: every message reaches it within a minute, once.
  testing::StartedNode node =
      testing::StartNode(VELTNODE_PATH, dir, {}, "127.0.0.1:" + std::to_string(port));
  const std::string inbox = testing::NodeInbox(dir, kReceiver);
  EXPECT_TRUE(testing::WaitUntil([&] { return IdsIn(inbox).size() >= put.size(); }, 60s))
      << IdsIn(inbox).size() << " of " << put.size() << " messages reached the node";
  EXPECT_EQ(IdsIn(inbox), std::set<std::string>(put.begin(), put.end()));
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::FilesIn(inside + "/" + kSender + "/OutQueue") == 0; }, 30s));
  // The logs write again, and own up to what they could not write.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return Occurrences(inside + "/Logs", "Не записано строк журнала") > 0; }, 30s));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.ExitCode(), 0);
}

}  // namespace
}  // namespace velt
