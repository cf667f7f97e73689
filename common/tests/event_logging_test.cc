#include "common/event_logging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "platform/files.h"
#include "platform/worker_thread.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  struct tm v = {};
  v.tm_year = y - 1900;
  v.tm_mon = mo - 1;
  v.tm_mday = d;
  v.tm_hour = h;
  v.tm_min = mi;
  v.tm_sec = s;
  v.tm_isdst = -1;
  return Clock::from_time_t(mktime(&v)) + std::chrono::milliseconds(ms);
}

std::vector<std::string> Lines(const std::string& path) {
  std::string text = ReadFile(path);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
    lines.push_back(text.substr(start, pos - start));
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

class EventLoggingTest : public ::testing::Test {
 protected:
  std::string LogDir() { return dir_ / "Logs/system/"; }
  std::string LockDir() { return dir_ / "Locks"; }
  testing::TempDir dir_;
};

TEST_F(EventLoggingTest, CreatesDirectoryAndStartsWithSeparator) {
  auto now = LocalTime(2026, 3, 4, 5, 6, 7, 8);
  TEventLogging log(
      LogDir(), "system", [&] { return now; }, LockDir());
  log.Write(kLogInf, "Запуск");
  auto lines = Lines(LogDir() + "20260304.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(40, '-'));
  std::regex line("05:06:07:008 \\| INF \\| [ 0-9]{5,} \\| Запуск");
  EXPECT_TRUE(std::regex_match(lines[1], line)) << lines[1];
}

TEST_F(EventLoggingTest, LevelsFilterLines) {
  auto now = LocalTime(2026, 3, 4, 5, 6, 7, 8);
  TEventLogging log(
      LogDir(), "system", [&] { return now; }, LockDir());
  struct Case {
    int level;
    bool written_by_default;
    bool written_with_debug;
  } cases[] = {{kLogSec, false, false}, {kLogErr, true, true}, {kLogInf, true, true},
               {kLogDbg, false, true},  {9, false, false},     {-1, false, false}};
  for (bool debug : {false, true}) {
    if (debug) log.EnableDebug();
    for (const auto& c : cases) {
      size_t before = Lines(log.CurrentFile()).size();
      log.Write(c.level, "x");
      size_t want = (debug ? c.written_with_debug : c.written_by_default) ? 1 : 0;
      EXPECT_EQ(Lines(log.CurrentFile()).size() - before, want) << c.level << " debug=" << debug;
    }
  }
}

TEST_F(EventLoggingTest, MidnightSplitsTheFiles) {
  Clock::time_point now = LocalTime(2026, 12, 31, 23, 59, 59, 999);
  TEventLogging log(
      LogDir(), "system", [&] { return now; }, LockDir());
  log.Write(kLogInf, "before");
  now = LocalTime(2027, 1, 1, 0, 0, 0, 0);
  log.Write(kLogInf, "after");
  auto old_day = Lines(LogDir() + "20261231.log");
  auto new_day = Lines(LogDir() + "20270101.log");
  ASSERT_EQ(old_day.size(), 2u);
  ASSERT_EQ(new_day.size(), 1u);
  EXPECT_NE(old_day[1].find("23:59:59:999"), std::string::npos);
  EXPECT_NE(new_day[0].find("00:00:00:000"), std::string::npos);
}

TEST_F(EventLoggingTest, TwoProcessesAppendWholeLinesAndLoseNone) {
  constexpr int kLines = 1000;
  const std::string payload(300, 'p');
  // Each process holds its own open file and its own lock description.
  auto write_lines = [&](const char* who, int level) {
    TEventLogging log(LogDir(), "system", {}, LockDir());
    for (int i = 0; i < kLines; ++i) log.Write(level, {who, " ", std::to_string(i), " ", payload});
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_lines("child", kLogInf);
    _exit(0);
  }
  write_lines("parent", kLogErr);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::regex event(
      "\\d\\d:\\d\\d:\\d\\d:\\d{3} \\| (INF|ERR) \\| [ 0-9]{5,} \\| (child|parent) (\\d+) "
      "p{300}");
  // A file per day: a run across midnight reads both, in order.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(LogDir()))
    files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::map<std::string, int> next;  // per writer, the number of its next line
  for (const auto& file : files) {
    for (const auto& line : Lines(file)) {
      if (line == std::string(40, '-')) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, event)) << line;
      int& want = next[m[2]];
      ASSERT_EQ(std::stoi(m[3]), want) << "a line lost or out of order: " << line;
      ++want;
    }
  }
  EXPECT_EQ(next["child"], kLines);
  EXPECT_EQ(next["parent"], kLines);
}

// Descriptors of this process open on `path` (a log keeps one).
int OpenCount(const std::string& path) {
  int count = 0;
  struct stat want = {};
  if (stat(path.c_str(), &want) != 0) return 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st = {};
    if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino)
      ++count;
  }
  return count;
}

TEST_F(EventLoggingTest, KeepsTheDaysFileOpenBetweenWritesAndLetsTheOldDayGo) {
  Clock::time_point now = LocalTime(2026, 12, 31, 23, 59, 59, 999);
  TEventLogging log(
      LogDir(), "system", [&] { return now; }, LockDir());
  const std::string old_day = LogDir() + "20261231.log";
  for (int i = 0; i < 3; ++i) log.Write(kLogInf, "line");
  EXPECT_EQ(OpenCount(old_day), 1);
  now = LocalTime(2027, 1, 1, 0, 0, 0, 0);
  log.Write(kLogInf, "new day");
  EXPECT_EQ(OpenCount(old_day), 0);
  EXPECT_EQ(OpenCount(LogDir() + "20270101.log"), 1);
  EXPECT_EQ(Lines(old_day).size(), 4u);
}

TEST_F(EventLoggingTest, AFileMovedOrRemovedBetweenWritesIsMadeAnew) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file, const std::string& moved)> change;
  } const kCases[] = {
      {"removed", [](const std::string& file, const std::string&) { unlink(file.c_str()); }},
      {"renamed", [](const std::string& file,
                     const std::string& moved) { rename(file.c_str(), moved.c_str()); }},
      // Another file put in its place under the same name.
      {"replaced",
       [](const std::string& file, const std::string& moved) {
         rename(file.c_str(), moved.c_str());
         WriteFileAtomically(file, "");
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string log_dir = dir / "Logs/system/";
    auto now = LocalTime(2026, 3, 4, 5, 6, 7, 8);
    TEventLogging log(
        log_dir, "system", [&] { return now; }, dir / "Locks");
    log.Write(kLogInf, "before");
    const std::string file = log.CurrentFile();
    const std::string moved = dir / "moved.log";
    c.change(file, moved);
    log.Write(kLogInf, "after");
    auto lines = Lines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" | after")) << lines[0];
    if (std::filesystem::exists(moved)) {
      EXPECT_EQ(Lines(moved).size(), 2u) << "the moved file gained a line";
    }
    EXPECT_EQ(log.lost_lines(), 0u);
  }
}

TEST_F(EventLoggingTest, EscapesTextSoThatOneEventIsOneLineOfUtf8) {
  auto now = LocalTime(2026, 3, 4, 5, 6, 7, 8);
  TEventLogging log(
      LogDir(), "system", [&] { return now; }, LockDir());
  struct Case {
    std::string text;
    std::string written;
  };
  const Case kCases[] = {
      {"plain text, as given", "plain text, as given"},
      {"Запуск\tслужбы ✓ 𝄞", "Запуск\tслужбы ✓ 𝄞"},  // tab and UTF-8 up to 4 bytes stay
      {"a\\rb", "a\\rb"},                            // a backslash is not an escape
      {"x\r\n05:06:07:008 | ERR |     1 | forged", "x\\r\\n05:06:07:008 | ERR |     1 | forged"},
      {"lf\n", "lf\\n"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"bel\a esc\x1B del\x7F", "bel\\x07 esc\\x1B del\\x7F"},
      {"c1 \xC2\x85 \xC2\x9F nbsp \xC2\xA0", "c1 \\xC2\\x85 \\xC2\\x9F nbsp \xC2\xA0"},
      {"cp1251 \xCF\xF0\xE8", "cp1251 \\xCF\\xF0\\xE8"},  // "При" in Windows-1251
      {"cut \xD0", "cut \\xD0"},                          // a sequence cut at the end
      {"lone \x80 tail", "lone \\x80 tail"},              // a continuation byte alone
      {"overlong \xC0\xAF \xE0\x80\xAF", "overlong \\xC0\\xAF \\xE0\\x80\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"too big \xF4\x90\x80\x80 \xF5", "too big \\xF4\\x90\\x80\\x80 \\xF5"},
      {"broken \xE2\x9C end", "broken \\xE2\\x9C end"},  // a lead without its last byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.written);
    log.Write(kLogInf, c.text);
    auto lines = Lines(log.CurrentFile());
    const std::string& last = lines.back();
    const std::string head = "05:06:07:008 | INF | ";
    ASSERT_EQ(last.substr(0, head.size()), head);
    EXPECT_EQ(last.substr(last.find(" | ", head.size()) + 3), c.written);
  }
  // Every event made exactly one line.
  EXPECT_EQ(Lines(log.CurrentFile()).size(), 1 + std::size(kCases));
}

TEST_F(EventLoggingTest, MakesFilesAndDirectoriesForTheOperatorsGroupOnly) {
  // Without a umask the modes are exactly what the log asks for.
  struct UmaskZero {
    UmaskZero() : saved(umask(0)) {}
    ~UmaskZero() { umask(saved); }
    mode_t saved;
  } umask_zero;
  TEventLogging log(dir_ / "Logs/transin", "transin", {}, LockDir());
  log.Write(kLogInf, "x");
  auto mode = [](const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir_ / "Logs"), 0750u);
  EXPECT_EQ(mode(dir_ / "Logs/transin"), 0750u);
  EXPECT_EQ(mode(log.CurrentFile()), 0640u);
  EXPECT_EQ(mode(LockDir()), 0750u);
  EXPECT_EQ(mode(LockDir() + "/transin.lock"), 0640u);
}

// Files of this process cannot grow past `limit` bytes while it lives, as
// on a full disk: a write that crosses it is cut short, the next one fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(off_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);  // else the process dies
    struct rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ = {};
  sighandler_t old_handler_ = nullptr;
};

off_t FileSize(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_size;
}

TEST_F(EventLoggingTest, ALineThatDoesNotFitIsDroppedWholeAndCountedNotThrown) {
  auto now = LocalTime(2026, 3, 4, 5, 6, 7, 8);
  TEventLogging log(
      LogDir(), "comm", [&] { return now; }, LockDir());
  log.Write(kLogInf, "Установлено соединение");
  const std::string file = log.CurrentFile();
  const off_t size = FileSize(file);
  {
    // Room for the line's head and half of its first Russian letter.
    FileSizeLimit full(size + 22);
    EXPECT_NO_THROW(log.Write(kLogInf, "Соединение закрыто"));
    EXPECT_NO_THROW(log.Write(kLogErr, "Сообщение не сохранено"));
    EXPECT_EQ(FileSize(file), size) << "a line landed in part";
    EXPECT_EQ(log.lost_lines(), 2u);
  }
  log.Write(kLogInf, "Начат процесс идентификации...");
  EXPECT_EQ(log.lost_lines(), 0u);
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].ends_with(" | Установлено соединение")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("05:06:07:008 | ERR | ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" | Не записано строк журнала: 2")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" | Начат процесс идентификации...")) << lines[3];
}

TEST_F(EventLoggingTest, ThreadIdIsRightAlignedInFiveColumns) {
  TEventLogging log(LogDir(), "system", {}, LockDir());
  log.Write(kLogInf, "t");
  auto lines = Lines(log.CurrentFile());
  std::string field = lines.back().substr(21);  // after "hh:nn:ss:zzz | INF | "
  size_t bar = field.find(" | ");
  ASSERT_NE(bar, std::string::npos);
  EXPECT_GE(bar, 5u);
  EXPECT_EQ(std::stoi(field.substr(0, bar)), velt::CurrentThreadId());
}

}  // namespace
}  // namespace velt
