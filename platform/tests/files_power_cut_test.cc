// WriteFileAtomically under a simulated power cut: once it returned, the new
// contents are what the disk holds, whole, with no temporary file beside.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/files.h"
#include "testing/fault_injection.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

TEST(AnAtomicWrite, HoldsTheNewContentsAfterAPowerCutRightAfterItReturned) {
  const struct {
    const char* what;
    const char* before;  // nullptr: no file yet
  } cases[] = {{"a new file", nullptr}, {"a replaced file", "old contents"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    if (c.before) WriteFileAtomically(dir / "f", std::string_view(c.before));
    testing::FaultInjectionFileSystem fs(dir.path());
    WriteFileAtomically(dir / "f", std::string_view("new contents"), 0640, fs);
    fs.PowerCut();
    EXPECT_EQ(ReadFileIfExists(dir / "f"), "new contents") << fs.OperationsText();
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"f"});
  }
}

}  // namespace
}  // namespace velt
