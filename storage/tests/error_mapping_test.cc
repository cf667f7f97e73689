// What the storage's two COM boundaries return for each kind of failure:
// storages, queues and the factory keep failure HRESULTs and answer
// E_UNEXPECTED for the rest; message and attribute objects keep only the
// message codes and answer kStorageFailed (1) for the rest.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "platform/com/error_info.h"
#include "platform/error.h"
#include "storage/internal/message_guard.h"
#include "storage/internal/queue_base.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

HRESULT AsStorage(const std::function<void()>& body) {
  return ComGuard(kStorageMapping, "t.Storage", body);
}
HRESULT AsMessage(const std::function<void()>& body) {
  return ComGuard(kMessageMapping, "t.Message", body);
}

TEST(StorageBoundaries, MapEachKindOfFailureAsTheirCallersExpect) {
  struct Case {
    const char* description;
    std::function<void()> body;
    HRESULT storage;
    HRESULT message;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY, kStorageFailed},
      // Codes arrive as HRESULTs or as their unsigned 32-bit values.
      {"gone", [] { throw Error(static_cast<uint32_t>(kStorageNotFound), "gone"); },
       kStorageNotFound, kStorageFailed},
      {"crc", [] { throw Error(kStorageCrcMismatch, "crc"); }, kStorageCrcMismatch,
       kStorageCrcMismatch},
      // The ends of the message codes and just outside them.
      {"small", [] { throw Error(static_cast<uint32_t>(kStorageBufferTooSmall), "small"); },
       kStorageBufferTooSmall, kStorageBufferTooSmall},
      {"no body", [] { throw Error(static_cast<uint32_t>(kStorageNoBody), "no body"); },
       kStorageNoBody, kStorageNoBody},
      {"below", [] { throw Error(kStorageNoSuchTransaction, "below"); }, kStorageNoSuchTransaction,
       kStorageFailed},
      {"above", [] { throw Error(kStorageNoMoreEntries, "above"); }, kStorageNoMoreEntries,
       kStorageFailed},
      // Not HRESULTs: an errno value, a success code, a code wider than 32 bits.
      {"disk full", [] { throw Error(ENOSPC, "disk full"); }, E_UNEXPECTED, kStorageFailed},
      {"success", [] { throw Error(S_FALSE, "success"); }, E_UNEXPECTED, kStorageFailed},
      {"wide", [] { throw Error(int64_t{1} << 40, "wide"); }, E_UNEXPECTED, kStorageFailed},
      {"plain", [] { throw std::runtime_error("plain"); }, E_UNEXPECTED, kStorageFailed},
      {"unknown exception", [] { throw 7; }, E_UNEXPECTED, kStorageFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(AsStorage(c.body), c.storage);
    std::optional<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->source, "t.Storage");
    EXPECT_EQ(info->code, c.storage);

    EXPECT_EQ(AsMessage(c.body), c.message);
    info = GetErrorInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->source, "t.Message");
    EXPECT_EQ(info->code, c.message);
  }
}

TEST(StorageBoundaries, PassResultsThroughAndClearStaleErrorInfo) {
  SetErrorInfo("stale", "old", E_FAIL);
  EXPECT_EQ(AsStorage([] {}), S_OK);
  EXPECT_FALSE(PeekErrorInfo().has_value());
  SetErrorInfo("stale", "old", E_FAIL);
  EXPECT_EQ(AsMessage([] {}), S_OK);
  EXPECT_FALSE(PeekErrorInfo().has_value());
  EXPECT_EQ(ComGuard(kStorageMapping, "t", [] { return kStorageNotFound; }), kStorageNotFound);
  EXPECT_EQ(ComGuard(kMessageMapping, "t", [] { return S_FALSE; }), S_FALSE);
}

}  // namespace
}  // namespace velt
