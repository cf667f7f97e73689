// GeneralNameList: the GeneralNames of an alternative-name extension, a CRL
// distribution point or an authority key identifier, read by kind.
//
//   GeneralNames ::= SEQUENCE SIZE (1..MAX) OF GeneralName
//
// Kinds (the numbering callers use): 0 rfc822Name, 1 dNSName, 2
// directoryName (the Name DER), 3 uniformResourceIdentifier, 4 iPAddress
// (the octets), 5 registeredID (dotted OID text), 6 and 7 otherName (the
// type-id OID text; the value inside its explicit [0] through
// OtherNameValue). Parse results: 0, -2 not a SEQUENCE or not exactly
// encoded, -3 an empty or unknown primitive name, -4 otherName not of 2
// elements, -5 its type-id not an OID, -6 its value not a [0] of one
// element, -7 directoryName not of one element, -8 ediPartyName of more than
// 2 elements, -9 any other choice (x400Address included). Value reads give
// -1 when there is no (further) value of the kind. Not thread-safe.
#ifndef VELT_CERTKIT_DER_GENERAL_NAME_LIST_H_
#define VELT_CERTKIT_DER_GENERAL_NAME_LIST_H_

#include <cstdint>
#include <span>
#include <vector>

#include "certkit/der/der_tree.h"

namespace velt::certkit {

enum GeneralNameKind : int {
  kRfc822Name = 0,
  kDnsName = 1,
  kDirectoryName = 2,
  kUri = 3,
  kIpAddress = 4,
  kRegisteredId = 5,
  kOtherName = 6,
  kOtherNameValue = 7,
};

class GeneralNameList {
 public:
  int Parse(std::span<const uint8_t> der);
  bool Has(int kind);
  // The first value of `kind`, then each further one.
  int First(int kind, std::vector<uint8_t>* value);
  int Next(int kind, std::vector<uint8_t>* value);
  // The DER of the value inside the current otherName's explicit [0].
  size_t OtherNameValueSize();
  int OtherNameValue(std::vector<uint8_t>* der);

 private:
  int ReadFrom(size_t start, int kind, std::vector<uint8_t>* value);

  DerTree tree_;
  bool parsed_ = false;
  size_t position_ = 0;  // the element of the last value found
  bool found_ = false;
};

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_GENERAL_NAME_LIST_H_
