// veltdir: serves one file-backed directory over LDAPv3 on a local socket
// and TCP. See
// DirUsage() (--help) for the command line.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/stop_signals.h"
#include "tools/veltdir/dir_options.h"
#include "tools/veltdir/dir_server.h"

int main(int argc, char** argv) {
  using namespace velt;
  TDirOptions options;
  try {
    // argv + 1 skips the program's name.
    options = ParseDirOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "veltdir: " << e.what() << "\n";
    // Exit code 2 marks a refused command line; 1 marks a failure once running.
    return 2;
  }
  if (options.help) {
    std::cout << DirUsage();
    return 0;
  }
  if (options.version) {
    std::cout << "veltdir " << VELT_VERSION_MAJOR << "." << VELT_VERSION_MINOR << "."
              << VELT_VERSION_PATCH << "." << VELT_VERSION_TWEAK << "\n";
    return 0;
  }

  // SIGTERM and SIGINT arrive through a descriptor the accept loop polls;
  // every thread started later inherits the blocked mask.
  UniqueFd stop;
  try {
    stop = BlockStopSignals();
  } catch (const std::exception& e) {
    std::cerr << "veltdir: " << e.what() << "\n";
    return 1;
  }

  try {
    MakeDirectories(options.root);
    TDirServer server(options.root, options.base);
    if (!options.credentials_file.empty()) {
      std::string credentials = ReadFile(options.credentials_file);
      // Only the first line counts: "operator:s3cret\n" gives the 15 bytes "operator:s3cret".
      credentials = credentials.substr(0, credentials.find_first_of("\r\n"));
      if (credentials.empty() || credentials.size() > 127) {
        std::cerr << "veltdir: the credentials file needs one line of 1 to 127 bytes\n";
        return 1;
      }
      server.RequireCredentials(std::move(credentials));
    }
    if (!options.topic.empty()) server.ServeTopic(options.topic);
    // The local socket is bound before TCP; either failure throws and exits 1, and the server's
    // destructor removes a socket already made.
    if (!options.socket.empty()) {
      server.ListenLocal(options.socket);
      std::cout << "listening on " << options.socket << std::endl;
    }
    if (options.tcp) {
      const uint16_t port = server.ListenTcp(options.address, options.port);
      std::cout << "listening on " << options.address << ":" << port << std::endl;
    }
    // Returns once a stop signal is read, after every connection thread has been joined.
    server.Run(stop.get());
  } catch (const std::exception& e) {
    std::cerr << "veltdir: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
