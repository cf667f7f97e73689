// Message identifiers: 27 characters "XXXXXXXX-XXXXXXXX-XXXX-XXXX" (upper-case
// hexadecimal) made of 12 bytes: the low 56 bits of the time in 100 ns units
// since 1970 (little-endian), three random bytes and the low 16 bits of the
// thread id. Each identifier of the process uses a time different from the
// previous one, so identifiers are distinct across threads and clock ticks.
#ifndef VELT_COMMON_MESSAGE_ID_H_
#define VELT_COMMON_MESSAGE_ID_H_

#include <string>

namespace velt {

// A new identifier. Throws velt::Error when random bytes cannot be had.
std::string NewMessageId();

}  // namespace velt

#endif  // VELT_COMMON_MESSAGE_ID_H_
