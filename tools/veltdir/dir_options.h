// The command line of veltdir. Stateless functions; thread-safe.
#ifndef VELT_TOOLS_VELTDIR_DIR_OPTIONS_H_
#define VELT_TOOLS_VELTDIR_DIR_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace velt {

struct TDirOptions {
  std::string root;                   // --root: the store's folder
  std::string base;                   // --base: the store's base name
  std::string address = "127.0.0.1";  // --address: IPv4 address to listen on
  uint16_t port = 0;                  // --port: 0 lets the system pick
  std::string socket;                 // --socket: path of the local socket
  std::string credentials_file;       // --credentials-file: "<user>:<password>" a bind must give
  std::string topic;                  // --topic: the store selection served; empty: any
  bool tcp = true;                    // TCP served: --port given, or no --socket
  bool help = false;
  bool version = false;
};

// Throws std::invalid_argument naming the option when the command line is
// not one of DirUsage().
TDirOptions ParseDirOptions(const std::vector<std::string>& args);

std::string DirUsage();

}  // namespace velt

#endif  // VELT_TOOLS_VELTDIR_DIR_OPTIONS_H_
