// Helpers of the queue and storage tests: messages with a chosen identifier
// and priority, a recording listener, and polling waits.
#ifndef VELT_STORAGE_TESTS_QUEUE_TEST_SUPPORT_H_
#define VELT_STORAGE_TESTS_QUEUE_TEST_SUPPORT_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "storage/message_interfaces.h"
#include "storage/message_object.h"
#include "storage/storage_interfaces.h"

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

inline std::vector<uint8_t> BlobOf(IVELTMessage* m) {
  uint32_t size = 0;
  EXPECT_EQ(m->GetMessageBlobSize(&size), S_OK);
  std::vector<uint8_t> blob(size);
  EXPECT_EQ(m->GetMessageBlob(blob.data(), &size), S_OK);
  return blob;
}

inline std::string BodyOf(IVELTMessage* m) {
  uint32_t size = 0;
  EXPECT_EQ(m->GetMessageBodySize(&size), S_OK);
  std::string body(size, '\0');
  EXPECT_EQ(m->GetMessageBody(reinterpret_cast<uint8_t*>(body.data()), &size), S_OK);
  return body;
}

// Every name of a navigator from first to last.
template <typename T>
std::vector<std::string> WalkAll(T* object) {
  ComPtr<IQueueNavigator> nav;
  EXPECT_EQ(object->QueryInterface(IQueueNavigator::kIid, nav.PutVoid()), S_OK);
  std::vector<std::string> names;
  std::string name;
  for (HRESULT hr = nav->MoveFirst(&name); hr == S_OK; hr = nav->MoveNext(&name)) {
    names.push_back(name);
  }
  return names;
}

// Polls `done` until it holds or five seconds pass.
inline bool WaitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RecordingListener final : public ComObject<IQueueNotify> {
 public:
  HRESULT MessageArrived(const std::string& id) override {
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

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
  bool fail_next_ = false;
};

}  // namespace velt::testing

#endif  // VELT_STORAGE_TESTS_QUEUE_TEST_SUPPORT_H_
