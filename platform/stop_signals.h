// SIGTERM and SIGINT as a descriptor to poll: the orderly stop of the
// programs that run a loop of their own (the node, the directory server).
#ifndef VELT_PLATFORM_STOP_SIGNALS_H_
#define VELT_PLATFORM_STOP_SIGNALS_H_

#include "platform/unique_fd.h"

namespace velt {

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it
// starts later), ignores SIGPIPE, and returns a signalfd (close-on-exec)
// that becomes readable when one of the two arrives.
// REQUIRES: no other thread is running yet. Throws velt::Error on failure.
UniqueFd BlockStopSignals();

}  // namespace velt

#endif  // VELT_PLATFORM_STOP_SIGNALS_H_
