// Daily text logs shared by processes and threads, and the inter-process
// lock they serialise on.
//
// TEventLogging writes one line per event to "<directory>/yyyymmdd.log",
// the file name recomputed from the local date on every write, so a log
// crosses midnight by itself. Each write takes the lock named after the log
// and appends one whole line (CR LF ended, UTF-8) with one write(): writers
// of one name never interleave, whichever process or thread they are. The
// day's file stays open between writes, opened for appending so that other
// processes may append to it too; a write reopens it when the day has
// changed or when the file at its path is no longer the one held open
// (moved away or removed), which costs one stat(2) per line.
// Logging is best effort: a line that cannot be written (a full disk) is
// counted and dropped, never reported to the writer, and the next line that
// can be written is preceded by an ERR line that says how many were lost. A
// line lands whole or not at all. Lines are not synced: a crash of the
// machine may lose the last ones, as with any write that is not synced.
// Texts often carry what a peer sent, so Write escapes them: one event is
// always one line, and every line is valid UTF-8. Files are made 0640 and
// directories 0750 (the operators' group reads them). One object may be
// shared by all threads of a process.
#ifndef VELT_COMMON_EVENT_LOGGING_H_
#define VELT_COMMON_EVENT_LOGGING_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/named_lock.h"
#include "platform/unique_fd.h"

namespace velt {

// Levels: the number is the first argument of Write, the name stands in the line.
enum TLogLevel : int { kLogSec = 0, kLogErr = 1, kLogInf = 2, kLogDbg = 3 };

// A named lock across processes; the lock file lives in "<home>/Locks".
class TInterProcLock {
 public:
  // Throws velt::Error when the lock cannot be created.
  explicit TInterProcLock(const std::string& name);
  TInterProcLock(const std::string& lock_directory, const std::string& name);
  ~TInterProcLock();  // releases the lock if held

  void Acquire();  // waits without limit; throws on failure
  void Release();
  bool held() const { return lock_.held(); }

 private:
  NamedLock lock_;
};

class TEventLogging {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates the directory path, sets the levels to ERR and INF, creates the
  // lock named `name` and writes the separator line. Throws velt::Error when
  // the directory or the lock cannot be made; a separator that cannot be
  // written counts as a lost line.
  // `clock` replaces the system clock (tests); `lock_directory` replaces
  // "<home>/Locks".
  TEventLogging(const std::string& directory, const std::string& name, Clock clock = {},
                const std::string& lock_directory = {});

  // Appends "hh:nn:ss:zzz | LVL | %5d thread id | text" when `level` is in the
  // level set (levels above 7 never). In `text`, CR and LF are written "\r"
  // and "\n", other control characters (but tab; DEL and U+0080..U+009F
  // included) and bytes that are not part of a well-formed UTF-8 sequence
  // "\xNN", one per byte; anything else is written as given. Never throws:
  // a line that cannot be written is counted in lost_lines() and the file
  // keeps none of it.
  void Write(int level, std::string_view text) { WriteParts(level, {&text, 1}); }
  // The same for the text made of `parts` in order. Nothing is formatted,
  // joined or allocated when `level` is not written, so a caller passes the
  // pieces of a detail line instead of joining them first.
  void Write(int level, std::initializer_list<std::string_view> parts) {
    WriteParts(level, {parts.begin(), parts.size()});
  }

  // Whether a line of `level` would be written now.
  bool Writes(int level) const {
    return level >= 0 && level <= 7 &&
           (levels_.load(std::memory_order_relaxed) & (1u << level)) != 0;
  }

  // Lines dropped since the last line that was written.
  uint64_t lost_lines() const { return lost_.load(std::memory_order_relaxed); }

  // The level set as a bit mask (bit n = level n).
  uint8_t levels() const { return levels_; }
  void set_levels(uint8_t levels) { levels_ = levels; }
  // Switches to ERR, INF and DBG, as every service log is right after construction.
  void EnableDebug() { levels_ = (1u << kLogErr) | (1u << kLogInf) | (1u << kLogDbg); }

  const std::string& directory() const { return directory_; }
  // Full path of the file a write would use now.
  std::string CurrentFile() const;

 private:
  std::chrono::system_clock::time_point Now() const;
  void WriteParts(int level, std::span<const std::string_view> parts);
  // Appends `line` to `path` under the lock, preceded by the count of lost
  // lines when there are some and `head` (the line's time, level and thread
  // columns) is given; counts `line` as lost when it cannot.
  void Append(const std::string& path, const std::string& line,
              std::string_view head = {}) noexcept;
  // The descriptor of `path` open for appending: the one held since the
  // last write when it is still the file at `path`, else a new one.
  // REQUIRES: lock_ held. Throws velt::Error when the file cannot be opened.
  int OpenFile(const std::string& path);

  std::string directory_;  // with a trailing "/"
  std::string name_;
  Clock clock_;
  std::atomic<uint8_t> levels_;  // changed by the options object while others write
  TInterProcLock lock_;
  std::atomic<uint64_t> lost_{0};
  // The file the last write appended to. Guarded by lock_.
  UniqueFd file_;
  std::string file_path_;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
};

// Name of a level as it stands in a line: "SEC", "ERR", "INF", "DBG".
std::string_view LogLevelName(int level);

}  // namespace velt

#endif  // VELT_COMMON_EVENT_LOGGING_H_
