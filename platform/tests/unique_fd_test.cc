/*
 * Checks UniqueFd's whole-range I/O on a real file in a temporary directory. One test traces
 * writes, positioned reads that stop short at the end of the file, a truncate and a read to the
 * end. The other checks that failures come back as false or as an empty object, with errno left as
 * the system call set it.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

TEST(AUniqueFd, WritesAndReadsWholeRangesAndStopsAtTheEndOfTheFile) {
  testing::TempDir dir;
  UniqueFd file = UniqueFd::Open(dir / "f", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file.WriteAll(AsBytes("0123456789")));
  ASSERT_TRUE(file.WriteAt(2, AsBytes("ab")));
  ASSERT_TRUE(file.Sync());
  EXPECT_EQ(file.Size(), 10u);

  std::vector<uint8_t> out(4);
  EXPECT_EQ(file.ReadAt(1, out), 4);
  EXPECT_EQ(std::string(out.begin(), out.end()), "1ab4");
  // The file holds ten bytes, so a read of four at offset 8 gets only bytes 8 and 9 and returns 2,
  // not an error.
  EXPECT_EQ(file.ReadAt(8, out), 2) << "the file ends after two bytes";
  ASSERT_TRUE(file.Seek(6));
  // Position 6 leaves exactly four bytes, so the first read fills `out`, and the next starts at
  // the end and returns 0.
  EXPECT_EQ(file.ReadExactly(out), 4);
  EXPECT_EQ(file.ReadExactly(out), 0);
  // "01ab456789" cut to three bytes leaves "01a", which ReadToEnd then returns from position 0.
  ASSERT_TRUE(file.Truncate(3));
  ASSERT_TRUE(file.Seek(0));
  std::string all;
  ASSERT_TRUE(file.ReadToEnd(all));
  EXPECT_EQ(all, "01a");
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file);
}

TEST(AUniqueFd, ReportsAFailureWithErrnoSet) {
  testing::TempDir dir;
  WriteFileAtomically(dir / "f", std::string_view("x"));
  UniqueFd file = UniqueFd::Open(dir / "f", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(file);
  errno = 0;
  EXPECT_FALSE(file.WriteAll(AsBytes("y")));
  // Writing through a descriptor opened read-only fails in write(2) itself, so errno comes from
  // the system.
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_FALSE(UniqueFd::Open(dir / "none", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace velt
