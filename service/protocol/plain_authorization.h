// The two fixed texts of the plain authorization exchange, used while no
// crypto layer authenticates the session. Client and node must use the same
// texts; they prove nothing and are no secret.
//
//   node   -> client  "Authorization" X
//   client -> node    "Authorization" X ":" kPlainServerText
//   node   -> client  "RequestAuthorization"
//   client -> node    "Authorization" kPlainClientText
//   node   -> client  "Authorization" kPlainClientText ":" kPlainServerText
#ifndef VELT_SERVICE_PROTOCOL_PLAIN_AUTHORIZATION_H_
#define VELT_SERVICE_PROTOCOL_PLAIN_AUTHORIZATION_H_

#include <string_view>

namespace velt {

inline constexpr std::string_view kPlainClientText = "VELT-CLIENT-PLAIN-AUTH-01";
inline constexpr std::string_view kPlainServerText = "VELT-NODE-PLAIN-AUTH-0001";
static_assert(kPlainClientText.size() == 25 && kPlainServerText.size() == 25);

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_PLAIN_AUTHORIZATION_H_
