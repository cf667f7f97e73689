// The authentication token of the session handshake, a DER SEQUENCE {
//   PrintableString "_plexor_", INTEGER 256, PrintableString owner name,
//   SET { OCTET STRING a, OCTET STRING b }, OCTET STRING c,
//   OCTET STRING challenge }
// (a and b stay in that order inside the SET: the reader tells them apart
// by position). Internal to certkit/cms. Stateless; thread-safe.
#ifndef VELT_CERTKIT_CMS_AUTH_TOKEN_H_
#define VELT_CERTKIT_CMS_AUTH_TOKEN_H_

#include <optional>
#include <string>
#include <string_view>

#include "certkit/cms/cms_building.h"

namespace velt::certkit::cms {

struct AuthToken {
  std::string owner;  // UTF-8, "C=%s;O=%s;CN=%s"
  ByteView a, b, c, challenge;
};

// The encoded token (365 when the owner name cannot be written).
Bytes EncodeAuthToken(const AuthToken& token);
// The token of `der`: nullopt unless it is exactly one token.
std::optional<AuthToken> DecodeAuthToken(ByteView der);

}  // namespace velt::certkit::cms

#endif  // VELT_CERTKIT_CMS_AUTH_TOKEN_H_
