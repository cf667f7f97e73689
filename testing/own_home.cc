// Linked into a test program (as an object, see support.cmake), this gives
// the program a home (VELT_HOME) and a registry (VELT_REGISTRY) of its own
// in temporary directories for its whole run, so that the libraries it
// loads write their logs and look up classes there and nowhere else.
#include <gtest/gtest.h>

#include <memory>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::testing {
namespace {

class OwnHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    registry_ = std::make_unique<TempDir>();
    home_env_ = std::make_unique<ScopedEnv>("VELT_HOME", home_->path());
    registry_env_ = std::make_unique<ScopedEnv>("VELT_REGISTRY", registry_->path());
  }
  void TearDown() override {
    registry_env_.reset();
    home_env_.reset();
    registry_.reset();
    home_.reset();
  }

 private:
  std::unique_ptr<TempDir> home_, registry_;
  std::unique_ptr<ScopedEnv> home_env_, registry_env_;
};

[[maybe_unused]] ::testing::Environment* const g_own_home =
    ::testing::AddGlobalTestEnvironment(new OwnHome);

}  // namespace
}  // namespace velt::testing
