// Base64 of binary values carried inside XML documents: the standard alphabet
// (A-Z, a-z, 0-9, "+", "/") with "=" padding (RFC 4648 section 4).
//
// The encoder writes one unbroken line. The decoder is lenient the way the
// documents need it to be: every character outside the alphabet (line breaks,
// spaces, "=" padding included) is skipped, so wrapped and unwrapped texts
// decode the same. Stateless and thread-safe.
#ifndef VELT_COMMON_BASE64_H_
#define VELT_COMMON_BASE64_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

// One line, padded with "=" to a multiple of four characters.
std::string Base64Encode(std::span<const uint8_t> data);

// The bytes of `text`, skipping every character outside the alphabet. A
// trailing group of two or three symbols gives one or two bytes; a lone
// trailing symbol carries fewer than eight bits and gives nothing. Never fails.
std::vector<uint8_t> Base64Decode(std::string_view text);

}  // namespace velt

#endif  // VELT_COMMON_BASE64_H_
