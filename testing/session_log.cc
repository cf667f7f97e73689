/*
 * Builds a test event log whose clock always returns one fixed instant, with debug lines on. It
 * also parses that log's current file back into level and text pairs for assertions.
 */
#include "testing/session_log.h"

#include <algorithm>
#include <chrono>

#include "platform/files.h"

namespace velt::testing {

std::unique_ptr<TEventLogging> MakeTestLog(const TempDir& dir) {
  auto noon = std::chrono::system_clock::from_time_t(1700000000);
  auto log = std::make_unique<TEventLogging>(
      dir / "Logs/comm", "comm", [noon] { return noon; }, dir / "Locks");
  log->EnableDebug();
  return log;
}

std::vector<LogLine> ReadLog(const TEventLogging& log) {
  std::vector<LogLine> lines;
  std::string text = ReadFile(log.CurrentFile());
  size_t start = 0;
  // Lines are split on CRLF, so a final line without one is not read.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    // "hh:nn:ss:zzz | LVL | %5d | text"
    size_t first = line.find(" | ");
    if (first == std::string::npos) continue;
    // A line needs three " | " separators; the level lies between the first two and the text
    // follows the third, so "12:00:00:000 | INF |    42 | hello" gives {"INF", "hello"}.
    size_t second = line.find(" | ", first + 3);
    size_t third = line.find(" | ", second + 3);
    if (second == std::string::npos || third == std::string::npos) continue;
    lines.push_back({line.substr(first + 3, second - first - 3), line.substr(third + 3)});
  }
  return lines;
}

bool HasLine(const std::vector<LogLine>& lines, const LogLine& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

}  // namespace velt::testing
