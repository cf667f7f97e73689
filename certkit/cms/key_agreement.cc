/*
 * Builds the single key agreement recipient info of an enveloped or MAC message and, on the
 * receiving side, finds the sender's public key and the own encrypted key in a parsed one. When
 * sending, RecipientsOf gives the recipient list, AddPartyAttributes writes the party attributes,
 * EncryptedKeyBuffers asks the provider for key sizes, KeyTargets points the provider's export at
 * those buffers, and RecipientInfos encodes the result. The same recipient vector must be passed
 * to every step, because keys, lengths and targets are matched to recipients by position. The only
 * state touched is the time stamps that Timed writes into the CmsMessage.
 */
#include "certkit/cms/key_agreement.h"

#include <algorithm>

#include "certkit/cms/cms_failure.h"
#include "certkit/provider/csp_operations.h"
#include "common/der/der.h"
#include "platform/error.h"

namespace velt::certkit::cms {

namespace {

// IssuerAndSerialNumber of a certificate as it stands in it.
void AddIssuerAndSerial(der::Writer& w, ByteView certificate) {
  // PartsOf splits the encoded certificate; its issuer is already an encoded Name and goes in as
  // is, while the serial is wrapped as an INTEGER.
  const CertificateParts parts = PartsOf(certificate);
  w.AddNested(der::kSequence, [&](der::Writer& id) {
    id.AddRaw(parts.issuer);
    id.Add(der::kInteger, parts.serial);
  });
}

// Whether an identifier of the message names the own certificate: whole
// serials (or key identifiers) compared, never a prefix.
bool NamesOwn(const IdentifierView& id, const CertificateContext& own) {
  // An issuer-and-serial identifier is first converted with SerialRepresentation; a key identifier
  // is compared as it stands.
  if (id.by_issuer) return SameSerial(own, SerialRepresentation(id.serial));
  return SameSerial(own, id.key_identifier);
}

}  // namespace

std::vector<const CertificateContext*> RecipientsOf(const CertificateCollection& collection) {
  std::vector<const CertificateContext*> out;
  // A null contexts array gives an empty list, which Mac turns into kNoRecipients.
  if (collection.contexts == nullptr) return out;
  for (uint32_t i = 0; i < collection.count; ++i) {
    // Null entries are dropped, so positions in the result can differ from positions in the
    // collection; every later per-recipient vector follows the result's order.
    if (collection.contexts[i] != nullptr) out.push_back(collection.contexts[i]);
  }
  return out;
}

void AddPartyAttributes(AttributeSetBuilder& attributes, const CertificateContext& sender,
                        const std::vector<const CertificateContext*>& recipients,
                        std::string_view content_type, std::string_view description) {
  // Append adds a value each call, so the recipient names attribute ends up with one value per
  // recipient, while Replace keeps a single value for the attributes below.
  attributes.Append(kSenderNameOid, NameOfText(FieldText(sender.subject_name)));
  for (const CertificateContext* r : recipients) {
    const ByteView certificate = CertificateOf(*r);
    // With no encoded certificate, the name is rebuilt from the context's subject name text;
    // otherwise the certificate's encoded subject is copied byte for byte.
    if (certificate.empty()) {
      attributes.Append(kRecipientNamesOid, NameOfText(FieldText(r->subject_name)));
    } else {
      const ByteView subject = PartsOf(certificate).subject;
      attributes.Append(kRecipientNamesOid, Bytes(subject.begin(), subject.end()));
    }
  }
  attributes.Replace(kContentTypeOid, OidValue(content_type));
  attributes.Replace(kSigningTimeOid, TimeValue(NowText()));
  attributes.Replace(kDescriptionOid,
                     TextValue(description.empty() ? FieldText(sender.subject_name) : description));
}

// encrypted_keys must hold at least one entry per recipient, in the recipients' order, because
// entry i is read for recipient i.
Bytes RecipientInfos(const CertificateContext& sender,
                     const std::vector<const CertificateContext*>& recipients,
                     std::string_view algorithm_oid, const std::vector<Bytes>& encrypted_keys) {
  der::Writer w;
  try {
    // Each nested writer is closed when its lambda returns, so every enclosing length covers what
    // the lambda wrote.
    w.AddNested(der::kSet, [&](der::Writer& set) {
      set.AddNested(der::kSequence, [&](der::Writer& kari) {
        // Version 3 is written first inside the recipient info.
        kari.AddUnsigned(3);
        // The originator sits under the constructed context tag 0xA0.
        kari.AddNested(0xA0, [&](der::Writer& originator) {
          const ByteView certificate = CertificateOf(sender);
          if (!certificate.empty()) {
            AddIssuerAndSerial(originator, certificate);
          } else {
            // With no certificate, the sender's public key bytes go under the primitive context
            // tag 0x80.
            originator.Add(0x80, PublicKeyOf(sender));
          }
        });
        kari.AddNested(der::kSequence, [&](der::Writer& a) {
          a.AddOid(algorithm_oid);
          // The key encryption algorithm carries NULL parameters.
          a.Add(der::kNull, {});
        });
        kari.AddNested(der::kSequence, [&](der::Writer& keys) {
          for (size_t i = 0; i < recipients.size(); ++i) {
            keys.AddNested(der::kSequence, [&](der::Writer& key) {
              const ByteView certificate = CertificateOf(*recipients[i]);
              if (!certificate.empty()) {
                AddIssuerAndSerial(key, certificate);
              } else {
                // A recipient without a certificate is named by its SerialOf bytes as an OCTET
                // STRING inside a constructed 0xA0 tag.
                key.AddNested(0xA0, [&](der::Writer& rkid) {
                  rkid.Add(der::kOctetString, SerialOf(*recipients[i]));
                });
              }
              // The encrypted key is the one at the recipient's own index.
              key.Add(der::kOctetString, encrypted_keys[i]);
            });
          }
        });
      });
    });
  } catch (const Error&) {
    // Any der Error raised while encoding becomes the kEncoding failure; the partly written buffer
    // is never returned.
    Fail(kEncoding);
  }
  return w.Take();
}

Bytes OriginatorInfo(const CertificateContext& sender, bool include_certificate) {
  const ByteView certificate = CertificateOf(sender);
  // An empty result lets callers pass it to AddRaw, which then adds nothing.
  if (!include_certificate || certificate.empty()) return {};
  der::Writer w;
  // The certificate bytes become the content of an inner 0xA0, which is wrapped in an outer 0xA0.
  w.AddNested(0xA0, [&](der::Writer& info) { info.Add(0xA0, certificate); });
  return w.Take();
}

std::optional<Bytes> SenderKey(const KeyAgreeView& info, const CertificateCollection* senders) {
  switch (info.originator.form) {
    case OriginatorView::Form::kIssuer: {
      // Only the first certificate of senders is consulted; the others are ignored.
      const CertificateContext* first =
          senders != nullptr && senders->count > 0 && senders->contexts != nullptr
              ? senders->contexts[0]
              : nullptr;
      if (first == nullptr) return std::nullopt;
      // A serial that differs raises kSenderMismatch instead of returning nullopt, so callers see
      // a failure rather than an unknown key.
      if (!SameSerial(*first, SerialRepresentation(info.originator.identifier.serial))) {
        Fail(kSenderMismatch);
      }
      const ByteView key = PublicKeyOf(*first);
      return Bytes(key.begin(), key.end());
    }
    // In this form the identifier bytes themselves are returned as the key.
    case OriginatorView::Form::kKeyIdentifier: {
      const ByteView key = info.originator.identifier.key_identifier;
      return Bytes(key.begin(), key.end());
    }
    case OriginatorView::Form::kPublicKey:
      return Bytes(info.originator.public_key.begin(), info.originator.public_key.end());
  }
  // Reached only for a form value outside the three cases.
  Fail(kStructure);
}

std::vector<Bytes> EncryptedKeyBuffers(CmsMessage& context, std::string_view cipher_oid,
                                       const std::vector<const CertificateContext*>& recipients) {
  // Each query entry has no output buffer, only a length slot, so the provider call below only
  // reports sizes.
  std::vector<KeyRecipient> query(recipients.size());
  std::vector<uint32_t> lengths(recipients.size(), 0);
  for (size_t i = 0; i < recipients.size(); ++i) {
    query[i].public_key_blob = PublicKeyOf(*recipients[i]);
    query[i].encrypted_key_length = &lengths[i];
  }
  // Check raises on a non-zero provider result; Timed stamps the start and end of the call in the
  // context.
  Check(Timed(context, [&] { return CspEncrypt(context.prov, cipher_oid, query, {}); }));
  std::vector<Bytes> buffers;
  // Each buffer is zero-filled to the size the provider reported for that recipient.
  for (uint32_t length : lengths) buffers.emplace_back(length);
  return buffers;
}

// targets keeps raw pointers into keys and lengths, so neither may be resized or reallocated until
// the provider call that uses the targets has returned.
std::vector<KeyRecipient> KeyTargets(const std::vector<const CertificateContext*>& recipients,
                                     std::vector<Bytes>& keys, std::vector<uint32_t>& lengths) {
  std::vector<KeyRecipient> targets(recipients.size());
  // lengths is sized before any pointer is taken from it; resizing it afterwards could move its
  // storage.
  lengths.resize(recipients.size());
  for (size_t i = 0; i < recipients.size(); ++i) {
    // Each length starts as the buffer's capacity and comes back as the number of bytes written.
    lengths[i] = static_cast<uint32_t>(keys[i].size());
    targets[i].public_key_blob = PublicKeyOf(*recipients[i]);
    targets[i].encrypted_key = keys[i].data();
    targets[i].encrypted_key_length = &lengths[i];
  }
  return targets;
}

std::optional<ByteView> OwnEncryptedKey(const KeyAgreeView& info, const CertificateContext& own) {
  for (const RecipientKeyView& key : info.keys) {
    // The first matching entry wins; entries of other identifiers are skipped.
    if (NamesOwn(key.rid, own)) return key.encrypted_key;
  }
  return std::nullopt;
}

}  // namespace velt::certkit::cms
