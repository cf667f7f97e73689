/*
 * Writes and reads the handshake token with the der Writer and Reader. Encoding emits the fields
 * in their fixed order, and decoding accepts only that exact layout, with the expected marker and
 * version and no trailing bytes. The decoded views point into the input buffer, so that buffer
 * must outlive the AuthToken.
 */
#include "certkit/cms/auth_token.h"

#include "certkit/der/name.h"
#include "common/der/der.h"

namespace velt::certkit::cms {

namespace {

constexpr char kMagic[] = "_plexor_";
constexpr uint64_t kTokenVersion = 256;

}  // namespace

Bytes EncodeAuthToken(const AuthToken& token) {
  const std::string_view magic(kMagic);
  der::Writer w;
  w.AddNested(der::kSequence, [&](der::Writer& t) {
    t.Add(der::kPrintableString,
          std::span(reinterpret_cast<const uint8_t*>(magic.data()), magic.size()));
    t.AddUnsigned(kTokenVersion);
    // The owner goes through TextValue, so a name that does not convert to Windows-1251 throws
    // kEncoding.
    t.AddRaw(TextValue(token.owner));
    t.AddNested(der::kSet, [&](der::Writer& s) {
      s.Add(der::kOctetString, token.a);
      s.Add(der::kOctetString, token.b);
    });
    t.Add(der::kOctetString, token.c);
    t.Add(der::kOctetString, token.challenge);
  });
  return w.Take();
}

std::optional<AuthToken> DecodeAuthToken(ByteView der) {
  der::Reader outer(der);
  auto t = outer.Enter(der::kSequence);
  if (!t || !outer.empty()) return std::nullopt;
  auto magic = t->Read(der::kPrintableString);
  auto version = t->ReadUnsigned();
  auto owner = t->ReadAny();
  if (!magic || !version || !owner || *version != kTokenVersion) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(magic->data()), magic->size()) != kMagic) {
    return std::nullopt;
  }
  auto blobs = t->Enter(der::kSet);
  if (!blobs) return std::nullopt;
  AuthToken token;
  auto a = blobs->Read(der::kOctetString);
  auto b = blobs->Read(der::kOctetString);
  if (!a || !b || !blobs->empty()) return std::nullopt;
  auto c = t->Read(der::kOctetString);
  auto challenge = t->Read(der::kOctetString);
  if (!c || !challenge || !t->empty()) return std::nullopt;
  // Any string tag is accepted for the owner here, and it is converted only after every other
  // field has read.
  auto text = StringValueText(owner->tag, owner->content);
  if (!text) return std::nullopt;
  token.owner = *text;
  token.a = *a;
  token.b = *b;
  token.c = *c;
  token.challenge = *challenge;
  return token;
}

}  // namespace velt::certkit::cms
