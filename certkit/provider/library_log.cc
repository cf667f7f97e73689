#include "certkit/provider/library_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/home.h"

namespace velt::certkit {

namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Makes "<home>/Logs" and "<home>/Logs/certkit" (0750) when missing.
bool MakeLogDirectory(const std::string& directory) {
  const std::string logs = HomeDirectory() + "Logs";
  for (const std::string& d : {logs, directory}) {
    if (::mkdir(d.c_str(), 0750) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LibraryLogDirectory() { return HomeDirectory() + "Logs/certkit/"; }

void AppendLibraryLog(std::string_view name, std::string_view line) {
  if (!IsPlainName(name)) return;
  std::string escaped;
  escaped.reserve(line.size() + 1);
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", u);
      escaped += code;
    } else {
      escaped += c;
    }
  }
  escaped += '\n';
  std::lock_guard<std::mutex> lock(LogMutex());
  const std::string directory = LibraryLogDirectory();
  if (!MakeLogDirectory(directory.substr(0, directory.size() - 1))) return;
  const std::string path = directory + std::string(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  // One write of the whole line: appenders of other processes never split it.
  WriteAll(fd, escaped);
  ::close(fd);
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
  const std::string path = directory + std::string(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return;
  WriteAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ::close(fd);
}

}  // namespace velt::certkit
