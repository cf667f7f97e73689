// The invariants the readers' fuzz harnesses check, one function per
// reader; each harness (certificate_fuzz.cc, crl_fuzz.cc, ...) feeds one.
//
// Invariants for any input:
//   - a reader that refuses a value is left empty (getters give their
//     not-parsed codes);
//   - a reader that accepts one gives every field, Names that convert to
//     text or give a Name result, signature values inside its buffer, and
//     an extension set re-encodes to itself, before and after reading;
//   - the Name conversions never write past a buffer.
#ifndef VELT_CERTKIT_TESTS_FUZZ_READERS_FUZZ_H_
#define VELT_CERTKIT_TESTS_FUZZ_READERS_FUZZ_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "certkit/der/attribute_set.h"
#include "certkit/der/certificate_reader.h"
#include "certkit/der/content_info_reader.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/der_tree.h"
#include "certkit/der/extension_set.h"
#include "certkit/der/general_name_list.h"
#include "certkit/der/name.h"
#include "testing/fuzz_check.h"

namespace velt::certkit::fuzz {

inline void NameConverts(const std::vector<uint8_t>& der) {
  std::string text;
  const int r = NameToText(der, &text);
  VELT_FUZZ_CHECK(r >= kNameOk && r <= kNameBadStructure);
  char small[16];
  std::memset(small, 0x5A, sizeof(small));
  const int bounded = NameToText(der, std::span<char>(small, 8));
  VELT_FUZZ_CHECK(bounded != kNameOk || text.size() < 8);
  for (size_t i = 8; i < sizeof(small); ++i) VELT_FUZZ_CHECK(small[i] == 0x5A);
  if (r == kNameOk) {
    std::vector<uint8_t> again;
    const int back = TextToName(text, &again);
    VELT_FUZZ_CHECK(back >= kNameOk && back <= kNameBadStructure);
    const NameParts parts = SplitName(text);
    VELT_FUZZ_CHECK(parts.country.size() <= 4 * kNamePartChars);
  }
}

inline void ExtensionsReadable(const std::vector<uint8_t>& der) {
  ExtensionSet set;
  if (set.Parse(der) != 0) return;
  VELT_FUZZ_CHECK(set.Encode() == der);
  AuthorityKeyId aki;
  (void)set.ReadAuthorityKeyId(&aki);
  std::vector<uint8_t> bytes;
  (void)set.ReadSubjectKeyId(&bytes);
  uint32_t usage;
  (void)set.ReadKeyUsage(&usage);
  std::string a, b;
  (void)set.ReadPrivateKeyUsagePeriod(&a, &b);
  PolicyInfo policies;
  (void)set.ReadCertificatePolicies(&policies);
  bool ca;
  std::optional<uint32_t> path_length;
  (void)set.ReadBasicConstraints(&ca, &path_length);
  for (size_t i = 0; i < set.CrlDistributionPointCount() && i < 8; ++i) {
    DistributionPoint dp;
    (void)set.ReadCrlDistributionPoint(i, &dp);
  }
  uint32_t number;
  (void)set.ReadCrlNumber(&number);
  uint8_t reason;
  (void)set.ReadReasonCode(&reason);
  (void)set.ReadHoldInstructionCode(&a);
  (void)set.ReadInvalidityDate(&a);
  if (set.ReadAltNames(kOidSubjectAltName, &bytes) == 0) {
    GeneralNameList names;
    (void)names.Parse(bytes);
  }
  VELT_FUZZ_CHECK(set.Encode() == der);  // reading leaves the value as it was
}

inline void Certificate(std::span<const uint8_t> in) {
  CertificateReader reader;
  std::vector<uint8_t> bytes;
  if (reader.Parse(in) != kCertOk) {
    VELT_FUZZ_CHECK(reader.SerialNumber(&bytes) == kCertNotParsed);
    VELT_FUZZ_CHECK(reader.IssuerSize() == 0);
    return;
  }
  VELT_FUZZ_CHECK(reader.SerialNumber(&bytes) == kCertOk);
  std::string a, b;
  VELT_FUZZ_CHECK(reader.SignatureAlgorithm(&a) == kCertOk);
  VELT_FUZZ_CHECK(reader.Validity(&a, &b) == kCertOk);
  VELT_FUZZ_CHECK(reader.PublicKey(&a, &bytes) == kCertOk);
  VELT_FUZZ_CHECK(reader.Issuer(&bytes) == kCertOk && bytes.size() == reader.IssuerSize());
  NameConverts(bytes);
  VELT_FUZZ_CHECK(reader.Subject(&bytes) == kCertOk && bytes.size() == reader.SubjectSize());
  NameConverts(bytes);
  if (reader.Extensions(&bytes) == kCertOk) ExtensionsReadable(bytes);
  std::span<const uint8_t> signature;
  const int r = reader.SignatureValue(&signature);
  VELT_FUZZ_CHECK(r == kCertOk || r == kCertNoMemory);
  VELT_FUZZ_CHECK(signature.size() <= kSignatureBufferSize);
}

inline void Crl(std::span<const uint8_t> in) {
  CrlReader reader;
  std::string text;
  if (reader.Parse(in) != 0) {
    VELT_FUZZ_CHECK(reader.ThisUpdate(&text) == -1 && reader.EntryCount() == 0);
    return;
  }
  VELT_FUZZ_CHECK(reader.ThisUpdate(&text) == 0 && reader.NextUpdate(&text) == 0);
  std::vector<uint8_t> bytes;
  VELT_FUZZ_CHECK(reader.Issuer(&bytes) == 0);
  NameConverts(bytes);
  for (size_t i = 0; i < reader.EntryCount() && i < 16; ++i) {
    VELT_FUZZ_CHECK(reader.EntrySerial(i, &bytes) == 0 && reader.EntryDate(i, &text) == 0);
    if (reader.EntryExtensions(i, &bytes) == 0) ExtensionsReadable(bytes);
  }
  VELT_FUZZ_CHECK(reader.EntrySerial(reader.EntryCount(), &bytes) < 0);
  if (reader.Extensions(&bytes) == 0) ExtensionsReadable(bytes);
  std::span<const uint8_t> signature;
  const int r = reader.SignatureValue(&signature);
  VELT_FUZZ_CHECK(r == 0 || r == -3);
}

inline void ContentInfo(std::span<const uint8_t> in) {
  ContentInfoReader reader;
  const int type = reader.Parse(in);
  VELT_FUZZ_CHECK(type >= -4 && type <= kAuthenticatedData);
  if (type < 0) {
    VELT_FUZZ_CHECK(reader.tree().empty());
    return;
  }
  for (const auto& cert : reader.Certificates()) {
    CertificateReader c;
    VELT_FUZZ_CHECK(c.Parse(cert) == kCertOk);
  }
  for (const auto& crl : reader.Crls()) {
    CrlReader c;
    VELT_FUZZ_CHECK(c.Parse(crl) == 0);
  }
  (void)reader.SignerCount();
  (void)reader.InnerContentType();
  (void)reader.Content();
}

inline void GeneralNames(std::span<const uint8_t> in) {
  GeneralNameList list;
  if (list.Parse(in) != 0) return;
  for (int kind = kRfc822Name; kind <= kOtherName; ++kind) {
    std::vector<uint8_t> value;
    int n = 0;
    for (int r = list.First(kind, &value); r == 0 && n < 64; r = list.Next(kind, &value), ++n) {
      if (kind == kDirectoryName) NameConverts(value);
      if (kind == kOtherName) VELT_FUZZ_CHECK(list.OtherNameValue(&value) == 0);
    }
  }
}

inline void Names(std::span<const uint8_t> in) {
  NameConverts(std::vector<uint8_t>(in.begin(), in.end()));
  const std::string text(in.begin(), in.end());
  std::vector<uint8_t> der;
  const int r = TextToName(text, &der);
  VELT_FUZZ_CHECK(r >= kNameOk && r <= kNameBadStructure);
  if (r == kNameOk) VELT_FUZZ_CHECK(certkit::CheckName(der) == kNameOk);
  char fields[3][kNameFieldSize];
  (void)SplitNameInto(text, fields[0], fields[1], fields[2]);
  for (auto& field : fields) VELT_FUZZ_CHECK(std::memchr(field, 0, kNameFieldSize) != nullptr);
}

inline void AttributeSet(std::span<const uint8_t> in) {
  const int r = CheckAttributeSet(in);
  VELT_FUZZ_CHECK(r <= 0 && r >= -6);
}

}  // namespace velt::certkit::fuzz

#endif  // VELT_CERTKIT_TESTS_FUZZ_READERS_FUZZ_H_
