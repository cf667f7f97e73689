/*
 * Validates the name, then, under one process-wide mutex, creates the folder chain and writes the
 * whole buffer in one call. AppendLibraryLog escapes control bytes and appends a single line.
 * WriteLibraryDebugFile replaces a file with raw bytes, and only when the debug variable is
 * exactly "1". Any failure along the way drops the write without a report.
 */
#include "certkit/provider/library_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/ascii.h"
#include "platform/home.h"
#include "platform/unique_fd.h"

namespace velt::certkit {

namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

// Refuses names that could leave the log folder or carry control bytes: empty, ".", "..", any "/",
// bytes below 0x20, and 0x7F.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Makes "<home>/Logs" and "<home>/Logs/certkit" (0750) when missing.
bool MakeLogDirectory(const std::string& directory) {
  // The parent comes first because mkdir does not create intermediate folders: "Logs" must exist
  // before "Logs/certkit". A folder that already exists counts as success.
  const std::string logs = HomeDirectory() + "Logs";
  for (const std::string& d : {logs, directory}) {
    if (::mkdir(d.c_str(), 0750) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes `data` as the file `path` (appended, or replacing it), 0640.
void WriteLogFile(const std::string& path, std::string_view data, int mode_flags) {
  const UniqueFd file = UniqueFd::Open(path, O_WRONLY | O_CREAT | O_CLOEXEC | mode_flags, 0640);
  if (!file) return;
  // One write of the whole line: appenders of other processes never split it.
  (void)file.WriteAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace

std::string LibraryLogDirectory() { return HomeDirectory() + "Logs/certkit/"; }

void AppendLibraryLog(std::string_view name, std::string_view line) {
  if (!IsPlainName(name)) return;
  std::string escaped;
  // The extra byte is for the newline; each escaped byte grows the string past this reserve.
  escaped.reserve(line.size() + 1);
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      AppendHexEscape(escaped, u);
    } else {
      escaped += c;
    }
  }
  escaped += '\n';
  // The mutex covers folder creation as well as the write, so threads of this process never
  // interleave their lines.
  std::lock_guard<std::mutex> lock(LogMutex());
  const std::string directory = LibraryLogDirectory();
  // Strips the trailing "/" so mkdir gets the folder's own name.
  if (!MakeLogDirectory(directory.substr(0, directory.size() - 1))) return;
  WriteLogFile(directory + std::string(name), escaped, O_APPEND);
}

bool LibraryDebugLogOn() {
  const char* value = std::getenv("VELT_CERTKIT_DEBUG_LOG");
  return value != nullptr && std::string_view(value) == "1";
}

void WriteLibraryDebugFile(std::string_view name, std::span<const uint8_t> bytes) {
  if (!LibraryDebugLogOn() || !IsPlainName(name)) return;
  std::lock_guard<std::mutex> lock(LogMutex());
  const std::string directory = LibraryLogDirectory();
  if (!MakeLogDirectory(directory.substr(0, directory.size() - 1))) return;
  WriteLogFile(directory + std::string(name),
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               O_TRUNC);
}

}  // namespace velt::certkit
