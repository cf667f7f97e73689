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
  generators_ = KarstGeneratorWords::FromRegisters(
      LoadLe32(key_material_ + 60) + (LoadLe32(iv_) ^ LoadLe32(iv_ + 4)),
      LoadLe32(key_material_ + 48), LoadLe32(key_material_ + 52), LoadLe32(key_material_ + 56));
  SecureWipe(mask_, sizeof(mask_));
  position_ = 0;
}

void KarstCipher::Clear() {
  SecureWipe(key_material_, sizeof(key_material_));
  SecureWipe(iv_, sizeof(iv_));
  SecureWipe(x_, sizeof(x_));
  SecureWipe(k_, sizeof(k_));
  SecureWipe(&generators_, sizeof(generators_));
  SecureWipe(mask_, sizeof(mask_));
  position_ = 0;
}

void KarstCipher::StartBlock(const KarstFastTables& fast, KarstNextBytesFunction next) {
  // The expansion is 48 rounds each waiting on the one before (x[t + 7] is
  // the last round's result), so its speed is the latency of one round: one
  // look-up in the combined table, x[t + 8] = x[t] ^ row(x[t + 5])[k[t] +
  // x[t + 1] + x[t + 7]], plus an add and an XOR. The row the round three
  // ahead reads is known now and is fetched into the cache meanwhile.
  uint32_t x[56];
  for (int i = 0; i < 8; ++i) x[i] = x_[i];
  uint8_t gamma[8], update[8];
#pragma GCC unroll 4
  for (int part = 0; part < 4; ++part) {
#pragma GCC unroll 12
    for (int t = 12 * part; t < 12 * part + 12; ++t) {
      const uint8_t* row = fast.cipher_combined[x[t + 5]];
      uint32_t a = k_[t] + x[t + 1];
      x[t + 8] = x[t] ^ row[(a + x[t + 7]) & 0xFF];
      const uint8_t* ahead = fast.cipher_combined[x[t + 8]];
      for (int line = 0; line < 256; line += 64) __builtin_prefetch(ahead + line);
    }
    // Two bytes of each generator after every twelve rounds: they do not
    // depend on the rounds, so the processor works on them while the rounds
    // wait.
    next(fast, generators_, gamma + 2 * part, update + 2 * part, 2);
  }
  for (int i = 8; i < 56; ++i) x_[i] = static_cast<uint8_t>(x[i]);
  const uint8_t offset = kKarstTables.gamma_offset;
  for (int j = 0; j < 8; ++j) mask_[j] = static_cast<uint8_t>(x[48 + j] + (gamma[j] ^ offset));
  // Key update; it does not touch this block's gamma, so doing it now rather
  // than after the block keeps partial blocks simple.
  uint8_t head[8];
  for (int i = 0; i < 8; ++i) head[i] = k_[i] ^ update[i];
  std::memmove(k_, k_ + 8, 40);
  std::memcpy(k_ + 40, head, 8);
  SecureWipe(head, sizeof(head));
  SecureWipe(gamma, sizeof(gamma));
  SecureWipe(update, sizeof(update));
  SecureWipe(x, sizeof(x));
}

void KarstCipher::Run(std::span<const uint8_t> in, std::span<uint8_t> out, bool encrypt) {
  CheckSameLength(in, out);
  const KarstFastTables& fast = GetKarstFastTables();
  const KarstNextBytesFunction next = GetKarstNextBytes();
  const uint8_t* src = in.data();
  uint8_t* dst = out.data();
  size_t left = in.size();
  auto one_byte = [&] {
    uint8_t p = *src++;
    uint8_t c = static_cast<uint8_t>(p ^ mask_[position_]);
    *dst++ = c;
    x_[position_] = encrypt ? c : p;
    position_ = (position_ + 1) & 7;
    --left;
  };
  // The rest of a block a previous call opened.
  while (position_ != 0 && left != 0) one_byte();
  // Whole blocks.
  for (; left >= 8; left -= 8, src += 8, dst += 8) {
    StartBlock(fast, next);
    uint8_t c[8];
    for (int j = 0; j < 8; ++j) c[j] = static_cast<uint8_t>(src[j] ^ mask_[j]);
    std::memcpy(x_, encrypt ? c : src, 8);
    std::memcpy(dst, c, 8);
  }
  // A trailing partial block opens the next block.
  if (left != 0) {
    StartBlock(fast, next);
    while (left != 0) one_byte();
  }
}

}  // namespace velt::cryptprov
