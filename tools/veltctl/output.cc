/*
 * Output helpers for veltctl. JsonObject stores each member as ready JSON text and joins them in
 * str(). JsonArray joins texts that are already JSON. Progress redraws a single stderr line only
 * when the whole percentage changes and ends it once, in Finish or the destructor.
 */
#include "tools/veltctl/output.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace velt::ctl {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;  // UTF-8 passes as it is
        }
    }
  }
  return out + "\"";
}

JsonObject& JsonObject::Add(const std::string& key, std::string_view value) {
  members_.emplace_back(key, JsonString(value));
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, int64_t value) {
  members_.emplace_back(key, std::to_string(value));
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, double value) {
  char buf[40];
  // %.17g has enough digits to round-trip any double; NaN and infinities become null, as JSON has
  // no numbers for them.
  if (std::isfinite(value))
    std::snprintf(buf, sizeof buf, "%.17g", value);
  else
    std::snprintf(buf, sizeof buf, "null");
  members_.emplace_back(key, buf);
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, bool value) {
  members_.emplace_back(key, value ? "true" : "false");
  return *this;
}

JsonObject& JsonObject::AddRaw(const std::string& key, std::string json) {
  members_.emplace_back(key, std::move(json));
  return *this;
}

std::string JsonObject::str() const {
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ",";
    // Keys are escaped here; values were stored as JSON text when added.
    out += JsonString(members_[i].first) + ":" + members_[i].second;
  }
  return out + "}";
}

std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out + "]";
}

std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = -1;
  // Stops at TiB. For example, 1536 bytes divides once to 1.5 and prints "1.5 KiB".
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), enabled_(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { Finish(); }

void Progress::Update(uint64_t done) {
  if (!enabled_ || total_ == 0) return;
  // With a total of 200 and done of 50, percent is 25 and the bar has 7 of 30 cells filled; an
  // unchanged percent draws nothing.
  const int percent = static_cast<int>(done * 100 / total_);
  if (percent == last_percent_) return;
  last_percent_ = percent;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  std::fprintf(stderr, "\r%s [%s%s] %3d%% %s / %s", label_.c_str(),
               std::string(filled, '#').c_str(), std::string(kWidth - filled, ' ').c_str(), percent,
               HumanSize(done).c_str(), HumanSize(total_).c_str());
  std::fflush(stderr);
}

void Progress::Finish() {
  if (finished_) return;
  finished_ = true;
  // Ends the bar's line only if a bar was drawn; finished_ stops the destructor from adding a
  // second newline.
  if (enabled_ && last_percent_ >= 0) std::fputs("\n", stderr);
}

}  // namespace velt::ctl
