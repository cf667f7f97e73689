// Helpers of the translator tests: a home with a real storage of
// libmsgstore.so (created by class identifier, the library beside the test
// program), fresh views of queues, the translators' log text, and doubles
// of a queue whose puts fail and of a storage that hands out such a queue.
#ifndef VELT_SERVICE_TRANSLATORS_TESTS_TRANSLATOR_TEST_SUPPORT_H_
#define VELT_SERVICE_TRANSLATORS_TESTS_TRANSLATOR_TEST_SUPPORT_H_

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/event_logging.h"
#include "gtest/gtest.h"
#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "platform/com/error_info.h"
#include "service/config/local_ds_info.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"
#include "testing/directory.h"
#include "testing/message_store.h"
#include "testing/storage_checks.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt::testing {

inline constexpr const char* kTestDSName = "C=KZ;O=TEST;CN=CLIENT_ONE";

// A queue double: forwards to a real queue, but PutMessage fails with
// E_FAIL for every message while fail_all is set and for the identifiers
// in the failing set, and CreateMessage fails as the storage does (E_FAIL
// and kCreateFailure as error info) while fail_create is set.
class FailingQueue final : public ComObject<IMsgQueue> {
 public:
  static constexpr const char* kCreateFailure = "no message can be made now";

  explicit FailingQueue(ComPtr<IMsgQueue> inner) : inner_(std::move(inner)) {}

  std::atomic<bool> fail_all{false};
  std::atomic<bool> fail_create{false};
  void FailFor(const std::string& id) {
    std::lock_guard lock(mu_);
    failing_.insert(id);
  }
  void StopFailing() {
    fail_all = false;
    std::lock_guard lock(mu_);
    failing_.clear();
  }

  HRESULT Commit(const std::string& t) override { return inner_->Commit(t); }
  HRESULT Rollback(const std::string& t) override { return inner_->Rollback(t); }
  HRESULT PutMessage(IVELTMessage* message, std::string* t) override {
    std::string id;
    ComPtr<IVELTMessageAttr> attr;
    if (message->GetMessageAttr(attr.Put()) == S_OK) attr->GetMsgUUID(&id);
    {
      std::lock_guard lock(mu_);
      if (fail_all || failing_.count(id) != 0) return E_FAIL;
    }
    return inner_->PutMessage(message, t);
  }
  HRESULT GetMessage(const std::string& id, IVELTMessage** m) override {
    return inner_->GetMessage(id, m);
  }
  HRESULT RemoveMessage(const std::string& id, std::string* t) override {
    return inner_->RemoveMessage(id, t);
  }
  HRESULT CreateMessage(IVELTMessage** m) override {
    if (fail_create) {
      SetErrorInfo(kCreateFailure, "FailingQueue", E_FAIL);
      return E_FAIL;
    }
    return inner_->CreateMessage(m);
  }
  HRESULT GetQueueName(std::string* name) override { return inner_->GetQueueName(name); }
  HRESULT Advise(IQueueNotify* sink) override { return inner_->Advise(sink); }
  HRESULT Unadvise(IQueueNotify* sink) override { return inner_->Unadvise(sink); }

 private:
  ComPtr<IMsgQueue> inner_;
  std::mutex mu_;
  std::set<std::string> failing_;
};

// A storage double: forwards to a real storage, but OpenQueue answers the
// queues given to Substitute() with the given objects.
class SubstitutingStorage final : public ComObject<IQueueStorage> {
 public:
  explicit SubstitutingStorage(ComPtr<IQueueStorage> inner) : inner_(std::move(inner)) {}
  void Substitute(const std::string& name, ComPtr<IMsgQueue> queue) {
    std::lock_guard lock(mu_);
    substitutes_[name] = std::move(queue);
  }

  HRESULT Commit(const std::string& t) override { return inner_->Commit(t); }
  HRESULT Rollback(const std::string& t) override { return inner_->Rollback(t); }
  HRESULT CreateQueue(const std::string& name, std::string* t) override {
    return inner_->CreateQueue(name, t);
  }
  HRESULT OpenQueue(const std::string& name, IMsgQueue** queue) override {
    {
      std::lock_guard lock(mu_);
      auto it = substitutes_.find(name);
      if (it != substitutes_.end()) {
        *queue = ComPtr<IMsgQueue>(it->second).Detach();
        return S_OK;
      }
    }
    return inner_->OpenQueue(name, queue);
  }
  HRESULT DeleteQueue(const std::string& name, std::string* t) override {
    return inner_->DeleteQueue(name, t);
  }
  HRESULT GetStorageName(std::string* name) override { return inner_->GetStorageName(name); }
  HRESULT GetStorageType(uint8_t* type) override { return inner_->GetStorageType(type); }

 private:
  ComPtr<IQueueStorage> inner_;
  std::mutex mu_;
  std::map<std::string, ComPtr<IMsgQueue>> substitutes_;
};

// A home directory with DS3.ini naming kTestDSName, the storage of that
// name with "OutQueue" and "InQueue" open, and the lock "InQueueList".
// Setup failures throw (testing/message_store.h).
class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.SetDSName(kTestDSName);
    factory_ = StorageFactory();
    storage_ = OpenOrCreateStorage(factory_.get(), info_.home(), kTestDSName);
    out_queue_ = OpenOrCreate("OutQueue");
    in_queue_ = OpenOrCreate("InQueue");
  }

  std::vector<StorageParam> Params() const { return {StorageParam(info_.home())}; }
  std::string StorageDir() const { return home_ / kTestDSName; }

  // A queue of the fixture's storage object, created when missing.
  ComPtr<IMsgQueue> OpenOrCreate(const std::string& name) {
    return OpenOrCreateQueue(storage_.get(), name);
  }

  // Commits a message with the envelope and body of `m` into `queue`.
  static void Put(IMsgQueue* queue, const TestMessage& m) { CommitMessage(queue, m); }

  // The queue `name` as the disk holds it now (a fresh storage object), or
  // null when it does not exist.
  ComPtr<IMsgQueue> FreshQueue(const std::string& name) {
    ComPtr<IQueueStorage> s;
    EXPECT_EQ(factory_->OpenStorage(0, kTestDSName, Params(), s.Put()), S_OK);
    ComPtr<IMsgQueue> q;
    if (s->OpenQueue(name, q.Put()) != S_OK) return nullptr;
    return q;
  }
  // The identifiers of queue `name` on disk; empty when it does not exist.
  std::vector<std::string> IdsOf(const std::string& name) {
    ComPtr<IMsgQueue> q = FreshQueue(name);
    return q ? WalkAll(q.get()) : std::vector<std::string>{};
  }

  TempDir home_;
  TLocalDSInfo info_{home_.path()};
  TInterProcLock in_queue_list_{home_ / "Locks", "InQueueList"};
  ComPtr<IQueueStorageFactory> factory_;
  ComPtr<IQueueStorage> storage_;
  ComPtr<IMsgQueue> out_queue_;
  ComPtr<IMsgQueue> in_queue_;
};

}  // namespace velt::testing

#endif  // VELT_SERVICE_TRANSLATORS_TESTS_TRANSLATOR_TEST_SUPPORT_H_
