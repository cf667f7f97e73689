// The certificate library's own log files: "<home>/Logs/certkit/<name>"
// (folders 0750, files 0640), one line per call. A library writes nothing
// into its caller's current folder or onto its standard output; failure
// lines go here instead. Best effort: a line that cannot be written is
// dropped and never fails the operation that wrote it. Control characters
// in a line are escaped, so one call is one line. Thread-safe.
#ifndef VELT_CERTKIT_PROVIDER_LIBRARY_LOG_H_
#define VELT_CERTKIT_PROVIDER_LIBRARY_LOG_H_

#include <span>
#include <string>
#include <string_view>

namespace velt::certkit {

// The folder of the library's logs, with a trailing "/".
std::string LibraryLogDirectory();
// Appends `line` and a newline to the log file `name` (a plain file name).
void AppendLibraryLog(std::string_view name, std::string_view line);
// Whether the library's debug log is on ($VELT_CERTKIT_DEBUG_LOG is "1").
bool LibraryDebugLogOn();
// Debug log only: writes `bytes` as the file `name` in the log folder.
void WriteLibraryDebugFile(std::string_view name, std::span<const uint8_t> bytes);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_PROVIDER_LIBRARY_LOG_H_
