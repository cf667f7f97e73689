// CRC-32 of message blobs and command blocks: polynomial 0x04C11DB7 taken most
// significant bit first (not reflected), initial value 0, no final XOR.
// "123456789" gives 0x89A1897F. Slice-by-8 tables; stateless, thread-safe.
#ifndef VELT_COMMON_CRC32_H_
#define VELT_COMMON_CRC32_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace velt {

// CRC of `data`, continuing from `crc` (0 to start), so that
// Crc32(b, Crc32(a)) == Crc32(a + b).
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc = 0);
uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

}  // namespace velt

#endif  // VELT_COMMON_CRC32_H_
