// Random bytes from the system's cryptographic generator (getrandom(2)).
// Thread-safe. Throws velt::Error when the kernel refuses.
#ifndef VELT_PLATFORM_RANDOM_H_
#define VELT_PLATFORM_RANDOM_H_

#include <cstdint>
#include <span>
#include <vector>

namespace velt {

void RandomBytes(std::span<uint8_t> out);
std::vector<uint8_t> RandomBytes(size_t n);

}  // namespace velt

#endif  // VELT_PLATFORM_RANDOM_H_
