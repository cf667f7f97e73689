// The provider's GOST 28147-89 modes: the 64-bit cipher feedback used by
// CALG_TG28147 and by key derivation and wrapping, the CALG_TG28147 session
// cipher itself, and the two-chain imitation CALG_TG28147_IMIT.
//
// Cipher feedback (GOST 28147-89 "gamming with feedback"): the register
// starts as the 8-byte vector; each block's gamma is the 32-round encryption
// of the register, the data is XORed with it and the register takes the
// ciphertext. A trailing partial block keeps the rest of its gamma, and the
// next call continues inside it, so pieces of any length give the output of
// the whole message.
//
// Objects are not thread-safe and zero their keys and registers in Clear()
// and when destroyed.
#ifndef VELT_CRYPTPROV_ALGORITHMS_TG28147_H_
#define VELT_CRYPTPROV_ALGORITHMS_TG28147_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "cryptprov/algorithms/algorithm.h"
#include "cryptprov/algorithms/gost28147.h"

namespace velt::cryptprov {

// 64-bit CFB under a 32-byte GOST key.
class Gost28147Cfb final {
 public:
  static constexpr size_t kKeySize = Gost28147::kKeySize;
  static constexpr size_t kIvSize = 8;

  Gost28147Cfb(const Gost28147Tables& tables, std::span<const uint8_t, kKeySize> key,
               std::span<const uint8_t, kIvSize> iv);
  ~Gost28147Cfb() { Clear(); }
  Gost28147Cfb(const Gost28147Cfb&) = delete;
  Gost28147Cfb& operator=(const Gost28147Cfb&) = delete;

  // in and out may be the same buffer; an out of another size throws
  // velt::Error(kBadLength) (algorithm.h) before anything changes.
  void Encrypt(std::span<const uint8_t> in, std::span<uint8_t> out) { Run(in, out, true); }
  void Decrypt(std::span<const uint8_t> in, std::span<uint8_t> out) { Run(in, out, false); }
  // Back to the register = vector, no gamma in use.
  void Reset();
  void Clear();

 private:
  void Run(std::span<const uint8_t> in, std::span<uint8_t> out, bool encrypt);

  Gost28147 cipher_;
  uint8_t iv_[kIvSize];
  uint8_t register_[8];  // Ciphertext of the block in progress / last block.
  uint8_t gamma_[8];     // Gamma of the block in progress.
  size_t position_ = 0;  // Bytes of gamma_ already used (0 = no block open).
};

// CALG_TG28147: the cipher key is the byte-wise XOR of the two 32-byte halves
// of the 64-byte key material; the provider's substitution table (param-Z).
class Tg28147Cipher final : public StreamCipher {
 public:
  static constexpr size_t kKeyMaterialSize = 64;
  static constexpr size_t kIvSize = 8;

  Tg28147Cipher(std::span<const uint8_t, kKeyMaterialSize> key_material,
                std::span<const uint8_t, kIvSize> iv);

  void Encrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    cfb_.Encrypt(in, out);
  }
  void Decrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    cfb_.Decrypt(in, out);
  }
  void Reset() override { cfb_.Reset(); }

 private:
  Gost28147Cfb cfb_;
};

// CALG_TG28147_IMIT: two 16-round imitation chains, the first keyed by the
// first 32-byte half of the key material and the second by the second half;
// every 8-byte block is XORed into both registers (a trailing partial block
// padded with zeros); the 16-byte value is the first register then the
// second. No data gives 16 zero bytes.
class Tg28147Imit final : public HashFunction {
 public:
  static constexpr size_t kKeyMaterialSize = 64;
  static constexpr size_t kSize = 16;

  explicit Tg28147Imit(std::span<const uint8_t, kKeyMaterialSize> key_material,
                       const Gost28147Tables& tables = ProviderGost28147Tables());
  ~Tg28147Imit() override { Clear(); }

  size_t size() const override { return kSize; }
  void Update(std::span<const uint8_t> data) override;
  void Final(std::span<uint8_t> out) override;
  void Reset() override;
  void Clear();

 private:
  void Block(const uint8_t* block);

  Gost28147 first_;
  Gost28147 second_;
  uint8_t r1_[8];
  uint8_t r2_[8];
  uint8_t pending_[8];
  size_t pending_size_ = 0;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_TG28147_H_
