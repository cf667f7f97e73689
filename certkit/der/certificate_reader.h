// CertificateReader: an X.509 certificate checked and kept as a DerTree,
// with the getters the store, the CMS engine and chain validation use.
//
//   Certificate ::= SEQUENCE { tbsCertificate TBSCertificate,
//     signatureAlgorithm AlgorithmIdentifier, signatureValue BIT STRING }
//   TBSCertificate ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
//     serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo,
//     issuerUniqueID [1] IMPLICIT OPTIONAL, subjectUniqueID [2] IMPLICIT
//     OPTIONAL, extensions [3] EXPLICIT Extensions OPTIONAL }
//
// Results are the codes below (the ExtensionSet's or the Name check's code
// where a part fails those; extensions in a longer length form than the
// shortest are refused with its -3, as the ExtensionSet refuses them). Every getter before a
// successful parse gives kCertNotParsed, the size getters 0. A failed parse leaves the reader
// empty; a reader can be parsed again. Not thread-safe.
#ifndef VELT_CERTKIT_DER_CERTIFICATE_READER_H_
#define VELT_CERTKIT_DER_CERTIFICATE_READER_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "certkit/der/der_tree.h"

namespace velt::certkit {

enum CertificateResult : int {
  kCertOk = 0,
  kCertNotOneSequence = 200,  // not one SEQUENCE of the given length, not 3 elements
  kCertBadShape = 201,        // Certificate or tbsCertificate shape, unique identifiers
  kCertNoMemory = 202,        // out of memory; signature buffer too small
  kCertNotParsed = 203,
  kCertNoExtensions = 204,
  kCertBadValidity = 205,
  kCertBadExtensionsWrapper = 206,
  kCertBadSerial = 207,
  kCertBadVersion = 209,  // unsupported version, wrong number of TBS elements
  kCertBadSignatureAlgorithm = 210,
  kCertBadIssuer = 211,
  kCertBadSubject = 212,
  kCertBadPublicKeyInfo = 213,
  kCertAlgorithmsDiffer = 214,
  kCertNoSignatureAlgorithm = 215,
  kCertNotThreeElements = 216,
};

// Size of the readers' own buffer for a signature value.
inline constexpr size_t kSignatureBufferSize = 2048;

// Signature values of these algorithms are handed back as they stand; every
// other algorithm's with the byte order reversed.
bool KeepsSignatureOrder(std::string_view algorithm_oid);

class CertificateReader {
 public:
  int Parse(std::span<const uint8_t> der);
  bool parsed() const { return parsed_; }

  // The INTEGER as the tree hands it back: 4 bytes in machine order for up
  // to 4 content octets, else the content octets.
  int SerialNumber(std::vector<uint8_t>* out);
  int SignatureAlgorithm(std::string* oid);
  int Version(int* version);
  // The two time texts as they stand.
  int ValidityRaw(std::string* not_before, std::string* not_after);
  // Each as a 15-character time text (certkit/der/time_text.h): a UTCTime
  // year gets its RFC 5280 century (YY >= 50 is 19YY, else 20YY), a
  // GeneralizedTime stands as it is; a text that is no time is left as it
  // stands.
  int Validity(std::string* not_before, std::string* not_after);
  int PublicKey(std::string* algorithm_oid, std::vector<uint8_t>* key);

  size_t IssuerSize();
  int Issuer(std::vector<uint8_t>* name_der);
  size_t SubjectSize();
  int Subject(std::vector<uint8_t>* name_der);
  size_t ExtensionsSize();
  int Extensions(std::vector<uint8_t>* der);  // kCertNoExtensions when absent

  // The signature value into `out` (reversed unless KeepsSignatureOrder):
  // `*length` is set to the length needed; kCertNoMemory when `out` is
  // smaller, nothing written.
  int SignatureValue(std::span<uint8_t> out, size_t* length);
  // The same in the reader's own kSignatureBufferSize-byte buffer, valid
  // until the next parse; kCertNoMemory when it does not fit.
  int SignatureValue(std::span<const uint8_t>* value);
  // The bytes of tbsCertificate exactly as they stand in the parsed input:
  // what the signature covers. The getters above hand back shortest-form
  // encodings, which for input in a longer length form are other bytes.
  std::vector<uint8_t> SignedPart();

  // The number of levels above this certificate for chain building: of the
  // first 7 otherName entries of issuerAltName, the first whose type-id
  // starts with "1.3.6.1.4.1.32473.2.10" gives it, its value an INTEGER read
  // as a 32-bit number. 1 when there is no such entry or value, or nothing
  // is parsed.
  uint32_t LevelsAbove();

 private:
  int Check();
  uint32_t Tbs(uint32_t field) const { return field + (version_present_ ? 1 : 0); }
  size_t NameSize(uint32_t field);

  DerTree tree_;
  std::vector<uint8_t> input_;  // the value parsed, as given
  bool parsed_ = false;
  bool version_present_ = false;
  int version_ = 0;
  int issuer_unique_id_ = -1;
  int subject_unique_id_ = -1;
  int extensions_ = -1;
  std::array<uint8_t, kSignatureBufferSize> signature_{};
};

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_CERTIFICATE_READER_H_
