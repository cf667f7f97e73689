// Helpers of the queue and storage tests: messages with a chosen identifier
// and priority, a recording listener, and polling waits.
#ifndef VELT_STORAGE_TESTS_QUEUE_TEST_SUPPORT_H_
#define VELT_STORAGE_TESTS_QUEUE_TEST_SUPPORT_H_

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "platform/files.h"
#include "storage/message_interfaces.h"
#include "storage/message_object.h"
#include "storage/storage_interfaces.h"
#include "storage/tests/storage_test_util.h"

namespace velt::testing {

// A message with envelope identifier `id`, priority `priority`, the given
// sender and a body of `body`.
inline ComPtr<IVELTMessage> MakeMessage(const std::string& id, uint8_t priority,
                                        const std::string& body = "body",
                                        const TParticipantInfo& sender = {"from", "app", "1"}) {
  ComPtr<IVELTMessage> m = MakeComObject<TVELTMessage>();
  ComPtr<IVELTMessageAttr> attr;
  EXPECT_EQ(m->GetMessageAttr(attr.Put()), S_OK);
  EXPECT_EQ(attr->SetMsgUUID(id), S_OK);
  EXPECT_EQ(attr->SetMsgPriority(priority), S_OK);
  EXPECT_EQ(attr->SetMsgSender(sender), S_OK);
  EXPECT_EQ(m->SetMessageAttr(attr.get()), S_OK);
  EXPECT_EQ(m->SetMessageBody(reinterpret_cast<const uint8_t*>(body.data()),
                              static_cast<uint32_t>(body.size())),
            S_OK);
  return m;
}

// Everything the library log (under VELT_HOME) holds so far.
inline std::string LogText() {
  const std::string dir = std::string(std::getenv("VELT_HOME")) + "/Logs/msgstore/";
  std::string text;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.ends_with(".log")) text += ReadFile(dir + name);
    }
    ::closedir(d);
  }
  return text;
}

// The current reference count of a COM object.
inline uint32_t RefCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// Records every notification; can fail the next one, and runs `before_call`
// (set before advising) at the start of each call.
class RecordingListener final : public ComObject<IQueueNotify> {
 public:
  HRESULT MessageArrived(const std::string& id) override {
    if (before_call) before_call(id);
    std::lock_guard lock(mu_);
    ids_.push_back(id);
    if (fail_next_) {
      fail_next_ = false;
      return E_FAIL;
    }
    return S_OK;
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }
  size_t calls() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }
  void FailNext() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  // The current reference count.
  uint32_t RefCount() { return testing::RefCount(this); }

  std::function<void(const std::string&)> before_call;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
  bool fail_next_ = false;
};

}  // namespace velt::testing

#endif  // VELT_STORAGE_TESTS_QUEUE_TEST_SUPPORT_H_
