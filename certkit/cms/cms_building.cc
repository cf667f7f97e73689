/*
 * Builds and reads the small DER pieces that the message producers share. AttributeSetBuilder
 * gathers values per OID and sorts them only in EncodeContent. The free functions encode single
 * attribute values, turn received values back into text, and take fields out of certificates and
 * records. They also copy results into caller buffers under PutBytes' size-query rules. Encoding
 * errors surface as Failure, mostly with kEncoding or kTooSmall.
 */
#include "certkit/cms/cms_building.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "certkit/cms/cms_failure.h"
#include "certkit/der/name.h"
#include "certkit/der/time_text.h"
#include "common/der/der.h"
#include "platform/error.h"
#include "platform/text_encoding.h"

namespace velt::certkit::cms {

namespace {

// Orders DER encodings byte by byte, with a proper prefix first: {0x31} sorts before {0x31,0x01},
// since memcmp ties over one byte and the shorter one wins. The n==0 test keeps memcmp off empty
// buffers.
bool ByEncoding(const Bytes& a, const Bytes& b) {
  // X.690 11.6: compared as octet strings, the shorter padded with zeros.
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

}  // namespace

// Linear search on the exact OID text. An absent OID is appended, so the returned reference is
// good only until the next insertion.
AttributeSetBuilder::Attribute& AttributeSetBuilder::Find(std::string_view oid) {
  for (Attribute& a : attributes_) {
    if (a.oid == oid) return a;
  }
  attributes_.push_back({std::string(oid), {}});
  return attributes_.back();
}

void AttributeSetBuilder::CheckValue(std::span<const uint8_t> value) {
  der::Reader r(value);
  // The value must be one complete TLV with nothing after it: a value with one trailing byte fails
  // with kEncoding.
  if (!r.ReadAny() || !r.empty()) Fail(kEncoding);
}

void AttributeSetBuilder::Replace(std::string_view oid, Bytes value) {
  CheckValue(value);
  Attribute& a = Find(oid);
  a.values.clear();
  a.values.push_back(std::move(value));
}

void AttributeSetBuilder::Append(std::string_view oid, Bytes value) {
  CheckValue(value);
  Find(oid).values.push_back(std::move(value));
}

Bytes AttributeSetBuilder::EncodeContent() const {
  std::vector<Bytes> encoded;
  for (const Attribute& a : attributes_) {
    // Sorts a copy, so the builder keeps insertion order and the method stays const.
    std::vector<Bytes> values = a.values;
    std::sort(values.begin(), values.end(), ByEncoding);
    der::Writer w;
    try {
      w.AddNested(der::kSequence, [&](der::Writer& s) {
        s.AddOid(a.oid);
        s.AddNested(der::kSet, [&](der::Writer& set) {
          for (const Bytes& v : values) set.AddRaw(v);
        });
      });
    } catch (const Error&) {
      // An OID text the writer cannot encode becomes kEncoding.
      Fail(kEncoding);
    }
    encoded.push_back(w.Take());
  }
  std::sort(encoded.begin(), encoded.end(), ByEncoding);
  Bytes out;
  for (const Bytes& e : encoded) out.insert(out.end(), e.begin(), e.end());
  return out;
}

Bytes OidValue(std::string_view oid) {
  der::Writer w;
  try {
    w.AddOid(oid);
  } catch (const Error&) {
    Fail(kEncoding);
  }
  return w.Take();
}

Bytes OctetValue(std::span<const uint8_t> bytes) {
  der::Writer w;
  w.Add(der::kOctetString, bytes);
  return w.Take();
}

Bytes TimeValue(std::string_view time) {
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(time.data()), time.size());
  der::Writer w;
  // Only the length picks the time type; the characters are not checked here.
  if (time.size() == 13) {
    w.Add(der::kUtcTime, bytes);
  } else if (time.size() == 15) {
    w.Add(der::kGeneralizedTime, bytes);
  } else {
    Fail(kEncoding);
  }
  return w.Take();
}

Bytes TextValue(std::string_view utf8) {
  std::string cp1251;
  try {
    cp1251 = Utf8ToCp1251(utf8);
  } catch (const Error&) {
    Fail(kEncoding);
  }
  der::Writer w;
  w.Add(der::kPrintableString,
        std::span(reinterpret_cast<const uint8_t*>(cp1251.data()), cp1251.size()));
  return w.Take();
}

std::string NowText() { return TimeTextOf(std::time(nullptr)); }

std::string TimeText(ByteView value_tlv) {
  der::Reader r(value_tlv);
  auto e = r.ReadAny();
  // Any other tag or a trailing element gives an empty string, as does a time that
  // UniversalTimeText cannot read.
  if (!e || !r.empty() || (e->tag != der::kUtcTime && e->tag != der::kGeneralizedTime)) return {};
  const std::string_view text(reinterpret_cast<const char*>(e->content.data()), e->content.size());
  return UniversalTimeText(text).value_or("");
}

std::string TextOf(ByteView value_tlv) {
  der::Reader r(value_tlv);
  auto e = r.ReadAny();
  if (!e || !r.empty()) return {};
  auto text = StringValueText(e->tag, e->content);
  if (!text) return {};
  // A text handed back is one line: control characters would let a peer
  // forge what a caller prints after it.
  for (char& c : *text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return *text;
}

Bytes NameOfText(std::string_view text) {
  Bytes name;
  if (TextToName(text, &name) != kNameOk) Fail(kEncoding);
  return name;
}

std::string CompactName(std::string_view text) {
  return FormatName(SplitName(text), NameSpelling::kCompact);
}

std::string CompactNameOfDer(ByteView name_der) {
  std::string text;
  if (NameToText(name_der, &text) != kNameOk) return {};
  return CompactName(text);
}

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { version [0] OPTIONAL,
//   serialNumber INTEGER, signature, issuer Name, validity, subject Name, ... }, ... }
CertificateParts PartsOf(std::span<const uint8_t> certificate_der) {
  // Any definite length is accepted here, and every failure to read reports kTooSmall. The
  // returned views point into certificate_der.
  der::Reader outer(certificate_der, der::Lengths::kAnyDefinite);
  auto certificate = outer.Enter(der::kSequence);
  if (!certificate || !outer.empty()) Fail(kTooSmall);
  auto tbs = certificate->Enter(der::kSequence);
  if (!tbs) Fail(kTooSmall);
  (void)tbs->SkipIf(0xA0);
  CertificateParts parts;
  auto serial = tbs->Read(der::kInteger);
  auto signature = tbs->ReadAny();
  auto issuer = tbs->ReadAny();
  auto validity = tbs->ReadAny();
  auto subject = tbs->ReadAny();
  if (!serial || serial->empty() || !signature || !issuer || issuer->tag != der::kSequence ||
      !validity || !subject || subject->tag != der::kSequence) {
    Fail(kTooSmall);
  }
  parts.serial = *serial;
  parts.issuer = issuer->whole;
  parts.subject = subject->whole;
  return parts;
}

std::span<const uint8_t> SerialOf(const CertificateContext& context) {
  // Clamps the record's stated length to its array, so a length above the array's size reads only
  // the array.
  return std::span(context.serial_number,
                   std::min<size_t>(context.serial_length, sizeof context.serial_number));
}

std::span<const uint8_t> CertificateOf(const CertificateContext& context) {
  return std::span(context.certificate,
                   std::min<size_t>(context.certificate_length, sizeof context.certificate));
}

std::span<const uint8_t> PublicKeyOf(const CertificateContext& context) {
  return std::span(context.public_key,
                   std::min<size_t>(context.public_key_length, sizeof context.public_key));
}

bool SameSerial(const CertificateContext& context, std::span<const uint8_t> serial) {
  const auto own = SerialOf(context);
  return own.size() == serial.size() && std::equal(own.begin(), own.end(), serial.begin());
}

int PutText(std::string_view text, char* field, size_t size) {
  if (field == nullptr) return 0;
  // The NUL needs room too: a 5-character text with size 5 returns kTooSmall and leaves the field
  // as it was.
  if (text.size() + 1 > size) return kTooSmall;
  if (!text.empty()) std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return 0;
}

int PutBytes(std::span<const uint8_t> bytes, uint8_t* out, uint32_t* length) {
  if (length == nullptr) return kNullArgument;
  if (bytes.size() > UINT32_MAX) return kTooSmall;
  const uint32_t capacity = *length;
  *length = static_cast<uint32_t>(bytes.size());
  if (out == nullptr) return 0;
  if (bytes.size() > capacity) return kTooSmall;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return 0;
}

Bytes SetOf(ByteView content) {
  Bytes out;
  der::AppendHeader(der::kSet, content.size(), out);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Framed FramedContentInfo(std::string_view type, Framed content) {
  // The [0] EXPLICIT wrapper around content goes inside the SEQUENCE, after the type OID.
  return Wrap(der::kSequence, OidValue(type), Wrap(0xA0, {}, std::move(content)));
}

int PutFramed(const Framed& message, uint8_t* out, uint32_t* length) {
  if (length == nullptr) return kNullArgument;
  if (message.size() > UINT32_MAX) return kTooSmall;
  const uint32_t capacity = *length;
  *length = static_cast<uint32_t>(message.size());
  if (out == nullptr) return 0;
  if (message.size() > capacity) return kTooSmall;
  message.WriteTo(out);
  return 0;
}

}  // namespace velt::certkit::cms
