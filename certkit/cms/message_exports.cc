// The message context exports and the producing and consuming functions of
// libcertkit.so: arguments checked in the order of their parameters, the
// library-wide lock held around the operation, every output written only
// within its capacity.
#include <cstring>
#include <new>

#include "certkit/certkit_exports.h"
#include "certkit/cms/message_operations.h"

// Gives each export C linkage and default visibility so it is exported from the shared library.
#define CERTKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace cms = velt::certkit::cms;

namespace {

using cms::ByteView;

// Each producing and consuming function writes its failures to its own log file; HashMessage and
// VerifyHashMessage have none.
constexpr char kSignLog[] = "CryptSignMessage.log";
constexpr char kVerifyLog[] = "CryptVerifySignature.log";
constexpr char kEnvelopeLog[] = "CryptEnvelopMessage.log";
constexpr char kExtractLog[] = "CryptExtractMessage.log";
constexpr char kMacLog[] = "CryptMacMessage.log";
constexpr char kVerifyMacLog[] = "CryptVerifyMacMessage.log";

// A null text becomes an empty view, which the operations treat as absent.
std::string_view Text(const char* text) { return text == nullptr ? std::string_view() : text; }
ByteView Bytes(const uint8_t* data, uint32_t length) {
  // A null pointer gives an empty view whatever length says; callers reject a null pointer with a
  // non-zero length beforehand.
  return data == nullptr ? ByteView() : ByteView(data, length);
}

int Open(uintptr_t prov, CmsMessage** context) {
  try {
    if (context == nullptr) return cms::kNullArgument;
    // The nothrow new turns allocation failure into kNoMemory instead of an exception.
    auto* made = new (std::nothrow) CmsMessage;
    if (made == nullptr) return cms::kNoMemory;
    // The provider handle is only stored here; every provider call of the context uses it.
    made->prov = prov;
    *context = made;
    return 0;
  } catch (...) {
    return cms::kUnexpected;
  }
}

int Close(CmsMessage** context) {
  if (context == nullptr) return cms::kNullArgument;
  // Deleting a null *context does nothing; the caller's pointer is cleared, so a second Close is
  // harmless.
  delete *context;
  *context = nullptr;
  return 0;
}

int PutBound(uint64_t bound, uint32_t* out_length) {
  // A size that does not fit the 32-bit output is reported as kTooSmall.
  if (bound > UINT32_MAX) return cms::kTooSmall;
  *out_length = static_cast<uint32_t>(bound);
  return 0;
}

// The texts of one message or signer into its caller's fields; the first
// that does not fit gives 347.
int PutTexts(const cms::MessageTexts& texts, char* name, char* time, char* description) {
  // The fields are filled in order, so a failure leaves the later fields unwritten.
  if (int r = cms::PutText(texts.sender_name, name, CERTKIT_CMS_NAME_FIELD); r != 0) return r;
  if (int r = cms::PutText(texts.signing_time, time, CERTKIT_CMS_TIME_FIELD); r != 0) return r;
  return cms::PutText(texts.description, description, CERTKIT_CMS_DESCRIPTION_FIELD);
}

}  // namespace

// The int argument is ignored, and all four Open exports behave alike.
CERTKIT_EXPORT int SignMsgOpen(CertkitProv prov, int, CmsMessage** context) {
  return Open(prov, context);
}
CERTKIT_EXPORT int CrptMsgOpen(CertkitProv prov, int, CmsMessage** context) {
  return Open(prov, context);
}
CERTKIT_EXPORT int HashMsgOpen(CertkitProv prov, int, CmsMessage** context) {
  return Open(prov, context);
}
CERTKIT_EXPORT int ImitMsgOpen(CertkitProv prov, int, CmsMessage** context) {
  return Open(prov, context);
}
CERTKIT_EXPORT int SignMsgClose(CmsMessage** context) { return Close(context); }
CERTKIT_EXPORT int CrptMsgClose(CmsMessage** context) { return Close(context); }
CERTKIT_EXPORT int HashMsgClose(CmsMessage** context) { return Close(context); }
CERTKIT_EXPORT int ImitMsgClose(CmsMessage** context) { return Close(context); }

// Any null output pointer is skipped; the milliseconds, which lie in 0 to 999, fit the int16_t
// cast.
CERTKIT_EXPORT int CryptMsgTime(const CmsMessage* context, int32_t* start_seconds,
                                int16_t* start_milliseconds, int32_t* end_seconds,
                                int16_t* end_milliseconds) {
  if (context == nullptr) return cms::kUnexpected;
  if (start_seconds != nullptr) *start_seconds = context->start_seconds;
  if (start_milliseconds != nullptr) {
    *start_milliseconds = static_cast<int16_t>(context->start_milliseconds);
  }
  if (end_seconds != nullptr) *end_seconds = context->end_seconds;
  if (end_milliseconds != nullptr)
    *end_milliseconds = static_cast<int16_t>(context->end_milliseconds);
  return 0;
}

CERTKIT_EXPORT int SignMessage(CmsMessage* context, CertkitStore store,
                               const CertificateContext* signer, const char* digest_oid,
                               const char* signature_oid, const char* content_type,
                               uint8_t attributes_unsigned, const uint8_t* data, uint32_t length,
                               const char* description, int include_certificate, uint8_t* out,
                               uint32_t* out_length) {
  // step is read by RunLogged after a failure, so the log line shows how far the body got.
  int step = 0;
  return cms::RunLogged(kSignLog, &step, [&] {
    if (context == nullptr) return cms::kNoContext;
    if (store == nullptr) return cms::kNoStore;
    if (signer == nullptr) return cms::kNoCertificate;
    if (signature_oid == nullptr || *signature_oid == '\0') return cms::kNoSignatureAlgorithm;
    // Null data is accepted only when length is 0.
    if (out_length == nullptr || (data == nullptr && length != 0)) return cms::kNullArgument;
    // With a null out, only the size bound is written; no lock is taken and no provider call is
    // made.
    if (out == nullptr) {
      return PutBound(cms::SignSizeBound(length, Text(content_type), Text(description)),
                      out_length);
    }
    step = 1;
    cms::Framed message;
    {
      cms::EngineLock lock;
      cms::SignOptions options;
      options.digest_oid = Text(digest_oid);
      options.signature_oid = Text(signature_oid);
      options.content_type = Text(content_type);
      // Bit 0 of attributes_unsigned selects unsigned attributes and bit 1 selects detached
      // content; for example, 3 sets both.
      options.attributes_unsigned = (attributes_unsigned & 1) != 0;
      options.detached = (attributes_unsigned & 2) != 0;
      options.description = Text(description);
      // Only the value exactly 1 includes the certificate.
      options.include_certificate = include_certificate == 1;
      message = cms::Sign(*context, *signer, options, Bytes(data, length));
    }
    step = 2;
    return cms::PutFramed(message, out, out_length);
  });
}

CERTKIT_EXPORT int VerifySignMessage(CmsMessage* context, const CertificateCollection* candidates,
                                     const uint8_t* message, uint32_t length, int verify,
                                     char* const* names, char* const* times,
                                     char* const* descriptions, uint8_t* content,
                                     uint32_t* content_length, char* const* content_types,
                                     int* statuses) {
  int step = 0;
  return cms::RunLogged(kVerifyLog, &step, [&] {
    if (context == nullptr) return cms::kNoContext;
    if (message == nullptr || length == 0) return cms::kNullArgument;
    // When the caller passes both content and its length, that buffer is the detached content.
    const ByteView detached = content != nullptr && content_length != nullptr
                                  ? ByteView(content, *content_length)
                                  : ByteView();
    step = 1;
    // Here the lock stays held until the body returns, including while the outputs are written.
    cms::EngineLock lock;
    const cms::SignedContent signed_content =
        cms::VerifySigned(*context, candidates, ByteView(message, length), verify == 1, detached);
    step = 2;
    int result = 0;
    for (size_t i = 0; i < signed_content.signers.size(); ++i) {
      const cms::SignerVerdict& s = signed_content.signers[i];
      // Every output array given must have room for one entry per signer.
      if (statuses != nullptr) statuses[i] = s.status;
      const int put[] = {
          cms::PutText(s.name, names ? names[i] : nullptr, CERTKIT_CMS_NAME_FIELD),
          cms::PutText(s.texts.signing_time, times ? times[i] : nullptr, CERTKIT_CMS_TIME_FIELD),
          cms::PutText(s.texts.description, descriptions ? descriptions[i] : nullptr,
                       CERTKIT_CMS_DESCRIPTION_FIELD),
          cms::PutText(s.texts.content_type, content_types ? content_types[i] : nullptr,
                       CERTKIT_OID_FIELD)};
      // Every text is written, but the first non-zero code is kept.
      for (int r : put) result = result != 0 ? result : r;
    }
    step = 3;
    // If the returned content points at the caller's own buffer, it came from the detached
    // content, and copying it onto itself is skipped.
    if (content_length != nullptr && content != nullptr &&
        signed_content.content.data() == content) {
      return result;  // detached: the caller's content stays where it is
    }
    if (content_length != nullptr) {
      const int r = cms::PutBytes(signed_content.content, content, content_length);
      result = result != 0 ? result : r;
    }
    return result;
  });
}

CERTKIT_EXPORT int CryptMessage(CmsMessage* context, const CertificateCollection* recipients,
                                const CertificateContext* sender, const char* cipher_oid,
                                const char* content_type, int, const uint8_t* data, uint32_t length,
                                const char* description, int include_certificate, uint8_t* out,
                                uint32_t* out_length) {
  int step = 0;
  return cms::RunLogged(kEnvelopeLog, &step, [&] {
    if (context == nullptr) return cms::kNoContext;
    // A null collection gives kNoStore; an empty one gives kNoRecipients.
    if (recipients == nullptr) return cms::kNoStore;
    if (recipients->count < 1) return cms::kNoRecipients;
    if (sender == nullptr) return cms::kNoCertificate;
    if (cipher_oid == nullptr || *cipher_oid == '\0') return cms::kNoCipher;
    if (out_length == nullptr || (data == nullptr && length != 0)) return cms::kNullArgument;
    if (out == nullptr) {
      return PutBound(
          cms::EnvelopeSizeBound(length, recipients->count, Text(content_type), Text(description)),
          out_length);
    }
    step = 1;
    cms::EngineLock lock;
    cms::EnvelopeOptions options;
    options.cipher_oid = cipher_oid;
    options.content_type = Text(content_type);
    options.description = Text(description);
    options.include_certificate = include_certificate == 1;
    // Envelope writes directly into out under the lock and returns its own code.
    return cms::Envelope(*context, *recipients, *sender, options, Bytes(data, length), out,
                         out_length);
  });
}

// senders may be null; when the originator names an issuer and serial, the sender's key is then
// unknown.
CERTKIT_EXPORT int DecryptMessage(CmsMessage* context, const CertificateCollection* senders,
                                  const CertificateContext* own, int, const uint8_t* message,
                                  uint32_t length, char* sender_name, char* signing_time,
                                  char* description, uint8_t* content, uint32_t* content_length) {
  int step = 0;
  return cms::RunLogged(kExtractLog, &step, [&] {
    if (context == nullptr) return cms::kNoContext;
    if (own == nullptr) return cms::kNoCertificate;
    if (message == nullptr || length == 0 || content_length == nullptr) {
      return cms::kNullArgument;
    }
    step = 1;
    cms::OpenedEnvelope opened;
    // written goes in as the capacity and comes back as the number of bytes written.
    uint32_t written = *content_length;
    {
      cms::EngineLock lock;
      opened =
          cms::OpenEnvelope(*context, senders, *own, ByteView(message, length), content, &written);
    }
    step = 2;
    // A text that does not fit returns early, so content_length keeps the caller's capacity.
    if (int r = PutTexts(opened.texts, sender_name, signing_time, description); r != 0) return r;
    *content_length = written;
    return opened.result;
  });
}

CERTKIT_EXPORT int ImitMessage(CmsMessage* context, const CertificateCollection* recipients,
                               const CertificateContext* sender, const char* key_oid,
                               const char* digest_oid, const char* mac_oid,
                               const char* content_type, int, const uint8_t* data, uint32_t length,
                               const char* description, int include_certificate, uint8_t* out,
                               uint32_t* out_length) {
  int step = 0;
  return cms::RunLogged(kMacLog, &step, [&] {
    if (context == nullptr) return cms::kNoContext;
    if (recipients == nullptr) return cms::kNoStore;
    if (recipients->count < 1) return cms::kNoRecipients;
    if (sender == nullptr) return cms::kNoCertificate;
    if (key_oid == nullptr || *key_oid == '\0') return cms::kNoCipher;
    if (digest_oid == nullptr || *digest_oid == '\0') return cms::kNoDigestAlgorithm;
    if (out_length == nullptr || (data == nullptr && length != 0)) return cms::kNullArgument;
    if (out == nullptr) {
      return PutBound(
          cms::MacSizeBound(length, recipients->count, Text(content_type), Text(description)),
          out_length);
    }
    step = 1;
    cms::Framed message;
    {
      cms::EngineLock lock;
      cms::MacOptions options;
      options.key_oid = key_oid;
      options.digest_oid = digest_oid;
      options.mac_oid = Text(mac_oid);
      options.content_type = Text(content_type);
      options.description = Text(description);
      options.include_certificate = include_certificate == 1;
      message = cms::Mac(*context, *recipients, *sender, options, Bytes(data, length));
    }
    step = 2;
    return cms::PutFramed(message, out, out_length);
  });
}

CERTKIT_EXPORT int DeimitMessage(CmsMessage* context, const CertificateCollection* senders,
                                 const CertificateContext* own, int, const uint8_t* message,
                                 uint32_t length, int verify, char* sender_name, char* signing_time,
                                 char* description, uint8_t* content, uint32_t* content_length,
                                 int* status) {
  int step = 0;
  return cms::RunLogged(kVerifyMacLog, &step, [&] {
    if (context == nullptr) return cms::kNoContext;
    if (own == nullptr) return cms::kNoCertificate;
    if (message == nullptr || length == 0 || content_length == nullptr || status == nullptr) {
      return cms::kNullArgument;
    }
    // Until a check has passed, nothing reads as success.
    *status = cms::kChallengeMismatch;
    step = 1;
    cms::CheckedMac checked;
    {
      cms::EngineLock lock;
      checked = cms::CheckMac(*context, senders, *own, ByteView(message, length), verify == 1);
    }
    *status = checked.status;
    step = 2;
    // A non-zero result takes precedence over a non-zero status as the return code.
    if (checked.result != 0) return checked.result;
    if (checked.status != 0) return checked.status;
    if (int r = PutTexts(checked.texts, sender_name, signing_time, description); r != 0) return r;
    step = 3;
    return cms::PutBytes(checked.content, content, content_length);
  });
}

// Unlike the other producing functions, this runs without the library lock and without a log file.
CERTKIT_EXPORT int HashMessage(CmsMessage* context, const char* digest_oid,
                               const char* content_type, int, const uint8_t* data, uint32_t length,
                               int, uint8_t* out, uint32_t* out_length) {
  try {
    if (context == nullptr) return cms::kNoContext;
    if (digest_oid == nullptr || *digest_oid == '\0') return cms::kNoDigestAlgorithm;
    if (out_length == nullptr || (data == nullptr && length != 0)) return cms::kNullArgument;
    const cms::Framed message =
        cms::Digest(*context, digest_oid, Text(content_type), Bytes(data, length));
    return cms::PutFramed(message, out, out_length);
  } catch (const cms::Failure& f) {
    return f.code;
  } catch (const std::bad_alloc&) {
    return cms::kNoMemory;
  } catch (...) {
    return cms::kUnexpected;
  }
}

CERTKIT_EXPORT int VerifyHashMessage(CmsMessage* context, const uint8_t* message, uint32_t length,
                                     uint8_t, uint8_t* content, uint32_t* content_length,
                                     char* content_type, int* status) {
  try {
    if (context == nullptr) return cms::kNoContext;
    if (message == nullptr || length == 0 || status == nullptr) return cms::kNullArgument;
    *status = cms::kDigestMismatch;
    const cms::CheckedDigest checked = cms::CheckDigest(*context, ByteView(message, length));
    *status = checked.status;
    if (int r = cms::PutText(checked.content_type, content_type, CERTKIT_OID_FIELD); r != 0) {
      return r;
    }
    // Without content_length, the content is not copied and success is returned.
    if (content_length == nullptr) return 0;
    return cms::PutBytes(checked.content, content, content_length);
  } catch (const cms::Failure& f) {
    return f.code;
  } catch (const std::bad_alloc&) {
    return cms::kNoMemory;
  } catch (...) {
    return cms::kUnexpected;
  }
}
