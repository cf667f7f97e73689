// Inspection of certificates and CRLs handed over as DER: the fields the
// PKI client and the service read, as texts and bytes ready for their
// fixed buffers. Names come as "C=%s; O=%s; CN=%s", times as 15-character
// texts (certkit/der/time_text.h), serial numbers and key identifiers
// in the parsing layer's INTEGER representation.
//
// Results: 0, kCertificateDamaged (347) when a certificate does not parse
// or a field of it cannot be read, kCrlDamaged (348) likewise for a CRL,
// kNameUndecodable (365) for policies and names that cannot be decoded.
// Stateless and thread-safe.
#ifndef VELT_CERTKIT_VALIDATION_INSPECTION_H_
#define VELT_CERTKIT_VALIDATION_INSPECTION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "certkit/store/certificate_records.h"

namespace velt::certkit::validation {

inline constexpr int kNameUndecodable = 365;

// Alternative names report at most this many otherName entries, and skip
// those whose value is larger than kMaxOtherNameValue bytes.
inline constexpr size_t kMaxOtherNames = 8;
inline constexpr size_t kMaxOtherNameValue = 512;

struct NameText {
  std::string name;         // "C=%s; O=%s; CN=%s"
  std::string common_name;  // the CN part alone
};

// A Name DER as "C=%s; O=%s; CN=%s" and its common name; kNameUndecodable
// when a value cannot be read as text or would split into other parts.
int NameTextOf(std::span<const uint8_t> name_der, NameText* out);

int CertSubject(std::span<const uint8_t> certificate, NameText* out);
int CertIssuer(std::span<const uint8_t> certificate, NameText* out);
int CertValidity(std::span<const uint8_t> certificate, std::string* not_before,
                 std::string* not_after);
int CertPublicKey(std::span<const uint8_t> certificate, std::vector<uint8_t>* key,
                  std::string* algorithm_oid);
int CertSerial(std::span<const uint8_t> certificate, std::vector<uint8_t>* serial);
int CertSignatureAlgorithm(std::span<const uint8_t> certificate, std::string* oid);
// The keyIdentifier of the authority key identifier; empty when absent.
int CertAuthorityKeyId(std::span<const uint8_t> certificate, std::vector<uint8_t>* key_id);

// The first IPv4 iPAddress, as dotted text, of the authority key
// identifier's issuer names and of the first CRL distribution point; each
// nullopt when there is none.
struct DistributionAddresses {
  std::optional<std::string> authority;
  std::optional<std::string> crl;
};
int CertDistributionAddresses(std::span<const uint8_t> certificate, DistributionAddresses* out);

struct Policy {
  std::string oid;
  std::string cps;                  // at most 255 characters
  std::string notice_organization;  // at most 255 characters
  std::string notice_text;          // at most 200 characters
};
// The certificate policies; kNameUndecodable when the certificate has no
// extensions or the policies do not decode, an empty list when the
// certificate has extensions but no policies.
int CertPolicies(std::span<const uint8_t> certificate, std::vector<Policy>* out);

struct OtherName {
  std::string type_id;         // dotted OID text
  std::vector<uint8_t> value;  // the content of the value inside the explicit [0]
};
// The otherName entries of subjectAltName in order, at most
// kMaxOtherNames, values over kMaxOtherNameValue bytes skipped; an empty
// list without the extension.
int CertOtherNames(std::span<const uint8_t> certificate, std::vector<OtherName>* out);

// basicConstraints: whether the certificate says cA, and its path length
// constraint when it gives one.
int CertBasicConstraints(std::span<const uint8_t> certificate, bool* ca,
                         std::optional<uint32_t>* path_length);

// CRLs.
int CrlNumber(std::span<const uint8_t> crl, uint32_t* number);
// nextUpdate is empty when the CRL has none.
int CrlUpdates(std::span<const uint8_t> crl, std::string* this_update, std::string* next_update);
int CrlIssuer(std::span<const uint8_t> crl, NameText* out);
int CrlAuthorityKeyId(std::span<const uint8_t> crl, std::vector<uint8_t>* key_id);
int CrlSignatureAlgorithm(std::span<const uint8_t> crl, std::string* oid);
// The first uniformResourceIdentifier of issuerAltName read as a name text
// (at most 259 characters) and written "C=%s; O=%s; CN=%s"; empty when there
// is none; kCrlDamaged for a CRL without extensions.
int CrlAlternativeName(std::span<const uint8_t> crl, std::string* name);

struct RevokedEntry {
  std::vector<uint8_t> serial;
  std::string date;  // revocationDate as it stands in the entry
};
int CrlEntries(std::span<const uint8_t> crl, std::vector<RevokedEntry>* out);

// The dotted text of a 4-octet iPAddress; nullopt for another length.
std::optional<std::string> DottedIpv4(std::span<const uint8_t> address);

}  // namespace velt::certkit::validation

#endif  // VELT_CERTKIT_VALIDATION_INSPECTION_H_
