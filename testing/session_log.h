// The log of a protocol session in a test: written into the test's own
// directory with a fixed clock (so that the day's file never changes under
// a test), and read back as level and text per line.
#ifndef VELT_TESTING_SESSION_LOG_H_
#define VELT_TESTING_SESSION_LOG_H_

#include <memory>
#include <string>
#include <vector>

#include "common/event_logging.h"
#include "testing/temp_dir.h"

namespace velt::testing {

struct LogLine {
  std::string level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// A "comm" log in `dir`, written with a fixed clock and debug lines on, its
// locks in `dir`.
std::unique_ptr<TEventLogging> MakeTestLog(const TempDir& dir);

// Level and text of every event line of the log's current file (the
// separator lines are left out).
std::vector<LogLine> ReadLog(const TEventLogging& log);

bool HasLine(const std::vector<LogLine>& lines, const LogLine& wanted);

}  // namespace velt::testing

#endif  // VELT_TESTING_SESSION_LOG_H_
