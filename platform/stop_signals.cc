/*
 * Turns SIGTERM and SIGINT into a readable descriptor by first blocking their normal delivery, so
 * they wait for the signalfd instead of ending the process.
 */
#include "platform/stop_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

#include "platform/error.h"

namespace velt {

UniqueFd BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  UniqueFd fd(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!fd) ThrowErrno("cannot create signalfd");
  return fd;
}

}  // namespace velt
