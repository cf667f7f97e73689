// The bytes of one directory entry and of the attribute lists the client
// and the server exchange.
//
// An entry file holds one DER value:
//   Entry     ::= SEQUENCE OF Attribute
//   Attribute ::= SEQUENCE { type OCTET STRING, values SET OF OCTET STRING }
// Values are kept in the order they were given (the SET OF is not sorted).
// Stateless functions; thread-safe.
#ifndef VELT_CERTKIT_DIRECTORY_ENTRY_FILE_H_
#define VELT_CERTKIT_DIRECTORY_ENTRY_FILE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/der/der.h"

namespace velt::certkit::ldap {

struct Attribute {
  std::string type;
  std::vector<std::string> values;  // bytes, not text

  bool operator==(const Attribute&) const = default;
};

using Entry = std::vector<Attribute>;

// Appends SEQUENCE { type, SET OF values } to `w`.
void AddAttribute(der::Writer& w, const Attribute& attribute);
// Reads SEQUENCE { OCTET STRING, SET OF OCTET STRING }; nullopt when the
// element is not one.
std::optional<Attribute> ReadAttribute(der::Reader& r);

std::vector<uint8_t> EncodeEntry(const Entry& entry);
// The entry of a file's bytes: nullopt unless the first byte is 0x30, the
// outer length ends exactly at the end and every attribute reads.
std::optional<Entry> DecodeEntry(std::span<const uint8_t> bytes);

// The attribute named `type` (ASCII case ignored, as LDAP attribute
// descriptions are), or nullptr.
const Attribute* FindAttribute(const Entry& entry, std::string_view type);
Attribute* FindAttribute(Entry& entry, std::string_view type);

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view Text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_ENTRY_FILE_H_
