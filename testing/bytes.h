// Bytes and result codes as a test reads and writes them: text to bytes and
// back, hexadecimal for messages, a CRC-32 trailer, HRESULTs by name, and
// the code of a velt::Error a call throws.
#ifndef VELT_TESTING_BYTES_H_
#define VELT_TESTING_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/error.h"

namespace velt::testing {

std::vector<uint8_t> BytesOf(std::string_view text);
std::string TextOf(std::span<const uint8_t> bytes);

// Two lower-case hexadecimal digits per byte, nothing between.
std::string Hex(std::span<const uint8_t> bytes);
inline std::string Hex(const uint8_t* data, size_t size) { return Hex({data, size}); }

// `data` followed by its CRC-32 (common/crc32.h), most significant byte
// first: an identification document or a blob as they travel.
std::vector<uint8_t> WithCrc(std::span<const uint8_t> data);
std::string WithCrc(std::string_view data);

// "0x80004005 E_FAIL": the code, and its name when it is one of the
// platform's or the storage's.
std::string HresultText(HRESULT hr);

// The code of the velt::Error that `call()` throws; 0 when it throws none.
int64_t CodeOf(auto&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.code();
  }
  return 0;
}

}  // namespace velt::testing

#endif  // VELT_TESTING_BYTES_H_
