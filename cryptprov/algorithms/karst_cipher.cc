#include "cryptprov/algorithms/karst_cipher.h"

#include <cstring>

#include "common/byte_order.h"

namespace velt::cryptprov {

KarstCipher::KarstCipher(std::span<const uint8_t, kKeyMaterialSize> key_material,
                         std::span<const uint8_t, kIvSize> iv) {
  std::memcpy(key_material_, key_material.data(), kKeyMaterialSize);
  std::memcpy(iv_, iv.data(), kIvSize);
  Reset();
}

void KarstCipher::Reset() {
  std::memset(x_, 0, sizeof(x_));
  std::memcpy(x_, iv_, kIvSize);
  std::memcpy(k_, key_material_, sizeof(k_));
  key_update_ = KarstKeyUpdateGenerator(LoadLe32(key_material_ + 48), LoadLe32(key_material_ + 52),
                                        LoadLe32(key_material_ + 56));
  gamma_ = KarstGammaGenerator(LoadLe32(key_material_ + 60) + (LoadLe32(iv_) ^ LoadLe32(iv_ + 4)));
  position_ = 0;
}

void KarstCipher::Clear() {
  SecureWipe(key_material_, sizeof(key_material_));
  SecureWipe(iv_, sizeof(iv_));
  SecureWipe(x_, sizeof(x_));
  SecureWipe(k_, sizeof(k_));
  key_update_.Clear();
  gamma_.Clear();
  position_ = 0;
}

void KarstCipher::StartBlock() {
  KarstExpand(kKarstTables.cipher, k_, x_, 48);
  // Key update; it does not touch this block's gamma, so doing it now rather
  // than after the block keeps partial blocks simple.
  uint8_t head[8];
  for (int i = 0; i < 8; ++i) head[i] = k_[i] ^ key_update_.NextByte();
  std::memmove(k_, k_ + 8, 40);
  std::memcpy(k_ + 40, head, 8);
  SecureWipe(head, sizeof(head));
}

void KarstCipher::Run(std::span<const uint8_t> in, std::span<uint8_t> out, bool encrypt) {
  CheckSameLength(in, out);
  const uint8_t offset = kKarstTables.gamma_offset;
  const uint8_t* src = in.data();
  uint8_t* dst = out.data();
  for (size_t left = in.size(); left != 0; --left, ++src, ++dst) {
    if (position_ == 0) StartBlock();
    uint8_t gamma = static_cast<uint8_t>(x_[48 + position_] + (gamma_.NextByte() ^ offset));
    uint8_t c = encrypt ? static_cast<uint8_t>(*src ^ gamma) : *src;
    *dst = static_cast<uint8_t>(*src ^ gamma);
    x_[position_] = c;
    position_ = (position_ + 1) & 7;
  }
}

}  // namespace velt::cryptprov
