// The search filters the file-backed directory evaluates (RFC 4511 4.5.1.7):
// and, or, not, equalityMatch, substrings, greaterOrEqual, lessOrEqual,
// present and approxMatch. Values compare as bytes (equal length and bytes;
// greaterOrEqual and lessOrEqual bytewise), attribute names without regard
// to ASCII case. A filter the directory does not know, or one that does not
// read, matches nothing; nesting beyond kMaxFilterDepth matches nothing.
// Stateless; thread-safe.
#ifndef VELT_CERTKIT_DIRECTORY_LDAP_FILTER_H_
#define VELT_CERTKIT_DIRECTORY_LDAP_FILTER_H_

#include "certkit/directory/entry_file.h"
#include "common/der/der.h"

namespace velt::certkit::ldap {

inline constexpr int kMaxFilterDepth = 16;

// Filter tags.
inline constexpr uint8_t kFilterAnd = 0xA0;
inline constexpr uint8_t kFilterOr = 0xA1;
inline constexpr uint8_t kFilterNot = 0xA2;
inline constexpr uint8_t kFilterEquality = 0xA3;
inline constexpr uint8_t kFilterSubstrings = 0xA4;
inline constexpr uint8_t kFilterGreaterOrEqual = 0xA5;
inline constexpr uint8_t kFilterLessOrEqual = 0xA6;
inline constexpr uint8_t kFilterPresent = 0x87;
inline constexpr uint8_t kFilterApprox = 0xA8;

// True for present on "objectclass" (any case): every entry passes it.
bool IsPresentObjectClass(const der::Element& filter);

bool Matches(const der::Element& filter, const Entry& entry);

// False when no entry whose cn is `cn` can match `filter`, whatever its
// other attributes: the parts of the filter on cn are decided by that value
// alone, the others count as possible. The file-backed directory keeps cn
// itself (the last value of the entry's name), so a search can pass over an
// entry without reading its file.
bool MayMatchEntryNamed(const der::Element& filter, std::string_view cn);

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_LDAP_FILTER_H_
