// The key agreement recipient info of enveloped and MAC messages: built
// for the recipients of a collection, and on the receiving side the
// sender's public key and the own encrypted key found in it. Internal to
// certkit/cms; failures raise Failure. Stateless; thread-safe.
#ifndef VELT_CERTKIT_CMS_KEY_AGREEMENT_H_
#define VELT_CERTKIT_CMS_KEY_AGREEMENT_H_

#include <optional>
#include <string_view>
#include <vector>

#include "certkit/cms/cms_building.h"
#include "certkit/cms/cms_reader.h"
#include "certkit/cms/message_context.h"
#include "certkit/provider/csp_operations.h"

namespace velt::certkit::cms {

// The non-null recipients of a collection, in its order.
std::vector<const CertificateContext*> RecipientsOf(const CertificateCollection& collection);

// The attributes every enveloped and MAC message carries: the sender's
// name, one name per recipient, content type, signing time, description.
void AddPartyAttributes(AttributeSetBuilder& attributes, const CertificateContext& sender,
                        const std::vector<const CertificateContext*>& recipients,
                        std::string_view content_type, std::string_view description);

// recipientInfos (the SET) with one KeyAgreeRecipientInfo written as a
// plain SEQUENCE: the originator named by the sender, `algorithm_oid` as
// key encryption algorithm, one encrypted key per recipient.
Bytes RecipientInfos(const CertificateContext& sender,
                     const std::vector<const CertificateContext*>& recipients,
                     std::string_view algorithm_oid, const std::vector<Bytes>& encrypted_keys);
// OriginatorInfo [0] with the sender's certificate; empty when there is
// none to carry.
Bytes OriginatorInfo(const CertificateContext& sender, bool include_certificate);

// The sender's public key named by the first recipient info: from the first
// certificate of `senders` when the originator is an issuer and serial (339
// when its serial differs; nullopt when no senders are given: the key is
// then unknown), else the key the message carries.
std::optional<Bytes> SenderKey(const KeyAgreeView& info, const CertificateCollection* senders);

// Encrypted key buffers of the sizes the provider gives for these
// recipients' keys under `cipher_oid` (asked on an empty content).
std::vector<Bytes> EncryptedKeyBuffers(CmsMessage& context, std::string_view cipher_oid,
                                       const std::vector<const CertificateContext*>& recipients);
// The provider's targets of an export to `recipients` into `keys`, whose
// written lengths come back in `lengths`.
std::vector<KeyRecipient> KeyTargets(const std::vector<const CertificateContext*>& recipients,
                                     std::vector<Bytes>& keys, std::vector<uint32_t>& lengths);

// The own entry of the recipient info; nullopt when none is (the entries of
// other serials are skipped).
std::optional<ByteView> OwnEncryptedKey(const KeyAgreeView& info, const CertificateContext& own);

}  // namespace velt::certkit::cms

#endif  // VELT_CERTKIT_CMS_KEY_AGREEMENT_H_
