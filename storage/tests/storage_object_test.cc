#include "storage/internal/storage_object.h"

#include <filesystem>
#include <string>
#include <vector>

#include "common/event_logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/com/error_info.h"
#include "platform/files.h"
#include "storage/internal/count_outgoing.h"
#include "storage/storage_codes.h"
#include "storage/tests/queue_test_support.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MakeMessage;
using ::testing::UnorderedElementsAre;
using testing::WalkAll;

class AStorage : public ::testing::Test {
 protected:
  ComPtr<TQueueStorage> Open(uint8_t type = 0) {
    return MakeComObject<TQueueStorage>(dir_.path(), type);
  }
  void CreateCommitted(IQueueStorage* s, const std::string& name) {
    std::string tid;
    ASSERT_EQ(s->CreateQueue(name, &tid), S_OK);
    ASSERT_EQ(s->Commit(tid), S_OK);
  }

  testing::TempDir dir_;
};

TEST_F(AStorage, ListsItsVisibleEntries) {
  MakeDirectories(dir_ / "OutQueue");
  MakeDirectories(dir_ / "InQueue");
  MakeDirectories(dir_ / ".hidden");
  auto s = Open();
  EXPECT_THAT(WalkAll(s.get()), UnorderedElementsAre("OutQueue", "InQueue"));
  std::string name;
  ASSERT_EQ(s->GetStorageName(&name), S_OK);
  EXPECT_EQ(name, std::filesystem::path(dir_.path()).filename().string());
  uint8_t type = 9;
  ASSERT_EQ(s->GetStorageType(&type), S_OK);
  EXPECT_EQ(type, 0);
}

TEST_F(AStorage, CreatesAQueueOnlyWhenTheTransactionCommits) {
  auto s = Open();
  std::string tid;
  ASSERT_EQ(s->CreateQueue("oApp_1", &tid), S_OK);
  EXPECT_FALSE(DirectoryExists(dir_ / "oApp_1"));
  EXPECT_THAT(WalkAll(s.get()), IsEmpty());
  ASSERT_EQ(s->Commit(tid), S_OK);
  EXPECT_TRUE(DirectoryExists(dir_ / "oApp_1"));
  EXPECT_THAT(WalkAll(s.get()), ElementsAre("oApp_1"));

  EXPECT_EQ(s->CreateQueue("oApp_1", &tid), kStorageAlreadyExists);
  EXPECT_EQ(GetErrorInfo()->description, "Queue [oApp_1] already exists");

  ASSERT_EQ(s->CreateQueue("rolled", &tid), S_OK);
  ASSERT_EQ(s->Rollback(tid), S_OK);
  EXPECT_FALSE(DirectoryExists(dir_ / "rolled"));
  EXPECT_EQ(s->Commit(tid), kStorageNoSuchTransaction);
}

TEST_F(AStorage, DeletesAQueueWithItsMessagesOnCommit) {
  auto s = Open();
  CreateCommitted(s.get(), "q");
  ComPtr<IMsgQueue> q;
  ASSERT_EQ(s->OpenQueue("q", q.Put()), S_OK);
  std::string tid;
  ASSERT_EQ(q->PutMessage(MakeMessage("M", 5).get(), &tid), S_OK);
  ASSERT_EQ(q->Commit(tid), S_OK);
  q = nullptr;

  ASSERT_EQ(s->DeleteQueue("q", &tid), S_OK);
  EXPECT_TRUE(DirectoryExists(dir_ / "q"));
  ASSERT_EQ(s->Commit(tid), S_OK);
  EXPECT_FALSE(DirectoryExists(dir_ / "q"));
  EXPECT_THAT(WalkAll(s.get()), IsEmpty());

  EXPECT_EQ(s->DeleteQueue("q", &tid), kStorageNotFound);
  EXPECT_EQ(GetErrorInfo()->description, "No queue [q] exists");
  EXPECT_EQ(s->OpenQueue("q", q.Put()), kStorageNotFound);
}

TEST_F(AStorage, OpensQueuesOnlyForTheFileSystemType) {
  MakeDirectories(dir_ / "q");
  struct Case {
    uint8_t type;
    HRESULT result;
  } cases[] = {{0, S_OK}, {1, E_NOTIMPL}, {2, E_NOTIMPL}, {7, kStorageInvalidType}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    ComPtr<IMsgQueue> q;
    EXPECT_EQ(Open(c.type)->OpenQueue("q", q.Put()), c.result);
    EXPECT_EQ(static_cast<bool>(q), c.result == S_OK);
  }
}

TEST_F(AStorage, RefusesUnsafeQueueNames) {
  testing::TempDir outside;
  auto s = Open();
  const std::string escape = "../" + std::filesystem::path(outside.path()).filename().string();
  for (const std::string& name :
       {escape, std::string("a/b"), std::string(".."), std::string(""), std::string("q\n")}) {
    SCOPED_TRACE(name);
    std::string tid;
    ComPtr<IMsgQueue> q;
    EXPECT_EQ(s->CreateQueue(name, &tid), kStorageInvalidParamType);
    EXPECT_THAT(GetErrorInfo()->description, HasSubstr("refused"));
    EXPECT_EQ(s->DeleteQueue(name, &tid), kStorageInvalidParamType);
    EXPECT_EQ(s->OpenQueue(name, q.Put()), kStorageInvalidParamType);
  }
  EXPECT_TRUE(DirectoryExists(outside.path()));
}

TEST_F(AStorage, GivesEachOpenQueueObjectItsOwnList) {
  auto s = Open();
  CreateCommitted(s.get(), "q");
  ComPtr<IMsgQueue> one, two;
  ASSERT_EQ(s->OpenQueue("q", one.Put()), S_OK);
  ASSERT_EQ(s->OpenQueue("q", two.Put()), S_OK);
  std::string tid;
  ASSERT_EQ(one->PutMessage(MakeMessage("M", 5).get(), &tid), S_OK);
  ASSERT_EQ(one->Commit(tid), S_OK);
  EXPECT_THAT(WalkAll(one.get()), ElementsAre("M"));
  EXPECT_THAT(WalkAll(two.get()), IsEmpty());
  ASSERT_EQ(s->OpenQueue("q", two.Put()), S_OK);
  EXPECT_THAT(WalkAll(two.get()), ElementsAre("M"));
}

TEST_F(AStorage, CountsOutgoingMessagesOfOneSender) {
  auto s = Open();
  CreateCommitted(s.get(), "InQueue");
  CreateCommitted(s.get(), "OUTQUEUE");  // found whatever its letter case
  ComPtr<IMsgQueue> out;
  ASSERT_EQ(s->OpenQueue("OUTQUEUE", out.Put()), S_OK);
  const TParticipantInfo me{"client", "app", "1"};
  struct Put {
    const char* id;
    TParticipantInfo sender;
  } puts[] = {
      {"M1", me},
      {"M2", {"client", "app", "2"}},  // another instance
      {"M3", me},
      {"M4", {"Client", "app", "1"}},  // names compare case-sensitively
      {"M5", {"client", "other", "1"}},
  };
  for (const Put& p : puts) {
    std::string tid;
    ASSERT_EQ(out->PutMessage(MakeMessage(p.id, 5, "b", p.sender).get(), &tid), S_OK);
    ASSERT_EQ(out->Commit(tid), S_OK);
  }
  EXPECT_EQ(CountOutgoingFor(s.get(), "client", "app", "1"), 2);
  EXPECT_EQ(CountOutgoingFor(s.get(), "nobody", "app", "1"), 0);

  // A storage without the queue counts nothing.
  testing::TempDir empty;
  EXPECT_EQ(
      CountOutgoingFor(MakeComObject<TQueueStorage>(empty.path(), 0).get(), "client", "app", "1"),
      0);
}

TEST_F(AStorage, LogsAndRethrowsWhenCountingFails) {
  auto s = Open();
  CreateCommitted(s.get(), "OutQueue");
  WriteFileAtomically(dir_ / "OutQueue/BROKEN.5", std::string_view("not a blob"));
  testing::TempDir logs;
  TEventLogging log(logs.path(), "CountTestLog", {}, logs / "locks");
  EXPECT_THROW(CountOutgoingFor(s.get(), "client", "app", "1", &log), Error);
  std::string text = ReadFile(log.CurrentFile());
  EXPECT_THAT(text, HasSubstr("ERR"));
  EXPECT_THAT(text, HasSubstr("Ошибка при запросе количества сообщений"));
}

}  // namespace
}  // namespace velt
