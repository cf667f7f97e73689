// Numbers of the messages posted to the main thread's loop (the user-message
// base 1024 plus 10, 11 and 12).
#ifndef VELT_SERVICE_SERVICE_MESSAGES_H_
#define VELT_SERVICE_SERVICE_MESSAGES_H_

#include <cstdint>

namespace velt {

// To the global module: a = heap std::string* with the registered client
// name (freed by the receiver), b = its in-box count.
inline constexpr uint32_t kMsgNewMessage = 1034;
// To the global module: a = crypto state 0 (fatal), 1 (light error), 2 (ready).
inline constexpr uint32_t kMsgCryptoState = 1035;
// To the host's main target: stop the process in order.
inline constexpr uint32_t kMsgStopService = 1036;

}  // namespace velt

#endif  // VELT_SERVICE_SERVICE_MESSAGES_H_
