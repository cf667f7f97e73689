// What the producing functions share: the attribute set builder, the
// attribute values, the identifiers taken from certificate records, and
// the texts handed back to callers within their fields. Internal to
// certkit/cms. Failures raise Failure (cms_failure.h). Stateless apart from
// the builder object; thread-safe.
#ifndef VELT_CERTKIT_CMS_CMS_BUILDING_H_
#define VELT_CERTKIT_CMS_CMS_BUILDING_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certkit/cms/cms_reader.h"
#include "certkit/cms/framed.h"
#include "certkit/store/certificate_records.h"

namespace velt::certkit::cms {

using Bytes = std::vector<uint8_t>;

// SET OF Attribute. Replace drops the attribute's values first; Append adds
// a value to the attribute (made when absent). The encoding puts the
// attributes and the values of each in DER order (X.690 11.6: a SET OF is
// sorted by its elements' encodings), so that the bytes a signature covers
// are the bytes any DER reader re-encodes.
class AttributeSetBuilder {
 public:
  void Replace(std::string_view oid, Bytes value);
  void Append(std::string_view oid, Bytes value);
  // The attribute value of the table's rule: a value given as DER must be
  // one well-formed TLV of exactly its length (365 otherwise).
  static void CheckValue(std::span<const uint8_t> value);
  // The SET's content (each Attribute, sorted).
  Bytes EncodeContent() const;

 private:
  struct Attribute {
    std::string oid;
    std::vector<Bytes> values;
  };
  Attribute& Find(std::string_view oid);
  std::vector<Attribute> attributes_;
};

// Attribute values: OBJECT IDENTIFIER, OCTET STRING, the signing time (13
// characters UTCTime, 15 GeneralizedTime, any other length 365) and a text
// as PrintableString holding its Windows-1251 bytes.
Bytes OidValue(std::string_view oid);
Bytes OctetValue(std::span<const uint8_t> bytes);
Bytes TimeValue(std::string_view time);
Bytes TextValue(std::string_view utf8);
// The current UTC time as "YYYYMMDDhhmmssZ".
std::string NowText();

// The texts of attribute values as callers get them: a signing time as its
// 15-character form; a text value in UTF-8. Empty when it does not read.
std::string TimeText(ByteView value_tlv);
std::string TextOf(ByteView value_tlv);

// The DER Name of a name text (365 when it cannot be encoded).
Bytes NameOfText(std::string_view text);
// "C=%s;O=%s;CN=%s" of a name text, and of a DER Name (empty when the
// Name does not read as a text).
std::string CompactName(std::string_view text);
std::string CompactNameOfDer(ByteView name_der);

// IssuerAndSerialNumber from a certificate: the issuer Name and serial
// INTEGER as they stand in it, and its subject Name (347 when the
// certificate does not read).
struct CertificateParts {
  ByteView issuer;
  ByteView serial;  // INTEGER content
  ByteView subject;
};
CertificateParts PartsOf(std::span<const uint8_t> certificate_der);

// The whole identifier of a context: its serial bytes as the record holds
// them. Serials compare whole: equal length and equal bytes.
bool SameSerial(const CertificateContext& context, std::span<const uint8_t> serial);
std::span<const uint8_t> SerialOf(const CertificateContext& context);
std::span<const uint8_t> CertificateOf(const CertificateContext& context);
std::span<const uint8_t> PublicKeyOf(const CertificateContext& context);

// The text of a fixed field of a record: up to its NUL or its end.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string_view(field, n);
}

// Copies `text` and its NUL into `field` of `size` bytes; 347 when it does
// not fit (nothing written). A null field is skipped.
int PutText(std::string_view text, char* field, size_t size);
// Copies `bytes` into `out` whose capacity is `*length`; the length needed
// goes back in `*length`. A null `out` asks for the length (0); 347 when
// it does not fit.
int PutBytes(std::span<const uint8_t> bytes, uint8_t* out, uint32_t* length);

// What signed and authenticated attributes are signed or MACed as: their
// content under the SET tag (RFC 5652 5.4, 9.2), not under their [n].
Bytes SetOf(ByteView content);

// ContentInfo { contentType, [0] EXPLICIT content }.
Framed FramedContentInfo(std::string_view type, Framed content);
// Writes a whole message into `out` of capacity `*length` (PutBytes rules).
int PutFramed(const Framed& message, uint8_t* out, uint32_t* length);

}  // namespace velt::certkit::cms

#endif  // VELT_CERTKIT_CMS_CMS_BUILDING_H_
