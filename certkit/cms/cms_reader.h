// Reading CMS messages (RFC 5652 ContentInfo in DER): a view of each
// content type the engine knows, every part a span into the caller's
// message, so that what a signature or MAC covers is the bytes as they
// stand. Lengths must be definite and shortest (X.690 10.1): what is
// accepted is exactly what was signed. Recipient infos are the key
// agreement form of this system, a plain SEQUENCE (see FORMAT.md).
//
// Parse functions return 0, 311 (not a ContentInfo of the expected type)
// or 376 (the content does not have the structure its type requires).
// Stateless; thread-safe. A view is valid while the message is.
#ifndef VELT_CERTKIT_CMS_CMS_READER_H_
#define VELT_CERTKIT_CMS_CMS_READER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velt::certkit::cms {

using ByteView = std::span<const uint8_t>;

inline constexpr char kDataOid[] = "1.2.840.113549.1.7.1";
inline constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
inline constexpr char kEnvelopedDataOid[] = "1.2.840.113549.1.7.3";
inline constexpr char kDigestedDataOid[] = "1.2.840.113549.1.7.5";
inline constexpr char kEncryptedDataOid[] = "1.2.840.113549.1.7.6";
inline constexpr char kAuthenticatedDataOid[] = "1.2.840.113549.1.9.16.1.2";
inline constexpr char kContentTypeOid[] = "1.2.840.113549.1.9.3";
inline constexpr char kMessageDigestOid[] = "1.2.840.113549.1.9.4";
inline constexpr char kSigningTimeOid[] = "1.2.840.113549.1.9.5";
inline constexpr char kDescriptionOid[] = "1.2.840.113549.1.9.13";
inline constexpr char kSenderNameOid[] = "1.3.6.1.4.1.32473.2.8";
inline constexpr char kRecipientNamesOid[] = "1.3.6.1.4.1.32473.2.9";

// Message types as MessageType numbers them.
enum class MessageKind : int {
  kData = 0,
  kSigned = 1,
  kEnveloped = 2,
  kDigested = 3,
  kEncrypted = 4,
  kAuthenticated = 5,
};

struct AlgorithmView {
  std::string oid;
  ByteView whole;  // the AlgorithmIdentifier element
};

struct AttributeView {
  std::string oid;
  std::vector<ByteView> values;  // each a whole TLV
};

// An attribute set: its elements, and the content of the set (what a
// signature or MAC covers, under the SET tag).
struct AttributesView {
  ByteView content;
  std::vector<AttributeView> attributes;
  const AttributeView* Find(std::string_view oid) const;
  // The content of the first value of `oid` when it has `tag`.
  std::optional<ByteView> FirstValue(std::string_view oid, uint8_t tag) const;
};

// IssuerAndSerialNumber, or a key identifier.
struct IdentifierView {
  bool by_issuer = false;
  ByteView issuer;          // whole Name
  ByteView serial;          // INTEGER content
  ByteView key_identifier;  // octets
};

struct EncapsulatedView {
  std::string content_type;
  bool has_content = false;
  ByteView content;  // the OCTET STRING's content
};

struct SignerInfoView {
  int version = 0;
  IdentifierView sid;
  bool sid_known = true;  // false: a sid of another form
  AlgorithmView digest;
  std::optional<AttributesView> signed_attributes;
  AlgorithmView signature_algorithm;
  ByteView signature;
  std::optional<AttributesView> unsigned_attributes;
  ByteView whole;
};

struct SignedDataView {
  std::vector<AlgorithmView> digest_algorithms;
  EncapsulatedView encapsulated;
  std::vector<ByteView> certificates;  // whole elements
  std::vector<ByteView> crls;
  std::vector<SignerInfoView> signers;
};

struct OriginatorView {
  enum class Form { kIssuer, kKeyIdentifier, kPublicKey } form = Form::kIssuer;
  IdentifierView identifier;  // kIssuer and kKeyIdentifier
  ByteView public_key;        // kPublicKey: the BIT STRING's bytes
};

struct RecipientKeyView {
  IdentifierView rid;
  ByteView encrypted_key;
};

struct KeyAgreeView {
  OriginatorView originator;
  AlgorithmView key_encryption;
  std::vector<RecipientKeyView> keys;
};

struct EnvelopedDataView {
  std::vector<ByteView> certificates;
  std::vector<KeyAgreeView> recipients;
  std::string content_type;
  AlgorithmView cipher;
  ByteView encrypted_content;
  std::optional<AttributesView> unprotected_attributes;
};

struct AuthenticatedDataView {
  std::vector<ByteView> certificates;
  std::vector<KeyAgreeView> recipients;
  AlgorithmView mac_algorithm;
  std::optional<AlgorithmView> digest;
  EncapsulatedView encapsulated;
  std::optional<AttributesView> auth_attributes;
  ByteView mac;
};

struct DigestedDataView {
  AlgorithmView digest;
  EncapsulatedView encapsulated;
  ByteView digest_value;
};

// The outer ContentInfo: its type and the content inside [0].
struct ContentInfoView {
  std::string content_type;
  ByteView content;  // the whole element inside [0]
};

int ReadContentInfo(ByteView message, ContentInfoView* out);
// The MessageType number of a content type OID; nullopt for another OID.
std::optional<MessageKind> KindOf(std::string_view content_type);

// Each reads the ContentInfo of `message` and its content of that type.
int ReadSignedData(ByteView message, SignedDataView* out);
int ReadEnvelopedData(ByteView message, EnvelopedDataView* out);
int ReadAuthenticatedData(ByteView message, AuthenticatedDataView* out);
int ReadDigestedData(ByteView message, DigestedDataView* out);

// The serial number representation of CertificateContext records: an
// INTEGER of up to 4 content octets as its 32-bit value in machine order
// (4 bytes), a longer one as its content octets.
std::vector<uint8_t> SerialRepresentation(ByteView integer_content);

}  // namespace velt::certkit::cms

#endif  // VELT_CERTKIT_CMS_CMS_READER_H_
