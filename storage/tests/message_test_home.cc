// Points the home directory of every storage test program at a temporary
// directory of its own, so that the library log never writes beside the
// test binaries. Registered as a global test environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/tests/temp_dir.h"

namespace velt {
namespace {

class TestHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<testing::TempDir>();
    ::setenv("VELT_HOME", home_->path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELT_HOME");
    home_.reset();
  }

 private:
  std::unique_ptr<testing::TempDir> home_;
};

[[maybe_unused]] ::testing::Environment* const g_test_home =
    ::testing::AddGlobalTestEnvironment(new TestHome);

}  // namespace
}  // namespace velt
