#include "storage/internal/storage_log.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/home.h"

namespace velt {
namespace {

std::once_flag g_log_once;
// Freed when the library unloads. Null when the log could not be created.
std::unique_ptr<TEventLogging> g_log;

TEventLogging* Log() {
  std::call_once(g_log_once, [] {
    try {
      auto log = std::make_unique<TEventLogging>(HomeDirectory() + "Logs/msgstore/",
                                                 std::string(kStorageLogName));
      log->EnableDebug();
      g_log = std::move(log);
    } catch (...) {
      // No log: the library works on without one.
    }
  });
  return g_log.get();
}

}  // namespace

void OpenStorageLog() noexcept {
  try {
    Log();
  } catch (...) {
    // As for a log that cannot be created: the library works on.
  }
}

void StorageLog(int level, std::string_view text) {
  try {
    if (TEventLogging* log = Log()) log->Write(level, text);
  } catch (...) {
    // A line that cannot be written is lost; the caller's work goes on.
  }
}

void StorageLog(int level, std::initializer_list<std::string_view> parts) {
  try {
    if (TEventLogging* log = Log()) log->Write(level, parts);
  } catch (...) {
    // As above.
  }
}

}  // namespace velt
