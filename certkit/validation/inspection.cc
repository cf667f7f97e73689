/*
 * Reads single fields out of DER certificates and CRLs and turns them into text, byte strings or
 * small records for the check and export code. Each public function parses its input with a fresh
 * CertificateReader or CrlReader, reports an unparsable input as kCertificateDamaged or
 * kCrlDamaged, and otherwise reads one field. Extensions go through ExtensionSet and names through
 * GeneralNameList, and a missing extension is mostly treated as an empty result rather than an
 * error. Names are rendered through NameToText, SplitName and FormatName with the spaced spelling.
 */
#include "certkit/validation/inspection.h"

#include <cstdio>

#include "certkit/der/certificate_reader.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/extension_set.h"
#include "certkit/der/general_name_list.h"
#include "certkit/der/name.h"
#include "certkit/der/time_text.h"

namespace velt::certkit::validation {
namespace {

// The length octets of a DER TLV starting at `tlv`: the offset of its
// content, or nullopt when they do not fit the bytes given.
std::optional<size_t> ContentOffset(std::span<const uint8_t> tlv) {
  // A tag byte and at least one length byte are needed. Example: 04 05 gives 2 (short form); 04 81
  // C8 gives 3, since 0x81 names one following length octet.
  if (tlv.size() < 2) return std::nullopt;
  const uint8_t first = tlv[1];
  if (first < 0x80) return 2;
  const size_t n = first & 0x7F;
  // Zero length octets and more than four are refused, as is a header longer than the bytes given.
  if (n == 0 || n > 4 || tlv.size() < 2 + n) return std::nullopt;
  return 2 + n;
}

int ParsedCertificate(std::span<const uint8_t> der, CertificateReader* reader) {
  // An empty input is refused before the reader sees it.
  return der.empty() || reader->Parse(der) != kCertOk ? kCertificateDamaged : 0;
}

int ParsedCrl(std::span<const uint8_t> der, CrlReader* reader) {
  return der.empty() || reader->Parse(der) != 0 ? kCrlDamaged : 0;
}

// The extensions of a parsed certificate; false when it has none or they
// do not parse.
bool CertExtensions(CertificateReader& reader, ExtensionSet* set) {
  std::vector<uint8_t> der;
  // Extensions that are present but do not parse count the same as none.
  return reader.Extensions(&der) == kCertOk && set->Parse(der) == 0;
}

bool CrlExtensions(CrlReader& reader, ExtensionSet* set) {
  std::vector<uint8_t> der;
  return reader.Extensions(&der) == 0 && set->Parse(der) == 0;
}

// The first iPAddress of GeneralNames as dotted IPv4 text.
std::optional<std::string> FirstIpv4(std::span<const uint8_t> general_names) {
  GeneralNameList names;
  std::vector<uint8_t> address;
  // No names, an unparsable list or no iPAddress entry all give nullopt.
  if (general_names.empty() || names.Parse(general_names) != 0 ||
      names.First(kIpAddress, &address) != 0) {
    return std::nullopt;
  }
  // An address that is not 4 bytes, such as an IPv6 one, gives nullopt from DottedIpv4.
  return DottedIpv4(address);
}

int KeyIdOf(ExtensionSet& set, std::vector<uint8_t>* key_id) {
  AuthorityKeyId aki;
  key_id->clear();
  // Only keyIdentifier is taken; unlike the issuer key id in the checks, there is no fallback to
  // authorityCertSerialNumber.
  if (set.ReadAuthorityKeyId(&aki) == 0 && aki.key_id) *key_id = *aki.key_id;
  return 0;
}

}  // namespace

std::optional<std::string> DottedIpv4(std::span<const uint8_t> address) {
  if (address.size() != 4) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return std::string(text);
}

int NameTextOf(std::span<const uint8_t> name_der, NameText* out) {
  std::string text;
  if (NameToText(name_der, &text) != kNameOk) return kNameUndecodable;
  // The name is split into parts and formatted again, and the common name is kept separately.
  const NameParts parts = SplitName(text);
  out->name = FormatName(parts, NameSpelling::kSpaced);
  out->common_name = parts.common_name;
  return 0;
}

int CertSubject(std::span<const uint8_t> certificate, NameText* out) {
  CertificateReader reader;
  std::vector<uint8_t> name;
  if (ParsedCertificate(certificate, &reader) != 0 || reader.Subject(&name) != kCertOk) {
    return kCertificateDamaged;
  }
  return NameTextOf(name, out);
}

int CertIssuer(std::span<const uint8_t> certificate, NameText* out) {
  CertificateReader reader;
  std::vector<uint8_t> name;
  if (ParsedCertificate(certificate, &reader) != 0 || reader.Issuer(&name) != kCertOk) {
    return kCertificateDamaged;
  }
  return NameTextOf(name, out);
}

int CertValidity(std::span<const uint8_t> certificate, std::string* not_before,
                 std::string* not_after) {
  CertificateReader reader;
  std::string from, to;
  if (ParsedCertificate(certificate, &reader) != 0 || reader.ValidityRaw(&from, &to) != kCertOk) {
    return kCertificateDamaged;
  }
  *not_before = UniversalTimeText(from).value_or("");
  *not_after = UniversalTimeText(to).value_or("");
  // A time that cannot be converted leaves an empty text, which is reported as damage.
  return not_before->empty() || not_after->empty() ? kCertificateDamaged : 0;
}

int CertPublicKey(std::span<const uint8_t> certificate, std::vector<uint8_t>* key,
                  std::string* algorithm_oid) {
  CertificateReader reader;
  if (ParsedCertificate(certificate, &reader) != 0 ||
      reader.PublicKey(algorithm_oid, key) != kCertOk) {
    return kCertificateDamaged;
  }
  return 0;
}

int CertSerial(std::span<const uint8_t> certificate, std::vector<uint8_t>* serial) {
  CertificateReader reader;
  if (ParsedCertificate(certificate, &reader) != 0 || reader.SerialNumber(serial) != kCertOk) {
    return kCertificateDamaged;
  }
  return 0;
}

int CertSignatureAlgorithm(std::span<const uint8_t> certificate, std::string* oid) {
  CertificateReader reader;
  if (ParsedCertificate(certificate, &reader) != 0 || reader.SignatureAlgorithm(oid) != kCertOk) {
    return kCertificateDamaged;
  }
  return 0;
}

int CertAuthorityKeyId(std::span<const uint8_t> certificate, std::vector<uint8_t>* key_id) {
  CertificateReader reader;
  if (const int r = ParsedCertificate(certificate, &reader); r != 0) return r;
  ExtensionSet set;
  key_id->clear();
  // A certificate without readable extensions returns 0 with an empty identifier.
  return CertExtensions(reader, &set) ? KeyIdOf(set, key_id) : 0;
}

int CertDistributionAddresses(std::span<const uint8_t> certificate, DistributionAddresses* out) {
  CertificateReader reader;
  if (const int r = ParsedCertificate(certificate, &reader); r != 0) return r;
  *out = {};
  ExtensionSet set;
  if (!CertExtensions(reader, &set)) return 0;
  AuthorityKeyId aki;
  // The authority address is the first IPv4 among the authority key identifier's issuer names.
  if (set.ReadAuthorityKeyId(&aki) == 0 && aki.issuer) out->authority = FirstIpv4(*aki.issuer);
  DistributionPoint point;
  // Only the first distribution point is read, and only in its fullName form; a relative name
  // leaves `crl` unset.
  if (set.CrlDistributionPointCount() > 0 && set.ReadCrlDistributionPoint(0, &point) == 0 &&
      point.form == DistributionPoint::NameForm::kFullName) {
    out->crl = FirstIpv4(point.full_name);
  }
  return 0;
}

int CertPolicies(std::span<const uint8_t> certificate, std::vector<Policy>* out) {
  CertificateReader reader;
  if (const int r = ParsedCertificate(certificate, &reader); r != 0) return r;
  out->clear();
  ExtensionSet set;
  // No readable extensions is an error here, while a certificate whose extensions merely lack a
  // policies extension returns 0 with an empty list.
  if (!CertExtensions(reader, &set)) return kNameUndecodable;
  if (set.Find(kOidCertificatePolicies) < 0) return 0;
  std::vector<PolicyInfo> each;
  if (set.ReadEachPolicy(&each) != 0) return kNameUndecodable;
  for (PolicyInfo& info : each) {
    // Only the first policy OID of each policy record is kept, with its CPS and user-notice
    // fields.
    out->push_back({std::move(info.policy_oids[0]), std::move(info.cps),
                    std::move(info.notice_organization), std::move(info.notice_text)});
  }
  return 0;
}

int CertOtherNames(std::span<const uint8_t> certificate, std::vector<OtherName>* out) {
  CertificateReader reader;
  if (const int r = ParsedCertificate(certificate, &reader); r != 0) return r;
  out->clear();
  ExtensionSet set;
  std::vector<uint8_t> general_names;
  // No extensions or no subject alternative name gives 0 with an empty list.
  if (!CertExtensions(reader, &set) || set.ReadAltNames(kOidSubjectAltName, &general_names) != 0) {
    return 0;
  }
  GeneralNameList names;
  if (names.Parse(general_names) != 0) return kNameUndecodable;
  std::vector<uint8_t> type_id;
  // Walks otherName entries until the list ends or kMaxOtherNames are collected.
  for (int r = names.First(kOtherName, &type_id); r == 0 && out->size() < kMaxOtherNames;
       r = names.Next(kOtherName, &type_id)) {
    std::vector<uint8_t> value_tlv;
    if (names.OtherNameValue(&value_tlv) != 0) return kNameUndecodable;
    const std::optional<size_t> content = ContentOffset(value_tlv);
    if (!content) return kNameUndecodable;
    // Values whose content exceeds kMaxOtherNameValue are skipped, not reported as errors.
    if (value_tlv.size() - *content > kMaxOtherNameValue) continue;
    // The type id bytes are kept as a string; the value keeps only its content bytes, without the
    // tag and length header.
    out->push_back({std::string(type_id.begin(), type_id.end()),
                    std::vector<uint8_t>(value_tlv.begin() + *content, value_tlv.end())});
  }
  return 0;
}

int CertBasicConstraints(std::span<const uint8_t> certificate, bool* ca,
                         std::optional<uint32_t>* path_length) {
  CertificateReader reader;
  if (const int r = ParsedCertificate(certificate, &reader); r != 0) return r;
  *ca = false;
  path_length->reset();
  ExtensionSet set;
  // A basicConstraints extension that fails to read counts as not a CA with no path length, rather
  // than as damage.
  if (CertExtensions(reader, &set) && set.ReadBasicConstraints(ca, path_length) != 0) {
    *ca = false;
    path_length->reset();
  }
  return 0;
}

int CrlNumber(std::span<const uint8_t> crl, uint32_t* number) {
  CrlReader reader;
  if (const int r = ParsedCrl(crl, &reader); r != 0) return r;
  *number = 0;
  ExtensionSet set;
  // A missing CRL number yields 0; one that is present but unreadable yields kCrlDamaged.
  if (CrlExtensions(reader, &set) && set.Find(kOidCrlNumber) >= 0 &&
      set.ReadCrlNumber(number) != 0) {
    return kCrlDamaged;
  }
  return 0;
}

int CrlUpdates(std::span<const uint8_t> crl, std::string* this_update, std::string* next_update) {
  CrlReader reader;
  // Both update times come as the reader gives them; an absent nextUpdate is judged by the caller.
  if (ParsedCrl(crl, &reader) != 0 || reader.ThisUpdate(this_update) != 0 ||
      reader.NextUpdate(next_update) != 0) {
    return kCrlDamaged;
  }
  return 0;
}

int CrlIssuer(std::span<const uint8_t> crl, NameText* out) {
  CrlReader reader;
  std::vector<uint8_t> name;
  if (ParsedCrl(crl, &reader) != 0 || reader.Issuer(&name) != 0) return kCrlDamaged;
  return NameTextOf(name, out);
}

int CrlAuthorityKeyId(std::span<const uint8_t> crl, std::vector<uint8_t>* key_id) {
  CrlReader reader;
  if (const int r = ParsedCrl(crl, &reader); r != 0) return r;
  ExtensionSet set;
  key_id->clear();
  // Same rule as CertAuthorityKeyId: keyIdentifier only, empty when extensions are absent.
  return CrlExtensions(reader, &set) ? KeyIdOf(set, key_id) : 0;
}

int CrlSignatureAlgorithm(std::span<const uint8_t> crl, std::string* oid) {
  CrlReader reader;
  if (ParsedCrl(crl, &reader) != 0 || reader.SignatureAlgorithm(oid) != 0) return kCrlDamaged;
  return 0;
}

int CrlAlternativeName(std::span<const uint8_t> crl, std::string* name) {
  CrlReader reader;
  if (const int r = ParsedCrl(crl, &reader); r != 0) return r;
  name->clear();
  ExtensionSet set;
  // Extensions that are absent or unparsable are damage here, but a missing issuer alternative
  // name below is not.
  if (!CrlExtensions(reader, &set)) return kCrlDamaged;
  std::vector<uint8_t> general_names;
  if (set.ReadAltNames(kOidIssuerAltName, &general_names) != 0) return 0;
  GeneralNameList names;
  std::vector<uint8_t> uri;
  // Only the first URI entry is used; an unparsable list or no URI leaves `name` empty and returns
  // 0.
  if (names.Parse(general_names) != 0 || names.First(kUri, &uri) != 0) return 0;
  // The URI text is cut to at most 259 characters before it is split and formatted as a name.
  constexpr size_t kMaxAlternativeName = 259;
  const std::string text =
      CutToCharacters(std::string(uri.begin(), uri.end()), kMaxAlternativeName);
  *name = FormatName(SplitName(text), NameSpelling::kSpaced);
  return 0;
}

int CrlEntries(std::span<const uint8_t> crl, std::vector<RevokedEntry>* out) {
  CrlReader reader;
  if (const int r = ParsedCrl(crl, &reader); r != 0) return r;
  out->clear();
  // Reserves the whole entry count so the loop does not reallocate.
  out->reserve(reader.EntryCount());
  for (size_t i = 0; i < reader.EntryCount(); ++i) {
    RevokedEntry entry;
    // An entry with an unreadable or empty serial fails the whole call, leaving the entries read
    // so far in `out`.
    if (reader.EntrySerial(i, &entry.serial) != 0 || reader.EntryDate(i, &entry.date) != 0 ||
        entry.serial.empty()) {
      return kCrlDamaged;
    }
    out->push_back(std::move(entry));
  }
  return 0;
}

}  // namespace velt::certkit::validation
