// veltnode: the central delivery node for tests and demos. See NodeUsage()
// (--help) for the command line.

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/event_logging.h"
#include "platform/files.h"
#include "platform/stop_signals.h"
#include "tools/veltnode/node_crypto.h"
#include "tools/veltnode/node_faults.h"
#include "tools/veltnode/node_options.h"
#include "tools/veltnode/node_server.h"
#include "tools/veltnode/node_spool.h"

int main(int argc, char** argv) {
  using namespace velt;
  TNodeOptions options;
  try {
    options = ParseNodeOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "veltnode: " << e.what() << "\n";
    return 2;
  }
  if (options.help) {
    std::cout << NodeUsage();
    return 0;
  }
  if (options.version) {
    std::cout << "veltnode " << VELT_VERSION_MAJOR << "." << VELT_VERSION_MINOR << "."
              << VELT_VERSION_PATCH << "." << VELT_VERSION_TWEAK << "\n";
    return 0;
  }

  // SIGTERM and SIGINT arrive through a descriptor the accept loop polls;
  // every thread started later inherits the blocked mask.
  UniqueFd stop;
  try {
    stop = BlockStopSignals();
  } catch (const std::exception& e) {
    std::cerr << "veltnode: " << e.what() << "\n";
    return 1;
  }

  try {
    MakeDirectories(options.spool);
    std::string log_directory =
        options.log_directory.empty() ? JoinPath(options.spool, "Logs") : options.log_directory;
    TEventLogging log(log_directory, "node", {}, JoinPath(log_directory, "Locks"));
    if (options.log_level == "dbg") log.EnableDebug();
    if (options.log_level == "err") log.set_levels(1u << kLogErr);

    // With keys the node is the key's owner unless told otherwise. The
    // crypto outlives the server, whose sessions release their workers.
    std::unique_ptr<TNodeCrypto> crypto;
    if (!options.keys_path.empty()) {
      crypto = std::make_unique<TNodeCrypto>(
          TNodeCrypto::Options{options.keys_path, options.container_file, log_directory,
                               options.faults.send_root, options.faults.fault_keys_path},
          log);
      if (!options.node_name_given) options.node_name = crypto->OwnerName();
    }

    TNodeSpool spool(options.spool, log);
    TNodeFaults faults(options.faults);
    TNodeContext context{options, spool, faults, log, crypto.get()};
    TNodeServer server(context);
    uint16_t port = server.Listen();
    log.Write(kLogInf, "Listening on " + options.listen_address + ":" + std::to_string(port) +
                           " as " + options.node_name);
    std::cout << "listening on " << options.listen_address << ":" << port << std::endl;
    server.Run(stop.get());
  } catch (const std::exception& e) {
    std::cerr << "veltnode: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
