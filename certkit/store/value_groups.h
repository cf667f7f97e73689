// The attribute groups of a store entry and the facts of a certificate the
// store keeps beside it.
//
// A group is five parallel lists: the i-th certificate goes with the i-th
// serial number, validity bounds and key algorithm. A group whose lists
// differ in length is damaged: reads and the duplicate check skip it. A
// validity bound that is not a time text ("YYYYMMDDhhmmssZ") makes its
// certificate neither valid nor invalid: it is skipped too. Stateless;
// thread-safe.
#ifndef VELT_CERTKIT_STORE_VALUE_GROUPS_H_
#define VELT_CERTKIT_STORE_VALUE_GROUPS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/der/name.h"
#include "certkit/directory/entry_file.h"
#include "certkit/directory/tldc.h"

namespace velt::certkit {

struct GroupNames {
  const char* certificate;
  const char* serial;
  const char* from;
  const char* to;
  const char* key_oid;
};

inline constexpr GroupNames kUserGroup{"userCertificate", "serialNumber", "validityFrom",
                                       "validityTo", "keyOID"};
inline constexpr GroupNames kCaGroup{"CACertificate", "serialNumber", "validityFrom", "validityTo",
                                     "keyOID"};
inline constexpr GroupNames kCaOldGroup{"CACertificateOld", "serialNumberOld", "validityFromOld",
                                        "validityToOld", "keyOIDOld"};
inline constexpr GroupNames kNewWithOldGroup{"NewWithOld", "serialNumberNewWithOld",
                                             "validityFromNewWithOld", "validityToNewWithOld",
                                             "keyOIDNewWithOld"};
inline constexpr GroupNames kOldWithNewGroup{"OldWithNew", "serialNumberOldWithNew",
                                             "validityFromOldWithNew", "validityToOldWithNew",
                                             "keyOIDOldWithNew"};
inline constexpr GroupNames kRevokedGroup{"revokeCertificate", "revokeSerialNumber",
                                          "revokeValidityFrom", "revokeValidityTo", "revokeKeyOID"};
inline constexpr char kRevokeReason[] = "revokeReason";
inline constexpr char kRevokeDate[] = "revokeDate";

// The values of one group of an entry.
struct GroupValues {
  std::vector<std::string> certificates, serials, from, to, key_oids;

  size_t size() const { return certificates.size(); }
  // All five lists of one length.
  bool Parallel() const;
  // Certificate, serial and both bounds of one length (the key list may
  // be shorter in stores others wrote).
  bool TimesParallel() const;
  // Value i is valid at `time`: from <= time <= to, both time texts.
  bool ValidAt(size_t i, std::string_view time) const;
  // Value i has ended before `time`: to < time, a time text.
  bool EndedBefore(size_t i, std::string_view time) const;
};

// The attribute list that asks a directory for the group (and `extra`).
std::vector<ldap::Attribute> GroupRequest(const GroupNames& names,
                                          std::initializer_list<const char*> extra = {});
GroupValues ReadGroup(const std::vector<ldap::Attribute>& attributes, const GroupNames& names);
// The values of `type` in `attributes` (none when absent).
const std::vector<std::string>& ValuesOf(const std::vector<ldap::Attribute>& attributes,
                                         std::string_view type);

// What the store keeps beside a certificate, read from its DER.
struct CertificateFacts {
  std::string der;
  std::string serial;  // as the reader hands the INTEGER back
  std::string from, to;
  std::string key_oid;
  NameParts subject;
};

// 0, or 347 when the certificate does not parse, its validity is not a
// time, or its subject has no country.
int ReadCertificateFacts(std::span<const uint8_t> der, CertificateFacts* out);

// Value i of the group as the five attributes of one group, for a
// modification that adds or deletes them together.
std::vector<ldap::Attribute> GroupValueAttributes(const GroupNames& names,
                                                  const CertificateFacts& facts);

// A modification that leaves the group without the values at `drop`
// (indices into the certificate list): each of the five lists replaced by
// what remains of it. Values go by position, never by value: a key
// algorithm or a bound is the same text for many certificates, and
// deleting one such value by value would take every equal one.
std::vector<ldap::Change> DropValues(const GroupNames& names, const GroupValues& group,
                                     const std::vector<size_t>& drop);

// The time text of now.
std::string NowText();

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_STORE_VALUE_GROUPS_H_
