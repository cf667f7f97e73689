// CrlReader: an X.509 CRL checked and kept as a DerTree.
//
//   CertificateList ::= SEQUENCE { tbsCertList TBSCertList,
//     signatureAlgorithm AlgorithmIdentifier, signatureValue BIT STRING }
//   TBSCertList ::= SEQUENCE { version Version OPTIONAL, signature, issuer,
//     thisUpdate Time, nextUpdate Time OPTIONAL,
//     revokedCertificates SEQUENCE OF SEQUENCE { userCertificate,
//       revocationDate Time, crlEntryExtensions Extensions OPTIONAL } OPTIONAL,
//     crlExtensions [0] EXPLICIT Extensions OPTIONAL }
//
// Parse results: 0; -1 not one TLV of the given length or not of 3
// elements; -2 tbsCertList not of 3 to 7 elements; -3 crlExtensions not of
// one element; -5/-6 bad signature; -7 bad issuer; -8 bad thisUpdate; -9
// optional elements not accounted for; -10 outer and inner algorithms
// differ; -20..-26 a bad revoked entry; the ExtensionSet's or the Name
// check's code where those fail (extensions in a longer length form than the
// shortest: its -3). Entry getters give -1 when nothing is parsed
// or there are no entries, -2 for an index out of range; other getters -1
// before a parse. The signature getters give -3 when the buffer is too small.
// Not thread-safe.
#ifndef VELT_CERTKIT_DER_CRL_READER_H_
#define VELT_CERTKIT_DER_CRL_READER_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "certkit/der/certificate_reader.h"
#include "certkit/der/der_tree.h"

namespace velt::certkit {

class CrlReader {
 public:
  int Parse(std::span<const uint8_t> der);
  bool parsed() const { return parsed_; }

  int SignatureAlgorithm(std::string* oid);
  int Version(int* version);  // 0 when absent (v1)
  size_t IssuerSize();
  int Issuer(std::vector<uint8_t>* name_der);
  // 15-character texts formed like the certificate validity texts;
  // nextUpdate empty when absent.
  int ThisUpdate(std::string* text);
  int NextUpdate(std::string* text);

  size_t EntryCount() const { return entry_count_; }
  // The serial in the tree's INTEGER representation.
  int EntrySerial(size_t index, std::vector<uint8_t>* serial);
  // The revocationDate as it stands in the entry.
  int EntryDate(size_t index, std::string* text);
  size_t EntryExtensionsSize(size_t index);
  int EntryExtensions(size_t index, std::vector<uint8_t>* der);  // -4 when absent

  size_t ExtensionsSize();
  int Extensions(std::vector<uint8_t>* der);  // -4 when absent

  int SignatureValue(std::span<uint8_t> out, size_t* length);
  int SignatureValue(std::span<const uint8_t>* value);
  // The bytes of tbsCertList exactly as they stand in the parsed input: what
  // the signature covers (empty before a successful parse).
  std::vector<uint8_t> SignedPart();

 private:
  int Check();
  void Reset();
  int EntryCheck(size_t index) const;
  uint32_t Tbs(uint32_t field) const { return field + (version_present_ ? 1 : 0); }

  DerTree tree_;
  std::vector<uint8_t> input_;  // the value parsed, as given
  bool parsed_ = false;
  bool version_present_ = false;
  int version_ = 0;
  int next_update_ = 0;  // index in tbsCertList; 0 when absent
  int revoked_ = 0;      // index in tbsCertList; 0 when absent
  size_t entry_count_ = 0;
  int extensions_ = 0;  // index in tbsCertList; 0 when absent
  std::array<uint8_t, kSignatureBufferSize> signature_{};
};

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_DER_CRL_READER_H_
