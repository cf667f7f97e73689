#include "tools/veltctl/log_follow.h"

namespace velt::ctl {

LogFollower::LogFollower(std::string file, Read read, Today today)
    : file_(std::move(file)), read_(std::move(read)), today_(std::move(today)) {}

void LogFollower::Poll(const std::function<void(const std::string&)>& print) {
  for (;;) {
    // The date is taken before the read: when it has already changed, the
    // lines written to the old file before it changed are in this read.
    std::string today = today_ ? today_() : file_;
    auto [text, next] = read_(file_, offset_);
    if (!text.empty() || next != offset_) {
      offset_ = next;
      if (!text.empty()) print(text);
      continue;
    }
    if (today == file_) return;  // caught up
    file_ = std::move(today);
    offset_ = 0;
  }
}

}  // namespace velt::ctl
