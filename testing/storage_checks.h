// Checks over the storage interfaces alone, for the tests of every folder
// that works with queues: walking a queue or a storage, the parts of a
// message, reference counts, and a listener that records what it hears.
// Header-only; failures of the calls are test failures.
#ifndef VELT_TESTING_STORAGE_CHECKS_H_
#define VELT_TESTING_STORAGE_CHECKS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt::testing {

// Every name of a navigator (a queue, a storage) from first to last.
template <typename T>
std::vector<std::string> WalkAll(T* object) {
  ComPtr<IQueueNavigator> nav;
  EXPECT_EQ(object->QueryInterface(IQueueNavigator::kIid, nav.PutVoid()), S_OK);
  std::vector<std::string> names;
  if (!nav) return names;
  std::string name;
  for (HRESULT hr = nav->MoveFirst(&name); hr == S_OK; hr = nav->MoveNext(&name)) {
    names.push_back(name);
  }
  return names;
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

inline ComPtr<IVELTMessageAttr> AttrOf(IVELTMessage* m) {
  ComPtr<IVELTMessageAttr> attr;
  EXPECT_EQ(m->GetMessageAttr(attr.Put()), S_OK);
  return attr;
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

#endif  // VELT_TESTING_STORAGE_CHECKS_H_
