// EnvelopedData (RFC 5652 6) with one key agreement recipient info for all
// recipients; the content is encrypted in place by the provider.
#include <cstring>

#include "certkit/cms/key_agreement.h"
#include "certkit/cms/message_operations.h"
#include "certkit/provider/csp_operations.h"
#include "common/der/der.h"

namespace velt::certkit::cms {

// The arithmetic is done in 64 bits, so a large recipient count cannot wrap. For example, 1000
// bytes, 2 recipients and empty strings give 1000 + 4096 + 0 + 0 + 2048 = 7144.
uint64_t EnvelopeSizeBound(uint32_t length, uint32_t recipients, std::string_view content_type,
                           std::string_view description) {
  return uint64_t{length} + 2048ull * recipients + description.size() + content_type.size() + 2048;
}

int Envelope(CmsMessage& context, const CertificateCollection& collection,
             const CertificateContext& sender, const EnvelopeOptions& options, ByteView data,
             uint8_t* out, uint32_t* out_length) {
  if (options.cipher_oid.empty()) Fail(kNoCipher);
  if (out == nullptr || out_length == nullptr) Fail(kNullArgument);
  const std::vector<const CertificateContext*> recipients = RecipientsOf(collection);
  if (recipients.empty()) Fail(kNoRecipients);
  // An empty content type in the options is written as kDataOid.
  const std::string content_type(options.content_type.empty() ? kDataOid : options.content_type);

  AttributeSetBuilder attributes;
  AddPartyAttributes(attributes, sender, recipients, kEnvelopedDataOid, options.description);
  // The attribute content is encoded once, so both layouts below carry identical unprotected
  // attributes under [1].
  const Bytes attribute_content = attributes.EncodeContent();

  // EnvelopedData ::= SEQUENCE { version, originatorInfo [0], recipientInfos,
  //   encryptedContentInfo, unprotectedAttrs [1] }
  // EncryptedContentInfo ::= SEQUENCE { contentType, contentEncryptionAlgorithm,
  //   encryptedContent [0] IMPLICIT OCTET STRING }
  const auto layout = [&](const std::vector<Bytes>& keys, ByteView content) {
    // `layout` returns the whole ContentInfo with `content` as the middle span, tagged 0x80
    // (implicit [0], primitive). It depends on `keys` only through RecipientInfos, so the key
    // sizes decide the prefix length and with it the content's offset.
    der::Writer head;
    head.AddUnsigned(2);
    head.AddRaw(OriginatorInfo(sender, options.include_certificate));
    head.AddRaw(RecipientInfos(sender, recipients, options.cipher_oid, keys));
    der::Writer info;
    info.AddOid(content_type);
    info.AddNested(der::kSequence, [&](der::Writer& a) {
      a.AddOid(options.cipher_oid);
      a.Add(der::kNull, {});
    });
    der::Writer tail;
    tail.Add(0xA1, attribute_content);
    return FramedContentInfo(
        kEnvelopedDataOid,
        Wrap(der::kSequence, head.bytes(), Wrap(der::kSequence, info.bytes(), Leaf(0x80, content)),
             tail.bytes()));
  };
  // The content is encrypted once, in place where it stands in the
  // caller's buffer: laid out first with the keys' sizes, the keys written
  // when the provider has made them.
  std::vector<Bytes> keys = EncryptedKeyBuffers(context, options.cipher_oid, recipients);
  // This first layout uses the unwritten key buffers only to learn the total size and where the
  // content will start.
  const Framed sized = layout(keys, data);
  // `*out_length` receives the needed size before the capacity test. A caller whose buffer is too
  // small gets kTooSmall returned, not thrown, together with the size to retry with.
  const uint32_t capacity = *out_length;
  if (sized.size() > UINT32_MAX) Fail(kTooSmall);
  *out_length = static_cast<uint32_t>(sized.size());
  if (sized.size() > capacity) return kTooSmall;
  uint8_t* content = out + sized.prefix.size();
  // memmove is used because `data` may already lie inside `out` and so overlap the destination.
  if (!data.empty()) std::memmove(content, data.data(), data.size());
  std::vector<uint32_t> lengths;
  // KeyTargets fills `lengths`, which is later used to cut each key buffer to its size after
  // encryption.
  const std::vector<KeyRecipient> targets = KeyTargets(recipients, keys, lengths);
  Check(Timed(context, [&] {
    return CspEncrypt(context.prov, options.cipher_oid, targets,
                      std::span<uint8_t>(content, data.size()));
  }));
  // Once trimmed to their written lengths, the keys can give a different prefix length, so the
  // message is laid out again and the content may have to move.
  for (size_t i = 0; i < keys.size(); ++i) keys[i].resize(lengths[i]);
  const Framed made = layout(keys, ByteView(content, data.size()));
  // The final layout is checked against the capacity again because its size can differ from the
  // first one.
  if (made.size() > capacity) Fail(kTooSmall);
  // The content is moved to its final offset before the prefix is written. Writing the prefix
  // first could overwrite ciphertext bytes that have not been moved yet.
  std::memmove(out + made.prefix.size(), content, data.size());
  std::memcpy(out, made.prefix.data(), made.prefix.size());
  std::memcpy(out + made.prefix.size() + data.size(), made.suffix.data(), made.suffix.size());
  *out_length = static_cast<uint32_t>(made.size());
  return 0;
}

OpenedEnvelope OpenEnvelope(CmsMessage& context, const CertificateCollection* senders,
                            const CertificateContext& own, ByteView message, uint8_t* content,
                            uint32_t* content_length) {
  if (content_length == nullptr) Fail(kNullArgument);
  const uint32_t capacity = *content_length;
  *content_length = 0;  // until something is decrypted
  EnvelopedDataView view;
  Check(ReadEnvelopedData(message, &view));
  OpenedEnvelope out;
  out.texts = TextsOf(view.unprotected_attributes ? &*view.unprotected_attributes : nullptr);
  // Only the first key agreement recipient info is read.
  const KeyAgreeView& info = view.recipients.front();
  const std::optional<Bytes> sender_key = SenderKey(info, senders);
  // When no sender key is found, `result` keeps its default and nothing is decrypted.
  if (!sender_key) return out;  // nothing can be opened without the sender's key
  const std::optional<ByteView> key = OwnEncryptedKey(info, own);
  if (!key) {
    out.result = kRecipientMismatch;
    return out;
  }
  // Decrypted in place in the caller's buffer: no copy of the content here.
  const size_t size = view.encrypted_content.size();
  *content_length = static_cast<uint32_t>(size);
  if (content == nullptr) return out;
  if (size > capacity) {
    out.result = kTooSmall;
    return out;
  }
  // The ciphertext is copied into the caller's buffer and decrypted there. `length` goes in as the
  // ciphertext size and comes back as the size reported to the caller.
  if (size > 0) std::memcpy(content, view.encrypted_content.data(), size);
  auto length = static_cast<uint32_t>(size);
  Check(Timed(context, [&] {
    return CspDecrypt(context.prov, view.cipher.oid, *sender_key, content, &length, *key);
  }));
  *content_length = length;
  return out;
}

}  // namespace velt::certkit::cms
