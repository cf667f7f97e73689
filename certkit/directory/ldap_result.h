// LDAP result codes (RFC 4511 4.1.9) the directory client and server use,
// the server's own codes 100-107, and the names written into log lines.
// Constants and a stateless function; thread-safe.
#ifndef VELT_CERTKIT_DIRECTORY_LDAP_RESULT_H_
#define VELT_CERTKIT_DIRECTORY_LDAP_RESULT_H_

#include <string_view>

namespace velt::certkit::ldap {

inline constexpr int kSuccess = 0;
inline constexpr int kOperationsError = 1;
inline constexpr int kProtocolError = 2;
inline constexpr int kSizeLimitExceeded = 4;
inline constexpr int kAdminLimitExceeded = 11;
inline constexpr int kInvalidAttributeSyntax = 21;
inline constexpr int kNoSuchObject = 32;
inline constexpr int kAliasProblem = 33;
inline constexpr int kInvalidDnSyntax = 34;
inline constexpr int kInvalidCredentials = 49;
inline constexpr int kInsufficientAccessRights = 50;
inline constexpr int kBusy = 51;
inline constexpr int kNamingViolation = 64;
inline constexpr int kEntryAlreadyExists = 68;
inline constexpr int kOther = 80;
// The server's own: a request that is not one BER value.
inline constexpr int kOperationError = 104;

// "success", "operationsError", ... ; "Unknown error" for codes without one.
std::string_view ResultName(int code);

}  // namespace velt::certkit::ldap

#endif  // VELT_CERTKIT_DIRECTORY_LDAP_RESULT_H_
