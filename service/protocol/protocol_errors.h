// Failures of the delivery protocol. A session ends on an EDSFatalError; an
// EDSLightError abandons the current exchange only (the session drains the
// input and goes on with the next round). Both carry a service error number
// (1000-1034) and a text, usually "<service error text> : <command name>".
#ifndef VELT_SERVICE_PROTOCOL_PROTOCOL_ERRORS_H_
#define VELT_SERVICE_PROTOCOL_PROTOCOL_ERRORS_H_

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace velt {

class EDSProtocolError : public Error {
 public:
  using Error::Error;
};

class EDSFatalError : public EDSProtocolError {
 public:
  using EDSProtocolError::EDSProtocolError;
};

class EDSLightError : public EDSProtocolError {
 public:
  using EDSProtocolError::EDSProtocolError;
};

// Service error numbers used by the protocol.
inline constexpr int kErrUnformalized = 1000;     // "Неформализованная ошибка"
inline constexpr int kErrIdentification = 1001;   // "Идентификация не завершена"
inline constexpr int kErrSystemSocket = 1003;     // "Ошибка системного сокета"
inline constexpr int kErrUnexpectedCommand = 1004;
inline constexpr int kErrAuthorization = 1005;    // "Авторизация не завершена"
inline constexpr int kErrAuthorizationFailed = 1006;  // "Ошибка авторизации"
inline constexpr int kErrIdentityBuild = 1007;
inline constexpr int kErrBadCommand = 1028;
inline constexpr int kErrBadIdentity = 1030;

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_PROTOCOL_ERRORS_H_
