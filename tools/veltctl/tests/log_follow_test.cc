// LogFollower over real files, read the way the service's GetLogFrom reads
// them: from an offset, whole lines, a few bytes at a time.
#include "tools/veltctl/log_follow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace velt::ctl {
namespace {

class ALogFollower : public ::testing::Test {
 protected:
  void Append(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / file, std::ios::app | std::ios::binary) << text;
  }
  // Whole lines of `file` from `offset`, at most kChunk bytes (a file
  // shorter than `offset` is new), as the service serves them: a small
  // chunk makes a poll take several reads.
  std::pair<std::string, int64_t> Read(const std::string& file, int64_t offset) {
    ++reads_;
    std::string text;
    std::ifstream in(dir_ / file, std::ios::binary);
    if (!in) return {"", 0};
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (offset > static_cast<int64_t>(text.size())) offset = 0;
    text = text.substr(static_cast<size_t>(offset), kChunk);
    // A line longer than a chunk comes in pieces.
    const size_t end = text.rfind('\n');
    if (end != std::string::npos)
      text.resize(end + 1);
    else if (text.size() < kChunk)
      text.clear();
    return {text, offset + static_cast<int64_t>(text.size())};
  }
  std::string Poll(LogFollower& follower) {
    std::string printed;
    follower.Poll([&](const std::string& text) { printed += text; });
    return printed;
  }

  static constexpr size_t kChunk = 16;
  testing::TempDir dir_;
  int reads_ = 0;
  std::string today_ = "20261231.log";
};

TEST_F(ALogFollower, PrintsEachAppendedLineOnceAcrossADayChange) {
  LogFollower follower(
      today_, [&](const std::string& f, int64_t o) { return Read(f, o); }, [&] { return today_; });
  EXPECT_EQ(Poll(follower), "") << "no file yet";
  Append("20261231.log", "first line\r\nsecond line\r\n");
  EXPECT_EQ(Poll(follower), "first line\r\nsecond line\r\n");
  EXPECT_EQ(Poll(follower), "");
  Append("20261231.log", "third\r\nhalf of a fo");
  EXPECT_EQ(Poll(follower), "third\r\n") << "a line without its end waits";
  Append("20261231.log", "urth\r\n");
  EXPECT_EQ(Poll(follower), "half of a fourth\r\n");

  // Lines written before midnight and not yet read come before the new day's.
  Append("20261231.log", "23:59:59:999 last of the year\r\n");
  today_ = "20270101.log";
  Append("20270101.log", "00:00:00:000 first of the year\r\n");
  EXPECT_EQ(Poll(follower), "23:59:59:999 last of the year\r\n00:00:00:000 first of the year\r\n");
  EXPECT_EQ(follower.file(), "20270101.log");
  EXPECT_EQ(Poll(follower), "");
  Append("20270101.log", "next\r\n");
  EXPECT_EQ(Poll(follower), "next\r\n");
}

TEST_F(ALogFollower, StartsAFileMadeAnewFromItsStart) {
  LogFollower follower(today_, [&](const std::string& f, int64_t o) { return Read(f, o); });
  Append(today_, "a long line before the file was replaced\r\n");
  Poll(follower);
  WriteFileAtomically(dir_ / today_, "new\r\n");
  EXPECT_EQ(Poll(follower), "new\r\n");
}

TEST_F(ALogFollower, AFollowedFileStaysThatFileAfterTheDayChanges) {
  LogFollower follower(today_, [&](const std::string& f, int64_t o) { return Read(f, o); });
  Append(today_, "x\r\n");
  EXPECT_EQ(Poll(follower), "x\r\n");
  Append("20270101.log", "y\r\n");
  today_ = "20270101.log";
  EXPECT_EQ(Poll(follower), "");
  EXPECT_EQ(follower.file(), "20261231.log");
}

}  // namespace
}  // namespace velt::ctl
