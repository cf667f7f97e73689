// The engine's operations on messages, below their exports: each builds or
// opens one message with the provider context of a message context and
// raises Failure (cms_failure.h) with the library code of what went wrong.
// Texts come back whole; the exports bound them by their callers' fields.
// Internal to certkit/cms. A context is used by one thread at a time.
#ifndef VELT_CERTKIT_CMS_MESSAGE_OPERATIONS_H_
#define VELT_CERTKIT_CMS_MESSAGE_OPERATIONS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/cms/cms_building.h"
#include "certkit/cms/framed.h"
#include "certkit/cms/message_context.h"

namespace velt::certkit::cms {

// Attribute texts of one message or signer.
struct MessageTexts {
  std::string sender_name;  // "C=%s;O=%s;CN=%s"
  std::string signing_time;
  std::string description;
  std::string content_type;
};

// The texts of an attribute set (null: none): signing time, description,
// content type and the first sender name value.
MessageTexts TextsOf(const AttributesView* attributes);

struct SignOptions {
  std::string_view digest_oid;  // empty: the signature algorithm's companion
  std::string_view signature_oid;
  std::string_view content_type;  // empty: data
  bool attributes_unsigned = false;
  bool detached = false;  // leave eContent out
  std::string_view description;
  bool include_certificate = false;
};

// SignedData over `data`, or a further SignerInfo of `data` when it is a
// SignedData already.
// The message's middle is the content: `data` must outlive it.
Framed Sign(CmsMessage& context, const CertificateContext& signer, const SignOptions& options,
            ByteView data);

struct SignerVerdict {
  int status = 0;  // 0, 307, 313, 339, 376 or a provider code
  std::string name;
  MessageTexts texts;
};
struct SignedContent {
  std::string content_type;
  ByteView content;  // into the message, or the detached content given
  std::vector<SignerVerdict> signers;
};
// `detached` is the content of a message that carries none.
SignedContent VerifySigned(CmsMessage& context, const CertificateCollection* candidates,
                           ByteView message, bool verify, ByteView detached);

struct EnvelopeOptions {
  std::string_view cipher_oid;
  std::string_view content_type;
  std::string_view description;
  bool include_certificate = false;
};
// Writes the message into `out` of capacity `*out_length` (the length
// written or needed goes back; 347 when it does not fit), encrypting the
// content in place there.
int Envelope(CmsMessage& context, const CertificateCollection& recipients,
             const CertificateContext& sender, const EnvelopeOptions& options, ByteView data,
             uint8_t* out, uint32_t* out_length);

// The content is decrypted in place in `content` of capacity
// `*content_length` (the length written or needed goes back; 347 when it
// does not fit; nothing is written when result is not 0).
struct OpenedEnvelope {
  int result = 0;  // 0, 347, or 332 when no entry is the own one
  MessageTexts texts;
};
OpenedEnvelope OpenEnvelope(CmsMessage& context, const CertificateCollection* senders,
                            const CertificateContext& own, ByteView message, uint8_t* content,
                            uint32_t* content_length);

struct MacOptions {
  std::string_view key_oid;
  std::string_view digest_oid;
  std::string_view mac_oid;  // empty: the key algorithm's companion
  std::string_view content_type;
  std::string_view description;
  bool include_certificate = false;
};
Framed Mac(CmsMessage& context, const CertificateCollection& recipients,
           const CertificateContext& sender, const MacOptions& options, ByteView data);

struct CheckedMac {
  int result = 0;  // 0, or 332 when no entry is the own one
  int status = 0;  // 0, 313 (digest), 314 (MAC) or a provider code
  MessageTexts texts;
  ByteView content;
};
CheckedMac CheckMac(CmsMessage& context, const CertificateCollection* senders,
                    const CertificateContext& own, ByteView message, bool verify);

Framed Digest(CmsMessage& context, std::string_view digest_oid, std::string_view content_type,
              ByteView data);
struct CheckedDigest {
  int status = 0;  // 0 or 313
  std::string content_type;
  ByteView content;
};
CheckedDigest CheckDigest(CmsMessage& context, ByteView message);

// The digest of `data` under `digest_oid` (at most 64 bytes).
Bytes HashOf(CmsMessage& context, std::string_view digest_oid, ByteView data);

// The upper bounds of the size queries.
uint64_t SignSizeBound(uint32_t length, std::string_view content_type,
                       std::string_view description);
uint64_t EnvelopeSizeBound(uint32_t length, uint32_t recipients, std::string_view content_type,
                           std::string_view description);
uint64_t MacSizeBound(uint32_t length, uint32_t recipients, std::string_view content_type,
                      std::string_view description);

}  // namespace velt::certkit::cms

#endif  // VELT_CERTKIT_CMS_MESSAGE_OPERATIONS_H_
