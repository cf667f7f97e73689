// AttributeSet: the check of a CMS or PKCS#9 attribute set (signed and
// unsigned attributes of a SignerInfo, unprotected attributes, the
// attributes of a PKCS#10 request).
//
//   Attributes ::= SET OF Attribute   (or an IMPLICIT [n] tag in its place)
//   Attribute  ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF AttributeValue }
//
// Results: 0; -1 not one constructed DER value; -2 not re-encoding to the
// input size; -3 no attribute; -4 an attribute not a SEQUENCE of 2 with a
// non-empty OID; -5 no non-empty SET of values; -6 an attribute the system
// knows (contentType, messageDigest, signingTime, challengePassword,
// description, extensionRequest, randomNonce) without exactly one value of
// its type. Other attributes are accepted as they stand. Thread-safe.
#ifndef VELT_CERTKIT_DER_ATTRIBUTE_SET_H_
#define VELT_CERTKIT_DER_ATTRIBUTE_SET_H_

#include <cstdint>
#include <span>

namespace velt::certkit {

int CheckAttributeSet(std::span<const uint8_t> der);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_ATTRIBUTE_SET_H_
