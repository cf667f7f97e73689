// Points the home directory and the registry of the translator test program
// at temporary directories of its own, so that the storage library's log
// and class lookups never touch anything outside them. Registered as a
// global test environment.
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
    registry_ = std::make_unique<testing::TempDir>();
    ::setenv("VELT_HOME", home_->path().c_str(), 1);
    ::setenv("VELT_REGISTRY", registry_->path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELT_HOME");
    ::unsetenv("VELT_REGISTRY");
    home_.reset();
    registry_.reset();
  }

 private:
  std::unique_ptr<testing::TempDir> home_;
  std::unique_ptr<testing::TempDir> registry_;
};

[[maybe_unused]] ::testing::Environment* const g_test_home =
    ::testing::AddGlobalTestEnvironment(new TestHome);

}  // namespace
}  // namespace velt
