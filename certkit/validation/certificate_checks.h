// The single checks of certificates and CRLs: validity at a time,
// currency and order of CRLs, revocation, the link between a certificate
// and its CA, the signatures of certificates, CRLs and roots, the CA and
// root tests and the comparison with the own key.
//
// The authority key identifier of a certificate or CRL is the keyIdentifier
// of its extension, or, when that is absent, its authorityCertSerialNumber
// (both name the issuing CA certificate's serial number in this system);
// identifiers and serials are compared whole.
//
// Signatures are checked in the byte order this system writes (the
// readers' order): a signature that verifies only with its bytes reversed
// is refused, since no peer of this system writes the other order.
//
// Results are the library codes named below; 301 for a time text that is
// not "YYYYMMDDhhmmssZ". Thread-safe; the provider calls take no lock.
#ifndef VELT_CERTKIT_VALIDATION_CERTIFICATE_CHECKS_H_
#define VELT_CERTKIT_VALIDATION_CERTIFICATE_CHECKS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/provider/csp_operations.h"

namespace velt::certkit::validation {

inline constexpr int kBadTime = 301;
inline constexpr int kKeyOfNoClass = 305;
inline constexpr int kAlgorithmMismatch = 306;
inline constexpr int kRootSignature = 325;
inline constexpr int kCertificateExpired = 326;
inline constexpr int kRevoked = 327;
inline constexpr int kCaExpired = 328;
inline constexpr int kCrlExpired = 329;
inline constexpr int kCertificateSignature = 340;
inline constexpr int kCrlSignature = 341;
inline constexpr int kCaNotFound = 374;
inline constexpr int kKeysDiffer = 397;
inline constexpr int kNotYetValid = 398;

// The authority key identifier (see above); empty when the certificate or
// CRL names none. 347 / 348 when it does not parse.
int CertIssuerKeyId(std::span<const uint8_t> certificate, std::vector<uint8_t>* key_id);
int CrlIssuerKeyId(std::span<const uint8_t> crl, std::vector<uint8_t>* key_id);

// 0 when notBefore <= `time` <= notAfter, else 326; 347.
int CheckTimeValidity(std::span<const uint8_t> certificate, std::string_view time);
// 0 when thisUpdate <= `time` <= nextUpdate, else 329; 348. A CRL without
// nextUpdate is never current: RFC 5280 5.1.2.5 obliges issuers to give it,
// and without it nothing tells a stale list from the latest one.
int CheckCrlTimeValidity(std::span<const uint8_t> crl, std::string_view time);

// The order of two CRLs of one issuer: 1 when `first` is the current one,
// -1 when `second` is. An empty CRL loses; neither empty: the earlier
// thisUpdate loses, else the higher (or equal) CRL number of `first` wins.
int CompareCrls(std::span<const uint8_t> first, std::span<const uint8_t> second, int* order);

// 0 when the certificate's serial is not listed, 327 when it is; 347, 348.
int CheckRevocation(std::span<const uint8_t> certificate, std::span<const uint8_t> crl);

struct RevocationDetails {
  uint32_t reason = 0;
  std::string revocation_date;  // as a time text; empty when not listed
  std::string invalidity_date;  // empty when not listed or not given
};
int RevocationReason(std::span<const uint8_t> certificate, std::span<const uint8_t> crl,
                     RevocationDetails* out);

// The certificate's signature algorithm equals the CA's key algorithm
// (306) and its authority key identifier the CA's serial (374); 347.
int CheckIssuedBy(std::span<const uint8_t> certificate, std::span<const uint8_t> ca);

// Signature checks through the provider: 340 / 341 / 325 when they do not
// verify; 306 and 374 as CheckIssuedBy; 347 / 348.
int CheckCertificateSignature(cryptprov::spi::HCRYPTPROV prov, std::span<const uint8_t> certificate,
                              std::span<const uint8_t> ca);
int CheckCrlSignature(cryptprov::spi::HCRYPTPROV prov, std::span<const uint8_t> crl,
                      std::span<const uint8_t> ca);
int CheckRootSignature(cryptprov::spi::HCRYPTPROV prov, std::span<const uint8_t> certificate);

// 0 when the authority key identifier equals the certificate's own serial
// number, else 374.
int CheckIsRoot(std::span<const uint8_t> certificate);
// 0 when basicConstraints says cA (with its path length constraint, when
// given), else 374.
int CheckIsCa(std::span<const uint8_t> certificate, std::optional<uint32_t>* path_length);

// The key spec the certificate's key belongs to (2 for the signature
// class, 1 for the exchange and data classes; 305 otherwise), and 0 when
// the own public key of that spec equals the certificate's key, else 397.
int CompareWithOwnKey(cryptprov::spi::HCRYPTPROV prov, std::span<const uint8_t> certificate,
                      uint32_t* key_spec);

}  // namespace velt::certkit::validation

#endif  // VELT_CERTKIT_VALIDATION_CERTIFICATE_CHECKS_H_
