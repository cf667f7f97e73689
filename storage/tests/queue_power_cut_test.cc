// Queues and storages under a simulated power cut right after a commit
// returned: whatever was committed is what the directories hold when they
// are opened again, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "storage/internal/factory.h"
#include "storage/internal/queue_files.h"
#include "storage/internal/queue_object.h"
#include "storage/internal/storage_object.h"
#include "storage/tests/queue_test_support.h"
#include "testing/fault_injection.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using Listing = std::vector<std::pair<std::string, std::string>>;  // id, body in list order

class APowerCut : public ::testing::Test {
 protected:
  // The storage "S" with its queue "Q" exist before anything is cut.
  APowerCut() { MakeStorageDirectory(Queue()); }

  std::string Storage() const { return dir_ / "S"; }
  std::string Queue() const { return dir_ / "S/Q"; }

  // Commits message `id` into "Q" through `fs`, by a queue object that is
  // gone when this returns.
  void Put(FileSystem& fs, const std::string& id, uint8_t priority, const std::string& body) {
    auto q = MakeComObject<TFSQueue>(Queue(), fs);
    std::string tid;
    ASSERT_EQ(q->PutMessage(testing::MakeMessage(id, priority, body).get(), &tid), S_OK);
    ASSERT_EQ(q->Commit(tid), S_OK);
  }
  void Remove(FileSystem& fs, const std::string& id) {
    auto q = MakeComObject<TFSQueue>(Queue(), fs);
    std::string tid;
    ASSERT_EQ(q->RemoveMessage(id, &tid), S_OK);
    ASSERT_EQ(q->Commit(tid), S_OK);
  }
  // What "Q" lists when it is opened again, with every body read back.
  Listing Listed() {
    auto q = MakeComObject<TFSQueue>(Queue());
    Listing listed;
    for (const std::string& id : testing::WalkAll(q.get())) {
      ComPtr<IVELTMessage> m;
      EXPECT_EQ(q->GetMessage(id, m.Put()), S_OK) << id << " is listed but not readable";
      listed.emplace_back(id, m ? testing::BodyOf(m.get()) : "");
    }
    return listed;
  }

  testing::TempDir dir_;
};

TEST_F(APowerCut, KeepsEveryCommittedMessage) {
  testing::FaultInjectionFileSystem fs(dir_.path());
  Put(fs, "A", 1, "first");
  Put(fs, "B", 9, "second");
  fs.PowerCut();
  EXPECT_EQ(Listed(), (Listing{{"B", "second"}, {"A", "first"}})) << fs.OperationsText();
}

TEST_F(APowerCut, KeepsEveryCommittedRemoval) {
  Put(FileSystem::Default(), "A", 1, "first");
  Put(FileSystem::Default(), "B", 9, "second");
  testing::FaultInjectionFileSystem fs(dir_.path());
  Remove(fs, "A");
  fs.PowerCut();
  EXPECT_EQ(Listed(), (Listing{{"B", "second"}})) << fs.OperationsText();
}

TEST_F(APowerCut, KeepsTheLastCommitOfAMessageCommittedAgainUnderAnotherPriority) {
  Put(FileSystem::Default(), "A", 1, "first");
  testing::FaultInjectionFileSystem fs(dir_.path());
  Put(fs, "A", 9, "again");
  fs.PowerCut();
  EXPECT_EQ(Listed(), (Listing{{"A", "again"}})) << fs.OperationsText();
}

TEST_F(APowerCut, KeepsCommittedStoragesAndQueueCreationsAndDeletions) {
  const struct {
    const char* what;
    std::function<void(FileSystem& fs)> commit;
    std::vector<std::string> storages;  // under the base directory
    std::vector<std::string> queues;    // of "S"
  } cases[] = {
      {"a storage created",
       [&](FileSystem& fs) {
         auto factory = MakeComObject<TQueueStorageFactory>(fs);
         const StorageParam params[] = {dir_.path()};
         ASSERT_EQ(factory->CreateStorage(0, "T", params), S_OK);
       },
       {"S", "T"},
       {"Q"}},
      {"a queue created",
       [&](FileSystem& fs) {
         auto storage = MakeComObject<TQueueStorage>(Storage(), 0, fs);
         std::string tid;
         ASSERT_EQ(storage->CreateQueue("NEW", &tid), S_OK);
         ASSERT_EQ(storage->Commit(tid), S_OK);
       },
       {"S"},
       {"NEW", "Q"}},
      {"a queue deleted",
       [&](FileSystem& fs) {
         auto storage = MakeComObject<TQueueStorage>(Storage(), 0, fs);
         std::string tid;
         ASSERT_EQ(storage->DeleteQueue("Q", &tid), S_OK);
         ASSERT_EQ(storage->Commit(tid), S_OK);
       },
       {"S"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteDirectoryTree(dir_ / "T");
    DeleteDirectoryTree(Storage());
    MakeStorageDirectory(Queue());
    testing::FaultInjectionFileSystem fs(dir_.path());
    c.commit(fs);
    fs.PowerCut();
    std::vector<std::string> storages = ListStorageDirectory(dir_.path());
    std::vector<std::string> queues = ListStorageDirectory(Storage());
    std::sort(storages.begin(), storages.end());
    std::sort(queues.begin(), queues.end());
    EXPECT_EQ(storages, c.storages) << fs.OperationsText();
    EXPECT_EQ(queues, c.queues) << fs.OperationsText();
  }
}

}  // namespace
}  // namespace velt
