// AuthenticatedData (RFC 5652 9): the MAC over the authenticated
// attributes, which bind the content through messageDigest; the MAC key
// goes to the recipients in one key agreement recipient info.
#include <algorithm>

#include "certkit/cms/key_agreement.h"
#include "certkit/cms/message_operations.h"
#include "certkit/provider/algorithm_oids.h"
#include "certkit/provider/csp_operations.h"
#include "common/der/der.h"

namespace velt::certkit::cms {

// The bound adds fixed margins to the input sizes; for example, length 1000, 2 recipients, a
// 20-byte content type and an empty description give 1000 + 6144 + 20 + 0 + 3584 = 10748. The sum
// is done in 64 bits, so it cannot wrap; PutBound rejects bounds above 32 bits.
uint64_t MacSizeBound(uint32_t length, uint32_t recipients, std::string_view content_type,
                      std::string_view description) {
  return uint64_t{length} + 3072ull * recipients + content_type.size() + description.size() + 3584;
}

Framed Mac(CmsMessage& context, const CertificateCollection& collection,
           const CertificateContext& sender, const MacOptions& options, ByteView data) {
  if (options.key_oid.empty()) Fail(kNoCipher);
  if (options.digest_oid.empty()) Fail(kNoDigestAlgorithm);
  // Without an explicit MAC algorithm, the companion of the key algorithm is used; if there is
  // none, the empty result fails with kNoDigestAlgorithm.
  const std::string mac_oid(options.mac_oid.empty() ? CompanionOid(options.key_oid)
                                                    : options.mac_oid);
  if (mac_oid.empty()) Fail(kNoDigestAlgorithm);
  const std::vector<const CertificateContext*> recipients = RecipientsOf(collection);
  if (recipients.empty()) Fail(kNoRecipients);
  // The encapsulated content type defaults to kDataOid.
  const std::string content_type(options.content_type.empty() ? kDataOid : options.content_type);

  AttributeSetBuilder attributes;
  // The content type attribute records the AuthenticatedData type, not the encapsulated content
  // type.
  AddPartyAttributes(attributes, sender, recipients, kAuthenticatedDataOid, options.description);
  // messageDigest is the hash of the raw data under digest_oid; this is what binds the content to
  // the MAC.
  attributes.Replace(kMessageDigestOid, OctetValue(HashOf(context, options.digest_oid, data)));
  const Bytes attribute_content = attributes.EncodeContent();
  // The MAC is computed over the attributes encoded with a SET tag, not over their [2] form.
  const Bytes covered = SetOf(attribute_content);

  // Buffers must be sized before KeyTargets takes pointers into them.
  std::vector<Bytes> keys = EncryptedKeyBuffers(context, options.key_oid, recipients);
  std::vector<uint32_t> lengths;
  const std::vector<KeyRecipient> targets = KeyTargets(recipients, keys, lengths);
  uint32_t mac_length = 0;
  // The first call has no targets and no output buffer, so it only reports the MAC length.
  Check(Timed(context, [&] {
    return CspSetImit(context.prov, options.key_oid, mac_oid, {}, covered, nullptr, &mac_length);
  }));
  Bytes mac(mac_length);
  // The second call exports the key to every target and writes the MAC.
  Check(Timed(context, [&] {
    return CspSetImit(context.prov, options.key_oid, mac_oid, targets, covered, mac.data(),
                      &mac_length);
  }));
  // Both the MAC and each key are trimmed to the lengths the provider reported.
  mac.resize(mac_length);
  for (size_t i = 0; i < keys.size(); ++i) keys[i].resize(lengths[i]);

  // AuthenticatedData ::= SEQUENCE { version, originatorInfo [0], recipientInfos,
  //   macAlgorithm, digestAlgorithm [1], encapContentInfo, authAttrs [2], mac }
  der::Writer head;
  head.AddUnsigned(0);
  // This adds nothing when there is no certificate to carry or when it was not requested.
  head.AddRaw(OriginatorInfo(sender, options.include_certificate));
  // mac_oid is also passed as the key encryption algorithm of the recipient info.
  head.AddRaw(RecipientInfos(sender, recipients, mac_oid, keys));
  head.AddNested(der::kSequence, [&](der::Writer& m) {
    m.AddOid(mac_oid);
    m.Add(der::kNull, {});
  });
  // digestAlgorithm [1] IMPLICIT DigestAlgorithmIdentifier
  head.AddNested(0xA1, [&](der::Writer& d) {
    d.AddOid(options.digest_oid);
    d.Add(der::kNull, {});
  });
  der::Writer tail;
  // The same attribute content that was MAC'd as a SET is written under the implicit [2] tag.
  tail.Add(0xA2, attribute_content);
  tail.Add(der::kOctetString, mac);
  Framed encapsulated =
      Wrap(der::kSequence, OidValue(content_type), Wrap(0xA0, {}, Leaf(der::kOctetString, data)));
  return FramedContentInfo(kAuthenticatedDataOid, Wrap(der::kSequence, head.bytes(),
                                                       std::move(encapsulated), tail.bytes()));
}

CheckedMac CheckMac(CmsMessage& context, const CertificateCollection* senders,
                    const CertificateContext& own, ByteView message, bool verify) {
  AuthenticatedDataView view;
  Check(ReadAuthenticatedData(message, &view));
  CheckedMac out;
  // content is a view into message, so it is valid only while message is.
  out.content = view.encapsulated.content;
  // The texts are collected even when the message has no authenticated attributes.
  out.texts = TextsOf(view.auth_attributes ? &*view.auth_attributes : nullptr);
  if (view.auth_attributes) {
    // The MAC covers the attributes; only messageDigest ties them to the
    // content (RFC 5652 9.2).
    const auto md = view.auth_attributes->FirstValue(kMessageDigestOid, der::kOctetString);
    // With attributes present, both a messageDigest value and a digest algorithm are required;
    // without either, the result is kStructure.
    if (!md || !view.digest) {
      out.status = kStructure;
      return out;
    }
    const Bytes digest = HashOf(context, view.digest->oid, view.encapsulated.content);
    // Sizes are compared first, so std::equal never reads past the end of md.
    if (digest.size() != md->size() || !std::equal(digest.begin(), digest.end(), md->begin())) {
      out.status = kDigestMismatch;
      return out;
    }
  }
  // Without verify, only the digest check above is done, and status keeps its initial value.
  if (!verify) return out;
  // Only the first recipient info is used.
  const KeyAgreeView& info = view.recipients.front();
  const std::optional<Bytes> sender_key = SenderKey(info, senders);
  if (!sender_key) {
    // A check was asked for and cannot be made: never a verdict of success.
    out.status = kSenderMismatch;
    return out;
  }
  const std::optional<ByteView> key = OwnEncryptedKey(info, own);
  if (!key) {
    // A missing own entry is reported in result, not in status; DeimitMessage returns result
    // first.
    out.result = kRecipientMismatch;
    return out;
  }
  // Without attributes, the MAC is checked directly over the content.
  const Bytes covered = view.auth_attributes ? SetOf(view.auth_attributes->content)
                                             : Bytes(out.content.begin(), out.content.end());
  out.status = Timed(context, [&] {
    return CspCheckImit(context.prov, view.mac_algorithm.oid, covered, *sender_key, view.mac, *key);
  });
  return out;
}

}  // namespace velt::certkit::cms
