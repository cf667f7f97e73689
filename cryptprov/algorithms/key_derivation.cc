#include "cryptprov/algorithms/key_derivation.h"

#include <algorithm>
#include <cstring>

#include "cryptprov/algorithms/secure_bytes.h"
#include "cryptprov/algorithms/tg28147.h"

namespace velt::cryptprov {

void DeriveSessionKey(std::span<const uint8_t> hash_value, std::span<uint8_t, 64> key_material,
                      std::span<uint8_t, 8> iv) {
  uint8_t h[32] = {};
  // An empty value may come with a null pointer, which memcpy must not see.
  if (!hash_value.empty()) {
    std::memcpy(h, hash_value.data(), std::min<size_t>(hash_value.size(), sizeof(h)));
  }
  uint8_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(h[i] + h[i + 8] + h[i + 16] + h[i + 24]);
  uint8_t stream[72] = {};
  Gost28147Cfb cfb(ProviderGost28147Tables(), std::span<const uint8_t, 32>(h), v);
  cfb.Encrypt(stream, stream);
  std::memcpy(key_material.data(), stream, 64);
  std::memcpy(iv.data(), stream + 64, 8);
  SecureWipe(h, sizeof(h));
  SecureWipe(v, sizeof(v));
  SecureWipe(stream, sizeof(stream));
}

}  // namespace velt::cryptprov
