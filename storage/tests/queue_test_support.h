// Helpers of the queue and storage tests: messages made by the library's
// own message object with a chosen identifier and priority, the library's
// log, and the names a directory holds.
#ifndef VELT_STORAGE_TESTS_QUEUE_TEST_SUPPORT_H_
#define VELT_STORAGE_TESTS_QUEUE_TEST_SUPPORT_H_

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "platform/files.h"
#include "storage/internal/message_object.h"
#include "storage/message_interfaces.h"
#include "testing/storage_checks.h"
#include "testing/wait.h"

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

// Names in the directory `dir`, hidden ones included, sorted.
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velt::testing

#endif  // VELT_STORAGE_TESTS_QUEUE_TEST_SUPPORT_H_
