#include "certkit/der/content_info_reader.h"

#include "certkit/der/attribute_set.h"
#include "certkit/der/certificate_reader.h"
#include "certkit/der/crl_reader.h"
#include "certkit/der/name.h"
#include "common/der/der.h"

namespace velt::certkit {

using internal::At;
using internal::Child;
using internal::ChildrenOf;
using internal::HasTag;
using internal::NonEmpty;
using internal::OidAt;

namespace {

constexpr const char* kTypeOids[] = {
    "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.3",
    "1.2.840.113549.1.7.5", "1.2.840.113549.1.7.6", "1.2.840.113549.1.9.16.1.2",
};

}  // namespace

std::string ContentTypeOid(int type) {
  if (type < 0 || type > kAuthenticatedData) return {};
  return kTypeOids[type];
}

int ContentInfoReader::Parse(std::span<const uint8_t> der) {
  tree_.Clear();
  type_ = content_info_ = recipient_infos_ = last_optional_ = -1;
  if (der.empty() || tree_.Parse(der) != TreeResult::kOk) return -1;
  auto fail = [&](int code) {
    tree_.Clear();
    content_info_ = recipient_infos_ = last_optional_ = -1;
    return code;
  };
  // ContentInfo ::= SEQUENCE { contentType ContentType, content [0] EXPLICIT ANY }
  const auto top = ChildrenOf(tree_, {}, der::kSequence);
  if (!top) return fail(-1);
  const auto oid = OidAt(tree_, {0});
  if (*top != 2 || !oid) return fail(-2);
  int type = -1;
  for (int t = 0; t <= kAuthenticatedData; ++t) {
    if (*oid == kTypeOids[t]) type = t;
  }
  if (type < 0) return fail(-3);
  const auto wrapper = ChildrenOf(tree_, {1}, 0xA0);
  if (!wrapper || *wrapper != 1) return fail(-4);
  bool ok = false;
  switch (type) {
    case kData:
      ok = NonEmpty(tree_, {1, 0}, der::kOctetString);
      break;
    case kSignedData:
      ok = SignedData({1, 0});
      break;
    case kEnvelopedData:
      ok = EnvelopedData({1, 0}, false);
      break;
    case kDigestedData:
      ok = DigestedData({1, 0});
      break;
    case kEncryptedData:
      ok = EncryptedData({1, 0});
      break;
    case kAuthenticatedData:
      ok = AuthenticatedData({1, 0});
      break;
  }
  if (!ok) return fail(-4);
  type_ = type;
  return type;
}

bool ContentInfoReader::AlgorithmId(const Path& p) {
  // AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
  const auto n = ChildrenOf(tree_, p, der::kSequence);
  return n && *n >= 1 && OidAt(tree_, Child(p, 0));
}

bool ContentInfoReader::Attributes(const Path& p) {
  return CheckAttributeSet(internal::EncodeAt(tree_, p)) == 0;
}

bool ContentInfoReader::IssuerAndSerial(const Path& p) {
  // IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber CertificateSerialNumber }
  const auto n = ChildrenOf(tree_, p, der::kSequence);
  return n && *n == 2 && CheckName(internal::EncodeAt(tree_, Child(p, 0))) == kNameOk &&
         NonEmpty(tree_, Child(p, 1), der::kInteger);
}

bool ContentInfoReader::EncapContentInfo(const Path& p) {
  // EncapsulatedContentInfo ::= SEQUENCE { eContentType, eContent [0] EXPLICIT OCTET STRING
  // OPTIONAL }
  const auto n = ChildrenOf(tree_, p, der::kSequence);
  if (!n || (*n != 1 && *n != 2) || !OidAt(tree_, Child(p, 0))) return false;
  if (*n == 1) return true;
  const auto inner = ChildrenOf(tree_, Child(p, 1), 0xA0);
  return inner && *inner == 1 && NonEmpty(tree_, Child(Child(p, 1), 0), der::kOctetString);
}

bool ContentInfoReader::EncryptedContentInfo(const Path& p) {
  // EncryptedContentInfo ::= SEQUENCE { contentType, contentEncryptionAlgorithm,
  //   encryptedContent [0] IMPLICIT OCTET STRING OPTIONAL }
  const auto n = ChildrenOf(tree_, p, der::kSequence);
  if (!n || (*n != 2 && *n != 3) || !OidAt(tree_, Child(p, 0)) || !AlgorithmId(Child(p, 1))) {
    return false;
  }
  return *n == 2 || NonEmpty(tree_, Child(p, 2), 0x80);
}

bool ContentInfoReader::CertificatesAndCrls(const Path& set, uint8_t tag) {
  const auto n = ChildrenOf(tree_, set, tag);
  if (!n) return false;
  for (uint32_t i = 0; i < *n; ++i) {
    const auto der = internal::EncodeAt(tree_, Child(set, i));
    if (tag == 0xA0) {
      CertificateReader certificate;
      if (certificate.Parse(der) != kCertOk) return false;
    } else {
      CrlReader crl;
      if (crl.Parse(der) != 0) return false;
    }
  }
  return true;
}

bool ContentInfoReader::SignerInfo(const Path& si) {
  // SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, signedAttrs [0] IMPLICIT OPTIONAL,
  //   signatureAlgorithm, signature OCTET STRING, unsignedAttrs [1] IMPLICIT OPTIONAL }
  const auto n = ChildrenOf(tree_, si, der::kSequence);
  if (!n || *n < 5 || *n > 7) return false;
  if (!NonEmpty(tree_, Child(si, 0), der::kInteger)) return false;
  // SignerIdentifier ::= CHOICE { issuerAndSerialNumber, subjectKeyIdentifier [0] }
  if (!IssuerAndSerial(Child(si, 1)) && !NonEmpty(tree_, Child(si, 1), 0x80)) return false;
  if (!AlgorithmId(Child(si, 2))) return false;
  uint32_t next = 3;
  if (HasTag(tree_, Child(si, 3), 0xA0)) {
    if (*n == 5 || At(tree_, Child(si, 3))->children == 0 || !Attributes(Child(si, 3)))
      return false;
    next = 4;
  }
  if (!AlgorithmId(Child(si, next)) || !NonEmpty(tree_, Child(si, next + 1), der::kOctetString)) {
    return false;
  }
  next += 2;
  if (next < *n) {
    if (!HasTag(tree_, Child(si, next), 0xA1) || !Attributes(Child(si, next))) return false;
    ++next;
  }
  return next == *n;
}

bool ContentInfoReader::SignedData(const Path& sd) {
  // SignedData ::= SEQUENCE { version, digestAlgorithms SET OF, encapContentInfo,
  //   certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET OF }
  const auto n = ChildrenOf(tree_, sd, der::kSequence);
  if (!n || *n < 4 || *n > 6) return false;
  if (!HasTag(tree_, Child(sd, 0), der::kInteger)) return false;
  const auto digests = ChildrenOf(tree_, Child(sd, 1), der::kSet);
  if (!digests) return false;
  for (uint32_t i = 0; i < *digests; ++i) {
    const auto alg = ChildrenOf(tree_, Child(Child(sd, 1), i), der::kSequence);
    if (!alg || *alg == 0 || !OidAt(tree_, Child(Child(Child(sd, 1), i), 0))) return false;
  }
  if (!EncapContentInfo(Child(sd, 2))) return false;
  content_info_ = 2;
  if (*n == 5) {
    const auto node = At(tree_, Child(sd, 3));
    const uint8_t tag = node ? node->tag : 0;
    if ((tag != 0xA0 && tag != 0xA1) || !CertificatesAndCrls(Child(sd, 3), tag)) return false;
    last_optional_ = 3;
  } else if (*n == 6) {
    if (!CertificatesAndCrls(Child(sd, 3), 0xA0) || !CertificatesAndCrls(Child(sd, 4), 0xA1)) {
      return false;
    }
    last_optional_ = 4;
  }
  const Path signers = Child(sd, static_cast<uint32_t>(*n - 1));
  const auto count = ChildrenOf(tree_, signers, der::kSet);
  if (!count) return false;
  for (uint32_t i = 0; i < *count; ++i) {
    if (!SignerInfo(Child(signers, i))) return false;
  }
  return true;
}

bool ContentInfoReader::OriginatorInfo(const Path& info) {
  // OriginatorInfo ::= SEQUENCE { certs [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL }
  const auto n = At(tree_, info)->children;
  if (n > 2) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const auto node = At(tree_, Child(info, i));
    const uint8_t tag = node ? node->tag : 0;
    if ((tag != 0xA0 && tag != 0xA1) || (n == 2 && tag != (i == 0 ? 0xA0 : 0xA1))) return false;
    if (!CertificatesAndCrls(Child(info, i), tag)) return false;
  }
  return true;
}

bool ContentInfoReader::Originator(const Path& choice, bool originator_key_allowed) {
  // OriginatorIdentifierOrKey ::= CHOICE { issuerAndSerialNumber,
  //   subjectKeyIdentifier [0], originatorKey [1] OriginatorPublicKey }
  if (IssuerAndSerial(choice) || NonEmpty(tree_, choice, 0x80)) return true;
  if (!originator_key_allowed) return false;
  const auto n = ChildrenOf(tree_, choice, 0xA1);
  return n && *n == 2 && AlgorithmId(Child(choice, 0)) &&
         NonEmpty(tree_, Child(choice, 1), der::kBitString);
}

bool ContentInfoReader::RecipientInfos(const Path& set, bool originator_key_allowed) {
  const auto count = ChildrenOf(tree_, set, der::kSet);
  if (!count) return false;
  for (uint32_t i = 0; i < *count; ++i) {
    // The key-agreement recipient info, written as a plain SEQUENCE:
    //   SEQUENCE { version, originator [0] EXPLICIT, ukm [1] EXPLICIT OPTIONAL,
    //     keyEncryptionAlgorithm, recipientEncryptedKeys }
    const Path ri = Child(set, i);
    const auto n = ChildrenOf(tree_, ri, der::kSequence);
    if (!n || (*n != 4 && *n != 5)) return false;
    if (!HasTag(tree_, Child(ri, 0), der::kInteger)) return false;
    const auto originator = ChildrenOf(tree_, Child(ri, 1), 0xA0);
    if (!originator || *originator != 1 ||
        !Originator(Child(Child(ri, 1), 0), originator_key_allowed)) {
      return false;
    }
    uint32_t next = 2;
    if (*n == 5) {
      if (!HasTag(tree_, Child(ri, 2), 0xA1)) return false;
      next = 3;
    }
    if (!AlgorithmId(Child(ri, next))) return false;
    // RecipientEncryptedKeys ::= SEQUENCE OF SEQUENCE { rid, encryptedKey OCTET STRING }
    const Path keys = Child(ri, next + 1);
    const auto key_count = ChildrenOf(tree_, keys, der::kSequence);
    if (!key_count || *key_count == 0) return false;
    for (uint32_t k = 0; k < *key_count; ++k) {
      const Path key = Child(keys, k);
      const auto parts = ChildrenOf(tree_, key, der::kSequence);
      if (!parts || *parts != 2) return false;
      const Path rid = Child(key, 0);
      const bool rid_ok =
          IssuerAndSerial(rid) || (HasTag(tree_, rid, 0xA0) && At(tree_, rid)->children >= 1 &&
                                   Originator(Child(rid, 0), originator_key_allowed));
      if (!rid_ok || !NonEmpty(tree_, Child(key, 1), der::kOctetString)) return false;
    }
  }
  return true;
}

bool ContentInfoReader::EnvelopedData(const Path& ed, bool authenticated) {
  // EnvelopedData ::= SEQUENCE { version, originatorInfo [0] IMPLICIT OPTIONAL,
  //   recipientInfos SET, encryptedContentInfo, unprotectedAttrs [1] IMPLICIT OPTIONAL }
  (void)authenticated;
  const auto n = ChildrenOf(tree_, ed, der::kSequence);
  if (!n || *n < 3 || *n > 5) return false;
  if (!HasTag(tree_, Child(ed, 0), der::kInteger)) return false;
  uint32_t next = 1;
  if (HasTag(tree_, Child(ed, 1), 0xA0)) {
    if (!OriginatorInfo(Child(ed, 1))) return false;
    next = 2;
  }
  if (!RecipientInfos(Child(ed, next), true)) return false;
  recipient_infos_ = static_cast<int>(next);
  if (!EncryptedContentInfo(Child(ed, next + 1))) return false;
  content_info_ = static_cast<int>(next + 1);
  next += 2;
  if (next < *n) {
    if (!HasTag(tree_, Child(ed, next), 0xA1) || !Attributes(Child(ed, next))) return false;
    last_optional_ = static_cast<int>(next);
    ++next;
  }
  return next == *n;
}

bool ContentInfoReader::DigestedData(const Path& dd) {
  // DigestedData ::= SEQUENCE { version, digestAlgorithm, encapContentInfo, digest OCTET STRING }
  const auto n = ChildrenOf(tree_, dd, der::kSequence);
  if (!n || *n != 4 || !HasTag(tree_, Child(dd, 0), der::kInteger) || !AlgorithmId(Child(dd, 1)) ||
      !EncapContentInfo(Child(dd, 2)) || !NonEmpty(tree_, Child(dd, 3), der::kOctetString)) {
    return false;
  }
  content_info_ = 2;
  return true;
}

bool ContentInfoReader::EncryptedData(const Path& ed) {
  // EncryptedData ::= SEQUENCE { version, encryptedContentInfo, unprotectedAttrs [1] IMPLICIT
  // OPTIONAL }
  const auto n = ChildrenOf(tree_, ed, der::kSequence);
  if (!n || (*n != 2 && *n != 3) || !HasTag(tree_, Child(ed, 0), der::kInteger) ||
      !EncryptedContentInfo(Child(ed, 1))) {
    return false;
  }
  content_info_ = 1;
  if (*n == 3) {
    if (!HasTag(tree_, Child(ed, 2), 0xA1) || !Attributes(Child(ed, 2))) return false;
    last_optional_ = 2;
  }
  return true;
}

bool ContentInfoReader::AuthenticatedData(const Path& ad) {
  // AuthenticatedData ::= SEQUENCE { version, originatorInfo [0] IMPLICIT OPTIONAL,
  //   recipientInfos, macAlgorithm, digestAlgorithm [1] OPTIONAL, encapContentInfo,
  //   authAttrs [2] IMPLICIT OPTIONAL, mac OCTET STRING, unauthAttrs [3] IMPLICIT OPTIONAL }
  const auto n = ChildrenOf(tree_, ad, der::kSequence);
  if (!n || *n < 5 || *n > 9 || !HasTag(tree_, Child(ad, 0), der::kInteger)) return false;
  uint32_t next = 1;
  if (HasTag(tree_, Child(ad, next), 0xA0)) {
    if (!OriginatorInfo(Child(ad, next))) return false;
    ++next;
  }
  if (!RecipientInfos(Child(ad, next), true)) return false;
  recipient_infos_ = static_cast<int>(next++);
  if (!AlgorithmId(Child(ad, next++))) return false;
  if (HasTag(tree_, Child(ad, next), 0xA1)) {
    if (!OidAt(tree_, Child(Child(ad, next), 0))) return false;
    ++next;
  }
  if (!EncapContentInfo(Child(ad, next))) return false;
  content_info_ = static_cast<int>(next++);
  if (HasTag(tree_, Child(ad, next), 0xA2)) {
    if (!Attributes(Child(ad, next))) return false;
    last_optional_ = static_cast<int>(next++);
  }
  if (!NonEmpty(tree_, Child(ad, next++), der::kOctetString)) return false;
  if (next < *n) {
    if (!HasTag(tree_, Child(ad, next), 0xA3) || !Attributes(Child(ad, next))) return false;
    last_optional_ = static_cast<int>(next++);
  }
  return next == *n;
}

std::vector<std::vector<uint8_t>> ContentInfoReader::Certificates() {
  std::vector<std::vector<uint8_t>> out;
  if (type_ != kSignedData || last_optional_ < 0) return out;
  const Path set = HasTag(tree_, {1, 0, 3}, 0xA0) ? Path{1, 0, 3} : Path{};
  if (set.empty()) return out;
  const size_t n = At(tree_, set)->children;
  for (uint32_t i = 0; i < n; ++i) out.push_back(internal::EncodeAt(tree_, Child(set, i)));
  return out;
}

std::vector<std::vector<uint8_t>> ContentInfoReader::Crls() {
  std::vector<std::vector<uint8_t>> out;
  if (type_ != kSignedData || last_optional_ < 0) return out;
  const Path set = Path{1, 0, static_cast<uint32_t>(last_optional_)};
  if (!HasTag(tree_, set, 0xA1)) return out;
  const size_t n = At(tree_, set)->children;
  for (uint32_t i = 0; i < n; ++i) out.push_back(internal::EncodeAt(tree_, Child(set, i)));
  return out;
}

size_t ContentInfoReader::SignerCount() {
  if (type_ != kSignedData) return 0;
  const auto sd = At(tree_, {1, 0});
  return At(tree_, {1, 0, static_cast<uint32_t>(sd->children - 1)})->children;
}

std::string ContentInfoReader::InnerContentType() {
  if (type_ <= kData || content_info_ < 0) return {};
  return OidAt(tree_, {1, 0, static_cast<uint32_t>(content_info_), 0}).value_or("");
}

std::vector<uint8_t> ContentInfoReader::Content() {
  if (type_ == kData) return internal::ValueAt(tree_, {1, 0});
  if (content_info_ < 0) return {};
  const Path info = {1, 0, static_cast<uint32_t>(content_info_)};
  if (type_ == kEnvelopedData || type_ == kEncryptedData) {
    return internal::ValueAt(tree_, Child(info, 2));
  }
  return internal::ValueAt(tree_, Child(Child(info, 1), 0));
}

}  // namespace velt::certkit
