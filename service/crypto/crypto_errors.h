// Failures of the service's crypto layer. Every one carries the PKI client's
// number (300-399, or a code of the lower library passed through) or a size
// error of the service (1011-1018), and the text "(<number>) <text>".
//
// ECryptoSysException concerns the local crypto system or a named party
// (our keys, our stores, a recipient's certificate); ECryptoPacketException
// concerns the data being processed (a message that is not signed, a
// damaged envelope). Callers that only report use ECryptoException.
#ifndef VELT_SERVICE_CRYPTO_CRYPTO_ERRORS_H_
#define VELT_SERVICE_CRYPTO_CRYPTO_ERRORS_H_

#include <string>

#include "platform/error.h"

namespace velt {

class ECryptoException : public Error {
 public:
  ECryptoException(int code, const std::string& text)
      : Error(code, "(" + std::to_string(code) + ") " + text) {}
  // The class name as the logs and the bus errors give it.
  virtual const char* ClassName() const { return "ECryptoException"; }
};

class ECryptoSysException : public ECryptoException {
 public:
  using ECryptoException::ECryptoException;
  const char* ClassName() const override { return "ECryptoSysException"; }
};

class ECryptoPacketException : public ECryptoException {
 public:
  using ECryptoException::ECryptoException;
  const char* ClassName() const override { return "ECryptoPacketException"; }
};

}  // namespace velt

#endif  // VELT_SERVICE_CRYPTO_CRYPTO_ERRORS_H_
