#include "certkit/der/certificate_reader.h"

#include <cstring>

#include "certkit/der/extension_set.h"
#include "certkit/der/general_name_list.h"
#include "certkit/der/internal/raw_element.h"
#include "certkit/der/internal/signature_value.h"
#include "certkit/der/internal/tree_access.h"
#include "certkit/der/name.h"
#include "certkit/der/time_text.h"
#include "common/der/der.h"

namespace velt::certkit {

using internal::At;
using internal::ChildrenOf;
using internal::HasTag;
using internal::OidAt;
using internal::TreePath;

namespace {

// Fields of tbsCertificate counted without the version.
constexpr uint32_t kSerial = 0, kSignature = 1, kIssuer = 2, kValidity = 3, kSubject = 4,
                   kPublicKeyInfo = 5;

}  // namespace

bool KeepsSignatureOrder(std::string_view algorithm_oid) {
  return algorithm_oid == "1.3.6.1.4.1.32473.1.1.2" || algorithm_oid == "1.3.6.1.4.1.32473.1.2.2";
}

int CertificateReader::Parse(std::span<const uint8_t> der) {
  parsed_ = false;
  version_present_ = false;
  version_ = 0;
  issuer_unique_id_ = subject_unique_id_ = extensions_ = -1;
  // The tree keeps its nodes for the next value (a failed parse frees them).
  if (tree_.Parse(der) != TreeResult::kOk) {
    tree_.Clear();
    input_.clear();
    return kCertNotOneSequence;
  }
  input_.assign(der.begin(), der.end());
  const int result = Check();
  if (result != kCertOk) {
    tree_.Clear();
    input_.clear();
    version_present_ = false;
    version_ = 0;
    issuer_unique_id_ = subject_unique_id_ = extensions_ = -1;
    return result;
  }
  parsed_ = true;
  return kCertOk;
}

int CertificateReader::Check() {
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
  const auto top = ChildrenOf(tree_, {}, der::kSequence);
  if (!top || *top != 3) return kCertNotOneSequence;
  if (!ChildrenOf(tree_, {1}, der::kSequence) || !OidAt(tree_, {1, 0}) ||
      !internal::NonEmpty(tree_, {2}, der::kBitString)) {
    return kCertBadShape;
  }
  const auto count = ChildrenOf(tree_, {0}, der::kSequence);
  if (!count || *count < 6 || *count > 10) return kCertBadShape;

  // version [0] EXPLICIT Version DEFAULT v1
  if (HasTag(tree_, {0, 0}, 0xA0)) {
    const auto inner = At(tree_, {0, 0, 0});
    if (At(tree_, {0, 0})->children != 1 || !inner || inner->tag != der::kInteger ||
        inner->content_length == 0 || inner->content_length > 4) {
      return kCertBadVersion;
    }
    uint32_t v;
    std::memcpy(&v, inner->value.data(), 4);
    if (v > 2) return kCertBadVersion;
    version_present_ = true;
    version_ = static_cast<int>(v);
  }
  uint32_t end = static_cast<uint32_t>(*count);
  // extensions [3] EXPLICIT Extensions OPTIONAL (v3 only)
  if (version_ == 2 && HasTag(tree_, {0, end - 1}, 0xA3)) {
    if (At(tree_, {0, end - 1})->children != 1) return kCertBadExtensionsWrapper;
    const int r = internal::CheckExtensionsAt(tree_, {0, end - 1, 0});
    if (r != 0) return r;
    // The tree has shortened any longer length form already: the input says.
    if (!internal::IsShortestAt(tree_, input_, {0, end - 1, 0})) return -3;
    extensions_ = static_cast<int>(end - 1);
    --end;
  }
  // issuerUniqueID [1] IMPLICIT, subjectUniqueID [2] IMPLICIT (v2 and v3)
  const uint32_t fixed_end = Tbs(kPublicKeyInfo) + 1;
  if (version_ >= 1) {
    for (uint32_t i = fixed_end; i < end; ++i) {
      const auto node = At(tree_, {0, i});
      const uint8_t tag = node ? node->tag : 0;
      if (tag != 0x81 && tag != 0x82) return kCertBadShape;
      if (tag == 0x82 && subject_unique_id_ >= 0) return kCertBadShape;
      if (tag == 0x81 && issuer_unique_id_ < 0 && subject_unique_id_ < 0) {
        issuer_unique_id_ = static_cast<int>(i);
      } else if (tag == 0x82) {
        subject_unique_id_ = static_cast<int>(i);
      } else {
        return kCertBadVersion;  // more trailing elements than the two identifiers
      }
    }
  } else if (end != fixed_end) {
    return kCertBadVersion;
  }
  if (end < fixed_end) return kCertBadVersion;

  // serialNumber CertificateSerialNumber
  if (!internal::NonEmpty(tree_, {0, Tbs(kSerial)}, der::kInteger)) return kCertBadSerial;
  // signature AlgorithmIdentifier
  const auto sig = ChildrenOf(tree_, {0, Tbs(kSignature)}, der::kSequence);
  if (!sig || *sig == 0 || !OidAt(tree_, {0, Tbs(kSignature), 0})) {
    return kCertBadSignatureAlgorithm;
  }
  // issuer Name
  const auto issuer = ChildrenOf(tree_, {0, Tbs(kIssuer)}, der::kSequence);
  if (!issuer || *issuer == 0) return kCertBadIssuer;
  if (const int r = CheckName(internal::EncodeAt(tree_, {0, Tbs(kIssuer)})); r != kNameOk) return r;
  // validity Validity ::= SEQUENCE { notBefore Time, notAfter Time }
  const auto validity = ChildrenOf(tree_, {0, Tbs(kValidity)}, der::kSequence);
  if (!validity || *validity < 2 || !internal::TimeAt(tree_, {0, Tbs(kValidity), 0}) ||
      !internal::TimeAt(tree_, {0, Tbs(kValidity), 1})) {
    return kCertBadValidity;
  }
  // subject Name
  const auto subject = ChildrenOf(tree_, {0, Tbs(kSubject)}, der::kSequence);
  if (!subject || *subject == 0) return kCertBadSubject;
  if (const int r = CheckName(internal::EncodeAt(tree_, {0, Tbs(kSubject)})); r != kNameOk) {
    return r;
  }
  // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING
  // }
  const uint32_t spki = Tbs(kPublicKeyInfo);
  const auto spki_count = ChildrenOf(tree_, {0, spki}, der::kSequence);
  if (!spki_count || *spki_count != 2 || !ChildrenOf(tree_, {0, spki, 0}, der::kSequence) ||
      !OidAt(tree_, {0, spki, 0, 0}) || !internal::NonEmpty(tree_, {0, spki, 1}, der::kBitString)) {
    return kCertBadPublicKeyInfo;
  }
  if (*OidAt(tree_, {1, 0}) != *OidAt(tree_, {0, Tbs(kSignature), 0})) return kCertAlgorithmsDiffer;
  return kCertOk;
}

int CertificateReader::SerialNumber(std::vector<uint8_t>* out) {
  if (!parsed_) return kCertNotParsed;
  *out = internal::ValueAt(tree_, {0, Tbs(kSerial)});
  return kCertOk;
}

int CertificateReader::SignatureAlgorithm(std::string* oid) {
  if (!parsed_) return kCertNotParsed;
  *oid = *OidAt(tree_, {0, Tbs(kSignature), 0});
  return kCertOk;
}

int CertificateReader::Version(int* version) {
  if (!parsed_) return kCertNotParsed;
  *version = version_;
  return kCertOk;
}

int CertificateReader::ValidityRaw(std::string* not_before, std::string* not_after) {
  if (!parsed_) return kCertNotParsed;
  *not_before = *internal::TimeAt(tree_, {0, Tbs(kValidity), 0});
  *not_after = *internal::TimeAt(tree_, {0, Tbs(kValidity), 1});
  return kCertOk;
}

int CertificateReader::Validity(std::string* not_before, std::string* not_after) {
  const int r = ValidityRaw(not_before, not_after);
  if (r != kCertOk) return r;
  // A UTCTime year gets the century of RFC 5280 4.1.2.5.1 (1999 stays
  // 1999); a text that is no time stands as it is, for the caller to refuse.
  for (std::string* t : {not_before, not_after}) {
    if (const auto text = UniversalTimeText(*t)) *t = *text;
  }
  return kCertOk;
}

int CertificateReader::PublicKey(std::string* algorithm_oid, std::vector<uint8_t>* key) {
  if (!parsed_) return kCertNotParsed;
  *algorithm_oid = *OidAt(tree_, {0, Tbs(kPublicKeyInfo), 0, 0});
  *key = internal::ValueAt(tree_, {0, Tbs(kPublicKeyInfo), 1});
  return kCertOk;
}

size_t CertificateReader::NameSize(uint32_t field) {
  if (!parsed_) return 0;
  tree_.SetCursor({});
  const uint32_t path[] = {0, Tbs(field)};
  return tree_.EncodedSize(path);
}

size_t CertificateReader::IssuerSize() { return NameSize(kIssuer); }
size_t CertificateReader::SubjectSize() { return NameSize(kSubject); }

int CertificateReader::Issuer(std::vector<uint8_t>* name_der) {
  if (!parsed_) return kCertNotParsed;
  *name_der = internal::EncodeAt(tree_, {0, Tbs(kIssuer)});
  return kCertOk;
}

int CertificateReader::Subject(std::vector<uint8_t>* name_der) {
  if (!parsed_) return kCertNotParsed;
  *name_der = internal::EncodeAt(tree_, {0, Tbs(kSubject)});
  return kCertOk;
}

size_t CertificateReader::ExtensionsSize() {
  if (!parsed_ || extensions_ < 0) return 0;
  tree_.SetCursor({});
  const uint32_t path[] = {0, static_cast<uint32_t>(extensions_), 0};
  return tree_.EncodedSize(path);
}

int CertificateReader::Extensions(std::vector<uint8_t>* der) {
  if (!parsed_) return kCertNotParsed;
  if (extensions_ < 0) return kCertNoExtensions;
  *der = internal::EncodeAt(tree_, {0, static_cast<uint32_t>(extensions_), 0});
  return kCertOk;
}

int CertificateReader::SignatureValue(std::span<uint8_t> out, size_t* length) {
  if (!parsed_) return kCertNotParsed;
  if (ChildrenOf(tree_, {}, der::kSequence).value_or(0) != 3) return kCertNotThreeElements;
  switch (internal::CopySignature(tree_, {1, 0}, {2}, out, length)) {
    case internal::SignatureCopy::kOk:
      return kCertOk;
    case internal::SignatureCopy::kNoAlgorithm:
      return kCertNoSignatureAlgorithm;
    case internal::SignatureCopy::kNoValue:
      return kCertBadShape;
    case internal::SignatureCopy::kTooSmall:
      break;
  }
  return kCertNoMemory;
}

int CertificateReader::SignatureValue(std::span<const uint8_t>* value) {
  size_t length = 0;
  const int r = SignatureValue(signature_, &length);
  if (r != kCertOk) return r;
  *value = std::span<const uint8_t>(signature_.data(), length);
  return kCertOk;
}

std::vector<uint8_t> CertificateReader::SignedPart() {
  if (!parsed_) return {};
  const auto raw = internal::RawElementAt(input_, {0});
  if (!raw) return {};
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

uint32_t CertificateReader::LevelsAbove() {
  std::vector<uint8_t> der;
  if (Extensions(&der) != kCertOk) return 1;
  ExtensionSet extensions;
  std::vector<uint8_t> general_names;
  if (extensions.Parse(der) != 0 ||
      extensions.ReadAltNames(kOidIssuerAltName, &general_names) != 0) {
    return 1;
  }
  GeneralNameList names;
  if (names.Parse(general_names) != 0) return 1;
  constexpr std::string_view kLevelsOid = "1.3.6.1.4.1.32473.2.10";
  std::vector<uint8_t> type_id;
  int r = names.First(kOtherName, &type_id);
  for (int examined = 0; r == 0 && examined < 7; ++examined) {
    if (std::string_view(reinterpret_cast<const char*>(type_id.data()), type_id.size())
            .starts_with(kLevelsOid)) {
      std::vector<uint8_t> value;
      DerTree tree;
      NodeValue v;
      if (names.OtherNameValue(&value) != 0 || tree.Parse(value) != TreeResult::kOk ||
          tree.Read({}, &v) != TreeResult::kOk || v.tag != der::kInteger || v.content_length == 0 ||
          v.content_length > 4) {
        return 1;
      }
      uint32_t levels;
      std::memcpy(&levels, v.value.data(), 4);
      return levels;
    }
    r = names.Next(kOtherName, &type_id);
  }
  return 1;
}

}  // namespace velt::certkit
