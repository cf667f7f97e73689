#include "certkit/cms/message_context.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "certkit/provider/library_log.h"
#include "platform/named_lock.h"

namespace velt::certkit::cms {

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(600000);

void Now(int32_t* seconds, uint16_t* milliseconds) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  *seconds = static_cast<int32_t>(ms / 1000);
  *milliseconds = static_cast<uint16_t>(ms % 1000);
}

// One lock object for the process: its in-process mutex orders the threads,
// its lock file the processes. Made on first use (the home may be set by
// then); nullptr when it cannot be opened.
NamedLock* EngineNamedLock() {
  static std::once_flag once;
  static std::unique_ptr<NamedLock> lock;
  std::call_once(once, [] {
    try {
      lock = std::make_unique<NamedLock>("APITRUSTCLIMUTEX");
    } catch (...) {
      lock.reset();
    }
  });
  return lock.get();
}

}  // namespace

void StampStart(CmsMessage& context) {
  Now(&context.start_seconds, &context.start_milliseconds);
  context.end_seconds = 0;
  context.end_milliseconds = 0;
}

void StampEnd(CmsMessage& context) { Now(&context.end_seconds, &context.end_milliseconds); }

EngineLock::EngineLock() {
  NamedLock* lock = EngineNamedLock();
  if (lock == nullptr) Fail(kMutexFailed);
  // The lock has no timed wait: polled with a growing pause, bounded by
  // the wait the callers were promised.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::microseconds(50);
  try {
    while (!lock->TryAcquire()) {
      if (std::chrono::steady_clock::now() >= deadline) Fail(kMutexFailed);
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  } catch (const Failure&) {
    throw;
  } catch (...) {
    Fail(kMutexFailed);
  }
}

EngineLock::~EngineLock() {
  if (NamedLock* lock = EngineNamedLock(); lock != nullptr) lock->Release();
}

int LogFailure(std::string_view log, int step, int code) {
  char line[64];
  if (step < 0) {
    std::snprintf(line, sizeof line, "Error # UNSPECIFIED_ERROR");
  } else {
    std::snprintf(line, sizeof line, "Error # %i : %i", step, code);
  }
  AppendLibraryLog(log, line);
  return code;
}

}  // namespace velt::certkit::cms
