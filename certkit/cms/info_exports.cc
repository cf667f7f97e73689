// The information functions of libcertkit.so: what a message says about
// itself, read without opening it. Every output is bounded by its caller's
// capacity or field; names say where they came from (MessageNameSource),
// since a name a message merely carries proves nothing.
#include <cstdio>
#include <cstring>
#include <new>

#include "certkit/certkit_exports.h"
#include "certkit/cms/cms_building.h"
#include "certkit/cms/cms_failure.h"
#include "certkit/cms/cms_reader.h"
#include "certkit/der/name.h"
#include "certkit/provider/library_log.h"
#include "common/der/der.h"

// C linkage and default visibility export each function under its plain name.
#define CERTKIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace cms = velt::certkit::cms;

namespace {

using cms::ByteView;
using cms::MessageKind;

// Failure lines of the information functions (the library writes nothing
// onto its caller's standard output).
constexpr char kInfoLog[] = "cms.log";

// Turns every exception into a return code, so none crosses the C boundary: a Failure gives its
// own code, bad_alloc gives kNoMemory and anything else gives kUnexpected. Any nonzero code,
// thrown or returned, is logged with `method`.
template <typename Body>
int Guard(const char* method, Body&& body) {
  int code = 0;
  try {
    code = body();
  } catch (const cms::Failure& f) {
    code = f.code;
  } catch (const std::bad_alloc&) {
    code = cms::kNoMemory;
  } catch (...) {
    code = cms::kUnexpected;
  }
  if (code != 0) {
    char line[96];
    // snprintf truncates the line to fit 96 bytes, and the middle number is always 0.
    std::snprintf(line, sizeof line, "Method: %s Error # %i : %i", method, 0, code);
    velt::certkit::AppendLibraryLog(kInfoLog, line);
  }
  return code;
}

// What the information functions read of any message type.
struct Parsed {
  // Parse fills only the view of the message's own kind. The pointer members point into this
  // object's views, so a Parsed must not be copied or moved after Parse, or the pointers would
  // refer to the old object.
  MessageKind kind = MessageKind::kData;
  cms::SignedDataView signed_data;
  cms::EnvelopedDataView enveloped;
  cms::AuthenticatedDataView authenticated;
  // The attribute set of types 2 and 5, or the first signer's.
  const cms::AttributesView* attributes = nullptr;
  const std::vector<ByteView>* certificates = nullptr;
  const cms::KeyAgreeView* recipient_info = nullptr;
};

// 311 when the message is not a ContentInfo of a known type.
void Parse(const uint8_t* message, uint32_t length, Parsed* out) {
  // A null or empty message fails with kNullArgument before any reading.
  if (message == nullptr || length == 0) cms::Fail(cms::kNullArgument);
  const ByteView bytes(message, length);
  cms::ContentInfoView info;
  // The ContentInfo is read before its type is known. Data, digested and encrypted messages stop
  // after setting `kind`, with no certificates, attributes or recipient info.
  cms::Check(cms::ReadContentInfo(bytes, &info));
  const auto kind = cms::KindOf(info.content_type);
  if (!kind) cms::Fail(cms::kWrongType);
  out->kind = *kind;
  if (*kind == MessageKind::kSigned) {
    cms::Check(cms::ReadSignedData(bytes, &out->signed_data));
    out->certificates = &out->signed_data.certificates;
    // The first signer's signed attributes are preferred, and its unsigned ones are used
    // otherwise. Without signers, `attributes` stays null.
    if (!out->signed_data.signers.empty()) {
      const cms::SignerInfoView& first = out->signed_data.signers.front();
      if (first.signed_attributes) {
        out->attributes = &*first.signed_attributes;
      } else if (first.unsigned_attributes) {
        out->attributes = &*first.unsigned_attributes;
      }
    }
  } else if (*kind == MessageKind::kEnveloped) {
    cms::Check(cms::ReadEnvelopedData(bytes, &out->enveloped));
    out->certificates = &out->enveloped.certificates;
    if (out->enveloped.unprotected_attributes) {
      out->attributes = &*out->enveloped.unprotected_attributes;
    }
    out->recipient_info = &out->enveloped.recipients.front();
  } else if (*kind == MessageKind::kAuthenticated) {
    cms::Check(cms::ReadAuthenticatedData(bytes, &out->authenticated));
    out->certificates = &out->authenticated.certificates;
    if (out->authenticated.auth_attributes) {
      out->attributes = &*out->authenticated.auth_attributes;
    }
    out->recipient_info = &out->authenticated.recipients.front();
  }
}

// Slots of an array output: the message's `needed` entries must fit the
// caller's `*count` when an array is given.
int CheckSlots(uint32_t* count, size_t needed, bool arrays_given) {
  // `*count` always receives the number needed, even when kTooSmall is returned, so a call with
  // null arrays learns the count. For example, 3 entries against `*count` 2 with an array gives
  // `*count` 3 and kTooSmall; without an array it returns 0.
  if (count == nullptr) return cms::kNullArgument;
  const uint32_t slots = *count;
  *count = static_cast<uint32_t>(needed);
  return arrays_given && needed > slots ? cms::kTooSmall : 0;
}

struct NamedSender {
  std::string name;
  int source;
};

// Certificate subjects come first, then the sender name attribute values. Each value is tagged by
// its attribute set: signed or unsigned for signed data, as Parse chose, authenticated for type 5
// and unprotected otherwise. MessageName and MessageNameSource both use this order, so their
// entries pair by index.
std::vector<NamedSender> SenderNames(const Parsed& p) {
  std::vector<NamedSender> out;
  if (p.certificates != nullptr) {
    for (ByteView c : *p.certificates) {
      out.push_back(
          {cms::CompactNameOfDer(cms::PartsOf(c).subject), CERTKIT_NAME_FROM_CERTIFICATE});
    }
  }
  if (p.attributes == nullptr) return out;
  int source = CERTKIT_NAME_FROM_UNPROTECTED;
  if (p.kind == MessageKind::kSigned) {
    source = p.signed_data.signers.front().signed_attributes ? CERTKIT_NAME_FROM_SIGNED
                                                             : CERTKIT_NAME_FROM_UNSIGNED;
  } else if (p.kind == MessageKind::kAuthenticated) {
    source = CERTKIT_NAME_FROM_AUTHENTICATED;
  }
  if (const cms::AttributeView* a = p.attributes->Find(cms::kSenderNameOid)) {
    for (ByteView v : a->values) out.push_back({cms::CompactNameOfDer(v), source});
  }
  return out;
}

// The serial representation of an identifier, or its key identifier.
cms::Bytes IdentifierBytes(const cms::IdentifierView& id) {
  // The issuer form goes through SerialRepresentation: an INTEGER of up to 4 content octets
  // becomes a 4-byte machine-order value, and a longer one its raw octets. The key identifier form
  // is copied as it stands.
  if (id.by_issuer) return cms::SerialRepresentation(id.serial);
  return cms::Bytes(id.key_identifier.begin(), id.key_identifier.end());
}

}  // namespace

CERTKIT_EXPORT int MessageType(const uint8_t* message, uint32_t length, int* type) {
  return Guard("cmsTypeMessage", [&] {
    // A message that is not a ContentInfo of a known type is not an error here: `*type` becomes
    // kWrongType and 0 is returned.
    if (type == nullptr || message == nullptr || length == 0) return cms::kNullArgument;
    cms::ContentInfoView info;
    const auto kind = cms::ReadContentInfo(ByteView(message, length), &info) == 0
                          ? cms::KindOf(info.content_type)
                          : std::nullopt;
    *type = kind ? static_cast<int>(*kind) : cms::kWrongType;
    return 0;
  });
}

CERTKIT_EXPORT int MessageKeysCount(const uint8_t* message, uint32_t length, uint32_t* count) {
  return Guard("cmsKeysCount", [&] {
    if (count == nullptr) return cms::kNullArgument;
    Parsed p;
    Parse(message, length, &p);
    *count = p.kind == MessageKind::kSigned ? static_cast<uint32_t>(p.signed_data.signers.size())
             : p.recipient_info != nullptr  ? 1u
                                            : 0u;
    return 0;
  });
}

CERTKIT_EXPORT int MessageInfo(const uint8_t* message, uint32_t length, uint8_t* has_certificates,
                               char* signing_time) {
  return Guard("cmsMessageInfo", [&] {
    Parsed p;
    Parse(message, length, &p);
    // `has_certificates` may be null. A message without a signing time gets empty text written.
    if (has_certificates != nullptr) {
      *has_certificates = p.certificates != nullptr && !p.certificates->empty() ? 1 : 0;
    }
    std::string time;
    if (p.attributes != nullptr) {
      if (const cms::AttributeView* a = p.attributes->Find(cms::kSigningTimeOid);
          a != nullptr && !a->values.empty()) {
        time = cms::TimeText(a->values.front());
      }
    }
    return cms::PutText(time, signing_time, CERTKIT_CMS_TIME_FIELD);
  });
}

CERTKIT_EXPORT int MessageDigest(const uint8_t* message, uint32_t length, uint8_t* out,
                                 uint32_t* out_length) {
  return Guard("cmsMessageDigest", [&] {
    Parsed p;
    Parse(message, length, &p);
    ByteView digest;
    if (p.attributes != nullptr) {
      // The digest comes from the first messageDigest value, and only when that value is an OCTET
      // STRING; otherwise empty bytes are written.
      digest = p.attributes->FirstValue(cms::kMessageDigestOid, velt::der::kOctetString)
                   .value_or(ByteView());
    }
    return cms::PutBytes(digest, out, out_length);
  });
}

CERTKIT_EXPORT int MessageSignature(const uint8_t* message, uint32_t length, uint8_t* out,
                                    uint32_t* out_length) {
  return Guard("cmsSignature", [&] {
    Parsed p;
    Parse(message, length, &p);
    // Only the first signer's signature is given. A message that is not signed, or has no signers,
    // gives kWrongType.
    if (p.kind != MessageKind::kSigned || p.signed_data.signers.empty()) return cms::kWrongType;
    return cms::PutBytes(p.signed_data.signers.front().signature, out, out_length);
  });
}

CERTKIT_EXPORT int MessageCert(const uint8_t* message, uint32_t length, uint32_t* count,
                               uint8_t* const* certificates, uint32_t* lengths) {
  return Guard("cmsMessageCert", [&] {
    Parsed p;
    Parse(message, length, &p);
    const std::vector<ByteView> none;
    // A kind without certificates is treated as an empty list, so the count is 0.
    const std::vector<ByteView>& carried = p.certificates ? *p.certificates : none;
    if (int r = CheckSlots(count, carried.size(), certificates != nullptr); r != 0) return r;
    // With null `lengths` only the count is reported. With null `certificates`, each entry goes to
    // PutBytes with a null destination.
    if (lengths == nullptr) return 0;
    for (size_t i = 0; i < carried.size(); ++i) {
      if (int r = cms::PutBytes(carried[i], certificates ? certificates[i] : nullptr, &lengths[i]);
          r != 0) {
        return r;
      }
    }
    return 0;
  });
}

CERTKIT_EXPORT int MessageSender(const uint8_t* message, uint32_t length, uint32_t* count,
                                 uint8_t* const* serials, uint32_t* lengths, char* const* issuers) {
  return Guard("cmsSenderSerial", [&] {
    Parsed p;
    Parse(message, length, &p);
    std::vector<const cms::IdentifierView*> ids;
    // A signed message gives one identifier per signer, an enveloped or authenticated one gives
    // its originator, and any other kind gives none.
    if (p.kind == MessageKind::kSigned) {
      for (const cms::SignerInfoView& s : p.signed_data.signers) ids.push_back(&s.sid);
    } else if (p.recipient_info != nullptr) {
      ids.push_back(&p.recipient_info->originator.identifier);
    }
    if (int r = CheckSlots(count, ids.size(), serials != nullptr || issuers != nullptr); r != 0) {
      return r;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      cms::Bytes serial = IdentifierBytes(*ids[i]);
      // An originator given as a public key reports the key bytes in place of a serial.
      // `recipient_info` is null for signed messages, so signers are not affected.
      if (p.recipient_info != nullptr &&
          p.recipient_info->originator.form == cms::OriginatorView::Form::kPublicKey) {
        serial.assign(p.recipient_info->originator.public_key.begin(),
                      p.recipient_info->originator.public_key.end());
      }
      if (lengths != nullptr) {
        if (int r = cms::PutBytes(serial, serials ? serials[i] : nullptr, &lengths[i]); r != 0) {
          return r;
        }
      }
      // Issuer text is written only for the issuer form and a non-null slot. A Name that cannot be
      // converted gives kEncoding.
      if (issuers != nullptr && issuers[i] != nullptr && ids[i]->by_issuer) {
        std::string text;
        if (velt::certkit::NameToText(ids[i]->issuer, &text) != velt::certkit::kNameOk) {
          return cms::kEncoding;
        }
        if (int r = cms::PutText(text, issuers[i], CERTKIT_CMS_NAME_FIELD); r != 0) return r;
      }
    }
    return 0;
  });
}

CERTKIT_EXPORT int MessageRecip(const uint8_t* message, uint32_t length, uint32_t* count,
                                uint8_t* const* serials, uint32_t* lengths) {
  return Guard("cmsRecipSerial", [&] {
    Parsed p;
    Parse(message, length, &p);
    // A kind without a recipient info reports a count of zero and succeeds.
    if (p.recipient_info == nullptr) {
      if (count != nullptr) *count = 0;
      return 0;
    }
    const auto& keys = p.recipient_info->keys;
    if (int r = CheckSlots(count, keys.size(), serials != nullptr); r != 0) return r;
    if (lengths == nullptr) return 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Each recipient's `rid` is given in the same form as the senders' identifiers.
      if (int r = cms::PutBytes(IdentifierBytes(keys[i].rid), serials ? serials[i] : nullptr,
                                &lengths[i]);
          r != 0) {
        return r;
      }
    }
    return 0;
  });
}

CERTKIT_EXPORT int MessageEncryptedKey(const uint8_t* message, uint32_t length, char* algorithm,
                                       uint32_t* count, uint8_t* const* keys, uint32_t* lengths) {
  return Guard("cmsEncryptedKey", [&] {
    Parsed p;
    Parse(message, length, &p);
    if (p.recipient_info == nullptr) {
      if (count != nullptr) *count = 0;
      return 0;
    }
    // `recipient_info` is set only for enveloped and authenticated messages, so the OID is the
    // cipher or the MAC algorithm. It is written before the slot check, so it is filled even when
    // kTooSmall follows.
    const std::string& oid = p.kind == MessageKind::kEnveloped ? p.enveloped.cipher.oid
                                                               : p.authenticated.mac_algorithm.oid;
    if (int r = cms::PutText(oid, algorithm, CERTKIT_OID_FIELD); r != 0) return r;
    const auto& entries = p.recipient_info->keys;
    if (int r = CheckSlots(count, entries.size(), keys != nullptr); r != 0) return r;
    if (lengths == nullptr) return 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (int r = cms::PutBytes(entries[i].encrypted_key, keys ? keys[i] : nullptr, &lengths[i]);
          r != 0) {
        return r;
      }
    }
    return 0;
  });
}

CERTKIT_EXPORT int MessageName(const uint8_t* message, uint32_t length, uint32_t* sender_count,
                               char* const* sender_names, uint32_t* recipient_count,
                               char* const* recipient_names) {
  return Guard("cmsMessageName", [&] {
    Parsed p;
    Parse(message, length, &p);
    const std::vector<NamedSender> senders = SenderNames(p);
    // When the sender slots are too few, the function returns before `*recipient_count` is
    // written.
    if (int r = CheckSlots(sender_count, senders.size(), sender_names != nullptr); r != 0) {
      return r;
    }
    std::vector<std::string> recipients;
    // Recipient names come only from the attribute set of enveloped or authenticated messages.
    if (p.kind != MessageKind::kSigned && p.attributes != nullptr) {
      if (const cms::AttributeView* a = p.attributes->Find(cms::kRecipientNamesOid)) {
        for (ByteView v : a->values) recipients.push_back(cms::CompactNameOfDer(v));
      }
    }
    if (int r = CheckSlots(recipient_count, recipients.size(), recipient_names != nullptr);
        r != 0) {
      return r;
    }
    // Names are written only after both counts have passed their checks.
    for (size_t i = 0; sender_names != nullptr && i < senders.size(); ++i) {
      if (int r = cms::PutText(senders[i].name, sender_names[i], CERTKIT_CMS_NAME_FIELD); r != 0) {
        return r;
      }
    }
    for (size_t i = 0; recipient_names != nullptr && i < recipients.size(); ++i) {
      if (int r = cms::PutText(recipients[i], recipient_names[i], CERTKIT_CMS_NAME_FIELD); r != 0) {
        return r;
      }
    }
    return 0;
  });
}

CERTKIT_EXPORT int MessageNameSource(const uint8_t* message, uint32_t length, uint32_t* count,
                                     int* sources) {
  // Logs under the same method name as MessageName, and indexes the same sender list, so
  // `sources[i]` belongs to `sender_names[i]`.
  return Guard("cmsMessageName", [&] {
    Parsed p;
    Parse(message, length, &p);
    const std::vector<NamedSender> senders = SenderNames(p);
    if (int r = CheckSlots(count, senders.size(), sources != nullptr); r != 0) return r;
    for (size_t i = 0; sources != nullptr && i < senders.size(); ++i) {
      sources[i] = senders[i].source;
    }
    return 0;
  });
}

CERTKIT_EXPORT int GetMessageCertificate(CertkitStore store, const uint8_t* message,
                                         uint32_t length, CertificateCollection** collection) {
  return Guard("cmsMessageCert", [&] {
    if (store == nullptr) return cms::kNoStore;
    if (collection == nullptr) return cms::kNullArgument;
    *collection = nullptr;
    Parsed p;
    Parse(message, length, &p);
    // A message that is not signed, or has no signers, gives kNoRecipients.
    if (p.kind != MessageKind::kSigned || p.signed_data.signers.empty()) {
      return cms::kNoRecipients;
    }
    const auto& signers = p.signed_data.signers;
    CertificateCollection* out = velt::certkit::NewCertificateCollection(
        static_cast<uint32_t>(signers.size()), store, nullptr);
    if (out == nullptr) return cms::kNoMemory;
    *collection = out;
    for (size_t i = 0; i < signers.size(); ++i) {
      // The store keeps a participant's certificates under its name: the
      // signer's name attribute leads there, the whole serial picks one.
      const cms::AttributesView* attributes =
          signers[i].signed_attributes     ? &*signers[i].signed_attributes
          : signers[i].unsigned_attributes ? &*signers[i].unsigned_attributes
                                           : nullptr;
      const cms::AttributeView* name = attributes ? attributes->Find(cms::kSenderNameOid) : nullptr;
      // A signer without a sender name, without a certificate in the store, or whose context fails
      // to fill is skipped: its slot is not assigned, and the call still returns 0.
      if (name == nullptr || name->values.empty()) continue;
      const std::string text = cms::CompactNameOfDer(name->values.front());
      const cms::Bytes serial = IdentifierBytes(signers[i].sid);
      // `der_length` passes the 8192-byte capacity in. The value it holds afterwards bounds the
      // span given to FillCertificateContext.
      std::vector<uint8_t> der(8192);
      auto der_length = static_cast<uint32_t>(der.size());
      if (GetNumberCertificate(store, text.c_str(), serial.data(),
                               static_cast<uint32_t>(serial.size()), 0, der.data(),
                               &der_length) != 0) {
        continue;
      }
      auto* context = new (std::nothrow) CertificateContext;
      if (context == nullptr) return cms::kNoMemory;
      if (velt::certkit::FillCertificateContext(std::span(der.data(), der_length), context) != 0) {
        // A context that fails to fill is freed here. One that fills goes into slot `i` of the
        // collection, matching its signer's index.
        delete context;
        continue;
      }
      out->contexts[i] = context;
    }
    return 0;
  });
}
