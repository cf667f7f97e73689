// A dbus-daemon of a test's own, listening on a socket in the test's
// folder; stopped with the object.
#ifndef VELT_TESTING_PRIVATE_BUS_H_
#define VELT_TESTING_PRIVATE_BUS_H_

#include <memory>
#include <string>

#include "testing/child_process.h"

namespace velt::testing {

class PrivateBus {
 public:
  // Starts the daemon in `dir` (made when missing). `policy` is inserted
  // into its configuration (busconfig elements); without one, everyone may
  // own and call everything, as on a session bus. Throws when the daemon
  // does not come up.
  explicit PrivateBus(const std::string& dir, const std::string& policy = {});
  ~PrivateBus();

  const std::string& address() const { return address_; }
  pid_t pid() const { return daemon_->pid(); }

 private:
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace velt::testing

#endif  // VELT_TESTING_PRIVATE_BUS_H_
