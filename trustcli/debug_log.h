// The library's debug log: a line goes to "<home>/Logs/trustcli/<name>"
// only when that file already exists as a regular file (creating it
// switches the log on). Lines are "thid=%i : time=%s : %s" with the local
// time "Thu Mar 04 09:07:05.123"; control characters of the message are
// escaped, so one call is one line. Appends of all threads and processes
// sharing the home are serialised by the lock file "debug_lock.txt" in the
// same folder. Best effort: a line that cannot be written is dropped.
// Thread-safe.
#ifndef VELT_TRUSTCLI_DEBUG_LOG_H_
#define VELT_TRUSTCLI_DEBUG_LOG_H_

#include <string>

namespace velt::trustcli {

// The folder of the debug logs, with a trailing "/".
std::string DebugLogDirectory();

// Formats (printf) into at most 4,096 bytes and appends the line.
void DebugLog(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velt::trustcli

#endif  // VELT_TRUSTCLI_DEBUG_LOG_H_
