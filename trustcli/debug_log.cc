/*
 * Appends one formatted line to a named debug log in the home's Logs/trustcli folder, but only
 * when that log already exists as a regular file. DebugLog checks the file first. It then formats
 * the message into a fixed buffer, escapes its control bytes and prefixes the thread id and a
 * millisecond timestamp. Finally it takes an exclusive flock on a lock file in the same folder and
 * writes the whole line with a single append. If the lock file or the log cannot be opened, the
 * line is dropped without an error.
 */
#include "trustcli/debug_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/home.h"

namespace velt::trustcli {
namespace {

constexpr size_t kMessageBuffer = 4096;

// Bytes below 0x20 and DEL become a four-character "\xNN" in uppercase hex; for example, a newline
// 0x0A becomes \x0A, so a message can never split its line. All other bytes, including those above
// 0x7F, are copied unchanged.
std::string Escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      // Four characters plus the terminator fit exactly.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TimeStamp() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const time_t seconds = now.tv_sec;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char date[32];
  // The classic date text's first 19 characters: "Thu Mar 04 09:07:05".
  std::strftime(date, sizeof date, "%a %b %d %H:%M:%S", &local);
  char out[48];
  // The milliseconds are the microseconds divided by 1000, so 123456 µs prints as ".123".
  std::snprintf(out, sizeof out, "%.19s.%.3hu", date,
                static_cast<unsigned short>(now.tv_usec / 1000));
  return out;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string DebugLogDirectory() { return HomeDirectory() + "Logs/trustcli/"; }

void DebugLog(const char* name, const char* format, ...) {
  const std::string folder = DebugLogDirectory();
  const std::string path = folder + name;
  // The existence test comes first, so a disabled log costs no formatting or locking.
  if (!IsRegularFile(path)) return;
  char message[kMessageBuffer];
  va_list args;
  va_start(args, format);
  // A longer message is cut to 4095 bytes plus its terminator.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const std::string line = "thid=" + std::to_string(static_cast<long>(::syscall(SYS_gettid))) +
                           " : time=" + TimeStamp() + " : " + Escaped(message) + "\n";
  const int lock_fd =
      ::open((folder + "debug_lock.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return;
  if (::flock(lock_fd, LOCK_EX) == 0) {
    // The log is opened only while the lock is held. Without O_CREAT a missing log is never
    // created, and O_NOFOLLOW makes the open fail when the final path component is a symbolic
    // link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, line.data(), line.size());
      (void)ignored;
      ::close(fd);
    }
    ::flock(lock_fd, LOCK_UN);
  }
  ::close(lock_fd);
}

}  // namespace velt::trustcli
