/*
 * Tests the queue storage factory in a fresh temporary directory. It creates, opens and deletes
 * storage directories named under one base-directory parameter. It checks the order in which the
 * factory validates the type, the parameters and the name. It also checks the permission bits
 * given to storages, queues and message files. Each test gets its own factory and directory from
 * the fixture.
 */
#include "storage/internal/factory.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "storage/storage_codes.h"
#include "storage/tests/queue_test_support.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

class AFactory : public ::testing::Test {
 protected:
  // This is the single parameter the factory accepts: a string naming the base directory, under
  // which each storage becomes a subdirectory named after it.
  std::vector<StorageParam> Base() { return {StorageParam(dir_.path())}; }

  ComPtr<TQueueStorageFactory> factory_ = MakeComObject<TQueueStorageFactory>();
  testing::TempDir dir_;
};

TEST_F(AFactory, CreatesOpensAndDeletesAStorage) {
  auto base = Base();
  EXPECT_EQ(factory_->CreateStorage(0, "Client", base), S_OK);
  EXPECT_TRUE(DirectoryExists(dir_ / "Client"));
  // A second create with the same name is refused instead of reusing the existing directory.
  EXPECT_EQ(factory_->CreateStorage(0, "Client", base), kStorageAlreadyExists);

  ComPtr<IQueueStorage> storage;
  ASSERT_EQ(factory_->OpenStorage(0, "Client", base, storage.Put()), S_OK);
  std::string name;
  ASSERT_EQ(storage->GetStorageName(&name), S_OK);
  EXPECT_EQ(name, "Client");
  std::string tid;
  // CreateQueue hands back a transaction id for Commit, so the storage holds a real queue when it
  // is deleted below.
  ASSERT_EQ(storage->CreateQueue("OutQueue", &tid), S_OK);
  ASSERT_EQ(storage->Commit(tid), S_OK);

  // Deletion removes the storage directory even though it now holds a queue.
  EXPECT_EQ(factory_->DeleteStorage(0, "Client", base), S_OK);
  EXPECT_FALSE(DirectoryExists(dir_ / "Client"));
  EXPECT_EQ(factory_->DeleteStorage(0, "Client", base), kStorageNotFound);
  // The refused open leaves the out pointer empty, although it held an opened storage before the
  // call.
  EXPECT_EQ(factory_->OpenStorage(0, "Client", base, storage.Put()), kStorageNotFound);
  EXPECT_FALSE(storage);
}

TEST_F(AFactory, CreatesMissingParentsOfTheBaseDirectory) {
  // Neither a nor b exists yet, and one create call makes both along with the storage directory S.
  std::vector<StorageParam> base = {StorageParam(dir_ / "a/b")};
  EXPECT_EQ(factory_->CreateStorage(1, "S", base), S_OK);
  EXPECT_TRUE(DirectoryExists(dir_ / "a/b/S"));
  ComPtr<IQueueStorage> storage;
  ASSERT_EQ(factory_->OpenStorage(1, "S", base, storage.Put()), S_OK);
  // The type given at creation is the one the opened storage reports, here 1.
  uint8_t type = 0;
  ASSERT_EQ(storage->GetStorageType(&type), S_OK);
  EXPECT_EQ(type, 1);
}

TEST_F(AFactory, ChecksTypeThenParametersThenName) {
  const std::string base_dir = dir_.path();
  // Each case goes through all three factory calls, and all three must give the same refusal. An
  // invalid type (7) wins even with no parameters, and type 2 is known but not implemented. Next,
  // exactly one parameter is required, and it must be a string. Only then is the name checked: a
  // name that climbs out of the base, or is empty, is reported as an invalid parameter type.
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<StorageParam> params;
    std::string name;
    HRESULT result;
  } cases[] = {
      {"storage type 7", 7, {StorageParam(base_dir)}, "S", kStorageInvalidType},
      {"storage type 2 is not implemented", 2, {StorageParam(base_dir)}, "S", E_NOTIMPL},
      {"type is checked before parameters", 7, {}, "S", kStorageInvalidType},
      {"no parameters", 0, {}, "S", kStorageInvalidParamsCount},
      {"two parameters",
       0,
       {StorageParam(base_dir), StorageParam(base_dir)},
       "S",
       kStorageInvalidParamsCount},
      {"an integer parameter", 0, {StorageParam(int64_t{5})}, "S", kStorageInvalidParamType},
      {"a boolean parameter", 1, {StorageParam(true)}, "S", kStorageInvalidParamType},
      {"a storage name leaving the base",
       0,
       {StorageParam(base_dir)},
       "../S",
       kStorageInvalidParamType},
      {"an empty storage name", 0, {StorageParam(base_dir)}, "", kStorageInvalidParamType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IQueueStorage> storage;
    EXPECT_EQ(factory_->CreateStorage(c.type, c.name, c.params), c.result);
    EXPECT_EQ(factory_->DeleteStorage(c.type, c.name, c.params), c.result);
    EXPECT_EQ(factory_->OpenStorage(c.type, c.name, c.params, storage.Put()), c.result);
  }
  // No refusal may touch the file system, so the base stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// Message bodies are plaintext: the owner and the operators' group may
// read them, nobody else. The umask is 0 here, so the modes are the code's.
TEST_F(AFactory, CreatesStoragesQueuesAndMessagesForTheOwnerAndItsGroupOnly) {
  // The old umask is restored on scope exit, even when an ASSERT leaves early.
  struct UmaskZero {
    mode_t old = ::umask(0);
    ~UmaskZero() { ::umask(old); }
  } umask_zero;
  auto base = Base();
  ASSERT_EQ(factory_->CreateStorage(0, "Client", base), S_OK);
  ComPtr<IQueueStorage> storage;
  ASSERT_EQ(factory_->OpenStorage(0, "Client", base, storage.Put()), S_OK);
  std::string tid;
  ASSERT_EQ(storage->CreateQueue("OutQueue", &tid), S_OK);
  ASSERT_EQ(storage->Commit(tid), S_OK);
  ComPtr<IMsgQueue> queue;
  ASSERT_EQ(storage->OpenQueue("OutQueue", queue.Put()), S_OK);
  ASSERT_EQ(queue->PutMessage(testing::MakeMessage("M1", 5).get(), &tid), S_OK);
  ASSERT_EQ(queue->Commit(tid), S_OK);

  // Directories expect rwxr-x--- and the message file rw-r-----. The message made as M1 with 5 is
  // looked for as file M1.5.
  const struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {dir_ / "Client", 0750},
      {dir_ / "Client/OutQueue", 0750},
      {dir_ / "Client/OutQueue/M1.5", 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky in the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

}  // namespace
}  // namespace velt
