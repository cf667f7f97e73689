// The library's own log: daily files in "<home>/Logs/msgstore/" under the
// lock name "VELTMessageDebugLog", levels ERR, INF and DBG. libmsgstore.so
// creates it when it is loaded (OpenStorageLog); code linked in directly
// creates it on first use. It lives until the library unloads. Logging
// never fails its caller: when the log cannot be created or written, the
// line is lost. Thread-safe.
#ifndef VELT_STORAGE_INTERNAL_STORAGE_LOG_H_
#define VELT_STORAGE_INTERNAL_STORAGE_LOG_H_

#include <initializer_list>
#include <string_view>

#include "common/event_logging.h"

namespace velt {

inline constexpr std::string_view kStorageLogName = "VELTMessageDebugLog";

// Creates the log now unless it exists or failed before.
void OpenStorageLog() noexcept;

// Writes one line at `level` (kLogErr, kLogInf, kLogDbg) to the library log.
void StorageLog(int level, std::string_view text);
// The same for a text made of `parts`, joined only when `level` is written.
void StorageLog(int level, std::initializer_list<std::string_view> parts);

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_STORAGE_LOG_H_
