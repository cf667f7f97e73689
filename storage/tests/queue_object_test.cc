#include "storage/queue_object.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/com/error_info.h"
#include "platform/files.h"
#include "platform/tests/temp_dir.h"
#include "storage/storage_codes.h"
#include "storage/tests/queue_test_support.h"

namespace velt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testing::BlobOf;
using testing::BodyOf;
using testing::MakeMessage;
using testing::RecordingListener;
using testing::WaitUntil;
using testing::WalkAll;

// Files in the queue directory, hidden ones included.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void WriteAged(const std::string& path, std::string_view data, int age_s) {
  WriteFileAtomically(path, data);
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_s;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class AQueue : public ::testing::Test {
 protected:
  ComPtr<TFSQueue> Open() { return MakeComObject<TFSQueue>(dir_.path()); }

  // Puts and commits; returns the transaction identifier.
  std::string PutCommitted(IMsgQueue* q, const std::string& id, uint8_t priority,
                           const std::string& body = "body") {
    std::string tid;
    EXPECT_EQ(q->PutMessage(MakeMessage(id, priority, body).get(), &tid), S_OK);
    EXPECT_EQ(q->Commit(tid), S_OK);
    return tid;
  }

  testing::TempDir dir_;
};

TEST_F(AQueue, ListsItsFilesByPriorityThenAge) {
  WriteAged(dir_ / "A.3", "x", 20);
  WriteAged(dir_ / "B.7", "x", 10);
  WriteAged(dir_ / "C.3", "x", 30);  // older than A
  WriteAged(dir_ / "D", "x", 10);
  auto q = Open();
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("B", "D", "C", "A"));

  WriteAged(dir_ / "E.x1", "x", 40);
  EXPECT_THAT(WalkAll(Open().get()), ElementsAre("B", "E", "D", "C", "A"));
}

TEST_F(AQueue, ReportsNavigationCodesOnAnEmptyQueueAndAtBothEnds) {
  auto q = Open();
  ComPtr<IQueueNavigator> nav;
  ASSERT_EQ(q.As(&nav), S_OK);
  std::string name;
  EXPECT_EQ(nav->MoveFirst(&name), kStorageNotFound);
  EXPECT_EQ(nav->MoveLast(&name), kStorageNotFound);
  EXPECT_EQ(nav->MoveNext(&name), kStorageNotFound);
  EXPECT_EQ(nav->MovePrev(&name), kStorageNotFound);
  int32_t count = -1;
  EXPECT_EQ(nav->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0);

  PutCommitted(q.get(), "ONE", 5);
  ASSERT_EQ(nav->MoveFirst(&name), S_OK);
  EXPECT_EQ(name, "ONE");
  EXPECT_EQ(nav->MoveNext(&name), kStorageNoMoreEntries);
  EXPECT_EQ(nav->MovePrev(&name), kStorageNoMoreEntries);
  ASSERT_EQ(nav->MoveLast(&name), S_OK);
  EXPECT_EQ(name, "ONE");
}

TEST_F(AQueue, LeavesNothingAfterARollback) {
  auto q = Open();
  auto listener = MakeComObject<RecordingListener>();
  q->Advise(listener.get());
  std::string tid;
  ASSERT_EQ(q->PutMessage(MakeMessage("M1", 5).get(), &tid), S_OK);
  EXPECT_EQ(q->Rollback(tid), S_OK);
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
  EXPECT_THAT(WalkAll(q.get()), IsEmpty());
  EXPECT_EQ(q->Commit(tid), kStorageNoSuchTransaction);
  EXPECT_EQ(q->Rollback(tid), kStorageNoSuchTransaction);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(listener->calls(), 0u);
}

TEST_F(AQueue, HidesOpenTransactionsFromReadersAndWalks) {
  auto q = Open();
  std::string tid;
  ASSERT_EQ(q->PutMessage(MakeMessage("M1", 5).get(), &tid), S_OK);
  EXPECT_THAT(WalkAll(q.get()), IsEmpty());
  ComPtr<IVELTMessage> got;
  EXPECT_EQ(q->GetMessage("M1", got.Put()), kStorageNotFound);
  EXPECT_THAT(GetErrorInfo()->description, "File M1 not exists inside.");
}

TEST_F(AQueue, WritesTheFileAndNotifiesEachListenerOnceOnCommit) {
  auto q = Open();
  auto first = MakeComObject<RecordingListener>();
  auto second = MakeComObject<RecordingListener>();
  q->Advise(first.get());
  q->Advise(second.get());
  auto message = MakeMessage("01C9A2B3-0F123456-ABCD-0E10", 12, "payload");
  std::string tid;
  ASSERT_EQ(q->PutMessage(message.get(), &tid), S_OK);
  EXPECT_EQ(tid.size(), 38u);  // a GUID in registry form
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty()) << "nothing on disk before the commit";
  ASSERT_EQ(q->Commit(tid), S_OK);

  EXPECT_THAT(FilesIn(dir_.path()), ElementsAre("01C9A2B3-0F123456-ABCD-0E10.12"));
  std::string on_disk = ReadFile(dir_ / "01C9A2B3-0F123456-ABCD-0E10.12");
  auto blob = BlobOf(message.get());
  EXPECT_EQ(on_disk, std::string(blob.begin(), blob.end()));
  ASSERT_TRUE(WaitUntil([&] { return first->calls() == 1 && second->calls() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(first->ids(), ElementsAre("01C9A2B3-0F123456-ABCD-0E10"));
  EXPECT_THAT(second->ids(), ElementsAre("01C9A2B3-0F123456-ABCD-0E10"));

  ComPtr<IVELTMessage> got;
  ASSERT_EQ(q->GetMessage("01C9A2B3-0F123456-ABCD-0E10", got.Put()), S_OK);
  EXPECT_EQ(BodyOf(got.get()), "payload");
  EXPECT_EQ(q->Commit(tid), kStorageNoSuchTransaction) << "a second commit of one transaction";
}

TEST_F(AQueue, FindsTransactionsIgnoringLetterCaseAndRefusesUnknownOnes) {
  auto q = Open();
  std::string tid;
  ASSERT_EQ(q->PutMessage(MakeMessage("M1", 5).get(), &tid), S_OK);
  std::string lower = tid;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(q->Commit("{00000000-0000-0000-0000-000000000000}"), kStorageNoSuchTransaction);
  EXPECT_EQ(GetErrorInfo()->description, "No such transaction currently opened");
  EXPECT_EQ(q->Commit(lower), S_OK);
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("M1"));
}

TEST_F(AQueue, DeletesTheFileOnARemoveCommitAndNotifiesNobody) {
  auto q = Open();
  PutCommitted(q.get(), "M1", 4);
  auto listener = MakeComObject<RecordingListener>();
  q->Advise(listener.get());
  std::string tid;
  ASSERT_EQ(q->RemoveMessage("M1", &tid), S_OK);
  EXPECT_THAT(FilesIn(dir_.path()), ElementsAre("M1.4")) << "nothing changes before the commit";
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("M1"));
  ASSERT_EQ(q->Commit(tid), S_OK);
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
  EXPECT_THAT(WalkAll(q.get()), IsEmpty());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(listener->calls(), 0u);

  EXPECT_EQ(q->RemoveMessage("M1", &tid), kStorageNotFound);
  EXPECT_EQ(GetErrorInfo()->description, "Message with ID [M1] not found");
}

TEST_F(AQueue, RefusesAFileThatHoldsNoValidBlobWithTheBlobsCode) {
  auto good = MakeMessage("GOOD", 5);
  auto blob = BlobOf(good.get());
  std::string flipped(blob.begin(), blob.end());
  flipped[0] ^= 1;
  WriteAged(dir_ / "FLIP.5", flipped, 2);
  WriteAged(dir_ / "SHORT.5", "abc", 1);
  auto q = Open();
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("FLIP", "SHORT")) << "bad files stay listed";
  ComPtr<IVELTMessage> got;
  EXPECT_EQ(q->GetMessage("FLIP", got.Put()), kStorageCrcMismatch);
  EXPECT_EQ(GetErrorInfo()->description, "Error on SetMessageBlob");
  EXPECT_EQ(q->GetMessage("SHORT", got.Put()), kStorageBlobTooShort);

  // A listed file that vanished.
  std::filesystem::remove(dir_ / "SHORT.5");
  EXPECT_EQ(q->GetMessage("SHORT", got.Put()), kStorageNotFound);
  EXPECT_EQ(GetErrorInfo()->description, "File SHORT not exists.");
}

TEST_F(AQueue, RefusesUnsafeMessageIdentifiers) {
  testing::TempDir outside;
  auto q = Open();
  struct Case {
    std::string id;
    const char* reason;
  } cases[] = {
      {"../escape", "\"..\""},
      {"a/b", "separator"},
      {"a\\b", "separator"},
      {"", "empty"},
      {"bad\x01", "control"},
      {"x.y", "\".\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string tid;
    ComPtr<IVELTMessage> got;
    EXPECT_EQ(q->PutMessage(MakeMessage(c.id, 5).get(), &tid), kStorageInvalidParamType);
    EXPECT_THAT(GetErrorInfo()->description, HasSubstr(c.reason));
    EXPECT_EQ(q->GetMessage(c.id, got.Put()), kStorageInvalidParamType);
    EXPECT_EQ(q->RemoveMessage(c.id, &tid), kStorageInvalidParamType);
  }
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
}

TEST_F(AQueue, ReplacesTheEntryOfAnIdentifierCommittedAgain) {
  auto q = Open();
  PutCommitted(q.get(), "SAME", 3, "old");
  PutCommitted(q.get(), "SAME", 9, "new");
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("SAME"));
  EXPECT_THAT(FilesIn(dir_.path()), ElementsAre("SAME.9"));
  ComPtr<IVELTMessage> got;
  ASSERT_EQ(q->GetMessage("SAME", got.Put()), S_OK);
  EXPECT_EQ(BodyOf(got.get()), "new");
  // Removing it leaves nothing to find after a reload.
  std::string tid;
  ASSERT_EQ(q->RemoveMessage("SAME", &tid), S_OK);
  ASSERT_EQ(q->Commit(tid), S_OK);
  EXPECT_THAT(WalkAll(Open().get()), IsEmpty());
}

TEST_F(AQueue, KeepsPrioritiesAboveNineAcrossAReload) {
  auto q = Open();
  PutCommitted(q.get(), "LOW", 9);
  PutCommitted(q.get(), "HIGH", 200);
  PutCommitted(q.get(), "MID", 10);
  EXPECT_THAT(WalkAll(q.get()), ElementsAre("HIGH", "MID", "LOW"));
  auto reopened = Open();
  EXPECT_THAT(WalkAll(reopened.get()), ElementsAre("HIGH", "MID", "LOW"));
  ComPtr<IVELTMessage> got;
  EXPECT_EQ(reopened->GetMessage("MID", got.Put()), S_OK);
}

TEST_F(AQueue, SeesAnotherObjectsCommitsOnlyAfterReopening) {
  auto one = Open();
  auto two = Open();
  PutCommitted(one.get(), "FROM_ONE", 5);
  EXPECT_THAT(WalkAll(two.get()), IsEmpty());
  ComPtr<IVELTMessage> got;
  EXPECT_EQ(two->GetMessage("FROM_ONE", got.Put()), kStorageNotFound);
  EXPECT_THAT(WalkAll(Open().get()), ElementsAre("FROM_ONE"));
}

TEST_F(AQueue, DropsAListenerThatFailsOnce) {
  auto q = Open();
  auto failing = MakeComObject<RecordingListener>();
  auto steady = MakeComObject<RecordingListener>();
  failing->FailNext();
  q->Advise(failing.get());
  q->Advise(steady.get());
  PutCommitted(q.get(), "M1", 5);
  ASSERT_TRUE(WaitUntil([&] { return steady->calls() == 1; }));
  PutCommitted(q.get(), "M2", 5);
  ASSERT_TRUE(WaitUntil([&] { return steady->calls() == 2; }));
  EXPECT_THAT(failing->ids(), ElementsAre("M1"));
}

TEST_F(AQueue, NamesItselfAndMakesEmptyMessages) {
  auto q = Open();
  std::string name;
  ASSERT_EQ(q->GetQueueName(&name), S_OK);
  EXPECT_EQ(name, std::filesystem::path(dir_.path()).filename().string());
  ComPtr<IVELTMessage> m;
  ASSERT_EQ(q->CreateMessage(m.Put()), S_OK);
  uint32_t size = 1;
  EXPECT_EQ(m->GetMessageBlobSize(&size), S_OK);
  EXPECT_EQ(size, 0u);
}

// Writers put and commit, removers walk and take what they find, all on one
// queue object at once. Every committed message is either removed or still
// listed at the end, and the directory agrees with the list.
TEST_F(AQueue, LosesNothingUnderConcurrentPutsWalksAndRemoves) {
  auto q = Open();
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 60;
  std::atomic<int> writers_done{0};
  std::mutex removed_mu;
  std::set<std::string> removed;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string id = "W" + std::to_string(w) + "-" + std::to_string(i);
        std::string tid;
        ASSERT_EQ(q->PutMessage(MakeMessage(id, static_cast<uint8_t>(i % 12), id).get(), &tid),
                  S_OK);
        if (i % 10 == 9) {
          ASSERT_EQ(q->Rollback(tid), S_OK);
        } else {
          ASSERT_EQ(q->Commit(tid), S_OK);
        }
      }
      ++writers_done;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      ComPtr<IQueueNavigator> nav;
      ASSERT_EQ(q.As(&nav), S_OK);
      while (writers_done.load() < kWriters) {
        std::string id;
        for (HRESULT hr = nav->MoveFirst(&id); hr == S_OK; hr = nav->MoveNext(&id)) {
          ComPtr<IVELTMessage> got;
          if (q->GetMessage(id, got.Put()) != S_OK) continue;  // the other remover won
          ASSERT_EQ(BodyOf(got.get()), id);
          std::string tid;
          if (q->RemoveMessage(id, &tid) != S_OK) continue;
          ASSERT_EQ(q->Commit(tid), S_OK);
          std::lock_guard lock(removed_mu);
          removed.insert(id);  // both removers may take one message
          if (removed.size() % 7 == 0) break;  // start over now and then
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::string> listed = WalkAll(q.get());
  std::set<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      if (i % 10 != 9) expected.insert("W" + std::to_string(w) + "-" + std::to_string(i));
    }
  }
  std::set<std::string> seen(listed.begin(), listed.end());
  EXPECT_EQ(seen.size(), listed.size()) << "an identifier listed twice";
  for (const std::string& id : removed) {
    EXPECT_EQ(seen.count(id), 0u) << id << " removed yet still listed";
    seen.insert(id);
  }
  EXPECT_EQ(seen, expected) << "every committed message is listed or was removed";

  std::vector<std::string> files;
  for (const std::string& f : FilesIn(dir_.path())) files.push_back(f.substr(0, f.find('.')));
  EXPECT_THAT(files, UnorderedElementsAreArray(listed)) << "the directory agrees with the list";
  EXPECT_THAT(WalkAll(Open().get()), UnorderedElementsAreArray(listed));
}

}  // namespace
}  // namespace velt
