// SignedData (RFC 5652 5): signing, counter-signing the content of a
// SignedData, and verifying each SignerInfo.
#include <algorithm>

#include "certkit/cms/message_operations.h"
#include "certkit/provider/algorithm_oids.h"
#include "certkit/provider/csp_operations.h"
#include "common/der/der.h"
#include "platform/error.h"

namespace velt::certkit::cms {

namespace {

// Capacity HashOf hands the provider for any digest; a reported length above it is clipped back to
// 64 bytes.
constexpr size_t kMaxDigest = 64;
// Name reported for a signer when no candidate certificate matches its identifier; its status is
// then kSenderMismatch.
constexpr char kNoSenderCertificate[] = "No sender certificate.";

// Encodes AlgorithmIdentifier as SEQUENCE { OID, NULL } for both the SignerInfo fields and the
// digestAlgorithms set. Any writer Error, for example an OID text the writer cannot encode,
// becomes Failure kEncoding so callers see only library codes.
Bytes AlgorithmWithNull(std::string_view oid) {
  der::Writer w;
  try {
    w.AddNested(der::kSequence, [&](der::Writer& a) {
      a.AddOid(oid);
      a.Add(der::kNull, {});
    });
  } catch (const Error&) {
    Fail(kEncoding);
  }
  return w.Take();
}

// Two provider calls: the first, with empty data and no buffer, only asks for the signature
// length; the second signs into a buffer of that size. The result is trimmed to the length the
// second call reports. Check raises Failure on any non-zero provider code.
Bytes SignBytes(CmsMessage& context, std::string_view digest_oid, uint32_t key_spec,
                ByteView data) {
  // The signature's size is the provider's answer, not a fixed buffer.
  uint32_t length = 0;
  Check(Timed(context, [&] {
    return CspSetSign(context.prov, digest_oid, key_spec, {}, nullptr, &length);
  }));
  Bytes signature(length);
  Check(Timed(context, [&] {
    return CspSetSign(context.prov, digest_oid, key_spec, data, signature.data(), &length);
  }));
  signature.resize(length);
  return signature;
}

// The own pair whose public key is the signer's: a parameter set's two
// pairs share one algorithm identifier, so the key itself tells them apart.
// The signature pair when neither is.
uint32_t SigningKeySpec(CmsMessage& context, const CertificateContext& signer) {
  const ByteView wanted = PublicKeyOf(signer);
  // Spec 2 is tried before 1. An export that fails for one spec skips it instead of raising, so a
  // context holding only one pair still gets its match.
  for (uint32_t spec : {2u, 1u}) {
    uint32_t length = 0;
    if (CspExportPublicKey(context.prov, spec, nullptr, &length) != 0) continue;
    Bytes own(length);
    if (CspExportPublicKey(context.prov, spec, own.data(), &length) != 0) continue;
    own.resize(length);
    // The four-iterator std::equal also compares lengths, so a public key that is only a prefix of
    // another does not match.
    if (std::equal(own.begin(), own.end(), wanted.begin(), wanted.end())) return spec;
  }
  return 2;
}

// Returns the first non-null entry whose SameSerial accepts the signer's identifier bytes. With
// issuerAndSerialNumber these are the serial's representation; with a subject key identifier they
// are the raw identifier. A null collection or a null array gives no match.
const CertificateContext* FindCandidate(const CertificateCollection* candidates,
                                        const SignerInfoView& signer) {
  if (candidates == nullptr || candidates->contexts == nullptr) return nullptr;
  const Bytes wanted = signer.sid.by_issuer ? SerialRepresentation(signer.sid.serial)
                                            : Bytes(signer.sid.key_identifier.begin(),
                                                    signer.sid.key_identifier.end());
  for (uint32_t i = 0; i < candidates->count; ++i) {
    const CertificateContext* c = candidates->contexts[i];
    if (c != nullptr && SameSerial(*c, wanted)) return c;
  }
  return nullptr;
}

// The checks run in a fixed order and stop at the first failure: attribute texts, known identifier
// (kStructure), candidate found (kSenderMismatch), messageDigest equal to the content hash
// (kStructure or kDigestMismatch), then the signature. The texts are filled even when a later step
// fails.
SignerVerdict CheckSigner(CmsMessage& context, const CertificateCollection* candidates,
                          const SignerInfoView& signer, ByteView content, bool verify) {
  SignerVerdict verdict;
  // Signed attributes win; the unsigned set is read for texts only when a signer has no signed
  // set.
  const AttributesView* attributes = signer.signed_attributes     ? &*signer.signed_attributes
                                     : signer.unsigned_attributes ? &*signer.unsigned_attributes
                                                                  : nullptr;
  verdict.texts = TextsOf(attributes);
  if (!signer.sid_known) {
    verdict.status = kStructure;
    return verdict;
  }
  const CertificateContext* candidate = FindCandidate(candidates, signer);
  if (candidate == nullptr) {
    verdict.status = kSenderMismatch;
    verdict.name = kNoSenderCertificate;
    return verdict;
  }
  verdict.name = CompactName(FieldText(candidate->subject_name));
  std::string digest_oid = signer.digest.oid;
  // When the signature algorithm has no companion digest, its own OID serves as the digest
  // algorithm for both the hash and the signature check.
  if (CompanionOid(signer.signature_algorithm.oid).empty()) {
    digest_oid = signer.signature_algorithm.oid;
  }
  if (signer.signed_attributes) {
    // Signed attributes bind the content only through messageDigest
    // (RFC 5652 5.3): without it the signature proves nothing about it.
    const auto md = signer.signed_attributes->FirstValue(kMessageDigestOid, der::kOctetString);
    if (!md) {
      verdict.status = kStructure;
      return verdict;
    }
    // In a detached message this hashes the detached bytes the caller supplied, not anything
    // inside the message.
    const Bytes digest = HashOf(context, digest_oid, content);
    // Sizes are compared first so that the three-iterator std::equal never reads past the end of
    // the attribute value.
    if (digest.size() != md->size() || !std::equal(digest.begin(), digest.end(), md->begin())) {
      verdict.status = kDigestMismatch;
      return verdict;
    }
  }
  // With verify false, a signer that passed the digest check keeps status 0 without any signature
  // check.
  if (verify && candidates != nullptr) {
    // Signed attributes are signed as their DER SET OF encoding (RFC 5652 5.4), not as the
    // [0]-tagged field in the message, so the content is re-wrapped before checking.
    const Bytes signed_set =
        signer.signed_attributes ? SetOf(signer.signed_attributes->content) : Bytes();
    const ByteView covered = signer.signed_attributes ? ByteView(signed_set) : content;
    // The provider's code becomes this signer's status without going through Check, so a bad
    // signature is reported per signer and does not raise a Failure.
    verdict.status = Timed(context, [&] {
      return CspCheckSign(context.prov, digest_oid, covered, signer.signature,
                          PublicKeyOf(*candidate));
    });
  }
  return verdict;
}

}  // namespace

// Takes only the first value of each attribute. A missing attribute leaves its text empty, and so
// does a content type OID that OidText cannot render.
MessageTexts TextsOf(const AttributesView* attributes) {
  MessageTexts texts;
  if (attributes == nullptr) return texts;
  if (const AttributeView* a = attributes->Find(kSigningTimeOid); a && !a->values.empty()) {
    texts.signing_time = TimeText(a->values.front());
  }
  if (const AttributeView* a = attributes->Find(kDescriptionOid); a && !a->values.empty()) {
    texts.description = TextOf(a->values.front());
  }
  if (auto oid = attributes->FirstValue(kContentTypeOid, der::kOid)) {
    texts.content_type = der::OidText(*oid).value_or("");
  }
  if (const AttributeView* a = attributes->Find(kSenderNameOid); a && !a->values.empty()) {
    texts.sender_name = CompactNameOfDer(a->values.front());
  }
  return texts;
}

Bytes HashOf(CmsMessage& context, std::string_view digest_oid, ByteView data) {
  Bytes digest(kMaxDigest);
  uint32_t length = kMaxDigest;
  // On entry length holds the 64-byte capacity, and the provider writes the digest's real length
  // back into it.
  Check(Timed(context,
              [&] { return CspGetHash(context.prov, digest_oid, data, digest.data(), &length); }));
  // The std::min keeps a reported length above the capacity from growing the buffer past what was
  // written.
  digest.resize(std::min<size_t>(length, kMaxDigest));
  return digest;
}

uint64_t SignSizeBound(uint32_t length, std::string_view content_type,
                       std::string_view description) {
  // Adds a fixed 6664-byte allowance to the data and both texts. The sum is taken in 64 bits so
  // that a length near 4 GiB does not wrap. Example: 1000 bytes of data, an 8-character content
  // type and no description give 7672.
  return uint64_t{length} + content_type.size() + description.size() + 6664;
}

Framed Sign(CmsMessage& context, const CertificateContext& signer, const SignOptions& options,
            ByteView data) {
  // The signature algorithm is required before anything is read.
  if (options.signature_oid.empty()) Fail(kNoSignatureAlgorithm);
  SignedDataView existing;
  bool countersign = false;
  ContentInfoView info;
  // Input that parses as a ContentInfo switches to counter-signing; anything else is signed as
  // plain content. A ContentInfo that is not a well-formed SignedData fails with kStructure.
  if (ReadContentInfo(data, &info) == 0) {
    if (info.content_type != kSignedDataOid) Fail(kStructure);
    if (ReadSignedData(data, &existing) != 0) Fail(kStructure);
    // A detached message's content is not here to be signed again.
    if (!existing.encapsulated.has_content) Fail(kStructure);
    countersign = true;
  }
  // A counter-signature keeps the existing eContentType; a new message defaults to data.
  const std::string content_type =
      countersign ? existing.encapsulated.content_type
                  : std::string(options.content_type.empty() ? kDataOid : options.content_type);
  // Counter-signing has already refused messages without content, so this is false in that mode
  // and options.detached is ignored.
  const bool detached = countersign ? !existing.encapsulated.has_content : options.detached;
  // A counter-signature covers the inner eContent, not the whole input SignedData.
  const ByteView content = countersign ? existing.encapsulated.content : data;

  // An empty digest option falls back to the signature algorithm's companion; if that is empty
  // too, signing fails with kNoDigestAlgorithm.
  const std::string digest_oid = options.digest_oid.empty()
                                     ? std::string(CompanionOid(options.signature_oid))
                                     : std::string(options.digest_oid);
  if (digest_oid.empty()) Fail(kNoDigestAlgorithm);

  AttributeSetBuilder attributes;
  // When counter-signing, the contentType attribute holds the SignedData OID rather than the inner
  // content type.
  attributes.Replace(kContentTypeOid, OidValue(countersign ? kSignedDataOid : content_type));
  // Sender name is appended while the other attributes are replaced, so one sender name value is
  // added per Sign call.
  attributes.Append(kSenderNameOid, NameOfText(FieldText(signer.subject_name)));
  attributes.Replace(kSigningTimeOid, TimeValue(NowText()));
  attributes.Replace(kDescriptionOid,
                     TextValue(options.description.empty() ? FieldText(signer.subject_name)
                                                           : options.description));
  const uint32_t key_spec = SigningKeySpec(context, signer);
  Bytes signature;
  Bytes attribute_content;
  // messageDigest is added before encoding so that the signed SET OF bytes and the [0] field
  // written below are the same attribute content.
  if (!options.attributes_unsigned) {
    attributes.Replace(kMessageDigestOid, OctetValue(HashOf(context, digest_oid, content)));
    attribute_content = attributes.EncodeContent();
    signature = SignBytes(context, digest_oid, key_spec, SetOf(attribute_content));
  } else {
    // Without signed attributes there is no messageDigest: the signature covers the content
    // itself, and the attributes go to unsignedAttrs [1].
    attribute_content = attributes.EncodeContent();
    signature = SignBytes(context, digest_oid, key_spec, content);
  }

  const ByteView certificate = CertificateOf(signer);
  der::Writer signer_info;
  signer_info.AddNested(der::kSequence, [&](der::Writer& s) {
    // With a certificate, the SignerInfo uses version 1 and issuerAndSerialNumber. Without one it
    // uses version 3 and a [0] subjectKeyIdentifier.
    if (!certificate.empty()) {
      const CertificateParts parts = PartsOf(certificate);
      s.AddUnsigned(1);
      s.AddNested(der::kSequence, [&](der::Writer& sid) {
        sid.AddRaw(parts.issuer);
        sid.Add(der::kInteger, parts.serial);
      });
    } else {
      // A bare key names its owner by the key identifier it is known by.
      s.AddUnsigned(3);
      s.Add(0x80, SerialOf(signer));
    }
    // The writes follow the SignerInfo field order: digestAlgorithm, optional signedAttrs [0],
    // signatureAlgorithm, signature, then optional unsignedAttrs [1].
    s.AddRaw(AlgorithmWithNull(digest_oid));
    if (!options.attributes_unsigned) s.Add(0xA0, attribute_content);
    s.AddRaw(AlgorithmWithNull(options.signature_oid));
    s.Add(der::kOctetString, signature);
    if (options.attributes_unsigned) s.Add(0xA1, attribute_content);
  });

  // SignedData ::= SEQUENCE { version, digestAlgorithms, encapContentInfo,
  //   certificates [0] OPTIONAL, crls [1] OPTIONAL, signerInfos }
  der::Writer head;
  head.AddUnsigned(3);
  // Existing digestAlgorithms entries are copied byte for byte, and the new digest is added only
  // when none has the same OID. Example: one existing entry with that OID leaves one entry; a
  // different OID gives two.
  head.AddNested(der::kSet, [&](der::Writer& set) {
    bool present = false;
    for (const AlgorithmView& a : existing.digest_algorithms) {
      set.AddRaw(a.whole);
      present = present || a.oid == digest_oid;
    }
    if (!present) set.AddRaw(AlgorithmWithNull(digest_oid));
  });
  der::Writer tail;
  std::vector<ByteView> certificates = existing.certificates;
  // The signer's certificate is added only when it was asked for, is non-empty and is not
  // byte-equal to a certificate already in the message.
  if (options.include_certificate && !certificate.empty() &&
      std::none_of(certificates.begin(), certificates.end(), [&](ByteView c) {
        return std::equal(c.begin(), c.end(), certificate.begin(), certificate.end());
      })) {
    certificates.push_back(certificate);
  }
  // The certificates [0] and crls [1] fields are written only when they have entries.
  if (!certificates.empty()) {
    tail.AddNested(0xA0, [&](der::Writer& set) {
      for (ByteView c : certificates) set.AddRaw(c);
    });
  }
  if (!existing.crls.empty()) {
    tail.AddNested(0xA1, [&](der::Writer& set) {
      for (ByteView c : existing.crls) set.AddRaw(c);
    });
  }
  // Earlier SignerInfos keep their order and bytes, and the new one is always last.
  tail.AddNested(der::kSet, [&](der::Writer& set) {
    for (const SignerInfoView& s : existing.signers) set.AddRaw(s.whole);
    set.AddRaw(signer_info.bytes());
  });
  // eContent is an explicit [0] around an OCTET STRING leaf holding the content. A detached
  // message writes only eContentType.
  Framed encapsulated =
      Wrap(der::kSequence, OidValue(content_type),
           detached ? Framed{} : Wrap(0xA0, {}, Leaf(der::kOctetString, content)));
  return FramedContentInfo(
      kSignedDataOid, Wrap(der::kSequence, head.bytes(), std::move(encapsulated), tail.bytes()));
}

SignedContent VerifySigned(CmsMessage& context, const CertificateCollection* candidates,
                           ByteView message, bool verify, ByteView detached) {
  SignedDataView view;
  // A message that does not parse as SignedData raises through Check before any signer is looked
  // at.
  Check(ReadSignedData(message, &view));
  SignedContent out;
  out.content_type = view.encapsulated.content_type;
  // The detached bytes are used only when the message carries no eContent; otherwise they are
  // ignored.
  out.content = view.encapsulated.has_content ? view.encapsulated.content : detached;
  // Each signer is checked on its own and verdicts keep the SignerInfo order, so a failing status
  // for one signer does not stop the others.
  for (const SignerInfoView& signer : view.signers) {
    out.signers.push_back(CheckSigner(context, candidates, signer, out.content, verify));
  }
  return out;
}

}  // namespace velt::certkit::cms
