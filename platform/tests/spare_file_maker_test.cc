// Spare files made on the maker's thread: each asked for is made empty (one
// already there is kept), and one that cannot be made is reported.
#include "platform/spare_file_maker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

TEST(ASpareFileMaker, MakesEachFileAskedForAndReportsOneItCannotMake) {
  testing::TempDir dir;
  WriteFileAtomically(dir / "kept", std::string("data"));
  std::mutex mu;
  std::vector<std::string> errors;
  {
    SpareFileMaker maker(FileSystem::Default(), [&](const std::string& error) {
      std::lock_guard lock(mu);
      errors.push_back(error);
    });
    maker.Ask(dir / "a", 0640);
    maker.Ask(dir / "kept", 0640);
    maker.Ask(dir / "missing/b", 0640);
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return FileExists(dir / "a") && !errors.empty();
        },
        10s));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);
  EXPECT_EQ(ReadFile(dir / "kept"), "data");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("missing/b"));
}

}  // namespace
}  // namespace velt
