// GOST R 34.11-94 hash (RFC 5831) with the substitution table as a parameter,
// and CALG_HSKARST, the same construction with the provider's own 32-round
// byte function in place of GOST 28147-89 inside the step function.
//
// Start vector zero unless set (the random generator starts from its state),
// 256-bit blocks, a zero-padded trailing block, then compressions with the
// bit length and with the 256-bit checksum. Every 256-bit value, the output
// included, is stored least significant byte first (as libgcrypt, nettle and
// OpenSSL's GOST engine store it), and the GOST 28147-89 keys and blocks
// inside follow gost28147.h.
//
// Objects are copyable (a duplicated hash continues independently), not
// thread-safe, and zero their state in Clear() and when destroyed.
#ifndef VELT_CRYPTPROV_ALGORITHMS_GOSTR3411_94_H_
#define VELT_CRYPTPROV_ALGORITHMS_GOSTR3411_94_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "cryptprov/algorithms/algorithm.h"
#include "cryptprov/algorithms/gost28147.h"

namespace velt::cryptprov {

class GostR341194 final : public HashFunction {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlockSize = 32;

  // GOST R 34.11-94 over GOST 28147-89 with `tables`, which must outlive the
  // object; by default CALG_TGR3411 (the provider's table).
  explicit GostR341194(const Gost28147Tables& tables = ProviderGost28147Tables());
  // CALG_HSKARST.
  static GostR341194 Hskarst();

  GostR341194(const GostR341194& other) = default;
  GostR341194& operator=(const GostR341194& other) = default;
  ~GostR341194() override { Clear(); }

  // Replaces the zero start vector; takes effect now and after every Final.
  void SetStartVector(std::span<const uint8_t, kSize> start);

  size_t size() const override { return kSize; }
  void Update(std::span<const uint8_t> data) override;
  void Final(std::span<uint8_t> out) override;
  void Reset() override;
  void Clear();

 private:
  struct OwnFunctionTag {};
  explicit GostR341194(OwnFunctionTag) { Reset(); }
  void Absorb(const uint8_t* block);  // Checksum and compression of a full block.
  void Compress(const uint8_t* m);

  const Gost28147Tables* gost_ = nullptr;  // Null for the provider's own function.
  uint8_t start_[kSize] = {};
  uint8_t h_[kSize] = {};
  uint64_t sigma_[4] = {};
  uint64_t length_ = 0;  // Bytes absorbed so far.
  uint8_t buffer_[kBlockSize] = {};
  size_t buffered_ = 0;
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_GOSTR3411_94_H_
