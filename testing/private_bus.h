// A dbus-daemon of a test's own, listening on a socket in the test's
// folder; stopped with the object.
#ifndef VELT_TESTING_PRIVATE_BUS_H_
#define VELT_TESTING_PRIVATE_BUS_H_

#include <chrono>
#include <map>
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
  // True once `name` has an owner on the bus; false after `timeout`.
  bool WaitForName(const std::string& name,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  pid_t pid() const { return daemon_->pid(); }

 private:
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

// Starts the service `program` on `home` (its registry in `registry`) with
// `bus` as its bus and `env` added; returns once the service owns its name
// there. Throws std::runtime_error when it does not within 30 seconds.
std::unique_ptr<ChildProcess> StartServiceOnBus(const std::string& program, const std::string& home,
                                                const std::string& registry, const PrivateBus& bus,
                                                std::map<std::string, std::string> env = {});

}  // namespace velt::testing

#endif  // VELT_TESTING_PRIVATE_BUS_H_
