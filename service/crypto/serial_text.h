// Serial numbers as hexadecimal texts (CMSBinToHex).
#ifndef VELT_SERVICE_CRYPTO_SERIAL_TEXT_H_
#define VELT_SERVICE_CRYPTO_SERIAL_TEXT_H_

#include <string_view>

namespace velt {

// Whether two serial texts name the same number. A certificate's serial is
// a DER INTEGER, which gains a leading 00 byte when its first bit is set,
// while the key's number is the bare digest: leading zero bytes do not
// count.
inline bool SameSerialText(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    while (s.size() > 2 && s.substr(0, 2) == "00") s.remove_prefix(2);
    return s;
  };
  return !a.empty() && strip(a) == strip(b);
}

}  // namespace velt

#endif  // VELT_SERVICE_CRYPTO_SERIAL_TEXT_H_
