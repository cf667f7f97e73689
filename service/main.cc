// deliverysvc: the VELT delivery service.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "service/service_host.h"

int main(int argc, char** argv) {
  // Stop signals are read through a signalfd on the main thread; block them
  // before any thread exists so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return velt::RunDeliveryService(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "deliverysvc: %s\n", e.what());
    return 1;
  }
}
