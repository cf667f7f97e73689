// GUID: the 128-bit identifier of classes (CLSID) and interfaces (IID), in
// the field layout of the Windows structure so that the registry text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" reads the same. Values are plain
// data: comparable, hashable, thread-safe. IIDs and CLSIDs are written as
// compile-time literals with GuidLiteral("{...}").
#ifndef VELT_PLATFORM_COM_GUID_H_
#define VELT_PLATFORM_COM_GUID_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace velt {

struct GUID {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  constexpr bool IsNull() const { return *this == GUID{}; }
  constexpr bool operator==(const GUID&) const = default;
  constexpr auto operator<=>(const GUID&) const = default;
};

// Parses the registry text form: exactly 38 characters, braces, hex digits
// of either case, hyphens after the 8th, 12th, 16th and 20th digit. nullopt
// for anything else.
constexpr std::optional<GUID> ParseGuid(std::string_view text) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-') {
    return std::nullopt;
  }
  const std::optional<uint64_t> data1 = ParseHex(text.substr(1, 8));
  const std::optional<uint64_t> data2 = ParseHex(text.substr(10, 4));
  const std::optional<uint64_t> data3 = ParseHex(text.substr(15, 4));
  if (!data1 || !data2 || !data3) return std::nullopt;
  GUID g;
  g.data1 = static_cast<uint32_t>(*data1);
  g.data2 = static_cast<uint16_t>(*data2);
  g.data3 = static_cast<uint16_t>(*data3);
  constexpr size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    const std::optional<uint64_t> byte = ParseHex(text.substr(kByteAt[i], 2));
    if (!byte) return std::nullopt;
    g.data4[i] = static_cast<uint8_t>(*byte);
  }
  return g;
}

// A GUID written in the source; a malformed text does not compile.
consteval GUID GuidLiteral(std::string_view text) {
  std::optional<GUID> g = ParseGuid(text);
  if (!g) throw "malformed GUID literal";
  return *g;
}

// The registry text form with upper-case digits.
std::string GuidToString(const GUID& guid);

// A new random (version 4) GUID from the system's random generator. Throws
// velt::Error when no random bytes can be had.
GUID NewGuid();

}  // namespace velt

template <>
struct std::hash<velt::GUID> {
  size_t operator()(const velt::GUID& g) const noexcept {
    uint64_t lo = uint64_t{g.data1} << 32 | uint64_t{g.data2} << 16 | g.data3;
    uint64_t hi = 0;
    for (uint8_t b : g.data4) hi = hi << 8 | b;
    return std::hash<uint64_t>()(lo ^ (hi * 0x9E3779B97F4A7C15ull));
  }
};

#endif  // VELT_PLATFORM_COM_GUID_H_
