/*
 * Runs single checks on DER certificates and CRLs: time windows, the order of two CRLs, revocation
 * lookups, the link between a certificate and its CA, and signature checks through the provider
 * handle. The checks read fields through the inspection helpers or through fresh
 * CertificateReader/CrlReader parses, so each call parses its input again and keeps no state
 * between calls. The signature checks share one path: ReadSigned takes the signed bytes, signature
 * and algorithm, ReadIssuerKey takes the signer's key and serial, and Verify hands both to
 * CspCheckSign. CheckCertificateSignature runs CheckIssuedBy before it verifies.
 */
#include "certkit/validation/certificate_checks.h"

#include "certkit/der/certificate_reader.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/extension_set.h"
#include "certkit/der/time_text.h"
#include "certkit/provider/algorithm_oids.h"
#include "certkit/validation/inspection.h"
#include "certkit/validation/revocation_index.h"

namespace velt::certkit::validation {
namespace {

using cryptprov::spi::HCRYPTPROV;

// keyIdentifier, else authorityCertSerialNumber, of an Extensions DER.
void IssuerKeyIdOf(std::span<const uint8_t> extensions, std::vector<uint8_t>* key_id) {
  // Cleared first, so every early return below leaves an empty identifier rather than the caller's
  // old bytes.
  key_id->clear();
  ExtensionSet set;
  AuthorityKeyId aki;
  // An empty, unparsable or AKI-less extension block is not an error; the caller just gets an
  // empty identifier.
  if (extensions.empty() || set.Parse(extensions) != 0 || set.ReadAuthorityKeyId(&aki) != 0) {
    return;
  }
  // A present but empty keyIdentifier counts as absent, so the authorityCertSerialNumber is used
  // in its place.
  if (aki.key_id && !aki.key_id->empty()) {
    *key_id = *aki.key_id;
  } else if (aki.serial) {
    *key_id = *aki.serial;
  }
}

// The signed part, the signature and its algorithm of a certificate.
struct SignedObject {
  // The exact bytes the signature covers, as handed to CspCheckSign.
  std::vector<uint8_t> signed_part;
  std::vector<uint8_t> signature;
  std::string algorithm;
};

// False when either the algorithm or the signature value cannot be read, or when the signed part
// comes back empty.
bool ReadSigned(CertificateReader& reader, SignedObject* out) {
  std::span<const uint8_t> signature;
  if (reader.SignatureAlgorithm(&out->algorithm) != kCertOk ||
      reader.SignatureValue(&signature) != kCertOk) {
    return false;
  }
  // Copied out of the reader's span so the object holds its own bytes.
  out->signature.assign(signature.begin(), signature.end());
  out->signed_part = reader.SignedPart();
  return !out->signed_part.empty();
}

// Same steps as the certificate form; CrlReader signals success with 0 rather than kCertOk.
bool ReadSigned(CrlReader& reader, SignedObject* out) {
  std::span<const uint8_t> signature;
  if (reader.SignatureAlgorithm(&out->algorithm) != 0 || reader.SignatureValue(&signature) != 0) {
    return false;
  }
  out->signature.assign(signature.begin(), signature.end());
  out->signed_part = reader.SignedPart();
  return !out->signed_part.empty();
}

// The issuer's key, its algorithm and serial.
struct IssuerKey {
  // Public key bytes used for verification.
  std::vector<uint8_t> key;
  std::string algorithm;
  // Compared whole against a subject's authority key identifier to link the two.
  std::vector<uint8_t> serial;
};

// Fills `out` step by step, so on false it may hold part of the fields; callers drop it then.
bool ReadIssuerKey(std::span<const uint8_t> certificate, IssuerKey* out) {
  CertificateReader reader;
  return !certificate.empty() && reader.Parse(certificate) == kCertOk &&
         reader.PublicKey(&out->algorithm, &out->key) == kCertOk &&
         reader.SerialNumber(&out->serial) == kCertOk;
}

// 0 when the signature verifies under `issuer` with the companion digest
// of its algorithm, else `failure`.
int Verify(HCRYPTPROV prov, const SignedObject& object, const IssuerKey& issuer, int failure) {
  // The digest OID paired with the signature algorithm; an algorithm with no pairing fails as
  // kAlgorithmMismatch before the provider is called.
  const std::string_view digest = CompanionOid(object.algorithm);
  if (digest.empty()) return kAlgorithmMismatch;
  // Any non-zero provider result becomes the caller's own failure code, so certificate, CRL and
  // root failures stay apart.
  return CspCheckSign(prov, digest, object.signed_part, object.signature, issuer.key) == 0
             ? 0
             : failure;
}

int CompareTexts(std::string_view a, std::string_view b, int* order) {
  const std::optional<int> c = CompareTimeTexts(a, b);
  // An unreadable time text leaves `*order` untouched and reports kBadTime.
  if (!c) return kBadTime;
  *order = *c;
  return 0;
}

}  // namespace

int CertIssuerKeyId(std::span<const uint8_t> certificate, std::vector<uint8_t>* key_id) {
  CertificateReader reader;
  // Only an unparsable certificate is an error; a missing identifier still returns 0 with an empty
  // `key_id`.
  if (certificate.empty() || reader.Parse(certificate) != kCertOk) return kCertificateDamaged;
  std::vector<uint8_t> extensions;
  // Extensions that cannot be read are treated as none.
  if (reader.Extensions(&extensions) != kCertOk) extensions.clear();
  IssuerKeyIdOf(extensions, key_id);
  return 0;
}

int CrlIssuerKeyId(std::span<const uint8_t> crl, std::vector<uint8_t>* key_id) {
  CrlReader reader;
  // Same steps as CertIssuerKeyId, with kCrlDamaged for a bad CRL.
  if (crl.empty() || reader.Parse(crl) != 0) return kCrlDamaged;
  std::vector<uint8_t> extensions;
  if (reader.Extensions(&extensions) != 0) extensions.clear();
  IssuerKeyIdOf(extensions, key_id);
  return 0;
}

int CheckTimeValidity(std::span<const uint8_t> certificate, std::string_view time) {
  std::string not_before, not_after;
  if (const int r = CertValidity(certificate, &not_before, &not_after); r != 0) return r;
  int after_start = 0, before_end = 0;
  // after_start >= 0 means time is at or after notBefore; before_end >= 0 means notAfter is at or
  // after time, so both bounds are inclusive.
  if (CompareTexts(time, not_before, &after_start) != 0 ||
      CompareTexts(not_after, time, &before_end) != 0) {
    return kBadTime;
  }
  return after_start >= 0 && before_end >= 0 ? 0 : kCertificateExpired;
}

int CheckCrlTimeValidity(std::span<const uint8_t> crl, std::string_view time) {
  std::string this_update, next_update;
  if (const int r = CrlUpdates(crl, &this_update, &next_update); r != 0) return r;
  // The time is checked first, so a malformed time gives kBadTime even for a CRL with no
  // nextUpdate.
  if (!TimeTextSeconds(time)) return kBadTime;
  // No nextUpdate means the list is never treated as current.
  if (next_update.empty()) return kCrlExpired;
  int after_start = 0, before_end = 0;
  if (CompareTexts(time, this_update, &after_start) != 0 ||
      CompareTexts(next_update, time, &before_end) != 0) {
    return kCrlDamaged;
  }
  return after_start >= 0 && before_end >= 0 ? 0 : kCrlExpired;
}

int CompareCrls(std::span<const uint8_t> first, std::span<const uint8_t> second, int* order) {
  // Checked before `second`, so two empty CRLs give -1.
  if (first.empty()) {
    *order = -1;
    return 0;
  }
  if (second.empty()) {
    *order = 1;
    return 0;
  }
  // `next` is scratch space for both nextUpdate values, which the ordering never uses.
  std::string first_update, second_update, next;
  uint32_t first_number = 0, second_number = 0;
  // A CRL without a CRL number reads as number 0 (see CrlNumber), so such a list is not damaged.
  if (CrlUpdates(first, &first_update, &next) != 0 || CrlUpdates(second, &second_update, &next) ||
      CrlNumber(first, &first_number) != 0 || CrlNumber(second, &second_number) != 0) {
    return kCrlDamaged;
  }
  int c = 0;
  if (CompareTexts(first_update, second_update, &c) != 0) return kCrlDamaged;
  // An earlier thisUpdate in `first` decides at once; otherwise the numbers decide. Example: equal
  // thisUpdate and numbers 7 and 7 give 1; later thisUpdate but numbers 3 and 5 give -1.
  if (c < 0) {
    *order = -1;
  } else {
    *order = first_number >= second_number ? 1 : -1;
  }
  return 0;
}

int CheckRevocation(std::span<const uint8_t> certificate, std::span<const uint8_t> crl) {
  std::vector<uint8_t> serial;
  if (const int r = CertSerial(certificate, &serial); r != 0) return r;
  // The index is shared and may be reused across calls; null means the CRL could not be indexed.
  const std::shared_ptr<const RevocationIndex> index = IndexOf(crl);
  if (index == nullptr) return kCrlDamaged;
  // Listed serial means kRevoked; the entry position is not needed here.
  return index->Find(serial) ? kRevoked : 0;
}

int RevocationReason(std::span<const uint8_t> certificate, std::span<const uint8_t> crl,
                     RevocationDetails* out) {
  *out = {};
  std::vector<uint8_t> serial;
  if (const int r = CertSerial(certificate, &serial); r != 0) return r;
  const std::shared_ptr<const RevocationIndex> index = IndexOf(crl);
  if (index == nullptr) return kCrlDamaged;
  const std::optional<size_t> entry = index->Find(serial);
  if (!entry) return 0;
  CrlReader reader;
  std::string date;
  // The CRL is parsed again here because the index gives only the entry position, not its fields.
  if (reader.Parse(crl) != 0 || reader.EntryDate(*entry, &date) != 0) return kCrlDamaged;
  // A date that cannot be turned into a time text is left empty rather than failing the call.
  out->revocation_date = UniversalTimeText(date).value_or("");
  std::vector<uint8_t> extensions;
  ExtensionSet set;
  // Entry extensions are optional; when absent or unparsable, reason and invalidity date keep
  // their reset values.
  if (reader.EntryExtensions(*entry, &extensions) == 0 && set.Parse(extensions) == 0) {
    uint8_t reason = 0;
    if (set.ReadReasonCode(&reason) == 0) out->reason = reason;
    std::string invalidity;
    if (set.ReadInvalidityDate(&invalidity) == 0) out->invalidity_date = invalidity;
  }
  return 0;
}

int CheckIssuedBy(std::span<const uint8_t> certificate, std::span<const uint8_t> ca) {
  IssuerKey issuer;
  std::string algorithm;
  std::vector<uint8_t> key_id;
  // Any parse failure on either side, including a bad CA, is reported as kCertificateDamaged.
  if (!ReadIssuerKey(ca, &issuer) || CertSignatureAlgorithm(certificate, &algorithm) != 0 ||
      CertIssuerKeyId(certificate, &key_id) != 0) {
    return kCertificateDamaged;
  }
  // The certificate's signature algorithm OID must equal the CA key's algorithm OID as text.
  if (algorithm != issuer.algorithm) return kAlgorithmMismatch;
  // A certificate with no identifier gives an empty key_id, which only matches an empty CA serial.
  return key_id == issuer.serial ? 0 : kCaNotFound;
}

int CheckCertificateSignature(HCRYPTPROV prov, std::span<const uint8_t> certificate,
                              std::span<const uint8_t> ca) {
  // The issuer link is checked first, so mismatch and not-found codes come before any provider
  // call.
  if (const int r = CheckIssuedBy(certificate, ca); r != 0) return r;
  CertificateReader reader;
  SignedObject object;
  IssuerKey issuer;
  // The certificate and CA are parsed again, since CheckIssuedBy keeps nothing it read.
  if (reader.Parse(certificate) != kCertOk || !ReadSigned(reader, &object) ||
      !ReadIssuerKey(ca, &issuer)) {
    return kCertificateDamaged;
  }
  return Verify(prov, object, issuer, kCertificateSignature);
}

int CheckCrlSignature(HCRYPTPROV prov, std::span<const uint8_t> crl, std::span<const uint8_t> ca) {
  CrlReader reader;
  SignedObject object;
  // A bad CRL gives kCrlDamaged, but a bad CA below gives kCertificateDamaged.
  if (crl.empty() || reader.Parse(crl) != 0 || !ReadSigned(reader, &object)) return kCrlDamaged;
  IssuerKey issuer;
  std::vector<uint8_t> key_id;
  if (!ReadIssuerKey(ca, &issuer) || CrlIssuerKeyId(crl, &key_id) != 0) {
    return kCertificateDamaged;
  }
  // The same algorithm and identifier tests as CheckIssuedBy, applied to the CRL's own fields.
  if (object.algorithm != issuer.algorithm) return kAlgorithmMismatch;
  if (key_id != issuer.serial) return kCaNotFound;
  return Verify(prov, object, issuer, kCrlSignature);
}

int CheckRootSignature(HCRYPTPROV prov, std::span<const uint8_t> certificate) {
  CertificateReader reader;
  SignedObject object;
  IssuerKey own;
  // The certificate is read twice: once as the signed object and once as the key holder.
  if (certificate.empty() || reader.Parse(certificate) != kCertOk || !ReadSigned(reader, &object) ||
      !ReadIssuerKey(certificate, &own)) {
    return kCertificateDamaged;
  }
  // The signature algorithm must match the certificate's own key algorithm before it is checked
  // with that key.
  if (object.algorithm != own.algorithm) return kAlgorithmMismatch;
  return Verify(prov, object, own, kRootSignature);
}

int CheckIsRoot(std::span<const uint8_t> certificate) {
  std::vector<uint8_t> serial, key_id;
  if (const int r = CertSerial(certificate, &serial); r != 0) return r;
  if (const int r = CertIssuerKeyId(certificate, &key_id); r != 0) return r;
  // An empty identifier never counts as a root, even when the serial is empty too.
  return !key_id.empty() && key_id == serial ? 0 : kCaNotFound;
}

int CheckIsCa(std::span<const uint8_t> certificate, std::optional<uint32_t>* path_length) {
  bool ca = false;
  // path_length is filled by CertBasicConstraints and is passed through whether or not the
  // certificate is a CA.
  if (const int r = CertBasicConstraints(certificate, &ca, path_length); r != 0) return r;
  return ca ? 0 : kCaNotFound;
}

int CompareWithOwnKey(HCRYPTPROV prov, std::span<const uint8_t> certificate, uint32_t* key_spec) {
  std::vector<uint8_t> key;
  std::string algorithm;
  if (const int r = CertPublicKey(certificate, &key, &algorithm); r != 0) return r;
  // The algorithm id is masked to its class field and matched against the class constants to pick
  // the key spec.
  switch (AlgIdOfOid(algorithm) & 0xE000) {
    case kClassSignature:
      *key_spec = 2;
      break;
    case kClassDataEncrypt:
    case kClassKeyExchange:
      *key_spec = 1;
      break;
    default:
      return kKeyOfNoClass;
  }
  // kMaxPublicKeyBlob bytes are offered and `length` carries the size in and the written size out;
  // the vector is then cut to that size.
  std::vector<uint8_t> own(kMaxPublicKeyBlob);
  auto length = static_cast<uint32_t>(own.size());
  if (const int r = CspExportPublicKey(prov, *key_spec, own.data(), &length); r != 0) return r;
  own.resize(length);
  // Whole keys: a certificate key that is only a prefix of the own one is
  // another key.
  return own == key ? 0 : kKeysDiffer;
}

}  // namespace velt::certkit::validation
