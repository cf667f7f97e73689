// SHA-512 (FIPS 180-2), CALG_SHA2_512.
// Copyable, not thread-safe; zeroes its state in Clear() and when destroyed.
#ifndef VELT_CRYPTPROV_ALGORITHMS_SHA512_H_
#define VELT_CRYPTPROV_ALGORITHMS_SHA512_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "cryptprov/algorithms/algorithm.h"

namespace velt::cryptprov {

class Sha512 final : public HashFunction {
 public:
  static constexpr size_t kSize = 64;
  static constexpr size_t kBlockSize = 128;

  Sha512() { Reset(); }
  Sha512(const Sha512&) = default;
  Sha512& operator=(const Sha512&) = default;
  ~Sha512() override { Clear(); }

  size_t size() const override { return kSize; }
  void Update(std::span<const uint8_t> data) override;
  void Final(std::span<uint8_t> out) override;
  void Reset() override;
  void Clear();

 private:
  uint64_t state_[8];
  uint64_t length_ = 0;  // Bytes; messages stay far below 2^61 bytes.
  uint8_t buffer_[kBlockSize];
  size_t buffered_ = 0;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_SHA512_H_
