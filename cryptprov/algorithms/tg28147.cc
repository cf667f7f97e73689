#include "cryptprov/algorithms/tg28147.h"

#include <cstring>

#include "cryptprov/algorithms/block_feed.h"
#include "cryptprov/algorithms/secure_bytes.h"

namespace velt::cryptprov {

Gost28147Cfb::Gost28147Cfb(const Gost28147Tables& tables, std::span<const uint8_t, kKeySize> key,
                           std::span<const uint8_t, kIvSize> iv)
    : cipher_(tables, key) {
  std::memcpy(iv_, iv.data(), kIvSize);
  Reset();
}

void Gost28147Cfb::Reset() {
  std::memcpy(register_, iv_, sizeof(register_));
  SecureWipe(gamma_, sizeof(gamma_));
  position_ = 0;
}

void Gost28147Cfb::Clear() {
  cipher_.Clear();
  SecureWipe(iv_, sizeof(iv_));
  SecureWipe(register_, sizeof(register_));
  SecureWipe(gamma_, sizeof(gamma_));
  position_ = 0;
}

void Gost28147Cfb::Run(std::span<const uint8_t> in, std::span<uint8_t> out, bool encrypt) {
  CheckSameLength(in, out);
  const uint8_t* src = in.data();
  uint8_t* dst = out.data();
  size_t left = in.size();

  // Finish the block whose gamma a previous call opened.
  while (position_ != 0 && left != 0) {
    uint8_t c = encrypt ? static_cast<uint8_t>(*src ^ gamma_[position_]) : *src;
    *dst = static_cast<uint8_t>(*src ^ gamma_[position_]);
    register_[position_] = c;
    ++src, ++dst, --left;
    if (++position_ == 8) position_ = 0;
  }

  // Whole blocks, with the register kept in two words.
  if (left >= 8) {
    uint32_t r1 = LoadLe32(register_), r2 = LoadLe32(register_ + 4);
    // Decryption knows every gamma's input (the register, then the
    // ciphertext blocks before each), so it makes four gammas at a time.
    for (; !encrypt && left >= 32; left -= 32, src += 32, dst += 32) {
      uint32_t g1[4] = {r1, LoadLe32(src), LoadLe32(src + 8), LoadLe32(src + 16)};
      uint32_t g2[4] = {r2, LoadLe32(src + 4), LoadLe32(src + 12), LoadLe32(src + 20)};
      r1 = LoadLe32(src + 24);
      r2 = LoadLe32(src + 28);
      cipher_.EncryptWords4(g1, g2);
      for (int j = 0; j < 4; ++j) {
        StoreLe32(dst + 8 * j, LoadLe32(src + 8 * j) ^ g1[j]);
        StoreLe32(dst + 8 * j + 4, LoadLe32(src + 8 * j + 4) ^ g2[j]);
      }
    }
    for (; left >= 8; left -= 8, src += 8, dst += 8) {
      cipher_.EncryptWords(r1, r2);
      uint32_t p1 = LoadLe32(src), p2 = LoadLe32(src + 4);
      uint32_t c1 = p1 ^ r1, c2 = p2 ^ r2;
      StoreLe32(dst, c1);
      StoreLe32(dst + 4, c2);
      r1 = encrypt ? c1 : p1;
      r2 = encrypt ? c2 : p2;
    }
    StoreLe32(register_, r1);
    StoreLe32(register_ + 4, r2);
  }

  // A trailing partial block opens the next gamma.
  if (left != 0) {
    cipher_.EncryptBlock(register_, gamma_);
    for (; left != 0; ++src, ++dst, --left, ++position_) {
      uint8_t c = encrypt ? static_cast<uint8_t>(*src ^ gamma_[position_]) : *src;
      *dst = static_cast<uint8_t>(*src ^ gamma_[position_]);
      register_[position_] = c;
    }
  }
}

namespace {

// The cipher key of a 64-byte key material: XOR of its two halves.
struct FoldedKey {
  explicit FoldedKey(std::span<const uint8_t, 64> material) {
    for (size_t i = 0; i < 32; ++i) bytes[i] = material[i] ^ material[i + 32];
  }
  ~FoldedKey() { SecureWipe(bytes, sizeof(bytes)); }
  uint8_t bytes[32];
};

}  // namespace

Tg28147Cipher::Tg28147Cipher(std::span<const uint8_t, kKeyMaterialSize> key_material,
                             std::span<const uint8_t, kIvSize> iv)
    : cfb_(ProviderGost28147Tables(), std::span<const uint8_t, 32>(FoldedKey(key_material).bytes),
           iv) {}

Tg28147Imit::Tg28147Imit(std::span<const uint8_t, kKeyMaterialSize> key_material,
                         const Gost28147Tables& tables)
    : first_(tables, key_material.first<32>()), second_(tables, key_material.last<32>()) {
  Reset();
}

void Tg28147Imit::Reset() {
  SecureWipe(r1_, sizeof(r1_));
  SecureWipe(r2_, sizeof(r2_));
  SecureWipe(pending_, sizeof(pending_));
  pending_size_ = 0;
}

void Tg28147Imit::Clear() {
  Reset();
  first_.Clear();
  second_.Clear();
}

void Tg28147Imit::Block(const uint8_t* block) {
  for (int i = 0; i < 8; ++i) {
    r1_[i] ^= block[i];
    r2_[i] ^= block[i];
  }
  first_.ImitBlock(r1_);
  second_.ImitBlock(r2_);
}

void Tg28147Imit::Update(std::span<const uint8_t> data) {
  FeedBlocks(data, pending_, pending_size_, [this](const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += 8) Block(blocks);
  });
}

void Tg28147Imit::Final(std::span<uint8_t> out) {
  if (pending_size_ != 0) {
    std::memset(pending_ + pending_size_, 0, 8 - pending_size_);
    Block(pending_);
  }
  uint8_t value[kSize];
  std::memcpy(value, r1_, 8);
  std::memcpy(value + 8, r2_, 8);
  std::memcpy(out.data(), value, std::min(out.size(), kSize));
  SecureWipe(value, sizeof(value));
  Reset();
}

}  // namespace velt::cryptprov
