// The BER rules of LDAP messages (RFC 4511 5.1) on top of the shared DER
// reader: definite lengths in any form (a four-octet length for a short
// sequence is common among established clients and servers), never the
// indefinite form, single-octet tags, nesting bounded, no element running
// past its enclosing one. A reader of an LDAP message is a der::Reader with
// der::Lengths::kAnyDefinite; this file adds the whole-message check and the
// framing limits. Stateless; thread-safe.
#ifndef VELT_CERTKIT_DIRECTORY_BER_H_
#define VELT_CERTKIT_DIRECTORY_BER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/der/der.h"

namespace velt::certkit::ldap {

// Largest LDAP message either side reads or sends, header included.
inline constexpr size_t kMaxMessageSize = 0x200000;
// Deepest nesting accepted in a message: the envelope and operation take
// three levels, a filter of and/or/not takes the rest.
inline constexpr int kMaxBerDepth = 24;

// A reader of LDAP BER.
inline der::Reader BerReader(std::span<const uint8_t> in) {
  return der::Reader(in, der::Lengths::kAnyDefinite);
}

// True when `in` is exactly one BER element (X.690 8.1) whose constructed
// elements hold whole elements down to kMaxBerDepth levels. `why` names the
// reason of a refusal.
bool IsOneBerElement(std::span<const uint8_t> in, std::string* why = nullptr);

// The header at the start of `in` under the LDAP rules when enough of it is
// there: the header's size and the whole element's size. nullopt with `why`
// set when the header is refused (indefinite form, more than four length
// octets, a multi-octet tag); nullopt without `why` when more bytes are
// needed. Unlike der::DecodeHeader the content need not be there yet: this
// is for framing a stream.
struct FrameHeader {
  uint8_t tag = 0;
  size_t header_size = 0;
  size_t total_size = 0;
};
std::optional<FrameHeader> ReadFrameHeader(std::span<const uint8_t> in, std::string* why);

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_BER_H_
