// How the service's logs show an HRESULT or other 32-bit code: "%8x"
// (lower-case hexadecimal, padded with spaces to eight columns).
#ifndef VELT_SERVICE_CONFIG_HEX_CODE_H_
#define VELT_SERVICE_CONFIG_HEX_CODE_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace velt {

inline std::string HexCode(int32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8x", static_cast<uint32_t>(code));
  return buf;
}

}  // namespace velt

#endif  // VELT_SERVICE_CONFIG_HEX_CODE_H_
