// Test helpers over the storage interfaces alone, shared by the tests of
// every folder that works with queues: walking a queue or storage, the bytes
// of a message, and a polling wait.
#ifndef VELT_STORAGE_TESTS_STORAGE_TEST_UTIL_H_
#define VELT_STORAGE_TESTS_STORAGE_TEST_UTIL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/com/com_ptr.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt::testing {

// Polls `done` until it holds or ten seconds pass.
inline bool WaitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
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

}  // namespace velt::testing

#endif  // VELT_STORAGE_TESTS_STORAGE_TEST_UTIL_H_
