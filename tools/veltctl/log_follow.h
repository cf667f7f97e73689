// Following a service log as it grows: each poll reads what the log gained
// since the last one, by offset, so that a poll costs what was appended and
// not the size of the file. A folder is followed across days: when the
// date changes, the rest of the old day's file is read first, then the new
// day's file from its start. Not thread-safe.
#ifndef VELT_TOOLS_VELTCTL_LOG_FOLLOW_H_
#define VELT_TOOLS_VELTCTL_LOG_FOLLOW_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace velt::ctl {

class LogFollower {
 public:
  // One read of `file` from byte `offset`: some text (at most what the
  // source bounds one read to) and the offset of the next read. Caught up
  // when it gives no text and the same offset; a next offset below `offset`
  // means the file was made anew.
  using Read =
      std::function<std::pair<std::string, int64_t>(const std::string& file, int64_t offset)>;
  // The file of today for the followed folder ("comm/20261213.log").
  using Today = std::function<std::string()>;

  // Follows `file` from its start; with `today`, the file changes with the
  // day (a folder is followed).
  LogFollower(std::string file, Read read, Today today = {});

  // Hands `print` what the log gained since the last call, one read at a
  // time, until caught up. Failures of `read` reach the caller; the next
  // call starts again where this one stopped.
  void Poll(const std::function<void(const std::string&)>& print);

  const std::string& file() const { return file_; }
  int64_t offset() const { return offset_; }

 private:
  std::string file_;
  int64_t offset_ = 0;
  Read read_;
  Today today_;
};

}  // namespace velt::ctl

#endif  // VELT_TOOLS_VELTCTL_LOG_FOLLOW_H_
