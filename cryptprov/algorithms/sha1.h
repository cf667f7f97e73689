// SHA-1 (FIPS 180-2), CALG_SHA1. Uses the processor's SHA extensions when it
// has them and portable code otherwise; both give the same values.
// Copyable, not thread-safe; zeroes its state in Clear() and when destroyed.
#ifndef VELT_CRYPTPROV_ALGORITHMS_SHA1_H_
#define VELT_CRYPTPROV_ALGORITHMS_SHA1_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "cryptprov/algorithms/algorithm.h"

namespace velt::cryptprov {

class Sha1 final : public HashFunction {
 public:
  static constexpr size_t kSize = 20;
  static constexpr size_t kBlockSize = 64;

  Sha1() { Reset(); }
  Sha1(const Sha1&) = default;
  Sha1& operator=(const Sha1&) = default;
  ~Sha1() override { Clear(); }

  size_t size() const override { return kSize; }
  void Update(std::span<const uint8_t> data) override;
  void Final(std::span<uint8_t> out) override;
  void Reset() override;
  void Clear();

  // For tests: whether the processor path is in use.
  static bool UsesShaExtensions();
  // For tests: forces the portable path (true) or the automatic choice.
  static void ForcePortableForTesting(bool portable);

 private:
  uint32_t state_[5];
  uint64_t length_ = 0;
  uint8_t buffer_[kBlockSize];
  size_t buffered_ = 0;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_SHA1_H_
