// An environment variable set for a scope: VELT_HOME, VELT_REGISTRY and
// the like, put back as they were when the scope ends.
#ifndef VELT_TESTING_SCOPED_ENV_H_
#define VELT_TESTING_SCOPED_ENV_H_

#include <optional>
#include <string>

namespace velt::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value` until the object goes away; then the previous
  // value returns, or the variable is removed when it had none.
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace velt::testing

#endif  // VELT_TESTING_SCOPED_ENV_H_
