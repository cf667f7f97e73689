/*
 * Launches the node program as a child process with its spool, log and standard output under the
 * test's directory. It then polls that output file until a complete "listening on" line appears,
 * and takes the port from it.
 */
#include "testing/node_runner.h"

#include <chrono>
#include <map>
#include <stdexcept>

#include "platform/files.h"
#include "testing/wait.h"

namespace velt::testing {

StartedNode StartNode(const std::string& program, const TempDir& dir,
                      const std::vector<std::string>& extra, const std::string& listen) {
  std::vector<std::string> args = {"--listen",    listen,  "--spool",
                                   dir / "spool", "--log", dir / "nodelog"};
  args.insert(args.end(), extra.begin(), extra.end());
  StartedNode node;
  node.process = std::make_unique<ChildProcess>(program, args, std::map<std::string, std::string>{},
                                                dir / "node.out");
  const bool reported = WaitUntil(
      [&] {
        auto text = ReadFileIfExists(dir / "node.out");
        size_t at = text ? text->find("listening on ") : std::string::npos;
        size_t end = at != std::string::npos ? text->find('\n', at) : std::string::npos;
        if (end == std::string::npos) return false;
        node.port = std::stoi(text->substr(text->rfind(':', end) + 1));
        return true;
      },
      std::chrono::seconds(10));
  if (!reported) throw std::runtime_error(program + " did not report its port");
  return node;
}

}  // namespace velt::testing
