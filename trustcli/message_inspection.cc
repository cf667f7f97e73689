// Read-only inspection of received CMS messages and of the provider's
// algorithms: no keys needed.
#include <cstring>

#include "trustcli/client_context.h"
#include "trustcli/guard.h"
#include "trustcli/trustcli_exports.h"

namespace tc = velt::trustcli;

namespace {

// MessageType reports a non-CMS or wrongly typed input with one of these two codes; the caller is
// then told type 7.
constexpr int kNotCms = 376;
constexpr int kWrongCmsType = 311;
constexpr int kNoCmsType = 7;

}  // namespace

// A non-CMS input is not an error: every given count and length becomes 0, the signing time
// becomes empty, type becomes 7, and the result is 0. Otherwise the function fills the type, then
// the sender and recipient names, then the signature (only when signature_length is given). It
// ends with the signing time, whose result it returns.
TRUSTCLI_EXPORT int CMSMessageInfo(ClientContext*, const uint8_t* message, uint32_t length,
                                   uint32_t* sender_count, char* const* sender_names,
                                   uint32_t* recipient_count, char* const* recipient_names,
                                   char* signing_time, uint8_t* signature,
                                   uint32_t* signature_length, int* type) {
  if (message == nullptr || length == 0) return tc::kNullArgument;
  return tc::Guard([&] {
    int kind = 0;
    const int r = MessageType(message, length, &kind);
    // The type comes back as the result or as the type itself.
    if (r == kNotCms || r == kWrongCmsType || kind == kNotCms || kind == kWrongCmsType) {
      if (sender_count != nullptr) *sender_count = 0;
      if (recipient_count != nullptr) *recipient_count = 0;
      if (signing_time != nullptr) signing_time[0] = '\0';
      if (signature_length != nullptr) *signature_length = 0;
      if (type != nullptr) *type = kNoCmsType;
      return 0;
    }
    // Any other failure of MessageType is returned as it is, and no output is touched.
    if (r != 0) return r;
    // A null type pointer is allowed; it simply gets no type.
    if (type != nullptr) *type = kind;
    tc::Check(
        MessageName(message, length, sender_count, sender_names, recipient_count, recipient_names));
    if (signature_length != nullptr) {
      tc::Check(MessageSignature(message, length, signature, signature_length));
    }
    return MessageInfo(message, length, nullptr, signing_time);
  });
}

TRUSTCLI_EXPORT int CMSMessageKey(ClientContext*, const uint8_t* message, uint32_t length,
                                  uint32_t* count, uint8_t* has_certificates,
                                  uint8_t* const* certificates, uint32_t* certificate_lengths,
                                  uint8_t* const* serials, uint32_t* serial_lengths,
                                  char* const* issuers) {
  if (message == nullptr || length == 0) return tc::kNullArgument;
  if (count == nullptr) return tc::kNullArgument;
  return tc::Guard([&] {
    // On entry *count is the caller's number of slots. MessageSender may change it, so it is saved
    // here and restored before MessageCert fills the certificate slots.
    const uint32_t slots = *count;
    // has_certificates is filled first; a failure here stops the call before any slot is written.
    tc::Check(MessageInfo(message, length, has_certificates, nullptr));
    tc::Check(MessageSender(message, length, count, serials, serial_lengths, issuers));
    *count = slots;  // the certificates take the same slots
    // The count that MessageCert leaves is what the caller sees.
    return MessageCert(message, length, count, certificates, certificate_lengths);
  });
}

TRUSTCLI_EXPORT int CMSMessageRecip(ClientContext*, const uint8_t* message, uint32_t length,
                                    uint32_t* count, uint8_t* const* serials,
                                    uint32_t* serial_lengths) {
  if (message == nullptr || length == 0) return tc::kNullArgument;
  // Only the message itself is checked here; the remaining pointers are passed through unchanged.
  return tc::Guard([&] { return MessageRecip(message, length, count, serials, serial_lengths); });
}

TRUSTCLI_EXPORT int CryptMessageOID(ClientContext*, const uint8_t* message, uint32_t length,
                                    char* oid) {
  if (message == nullptr || length == 0) return tc::kNullArgument;
  return tc::Guard([&] {
    uint32_t count = 0;
    // A zero count and null key buffers are passed, so only the OID output is used.
    return MessageEncryptedKey(message, length, oid, &count, nullptr, nullptr);
  });
}

// text must hold 2*length+1 bytes, because two hex characters are written per byte and the
// terminator goes at index 2*length. For example, 3 bytes need 7 characters.
TRUSTCLI_EXPORT int CMSBinToHex(ClientContext*, const uint8_t* bytes, uint32_t length, char* text) {
  if (bytes == nullptr || length == 0 || text == nullptr) return tc::kNullArgument;
  return tc::Guard([&] {
    tc::Check(BinToHex(bytes, length, text));
    // The widening to size_t keeps 2*length from wrapping in 32-bit arithmetic.
    text[2 * static_cast<size_t>(length)] = '\0';
    return 0;
  });
}

TRUSTCLI_EXPORT int AlgOIDInfo(ClientContext* context, int kind, uint32_t* count, char* names,
                               char* oids) {
  // A null context is reported as 385 before kind is looked at.
  if (context == nullptr) return tc::kNotInitialised;
  static constexpr uint32_t kClasses[] = {0x2000, 0x6000, 0x8000, 0xA000};
  // kind must be 1 to 4 and selects one of the four class values; for example, kind 2 passes
  // 0x6000. Any other kind gives 315 before the array is indexed.
  if (kind < 1 || kind > 4) return tc::kBadParameter;
  return tc::Guard([&] { return CSPOIDInfo(kClasses[kind - 1], count, names, oids); });
}
