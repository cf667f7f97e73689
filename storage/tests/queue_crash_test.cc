// A child process commits messages into a queue in a loop and is killed
// with SIGKILL at a random moment after its first commit; the queue must
// then reopen with every message whose commit had returned, each readable,
// and no partial file.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "storage/internal/queue_object.h"
#include "storage/tests/queue_test_support.h"
#include "testing/random.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

// Runs in the child: commits messages "R<round>-<n>" with 8 KiB bodies and
// reports each identifier on `report_fd` once its commit returned.
[[noreturn]] void CommitForever(const std::string& dir, int round, int report_fd) {
  auto q = MakeComObject<TFSQueue>(dir);
  const std::string body(8192, 'b');
  for (int n = 0;; ++n) {
    std::string id = "R" + std::to_string(round) + "-" + std::to_string(n);
    std::string tid;
    if (q->PutMessage(testing::MakeMessage(id, static_cast<uint8_t>(n % 16), body).get(), &tid) !=
            S_OK ||
        q->Commit(tid) != S_OK) {
      _exit(2);
    }
    std::string line = id + "\n";
    if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  }
}

TEST(AQueueUnderSigkill, KeepsEveryCommittedMessageReadable) {
  testing::TempDir dir;
  std::mt19937 random(testing::FreshTestSeed());
  std::set<std::string> committed;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      CommitForever(dir.path(), round, fds[1]);
    }
    ::close(fds[1]);
    // The kill comes at a random point of the commits, once they run.
    std::string reported;
    char buf[4096];
    pollfd first_commit = {fds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&first_commit, 1, 10000), 1) << "no commit returned within 10 s";
    if (first_commit.revents != 0) {
      ssize_t first = ::read(fds[0], buf, sizeof buf);
      if (first > 0) reported.append(buf, static_cast<size_t>(first));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reported.append(buf, n);
    ::close(fds[0]);
    for (size_t at = 0, end; (end = reported.find('\n', at)) != std::string::npos; at = end + 1) {
      committed.insert(reported.substr(at, end - at));
    }

    auto q = MakeComObject<TFSQueue>(dir.path());
    std::vector<std::string> listed = testing::WalkAll(q.get());
    std::set<std::string> listed_set(listed.begin(), listed.end());
    for (const std::string& id : committed) {
      EXPECT_EQ(listed_set.count(id), 1u) << id << " was committed but is lost";
    }
    // Every listed file is whole, including one whose commit was cut off
    // after its rename.
    for (const std::string& id : listed) {
      ComPtr<IVELTMessage> m;
      ASSERT_EQ(q->GetMessage(id, m.Put()), S_OK) << id << " is listed but not readable";
      EXPECT_EQ(testing::BodyOf(m.get()), std::string(8192, 'b'));
    }
    // Temporary files of the killed commit are gone after the next commit
    // (opening the queue deletes nothing).
    std::string tid;
    ASSERT_EQ(
        q->PutMessage(
            testing::MakeMessage("P" + std::to_string(round), 1, std::string(8192, 'b')).get(),
            &tid),
        S_OK);
    ASSERT_EQ(q->Commit(tid), S_OK);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
  }
  EXPECT_GT(committed.size(), 12u) << "the child committed too little to prove anything";
}

}  // namespace
}  // namespace velt
