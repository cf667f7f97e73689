#include "common/event_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/text_encoding.h"
#include "platform/time_text.h"
#include "platform/unique_fd.h"
#include "platform/worker_thread.h"

namespace velt {
namespace {

// Logs are for the operators' group, nothing for others.
constexpr mode_t kLogFileMode = 0640;

// Appends `text` to `line` so that one event stays one line of valid
// UTF-8: CR and LF become "\r" and "\n", every other control character
// (C0 but tab, DEL, C1) and every byte outside a well-formed UTF-8 sequence
// becomes "\xNN" (one per byte). One pass; runs that need nothing are
// appended whole.
void AppendLogText(std::string& line, std::string_view text) {
  size_t clean = 0;  // the first byte not yet appended
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b >= 0x20 && b < 0x7F) || b == '\t') {
      ++i;
      continue;
    }
    const size_t n = b >= 0x80 ? Utf8SequenceLength(text.substr(i)) : 0;
    // U+0080..U+009F: C2 80..C2 9F (U+0085 ends a line for some readers).
    const bool c1 = n == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0;
    if (n > 0 && !c1) {
      i += n;
      continue;
    }
    line.append(text, clean, i - clean);
    if (b == '\r') {
      line += "\\r";
    } else if (b == '\n') {
      line += "\\n";
    } else {
      AppendHexEscape(line, b);
      if (c1) AppendHexEscape(line, static_cast<uint8_t>(text[i + 1]));
    }
    i += c1 ? 2 : 1;
    clean = i;
  }
  line.append(text, clean, text.size() - clean);
}

// Appends `line` to the open file `fd` with one write(), so that even a
// writer without the lock could not split it. A write cut short (a full
// disk) is taken back, so the file never holds part of a line, nor part of a
// character. REQUIRES: the log's lock held (nobody else appends meanwhile).
void AppendLine(int fd, const std::string& path, std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n =
        RetryOnEintr([&] { return ::write(fd, line.data() + done, line.size() - done); });
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      struct stat st = {};
      if (done > 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= done) {
        [[maybe_unused]] int r = ::ftruncate(fd, st.st_size - static_cast<off_t>(done));
      }
      throw ErrnoError(err, "cannot write log", path);
    }
    done += static_cast<size_t>(n);
  }
}

std::string LockDirectoryOrHome(const std::string& lock_directory) {
  return lock_directory.empty() ? JoinPath(HomeDirectory(), "Locks") : lock_directory;
}

}  // namespace

TInterProcLock::TInterProcLock(const std::string& name) : lock_(name) {}

TInterProcLock::TInterProcLock(const std::string& lock_directory, const std::string& name)
    : lock_(lock_directory, name) {}

TInterProcLock::~TInterProcLock() = default;  // NamedLock releases when held

void TInterProcLock::Acquire() { lock_.Acquire(); }

void TInterProcLock::Release() { lock_.Release(); }

std::string_view LogLevelName(int level) {
  static constexpr std::string_view kNames[8] = {"SEC", "ERR", "INF", "DBG",
                                                 "L04", "L05", "L06", "L07"};
  return level >= 0 && level < 8 ? kNames[level] : "???";
}

TEventLogging::TEventLogging(const std::string& directory, const std::string& name, Clock clock,
                             const std::string& lock_directory)
    : directory_(JoinPath(directory, "")),
      name_(name),
      clock_(std::move(clock)),
      levels_((1u << kLogErr) | (1u << kLogInf)),
      lock_(LockDirectoryOrHome(lock_directory), name) {
  MakeDirectories(directory_);  // 0750: for the operators' group only
  // The separator marks each start of a writer; it goes under the lock like
  // any other line so that it never splits a line of another process.
  Append(CurrentFile(), std::string(40, '-') + "\r\n");
}

std::chrono::system_clock::time_point TEventLogging::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::string TEventLogging::CurrentFile() const {
  return directory_ + LocalDateText(Now()) + ".log";
}

void TEventLogging::WriteParts(int level, std::span<const std::string_view> parts) {
  if (!Writes(level)) return;
  try {
    const auto now = Now();
    char thread[16];
    std::snprintf(thread, sizeof thread, "%5d", CurrentThreadId());
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string line = LocalClockText(now);
    // " | LVL | ", the thread, " | ", the text, CR LF: one allocation
    // unless the text needs escapes.
    line.reserve(line.size() + 9 + std::strlen(thread) + 3 + size + 2);
    line += " | ";
    line += LogLevelName(level);
    line += " | ";
    line += thread;
    line += " | ";
    const size_t head = line.size();
    for (std::string_view part : parts) AppendLogText(line, part);
    line += "\r\n";
    Append(directory_ + LocalDateText(now) + ".log", line, std::string_view(line).substr(0, head));
  } catch (...) {
    lost_.fetch_add(1, std::memory_order_relaxed);
  }
}

int TEventLogging::OpenFile(const std::string& path) {
  if (file_ && path == file_path_) {
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0 && st.st_ino == file_ino_ && st.st_dev == file_dev_)
      return file_.get();
  }
  // A new day, or the file was moved or removed: lines go to the file that
  // now has the name, made anew when there is none.
  file_.reset();
  file_path_.clear();
  UniqueFd fd = UniqueFd::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (!fd) ThrowErrno("cannot open log", path);
  struct stat st = {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot stat log", path);
  file_ = std::move(fd);
  file_path_ = path;
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
  return file_.get();
}

void TEventLogging::Append(const std::string& path, const std::string& line,
                           std::string_view head) noexcept {
  try {
    lock_.Acquire();
  } catch (...) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    const int fd = OpenFile(path);
    // Lines lost since the last write that worked are owned up to once, in
    // the same write as the line that works: both land, or neither.
    const uint64_t lost = lost_.load(std::memory_order_relaxed);
    if (lost == 0 || head.empty()) {
      AppendLine(fd, path, line);
    } else {
      std::string notice(head);
      const size_t level_at = notice.find(" | ") + 3;
      notice.replace(level_at, 3, LogLevelName(kLogErr));
      notice += "Не записано строк журнала: " + std::to_string(lost) + "\r\n";
      AppendLine(fd, path, notice + line);
      lost_.fetch_sub(lost, std::memory_order_relaxed);
    }
  } catch (...) {
    lost_.fetch_add(1, std::memory_order_relaxed);
  }
  lock_.Release();
}

}  // namespace velt
