// A real veltnode process for a test: started on a loopback port of its own
// with its spool and log in the test's directory, and the port it listens on.
#ifndef VELT_TESTING_NODE_RUNNER_H_
#define VELT_TESTING_NODE_RUNNER_H_

#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velt::testing {

struct StartedNode {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};

// Starts the veltnode program `program` on `listen` (a free port of
// 127.0.0.1 by default), its spool and log under `dir`, its standard output
// in `dir`/node.out, and `extra` options (faults, a name). Starting it again
// with the same `dir` and port is a node restart. Returns once the node has
// printed the port it listens on; throws std::runtime_error when it does not
// within 10 seconds.
StartedNode StartNode(const std::string& program, const TempDir& dir,
                      const std::vector<std::string>& extra = {},
                      const std::string& listen = "127.0.0.1:0");

}  // namespace velt::testing

#endif  // VELT_TESTING_NODE_RUNNER_H_
