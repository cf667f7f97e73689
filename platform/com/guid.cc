#include "platform/com/guid.h"

#include <cstring>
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
  // The bytes are random, so the order they take inside a field is free.
  GUID g;
  std::memcpy(&g.data1, b, 4);
  std::memcpy(&g.data2, b + 4, 2);
  std::memcpy(&g.data3, b + 6, 2);
  std::memcpy(g.data4.data(), b + 8, 8);
  // RFC 4122 section 4.4: version 4 in the high nibble of the third group,
  // variant 10 in the two high bits of the fourth.
  g.data3 = static_cast<uint16_t>((g.data3 & 0x0FFF) | 0x4000);
  g.data4[0] = static_cast<uint8_t>((g.data4[0] & 0x3F) | 0x80);
  return g;
}

}  // namespace velt
