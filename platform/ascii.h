// ASCII text helpers: case folding and comparison that touch only the
// letters A-Z and a-z (no locale; every other byte, UTF-8 included, stays as
// it is), and hexadecimal digits, written upper-case from one table and read
// in either case. Here in platform/, the lowest layer, because the INI
// files, the registry and the GUID text form need them as much as the rest
// of the system. Header-only and thread-safe; the character functions are
// constexpr so that compile-time parsers (GuidLiteral) use them too.
#ifndef VELT_PLATFORM_ASCII_H_
#define VELT_PLATFORM_ASCII_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velt {

constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiStrToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

inline std::string AsciiStrToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToUpper(c);
  return out;
}

// True when `a` and `b` differ at most in the case of ASCII letters.
constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

// The digits of every hexadecimal text the system writes.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// 0..15 for a hexadecimal digit of either case, -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of `digits`, one to sixteen hexadecimal digits of either case,
// most significant first; nullopt for an empty or longer text or one with a
// character that is not a digit.
constexpr std::optional<uint64_t> ParseHex(std::string_view digits) {
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    const int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// Appends the two upper-case digits of `b` ("0A").
inline void AppendHexByte(std::string& out, uint8_t b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0x0F];
}

// Appends `b` as an escape for a log or an error text ("\x0A").
inline void AppendHexEscape(std::string& out, uint8_t b) {
  out += "\\x";
  AppendHexByte(out, b);
}

// Appends two upper-case digits per byte, in order.
inline void AppendHexBytes(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) AppendHexByte(out, b);
}

// Appends the low `digits` (1..16) digits of `value`, upper-case, most
// significant first, with leading zeros ("0000002A" for 42 and 8 digits).
inline void AppendHexNumber(std::string& out, uint64_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0x0F];
}

}  // namespace velt

#endif  // VELT_PLATFORM_ASCII_H_
