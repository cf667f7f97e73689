// The deliverysvc process: start in order (configuration, log root, the
// "system" and "client" logs, the "InQueueList" lock, the single-instance
// lock, the global module), the /INSTALL and /UNINSTALL runs, the run in
// service or application mode until SIGTERM, SIGINT or message 1036, and the
// shutdown in reverse order.
#ifndef VELT_SERVICE_SERVICE_HOST_H_
#define VELT_SERVICE_SERVICE_HOST_H_

#include <string>
#include <vector>

#include "service/service_messages.h"

namespace velt {

enum class HostCommand { kRun, kInstall, kUninstall, kHelp, kTypeLibrary, kBadUsage };

// No argument runs the service; "/INSTALL", "-install", "\Install"... (any
// letter case) select install or uninstall; "--help" or "-h" the usage;
// "--typelib" the type library as XML. Any
// other argument, or more than one, is a usage error.
HostCommand ParseHostCommand(const std::vector<std::string>& args);

// What --help prints, and a usage error after its reason.
extern const char kHostUsage[];

// Runs the process; returns its exit code. SIGTERM and SIGINT must be
// blocked in every thread before this is called (main does it first).
int RunDeliveryService(const std::vector<std::string>& args);

}  // namespace velt

#endif  // VELT_SERVICE_SERVICE_HOST_H_
