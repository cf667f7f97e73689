#include "platform/named_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/single_instance.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

TEST(NamedLock, TwoObjectsOfOneProcessExcludeEachOther) {
  testing::TempDir dir;
  NamedLock a(dir.path(), "InQueueList");
  NamedLock b(dir.path(), "InQueueList");
  a.Acquire();
  EXPECT_FALSE(b.TryAcquire());
  a.Release();
  EXPECT_TRUE(b.TryAcquire());
  EXPECT_FALSE(a.TryAcquire());
}

TEST(NamedLock, ExcludesAnotherProcessUntilItReleasesOrDies) {
  testing::TempDir dir;
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedLock lock(dir.path(), "shared");
    lock.Acquire();
    char c = 'L';
    if (write(to_parent[1], &c, 1) != 1) _exit(2);
    if (read(to_child[0], &c, 1) != 1) _exit(3);  // hold until told
    _exit(0);                                     // dies holding the lock
  }
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  NamedLock mine(dir.path(), "shared");
  EXPECT_FALSE(mine.TryAcquire());
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(mine.TryAcquire());  // the kernel dropped the dead holder's lock
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

TEST(NamedLock, RefusesNamesThatLeaveTheDirectory) {
  testing::TempDir dir;
  for (const char* bad : {"", "..", "a/b", "a\\b", "x\ny"}) {
    EXPECT_THROW(NamedLock(dir.path(), bad), Error) << bad;
  }
}

TEST(SingleInstance, SecondInstanceOnOneHomeIsRefusedOtherHomeIsNot) {
  testing::TempDir home1, home2;
  auto first = SingleInstance::TryAcquire(home1.path(), "VELT3_Run_Mutex");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SingleInstance::TryAcquire(home1.path(), "VELT3_Run_Mutex"), nullptr);
  EXPECT_NE(SingleInstance::TryAcquire(home2.path(), "VELT3_Run_Mutex"), nullptr);
  first.reset();
  EXPECT_NE(SingleInstance::TryAcquire(home1.path(), "VELT3_Run_Mutex"), nullptr);
}

}  // namespace
}  // namespace velt

namespace velt {
namespace {

TEST(NamedLock, ThreadsSharingOneObjectExcludeEachOther) {
  testing::TempDir dir;
  NamedLock shared(dir.path(), "system");
  int inside = 0, overlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        shared.Acquire();
        if (++inside != 1) ++overlaps;
        std::this_thread::yield();
        --inside;
        shared.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_FALSE(shared.held());
}

}  // namespace
}  // namespace velt
