// Failures of the delivery protocol. A session ends on an EDSFatalError; an
// EDSLightError abandons the current exchange only (the session drains the
// input and goes on with the next round). Both carry a service error number
// (1000-1034) and a text, usually "<service error text> : <command name>".
#ifndef VELT_SERVICE_PROTOCOL_PROTOCOL_ERRORS_H_
#define VELT_SERVICE_PROTOCOL_PROTOCOL_ERRORS_H_

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "service/config/service_errors.h"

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

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_PROTOCOL_ERRORS_H_
