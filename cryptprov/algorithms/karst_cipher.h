// CALG_CRKARST, the provider's own cipher: byte-granular cipher feedback over
// a byte-wise block expansion whose round keys are renewed after every block.
//
// State: a 56-byte expansion buffer whose first 8 bytes are the feedback
// register (starting as the vector), 48 round-key bytes (key material bytes
// 0..47), the key-update generator (key material words 12, 13, 14, each read
// least significant byte first) and the gamma generator (word 15 plus the XOR
// of the vector's two words, modulo 2^32). Each block: expand the register
// under the round keys, the gamma is bytes 48..55, each data byte is XORed
// with (gamma byte + (gamma generator byte XOR the gamma offset)) mod 256,
// the register takes the ciphertext; the first 8 round-key bytes are XORed
// with key-update bytes and the 48 bytes rotate left by 8. A partial block
// does the expansion and the key update at once and the next call continues
// inside it, so any split of the data gives the same output.
//
// Speed: both generators move a byte (eight steps) at a time from tables
// (karst_generators.h), and a block's sixteen generator bytes are computed
// between the rounds of its expansion, whose 48 dependent rounds (each one
// table look-up) are the longest chain of the cipher; encryption cannot
// overlap blocks, as each waits for the last one's ciphertext. The gamma
// generator's eight bytes for a block are drawn when the block starts; a
// message split inside the block uses them in turn, the same bytes the
// one-byte-per-data-byte rule gives.
//
// Not thread-safe; zeroes its key and state in Clear() and when destroyed.
#ifndef VELT_CRYPTPROV_ALGORITHMS_KARST_CIPHER_H_
#define VELT_CRYPTPROV_ALGORITHMS_KARST_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "cryptprov/algorithms/algorithm.h"
#include "cryptprov/algorithms/karst_generators.h"

namespace velt::cryptprov {

class KarstCipher final : public StreamCipher {
 public:
  static constexpr size_t kKeyMaterialSize = 64;
  static constexpr size_t kIvSize = 8;

  KarstCipher(std::span<const uint8_t, kKeyMaterialSize> key_material,
              std::span<const uint8_t, kIvSize> iv);
  ~KarstCipher() override { Clear(); }
  KarstCipher(const KarstCipher&) = delete;
  KarstCipher& operator=(const KarstCipher&) = delete;

  void Encrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override { Run(in, out, true); }
  void Decrypt(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    Run(in, out, false);
  }
  void Reset() override;
  void Clear();

 private:
  void Run(std::span<const uint8_t> in, std::span<uint8_t> out, bool encrypt);
  // Expansion, the block's gamma (into mask_) and the key update.
  void StartBlock(const KarstFastTables& fast, KarstNextBytesFunction next);

  uint8_t key_material_[kKeyMaterialSize];
  uint8_t iv_[kIvSize];
  uint8_t x_[56];
  uint8_t k_[48];
  KarstGeneratorWords generators_;  // Gamma G; key update A, B, W.
  uint8_t mask_[8];                 // What each byte of the block is XORed with.
  size_t position_ = 0;             // Bytes of the current block used (0..7).
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_KARST_CIPHER_H_
