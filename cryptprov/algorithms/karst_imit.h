// CALG_CRKARST_IMIT, the provider's own imitation (MAC): two 40-byte
// registers; every 8-byte block is XORed into the first 8 bytes of both, each
// register is expanded 32 rounds under its half of the 64-byte key material
// with its own substitutions, and its last 8 bytes become its new first 8.
// A trailing partial block is padded with zeros; the 16-byte value is the
// first register then the second; no data gives 16 zero bytes. The session
// key's vector is not used.
//
// Not thread-safe; zeroes its key and registers in Clear() and when destroyed.
#ifndef VELT_CRYPTPROV_ALGORITHMS_KARST_IMIT_H_
#define VELT_CRYPTPROV_ALGORITHMS_KARST_IMIT_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "cryptprov/algorithms/algorithm.h"

namespace velt::cryptprov {

class KarstImit final : public HashFunction {
 public:
  static constexpr size_t kKeyMaterialSize = 64;
  static constexpr size_t kSize = 16;

  explicit KarstImit(std::span<const uint8_t, kKeyMaterialSize> key_material);
  ~KarstImit() override { Clear(); }
  KarstImit(const KarstImit&) = default;
  KarstImit& operator=(const KarstImit&) = default;

  size_t size() const override { return kSize; }
  void Update(std::span<const uint8_t> data) override;
  void Final(std::span<uint8_t> out) override;
  void Reset() override;
  void Clear();

 private:
  void Block(const uint8_t* block);

  uint8_t key_[kKeyMaterialSize];
  uint8_t r1_[40];
  uint8_t r2_[40];
  uint8_t pending_[8];
  size_t pending_size_ = 0;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_KARST_IMIT_H_
