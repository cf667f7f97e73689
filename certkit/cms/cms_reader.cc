/*
 * Parses a CMS ContentInfo and the SignedData, EnvelopedData, AuthenticatedData or DigestedData it
 * may carry into views: spans that point into the message, which must outlive them. The internal
 * helpers throw through Need, End and Bad, so any missing, mistyped or trailing element becomes
 * kStructure. Each exported reader wraps its work in Guarded to return a code, and writes *out
 * only after the whole structure has read. Every repeated element is capped at kMaxItems.
 */
#include "certkit/cms/cms_reader.h"

#include <cstring>

#include "certkit/cms/cms_failure.h"
#include "common/der/der.h"

namespace velt::certkit::cms {

namespace {

using der::Reader;

// Context-specific tags.
constexpr uint8_t kC0 = 0xA0, kC1 = 0xA1, kC2 = 0xA2, kC3 = 0xA3;
// Context-specific primitive [0], used for key identifiers and for IMPLICIT encrypted content.
constexpr uint8_t kP0 = 0x80;
// More elements of one kind than any message of the system carries: a
// bound on what a hostile message makes the reader allocate.
constexpr size_t kMaxItems = 4096;

// A structure failure: the message is of the right type but not readable.
[[noreturn]] void Bad() { Fail(kStructure); }

template <typename T>
T Need(std::optional<T> v) {
  if (!v) Bad();
  return std::move(*v);
}

// Trailing bytes inside a structure are a structure error, not ignored.
void End(const Reader& r) {
  if (!r.empty()) Bad();
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
AlgorithmView ReadAlgorithm(Reader& r) {
  // Parameters are optional, but at most one element may follow the OID; whole keeps the full TLV.
  const der::Element e = Need(r.ReadAny());
  if (e.tag != der::kSequence) Bad();
  Reader inner(e.content);
  AlgorithmView out;
  out.oid = Need(inner.ReadOid());
  if (!inner.empty()) (void)Need(inner.ReadAny());
  End(inner);
  out.whole = e.whole;
  return out;
}

// The content of an AlgorithmIdentifier given as [tag] IMPLICIT.
AlgorithmView ReadTaggedAlgorithm(const der::Element& e) {
  // The caller has already chosen the element by its tag, so only the content is checked, by the
  // same rules as ReadAlgorithm.
  Reader inner(e.content);
  AlgorithmView out;
  out.oid = Need(inner.ReadOid());
  if (!inner.empty()) (void)Need(inner.ReadAny());
  End(inner);
  out.whole = e.whole;
  return out;
}

// SET OF Attribute, Attribute ::= SEQUENCE { attrType OID, attrValues SET OF ANY }
AttributesView ReadAttributes(ByteView content) {
  AttributesView out;
  // The raw content is kept so that a signature or MAC can be checked over it re-tagged as a SET.
  // Each value is kept as its whole TLV.
  out.content = content;
  Reader r(content);
  while (!r.empty()) {
    if (out.attributes.size() >= kMaxItems) Bad();
    Reader attribute = Need(r.Enter(der::kSequence));
    AttributeView a;
    a.oid = Need(attribute.ReadOid());
    Reader values = Need(attribute.Enter(der::kSet));
    End(attribute);
    while (!values.empty()) {
      if (a.values.size() >= kMaxItems) Bad();
      a.values.push_back(Need(values.ReadAny()).whole);
    }
    out.attributes.push_back(std::move(a));
  }
  return out;
}

// IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }
IdentifierView ReadIssuerAndSerial(ByteView content) {
  Reader r(content);
  IdentifierView id;
  id.by_issuer = true;
  const der::Element issuer = Need(r.ReadAny());
  if (issuer.tag != der::kSequence) Bad();
  id.issuer = issuer.whole;
  id.serial = Need(r.Read(der::kInteger));
  // An INTEGER with no content bytes is rejected.
  if (id.serial.empty()) Bad();
  End(r);
  return id;
}

// EncapsulatedContentInfo ::= SEQUENCE {
//   eContentType OID, eContent [0] EXPLICIT OCTET STRING OPTIONAL }
EncapsulatedView ReadEncapsulated(Reader& r) {
  Reader e = Need(r.Enter(der::kSequence));
  EncapsulatedView out;
  out.content_type = Need(e.ReadOid());
  // eContent is optional; without it has_content stays false and content stays empty.
  if (!e.empty()) {
    Reader explicit_content = Need(e.Enter(kC0));
    out.content = Need(explicit_content.Read(der::kOctetString));
    out.has_content = true;
    End(explicit_content);
  }
  End(e);
  return out;
}

// CertificateSet [0] and RevocationInfoChoices [1]: whole elements.
std::vector<ByteView> ReadElements(ByteView content) {
  std::vector<ByteView> out;
  Reader r(content);
  while (!r.empty()) {
    if (out.size() >= kMaxItems) Bad();
    out.push_back(Need(r.ReadAny()).whole);
  }
  return out;
}

// OriginatorInfo ::= SEQUENCE { certs [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL }
std::vector<ByteView> ReadOriginatorInfo(Reader& r) {
  std::vector<ByteView> certificates;
  // Only the certificates are returned; a crls [1] is read past and dropped.
  if (r.PeekTag() != kC0) return certificates;
  Reader info = Need(r.Enter(kC0));
  if (info.PeekTag() == kC0) certificates = ReadElements(Need(info.Read(kC0)));
  if (info.PeekTag() == kC1) (void)Need(info.Read(kC1));
  End(info);
  return certificates;
}

// KeyAgreeRecipientInfo, written as a plain SEQUENCE {
//   version INTEGER, originator [0] EXPLICIT OriginatorIdentifierOrKey,
//   ukm [1] EXPLICIT OCTET STRING OPTIONAL, keyEncryptionAlgorithm,
//   recipientEncryptedKeys SEQUENCE OF RecipientEncryptedKey }
KeyAgreeView ReadKeyAgree(Reader& info) {
  KeyAgreeView out;
  (void)Need(info.ReadUnsigned());
  Reader originator = Need(info.Enter(kC0));
  const der::Element o = Need(originator.ReadAny());
  End(originator);
  if (o.tag == der::kSequence) {
    out.originator.form = OriginatorView::Form::kIssuer;
    out.originator.identifier = ReadIssuerAndSerial(o.content);
  } else if (o.tag == kP0 && !o.content.empty()) {
    out.originator.form = OriginatorView::Form::kKeyIdentifier;
    out.originator.identifier.key_identifier = o.content;
  } else if (o.tag == kC1) {
    // OriginatorPublicKey ::= SEQUENCE { algorithm, publicKey BIT STRING }
    Reader key(o.content);
    (void)ReadAlgorithm(key);
    const ByteView bits = Need(key.Read(der::kBitString));
    End(key);
    // The first BIT STRING byte counts unused bits and must be 0, with at least one key byte after
    // it: for {0x00,0x04,...} the key starts at 0x04.
    if (bits.size() < 2 || bits[0] != 0) Bad();
    out.originator.form = OriginatorView::Form::kPublicKey;
    out.originator.public_key = bits.subspan(1);
  } else {
    Bad();
  }
  // An optional ukm [1] is skipped.
  if (info.PeekTag() == kC1) (void)Need(info.Read(kC1));
  out.key_encryption = ReadAlgorithm(info);
  Reader keys = Need(info.Enter(der::kSequence));
  // info must end right after the key list.
  End(info);
  while (!keys.empty()) {
    if (out.keys.size() >= kMaxItems) Bad();
    Reader key = Need(keys.Enter(der::kSequence));
    RecipientKeyView k;
    const der::Element rid = Need(key.ReadAny());
    if (rid.tag == der::kSequence) {
      k.rid = ReadIssuerAndSerial(rid.content);
    } else if (rid.tag == kC0) {
      // rKeyId [0] IMPLICIT RecipientKeyIdentifier { subjectKeyIdentifier, ... }
      Reader rkid(rid.content);
      const der::Element ski = Need(rkid.ReadAny());
      // Accepts the subjectKeyIdentifier as a plain OCTET STRING or as a tagged [0] primitive; it
      // must not be empty.
      if ((ski.tag != der::kOctetString && ski.tag != kP0) || ski.content.empty()) Bad();
      k.rid.key_identifier = ski.content;
    } else {
      Bad();
    }
    k.encrypted_key = Need(key.Read(der::kOctetString));
    if (k.encrypted_key.empty()) Bad();
    End(key);
    out.keys.push_back(k);
  }
  // A key agreement with no recipient keys is rejected.
  if (out.keys.empty()) Bad();
  return out;
}

std::vector<KeyAgreeView> ReadRecipientInfos(Reader& r) {
  std::vector<KeyAgreeView> out;
  // Each RecipientInfo must be a plain SEQUENCE, read as KeyAgreeRecipientInfo; an empty SET is
  // rejected.
  Reader set = Need(r.Enter(der::kSet));
  while (!set.empty()) {
    if (out.size() >= kMaxItems) Bad();
    Reader info = Need(set.Enter(der::kSequence));
    out.push_back(ReadKeyAgree(info));
  }
  if (out.empty()) Bad();
  return out;
}

// The content of the ContentInfo when it has `type`: a reader of the
// SEQUENCE inside [0].
Reader OpenContent(ByteView message, std::string_view type) {
  ContentInfoView info;
  // Codes from ReadContentInfo pass through unchanged, so a malformed wrapper gives kWrongType,
  // not kStructure.
  if (const int r = ReadContentInfo(message, &info); r != 0) Fail(r);
  if (info.content_type != type) Fail(kWrongType);
  Reader outer(info.content);
  Reader content = Need(outer.Enter(der::kSequence));
  return content;
}

template <typename Body>
int Guarded(Body&& body) {
  try {
    body();
    return 0;
  } catch (const Failure& f) {
    return f.code;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

}  // namespace

const AttributeView* AttributesView::Find(std::string_view oid) const {
  // The first attribute with the OID wins; later duplicates are never seen here.
  for (const AttributeView& a : attributes) {
    if (a.oid == oid) return &a;
  }
  return nullptr;
}

// Reads only the first value, which must be a single element of tag; the result is its content,
// not the whole TLV.
std::optional<ByteView> AttributesView::FirstValue(std::string_view oid, uint8_t tag) const {
  const AttributeView* a = Find(oid);
  if (a == nullptr || a->values.empty()) return std::nullopt;
  Reader r(a->values.front());
  auto value = r.Read(tag);
  if (!value || !r.empty()) return std::nullopt;
  return *value;
}

// ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY }
int ReadContentInfo(ByteView message, ContentInfoView* out) {
  // Returns a code rather than throwing, and leaves *out alone on failure; content is the whole
  // TLV inside [0].
  Reader outer(message);
  auto info = outer.Enter(der::kSequence);
  if (!info || !outer.empty()) return kWrongType;
  auto type = info->ReadOid();
  if (!type) return kWrongType;
  auto content = info->Enter(0xA0);
  if (!content || !info->empty()) return kWrongType;
  auto inner = content->ReadAny();
  if (!inner || !content->empty()) return kWrongType;
  out->content_type = std::move(*type);
  out->content = inner->whole;
  return 0;
}

// An OID that matches none of the known types gives nullopt.
std::optional<MessageKind> KindOf(std::string_view content_type) {
  if (content_type == kDataOid) return MessageKind::kData;
  if (content_type == kSignedDataOid) return MessageKind::kSigned;
  if (content_type == kEnvelopedDataOid) return MessageKind::kEnveloped;
  if (content_type == kDigestedDataOid) return MessageKind::kDigested;
  if (content_type == kEncryptedDataOid) return MessageKind::kEncrypted;
  if (content_type == kAuthenticatedDataOid) return MessageKind::kAuthenticated;
  return std::nullopt;
}

// SignedData ::= SEQUENCE { version, digestAlgorithms SET OF AlgorithmIdentifier,
//   encapContentInfo, certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT
//   OPTIONAL, signerInfos SET OF SignerInfo }
int ReadSignedData(ByteView message, SignedDataView* out) {
  return Guarded([&] {
    Reader r = OpenContent(message, kSignedDataOid);
    SignedDataView v;
    (void)Need(r.ReadUnsigned());
    // digestAlgorithms may be empty; each entry is read as an AlgorithmIdentifier.
    Reader digests = Need(r.Enter(der::kSet));
    while (!digests.empty()) {
      if (v.digest_algorithms.size() >= kMaxItems) Bad();
      v.digest_algorithms.push_back(ReadAlgorithm(digests));
    }
    v.encapsulated = ReadEncapsulated(r);
    if (r.PeekTag() == kC0) v.certificates = ReadElements(Need(r.Read(kC0)));
    if (r.PeekTag() == kC1) v.crls = ReadElements(Need(r.Read(kC1)));
    Reader signers = Need(r.Enter(der::kSet));
    // Nothing may follow signerInfos, and this is checked before the signers are parsed.
    End(r);
    while (!signers.empty()) {
      if (v.signers.size() >= kMaxItems) Bad();
      const der::Element whole = Need(signers.ReadAny());
      if (whole.tag != der::kSequence) Bad();
      // SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm,
      //   signedAttrs [0] IMPLICIT OPTIONAL, signatureAlgorithm,
      //   signature OCTET STRING, unsignedAttrs [1] IMPLICIT OPTIONAL }
      Reader s(whole.content);
      SignerInfoView si;
      si.whole = whole.whole;
      // Only the low byte of the version is kept: 0x103 becomes 3.
      si.version = static_cast<int>(Need(s.ReadUnsigned()) & 0xFF);
      const der::Element sid = Need(s.ReadAny());
      if (sid.tag == der::kSequence) {
        si.sid = ReadIssuerAndSerial(sid.content);
      } else if (sid.tag == kP0 && !sid.content.empty()) {
        si.sid.key_identifier = sid.content;
      } else {
        // An unrecognised sid form is recorded as unknown instead of failing the parse.
        si.sid_known = false;
      }
      si.digest = ReadAlgorithm(s);
      // Signed attributes must sit between the digest and signature algorithms, since the reads
      // run in that order.
      if (s.PeekTag() == kC0) si.signed_attributes = ReadAttributes(Need(s.Read(kC0)));
      si.signature_algorithm = ReadAlgorithm(s);
      si.signature = Need(s.Read(der::kOctetString));
      if (si.signature.empty()) Bad();
      if (s.PeekTag() == kC1) si.unsigned_attributes = ReadAttributes(Need(s.Read(kC1)));
      End(s);
      v.signers.push_back(std::move(si));
    }
    *out = std::move(v);
  });
}

// EnvelopedData ::= SEQUENCE { version, originatorInfo [0] IMPLICIT OPTIONAL,
//   recipientInfos SET, encryptedContentInfo, unprotectedAttrs [1] IMPLICIT OPTIONAL }
// EncryptedContentInfo ::= SEQUENCE { contentType OID,
//   contentEncryptionAlgorithm, encryptedContent [0] IMPLICIT OCTET STRING OPTIONAL }
int ReadEnvelopedData(ByteView message, EnvelopedDataView* out) {
  return Guarded([&] {
    Reader r = OpenContent(message, kEnvelopedDataOid);
    EnvelopedDataView v;
    (void)Need(r.ReadUnsigned());
    v.certificates = ReadOriginatorInfo(r);
    v.recipients = ReadRecipientInfos(r);
    // encryptedContentInfo carries its own content type, separate from the outer type.
    Reader eci = Need(r.Enter(der::kSequence));
    v.content_type = Need(eci.ReadOid());
    v.cipher = ReadAlgorithm(eci);
    // Encrypted content, when present, is the [0] IMPLICIT primitive, and its content bytes become
    // the view.
    if (!eci.empty()) v.encrypted_content = Need(eci.Read(kP0));
    End(eci);
    if (r.PeekTag() == kC1) v.unprotected_attributes = ReadAttributes(Need(r.Read(kC1)));
    End(r);
    *out = std::move(v);
  });
}

// AuthenticatedData ::= SEQUENCE { version, originatorInfo [0] IMPLICIT OPTIONAL,
//   recipientInfos SET, macAlgorithm, digestAlgorithm [1] OPTIONAL,
//   encapContentInfo, authAttrs [2] IMPLICIT OPTIONAL, mac OCTET STRING,
//   unauthAttrs [3] IMPLICIT OPTIONAL }
int ReadAuthenticatedData(ByteView message, AuthenticatedDataView* out) {
  return Guarded([&] {
    Reader r = OpenContent(message, kAuthenticatedDataOid);
    AuthenticatedDataView v;
    (void)Need(r.ReadUnsigned());
    v.certificates = ReadOriginatorInfo(r);
    v.recipients = ReadRecipientInfos(r);
    v.mac_algorithm = ReadAlgorithm(r);
    // digestAlgorithm [1] is IMPLICIT, so its content is read as an AlgorithmIdentifier body.
    if (r.PeekTag() == kC1) v.digest = ReadTaggedAlgorithm(Need(r.ReadAny()));
    v.encapsulated = ReadEncapsulated(r);
    if (r.PeekTag() == kC2) v.auth_attributes = ReadAttributes(Need(r.Read(kC2)));
    v.mac = Need(r.Read(der::kOctetString));
    if (v.mac.empty()) Bad();
    // unauthAttrs [3] are read past and not kept.
    if (r.PeekTag() == kC3) (void)Need(r.Read(kC3));
    End(r);
    *out = std::move(v);
  });
}

// DigestedData ::= SEQUENCE { version, digestAlgorithm, encapContentInfo,
//   digest OCTET STRING }
int ReadDigestedData(ByteView message, DigestedDataView* out) {
  return Guarded([&] {
    Reader r = OpenContent(message, kDigestedDataOid);
    DigestedDataView v;
    (void)Need(r.ReadUnsigned());
    v.digest = ReadAlgorithm(r);
    v.encapsulated = ReadEncapsulated(r);
    v.digest_value = Need(r.Read(der::kOctetString));
    // An empty digest value is rejected.
    if (v.digest_value.empty()) Bad();
    End(r);
    *out = std::move(v);
  });
}

std::vector<uint8_t> SerialRepresentation(ByteView integer_content) {
  // Serials longer than four bytes come back unchanged.
  if (integer_content.size() > 4) {
    return std::vector<uint8_t>(integer_content.begin(), integer_content.end());
  }
  uint32_t value = 0;
  // Up to four bytes are packed big-endian into a uint32 and then copied in host byte order.
  // {0x01,0x02} gives 0x0102, which a little-endian host stores as {0x02,0x01,0x00,0x00}, and
  // empty content gives four zero bytes.
  for (uint8_t b : integer_content) value = (value << 8) | b;
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

}  // namespace velt::certkit::cms
