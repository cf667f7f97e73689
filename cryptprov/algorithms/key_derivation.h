// Session key derivation from a hash value (CPDeriveKey): h is the first 32
// bytes of the value (a shorter value is padded with zeros), the vector v has
// v[i] = (h[i] + h[i+8] + h[i+16] + h[i+24]) mod 256 for i = 0..7, and 72
// zero bytes encrypted with GOST 28147-89 in the provider's cipher feedback
// under key h and vector v give 64 bytes of key material and then the
// 8-byte vector of the new key. Stateless and thread-safe.
#ifndef VELT_CRYPTPROV_ALGORITHMS_KEY_DERIVATION_H_
#define VELT_CRYPTPROV_ALGORITHMS_KEY_DERIVATION_H_

#include <cstdint>
#include <span>

namespace velt::cryptprov {

// REQUIRES: hash_value.size() <= 64.
void DeriveSessionKey(std::span<const uint8_t> hash_value, std::span<uint8_t, 64> key_material,
                      std::span<uint8_t, 8> iv);

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_KEY_DERIVATION_H_
