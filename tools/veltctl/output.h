// What veltctl prints: JSON for scripts (a small writer; the service's texts
// pass through as UTF-8, control characters escaped) and the progress bar of
// long transfers, drawn on standard error only when it is a terminal.
#ifndef VELT_TOOLS_VELTCTL_OUTPUT_H_
#define VELT_TOOLS_VELTCTL_OUTPUT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velt::ctl {

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// One JSON object, its members in the order added.
class JsonObject {
 public:
  JsonObject& Add(const std::string& key, std::string_view value);
  JsonObject& Add(const std::string& key, const char* value) {
    return Add(key, std::string_view(value));
  }
  JsonObject& Add(const std::string& key, int64_t value);
  JsonObject& Add(const std::string& key, double value);
  JsonObject& Add(const std::string& key, bool value);
  // `json` is already JSON text (an array or object).
  JsonObject& AddRaw(const std::string& key, std::string json);
  std::string str() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// "[a,b]" from JSON texts.
std::string JsonArray(const std::vector<std::string>& items);

// A progress bar of `total` bytes on standard error; silent when that is
// not a terminal. Not thread-safe.
class Progress {
 public:
  Progress(std::string label, uint64_t total);
  ~Progress();
  void Update(uint64_t done);
  void Finish();

 private:
  std::string label_;
  uint64_t total_;
  bool enabled_;
  int last_percent_ = -1;
  bool finished_ = false;
};

// The number of bytes for people: "512 B", "4.0 MiB".
std::string HumanSize(uint64_t bytes);

}  // namespace velt::ctl

#endif  // VELT_TOOLS_VELTCTL_OUTPUT_H_
