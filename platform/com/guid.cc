#include "platform/com/guid.h"

#include <span>

#include "platform/ascii.h"
#include "platform/random.h"

namespace velt {

std::string GuidToString(const GUID& guid) {
  std::string out;
  out.reserve(38);
  out += '{';
  AppendHexNumber(out, guid.data1, 8);
  out += '-';
  AppendHexNumber(out, guid.data2, 4);
  out += '-';
  AppendHexNumber(out, guid.data3, 4);
  out += '-';
  AppendHexBytes(out, std::span(guid.data4).first(2));
  out += '-';
  AppendHexBytes(out, std::span(guid.data4).subspan(2));
  out += '}';
  return out;
}

GUID NewGuid() {
  uint8_t b[16];
  RandomBytes(b);
  GUID g;
  g.data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  g.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  // RFC 4122 section 4.4: version 4 in the high nibble of the third group,
  // variant 10 in the two high bits of the fourth.
  g.data3 = static_cast<uint16_t>(((b[6] & 0x0F) | 0x40) << 8 | b[7]);
  g.data4[0] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  for (int i = 1; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

}  // namespace velt
