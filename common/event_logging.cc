#include "common/event_logging.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/time_text.h"
#include "platform/worker_thread.h"

namespace velt {
namespace {

// Appends `line` with one write(), so that even a writer without the lock
// could not split it.
void AppendLine(const std::string& path, const std::string& line) {
  int fd = RetryOnEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); });
  if (fd < 0) ThrowErrno("cannot open log", path);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = RetryOnEintr([&] { return ::write(fd, line.data() + done, line.size() - done); });
    if (w < 0) {
      int err = errno;
      ::close(fd);
      throw ErrnoError(err, "cannot write log", path);
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) ThrowErrno("cannot close log", path);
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
  MakeDirectories(directory_);
  // The separator marks each start of a writer; it goes under the lock like
  // any other line so that it never splits a line of another process.
  lock_.Acquire();
  try {
    AppendLine(CurrentFile(), std::string(40, '-') + "\r\n");
  } catch (...) {
    lock_.Release();
    throw;
  }
  lock_.Release();
}

std::chrono::system_clock::time_point TEventLogging::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::string TEventLogging::CurrentFile() const {
  return directory_ + LocalDateText(Now()) + ".log";
}

void TEventLogging::Write(int level, std::string_view text) {
  if (level < 0 || level > 7 || (levels_ & (1u << level)) == 0) return;
  lock_.Acquire();
  try {
    sched_yield();
    auto now = Now();
    char head[64];
    std::snprintf(head, sizeof head, "%s | %s | %5d | ", LocalClockText(now).c_str(),
                  std::string(LogLevelName(level)).c_str(), CurrentThreadId());
    std::string line = head;
    line.append(text);
    line += "\r\n";
    AppendLine(directory_ + LocalDateText(now) + ".log", line);
  } catch (...) {
    lock_.Release();
    throw;
  }
  lock_.Release();
}

}  // namespace velt
