// The DER of the certificates and CRLs veltca issues (X.690, RFC 5280
// shapes), in this system's form: the subject public key is the provider's
// PUBLICKEYBLOB under the signature algorithm's OID, the authority key
// identifier names the issuing CA certificate by its issuer and serial
// number, and the signature value is the provider's signature as it
// stands. Stateless; throws velt::Error (EINVAL) for an OID the DER writer
// refuses.
#ifndef VELT_TOOLS_VELTCA_X509_WRITER_H_
#define VELT_TOOLS_VELTCA_X509_WRITER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velt::ca {

using Bytes = std::vector<uint8_t>;

// The CA certificate that signs, as the authority key identifier names it.
struct Authority {
  Bytes subject;        // Name DER: the issuer of what it signs
  Bytes issuer;         // Name DER: the CA certificate's own issuer
  Bytes serial;         // INTEGER content octets of its serial number
  std::string key_oid;  // its key's (and so the signature's) algorithm
  Bytes public_key;     // its PUBLICKEYBLOB
};

struct CertificateFields {
  Bytes serial;      // INTEGER content octets
  Bytes not_before;  // whole Time elements
  Bytes not_after;
  Bytes subject;  // Name DER
  std::string key_oid;
  Bytes public_key;  // PUBLICKEYBLOB
  bool ca = false;
  std::optional<uint64_t> path_length;  // with `ca`
  // Levels above for chain building: an otherName in issuerAltName.
  std::optional<uint64_t> levels_above;
};

struct RevokedEntry {
  Bytes serial;  // INTEGER content octets
  int64_t date = 0;
  std::optional<uint8_t> reason;  // CRLReason
  std::optional<int64_t> invalidity_date;
};

struct CrlFields {
  uint64_t number = 0;
  int64_t this_update = 0;
  int64_t next_update = 0;
  std::vector<RevokedEntry> entries;
};

// The INTEGER content octets of `value` (X.690 8.3: shortest, a 0x00 in
// front when the top bit is set).
Bytes IntegerContent(uint64_t value);
// UTCTime for the years 1950 to 2049, GeneralizedTime after (RFC 5280
// 4.1.2.5), of seconds since the epoch.
Bytes TimeElement(int64_t seconds);
// The same, GeneralizedTime whatever the year when `generalized`.
Bytes TimeElement(int64_t seconds, bool generalized);

Bytes EncodeTbsCertificate(const CertificateFields& fields, const Authority& authority);
Bytes EncodeTbsCrl(const CrlFields& fields, const Authority& authority);
// Certificate or CertificateList: SEQUENCE { tbs, AlgorithmIdentifier,
// BIT STRING signature }.
Bytes EncodeSigned(std::span<const uint8_t> tbs, const std::string& signature_oid,
                   std::span<const uint8_t> signature);

// The names of CRL reasons (RFC 5280 5.3.1) and their codes.
std::optional<uint8_t> ReasonCode(const std::string& name_or_number);
std::string ReasonName(uint8_t code);

}  // namespace velt::ca

#endif  // VELT_TOOLS_VELTCA_X509_WRITER_H_
