// Error numbers of the delivery service (1000-1034) and their texts, used by
// the protocol for its exceptions and by the automation objects as the text
// of their errors. Also the service's own HRESULTs.
#ifndef VELT_SERVICE_CONFIG_SERVICE_ERRORS_H_
#define VELT_SERVICE_CONFIG_SERVICE_ERRORS_H_

#include <cstdint>
#include <string>

namespace velt {

enum ServiceError : int {
  kErrUnformalized = 1000,
  kErrIdentification = 1001,
  kErrSystemSocket = 1003,
  kErrUnexpectedCommand = 1004,
  kErrAuthorization = 1005,
  kErrAuthorizationFailed = 1006,
  kErrIdentityBuild = 1007,
  kErrBufferTooSmall = 1009,
  kErrCryptoNotInitialized = 1011,
  kErrUnexpectedRequestSize = 1012,
  kErrEmptyParameterLength = 1019,
  kErrNoIncomingMessage = 1020,
  kErrBadPriority = 1021,
  kErrBadDateTime = 1022,
  kErrEmptyParameter = 1023,
  kErrNoBody = 1024,
  kErrCryptoNotReady = 1025,
  kErrBadCompression = 1026,
  kErrSenderNotKeyOwner = 1027,
  kErrBadCommand = 1028,  // "BadCommand" from the node; no text of its own
  kErrCertificateChanging = 1029,
  kErrBadIdentity = 1030,
  kErrNoDiskSpace = 1031,
  kErrMarshaling = 1032,
  kErrBadBufferSize = 1033,
  kErrTempFileMissing = 1034,
};

// The service is closing: members with a closing check fail with this code
// and "The service is being closed. Please, wait.".
constexpr int32_t kHrServiceClosing = static_cast<int32_t>(0x8004040E);
constexpr int32_t kHrServiceError = static_cast<int32_t>(0x8004040F);

// Text of a service error number; empty for a number not in the table.
std::string ServiceErrorText(int code);

}  // namespace velt

#endif  // VELT_SERVICE_CONFIG_SERVICE_ERRORS_H_
