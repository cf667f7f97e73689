// The subcommands of veltctl. Each runs with the parsed global options and
// its own arguments and returns the exit status; a UsageError from it means
// status 2 with its usage, any other exception status 1 with the text.
#ifndef VELT_TOOLS_VELTCTL_COMMANDS_H_
#define VELT_TOOLS_VELTCTL_COMMANDS_H_

#include <memory>
#include <vector>

#include "client/velt_client.h"
#include "tools/veltctl/args.h"

namespace velt::ctl {

struct Command {
  const char* name;
  const char* summary;  // one line for the list of commands
  const char* usage;    // the full help of the command
  std::vector<OptionSpec> options;
  int (*run)(const GlobalOptions& global, const ParsedArgs& args);
};

// Every command, in the order of the help.
const std::vector<Command>& Commands();

// The connection the global options choose: --bus, --system or --host,
// else VELT_BUS_ADDRESS, else the session bus. Throws ServiceError naming the
// bus when the service is not there.
std::shared_ptr<client::Connection> OpenConnection(const GlobalOptions& global);

// The commands of each file.
int RunSend(const GlobalOptions& global, const ParsedArgs& args);
int RunReceive(const GlobalOptions& global, const ParsedArgs& args);
int RunStatus(const GlobalOptions& global, const ParsedArgs& args);
int RunQueues(const GlobalOptions& global, const ParsedArgs& args);
int RunConfig(const GlobalOptions& global, const ParsedArgs& args);
int RunConnect(const GlobalOptions& global, const ParsedArgs& args);
int RunDisconnect(const GlobalOptions& global, const ParsedArgs& args);
int RunLog(const GlobalOptions& global, const ParsedArgs& args);
int RunMonitor(const GlobalOptions& global, const ParsedArgs& args);
int RunVerify(const GlobalOptions& global, const ParsedArgs& args);
int RunCrypto(const GlobalOptions& global, const ParsedArgs& args);

}  // namespace velt::ctl

#endif  // VELT_TOOLS_VELTCTL_COMMANDS_H_
