/*
 * Parses a DER certificate file into the fields CertificateFile keeps, walking the X.509 structure
 * with der::Reader in field order. Enter descends into a SEQUENCE, Read and ReadAny take the next
 * element, and SkipIf passes over one element of a given tag. Each step that meets the wrong tag
 * or runs out of bytes throws through `bad`, which names the field that failed.
 */
#include "tools/veltca/certificate_file.h"

#include <optional>

#include "common/der/der.h"
#include "platform/error.h"
#include "platform/files.h"

namespace velt::ca {
namespace {

// Copies the element's full encoding, tag and length included, because the Name and Time fields
// are kept in that form.
Bytes Whole(const std::optional<der::Element>& e) {
  return Bytes(e->whole.begin(), e->whole.end());
}

}  // namespace

CertificateFile ReadCertificateFile(const std::string& path) {
  const std::string text = ReadFile(path);
  CertificateFile c;
  c.der.assign(text.begin(), text.end());
  const auto bad = [&](const char* field) {
    return Error(EINVAL, path + " is not a certificate: bad " + field);
  };
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
  der::Reader file(c.der);
  auto certificate = file.Enter(der::kSequence);
  // Bytes trailing the outer SEQUENCE are refused as well.
  if (!certificate || !file.empty()) throw bad("Certificate");
  // TBSCertificate ::= SEQUENCE { version [0], serialNumber, signature,
  //   issuer, validity, subject, subjectPublicKeyInfo, ... }
  auto tbs = certificate->Enter(der::kSequence);
  // The explicit [0] version tag must be present, so a certificate without it fails here.
  if (!tbs || !tbs->SkipIf(0xA0)) throw bad("version");
  auto serial = tbs->Read(der::kInteger);
  if (!serial || serial->empty()) throw bad("serialNumber");
  c.serial.assign(serial->begin(), serial->end());
  if (!tbs->SkipIf(der::kSequence)) throw bad("signature");
  auto issuer = tbs->ReadAny();
  if (!issuer || issuer->tag != der::kSequence) throw bad("issuer");
  c.issuer = Whole(issuer);
  auto validity = tbs->Enter(der::kSequence);
  if (!validity) throw bad("validity");
  auto not_before = validity->ReadAny();
  auto not_after = validity->ReadAny();
  if (!not_before || !not_after || !validity->empty()) throw bad("validity");
  c.not_before = Whole(not_before);
  c.not_after = Whole(not_after);
  auto subject = tbs->ReadAny();
  if (!subject || subject->tag != der::kSequence) throw bad("subject");
  c.subject = Whole(subject);
  // SubjectPublicKeyInfo ::= SEQUENCE { SEQUENCE { algorithm, ... }, BIT STRING }
  auto key_info = tbs->Enter(der::kSequence);
  if (!key_info) throw bad("subjectPublicKeyInfo");
  auto algorithm = key_info->Enter(der::kSequence);
  std::optional<std::string> key_oid;
  if (algorithm) key_oid = algorithm->ReadOid();
  auto key = key_info->Read(der::kBitString);
  // The first content octet of a BIT STRING counts unused bits. A key must have zero unused bits
  // and at least one key byte after that octet.
  if (!key_oid || !key || key->size() < 2 || (*key)[0] != 0) throw bad("subjectPublicKeyInfo");
  c.key_oid = *key_oid;
  c.public_key.assign(key->begin() + 1, key->end());
  return c;
}

}  // namespace velt::ca
