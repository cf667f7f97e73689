// Real programs under test: start one with extra environment variables,
// wait for it with a time limit, signal it.
#ifndef VELT_TESTING_CHILD_PROCESS_H_
#define VELT_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velt::testing {

// A running program; killed (SIGKILL) and reaped by the destructor when it
// has not been waited for.
class ChildProcess {
 public:
  // Starts `path` with `args`, this process's environment plus `env`, and
  // its standard output in `stdout_path` when one is given. Throws
  // std::runtime_error when it cannot be started.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {},
               const std::string& stdout_path = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);

  // The wait status, or nullopt when the process still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Exit code, or -1 (killed by a signal or still running after `timeout`).
  int ExitCode(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace velt::testing

#endif  // VELT_TESTING_CHILD_PROCESS_H_
