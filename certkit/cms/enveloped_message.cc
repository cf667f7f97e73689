// EnvelopedData (RFC 5652 6) with one key agreement recipient info for all
// recipients; the content is encrypted in place by the provider.
#include "certkit/cms/key_agreement.h"
#include "certkit/cms/message_operations.h"
#include "certkit/provider/csp_operations.h"
#include "common/der/der.h"

namespace velt::certkit::cms {

uint64_t EnvelopeSizeBound(uint32_t length, uint32_t recipients, std::string_view content_type,
                           std::string_view description) {
  return uint64_t{length} + 2048ull * recipients + description.size() + content_type.size() + 2048;
}

Bytes Envelope(CmsMessage& context, const CertificateCollection& collection,
               const CertificateContext& sender, const EnvelopeOptions& options, ByteView data) {
  if (options.cipher_oid.empty()) Fail(kNoCipher);
  const std::vector<const CertificateContext*> recipients = RecipientsOf(collection);
  if (recipients.empty()) Fail(kNoRecipients);
  const std::string content_type(options.content_type.empty() ? kDataOid : options.content_type);

  AttributeSetBuilder attributes;
  AddPartyAttributes(attributes, sender, recipients, kEnvelopedDataOid, options.description);
  const Bytes attribute_content = attributes.EncodeContent();

  std::vector<Bytes> keys = EncryptedKeyBuffers(context, options.cipher_oid, recipients);
  std::vector<uint32_t> lengths;
  const std::vector<KeyRecipient> targets = KeyTargets(recipients, keys, lengths);
  Bytes encrypted(data.begin(), data.end());
  Check(Timed(context,
              [&] { return CspEncrypt(context.prov, options.cipher_oid, targets, encrypted); }));
  if (encrypted.size() != data.size()) Fail(kStructure);
  for (size_t i = 0; i < keys.size(); ++i) keys[i].resize(lengths[i]);

  der::Writer enveloped;
  enveloped.AddNested(der::kSequence, [&](der::Writer& e) {
    e.AddUnsigned(2);
    e.AddRaw(OriginatorInfo(sender, options.include_certificate));
    e.AddRaw(RecipientInfos(sender, recipients, options.cipher_oid, keys));
    // EncryptedContentInfo ::= SEQUENCE { contentType, contentEncryptionAlgorithm,
    //   encryptedContent [0] IMPLICIT OCTET STRING }
    e.AddNested(der::kSequence, [&](der::Writer& eci) {
      eci.AddOid(content_type);
      eci.AddNested(der::kSequence, [&](der::Writer& a) {
        a.AddOid(options.cipher_oid);
        a.Add(der::kNull, {});
      });
      eci.Add(0x80, encrypted);
    });
    e.Add(0xA1, attribute_content);
  });
  return ContentInfo(kEnvelopedDataOid, enveloped.bytes());
}

OpenedEnvelope OpenEnvelope(CmsMessage& context, const CertificateCollection* senders,
                            const CertificateContext& own, ByteView message) {
  EnvelopedDataView view;
  Check(ReadEnvelopedData(message, &view));
  OpenedEnvelope out;
  out.texts = TextsOf(view.unprotected_attributes ? &*view.unprotected_attributes : nullptr);
  const KeyAgreeView& info = view.recipients.front();
  const std::optional<Bytes> sender_key = SenderKey(info, senders);
  if (!sender_key) return out;  // nothing can be opened without the sender's key
  const std::optional<ByteView> key = OwnEncryptedKey(info, own);
  if (!key) {
    out.result = kRecipientMismatch;
    return out;
  }
  out.content.assign(view.encrypted_content.begin(), view.encrypted_content.end());
  auto length = static_cast<uint32_t>(out.content.size());
  Check(Timed(context, [&] {
    return CspDecrypt(context.prov, view.cipher.oid, *sender_key, out.content.data(), &length,
                      *key);
  }));
  out.content.resize(length);
  return out;
}

}  // namespace velt::certkit::cms
