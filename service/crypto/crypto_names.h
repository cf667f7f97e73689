// Names as the PKI client takes them: zero-terminated texts in fields of
// kCryptoNameField bytes.
#ifndef VELT_SERVICE_CRYPTO_CRYPTO_NAMES_H_
#define VELT_SERVICE_CRYPTO_CRYPTO_NAMES_H_

#include <array>
#include <cstring>
#include <string_view>

#include "service/crypto/crypto_errors.h"
#include "service/crypto/main_crypto.h"

namespace velt {

// The library's number for a parameter that does not fit its field.
inline constexpr int kCryptoBadParameter = 315;

using NameField = std::array<char, kCryptoNameField>;

// `name` in a zero-filled field with room for its terminator. A longer
// name is refused rather than cut: a cut name could select another
// participant's certificate.
inline NameField MakeNameField(std::string_view name) {
  if (name.size() >= kCryptoNameField || name.find('\0') != std::string_view::npos) {
    throw ECryptoPacketException(kCryptoBadParameter,
                                 "Имя участника длиннее 255 байт или содержит нулевой байт");
  }
  NameField field{};
  std::memcpy(field.data(), name.data(), name.size());
  return field;
}

}  // namespace velt

#endif  // VELT_SERVICE_CRYPTO_CRYPTO_NAMES_H_
