// The modular arithmetic engine: one object per modulus, with the modular
// operations, the fixed-base power table and the cache of power tables for
// variable bases.
//
// Numbers are word spans as in big_number.h. Every output span must hold at
// least word_count() words and is written in full (words above the result
// zero). Operands may be given with any number of high zero words; an operand
// with more significant words than the modulus gives code 2 (the plain
// reduction takes up to kMaxProductWords). Codes: 0 success, 1 no inverse,
// 2 too long, 3 empty modulus, 5 missing output or table not built (also
// when memory for a table ran out).
//
// An odd modulus works through Montgomery arithmetic and its exponentiations
// do not branch on exponent bits; an even one (p − 1 of the 512-bit group)
// has the plain operations and an uncached Pow, but no tables.
//
// Thread-safety: the plain operations, Pow and FixedBasePow are const and may
// run concurrently. BuildFixedBaseTable must finish before FixedBasePow is
// first called (the table never changes afterwards). CachedPow takes the
// engine lock for its whole run.
#ifndef VELT_CRYPTPROV_NUMBERS_MODULAR_ENGINE_H_
#define VELT_CRYPTPROV_NUMBERS_MODULAR_ENGINE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "cryptprov/numbers/big_number.h"
#include "cryptprov/numbers/montgomery.h"

namespace velt::cryptprov {

class ModularEngine {
 public:
  static constexpr size_t kCacheSlots = 512;

  // Whether an exponent may be secret (the default: time independent of its
  // bits) or is public, as in verification (one multiplication per set bit).
  enum class Exponent { kSecret, kPublic };

  // Builds an engine for `modulus` (words, least significant first, or a byte
  // string most significant first). Fails with 2 above 49 words, 3 for an
  // empty modulus and 1 for a zero one; `out` is set only on success.
  static int Create(std::span<const uint32_t> modulus, std::unique_ptr<ModularEngine>& out);
  static int CreateFromBigEndian(std::span<const uint8_t> modulus,
                                 std::unique_ptr<ModularEngine>& out);

  ~ModularEngine();
  ModularEngine(const ModularEngine&) = delete;
  ModularEngine& operator=(const ModularEngine&) = delete;

  // Significant words of the modulus (n).
  size_t word_count() const { return words_; }
  std::span<const uint32_t> modulus() const { return std::span(modulus_.data(), words_); }
  // The Montgomery context of an odd modulus, null for an even one.
  const MontgomeryContext* montgomery() const { return mont_ ? &*mont_ : nullptr; }

  // r = a mod m; a may have up to kMaxProductWords words.
  int Reduce(std::span<const uint32_t> a, std::span<uint32_t> r) const;
  // r = (a + b), 2a, a − b, a·b, a² (mod m); operands are reduced first.
  int Add(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r) const;
  int Double(std::span<const uint32_t> a, std::span<uint32_t> r) const;
  int Sub(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r) const;
  int Mul(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r) const;
  int Square(std::span<const uint32_t> a, std::span<uint32_t> r) const { return Mul(a, a, r); }
  // r = a^(−1) mod m; 1 when a has none (zero included).
  int Inverse(std::span<const uint32_t> a, std::span<uint32_t> r) const;
  // r = gcd(a, b) (not reduced: any two numbers of up to 49 words).
  int Gcd(std::span<const uint32_t> a, std::span<const uint32_t> b, std::span<uint32_t> r) const;

  // Builds the fixed-base table for `base`: 32·n + 1 entries, entry i =
  // base^(2^i). Runs under the engine lock; call once, before FixedBasePow.
  int BuildFixedBaseTable(std::span<const uint32_t> base, size_t n);
  bool has_fixed_base_table() const { return !fixed_table_.entries.empty(); }
  // r = base^e with the fixed-base table (5 when it is not built, 2 when e
  // has a set bit beyond it). A zero exponent gives 1.
  int FixedBasePow(std::span<const uint32_t> e, std::span<uint32_t> r,
                   Exponent kind = Exponent::kSecret) const;
  // r = y^e through the cache of tables: the slots are searched in order for
  // y's table up to the first empty slot, which receives y's table on a miss;
  // when all slots are taken the slot (clock seconds) mod 512 is rebuilt for
  // y. Runs under the engine lock.
  int CachedPow(std::span<const uint32_t> y, std::span<const uint32_t> e, std::span<uint32_t> r,
                Exponent kind = Exponent::kSecret);
  // r = b^e without tables, for bases that change every time. b must span
  // exactly word_count() words (else 2). 0^0 = 1, 0^e = 0.
  int Pow(std::span<const uint32_t> b, std::span<const uint32_t> e, std::span<uint32_t> r) const;

  // For tests: replaces the clock that picks the replacement slot, and finds
  // the slot that holds y's table (empty when none does).
  void SetClockForTesting(std::function<std::time_t()> clock);
  std::optional<size_t> CacheSlotForTesting(std::span<const uint32_t> y);

 private:
  using Element = MontgomeryContext::Element;
  struct Table {
    BigNumber base{};  // Entry 0 in ordinary form, by which the slot is found.
    std::vector<Element> entries;
  };

  ModularEngine() = default;
  int CheckOutput(std::span<uint32_t> r) const;
  int CheckOperand(std::span<const uint32_t> a) const;
  // Fills `table` for the reduced base; 5 when memory runs out.
  int FillTable(std::span<const uint32_t> base, size_t n, Table& table) const;
  int PowWithTable(const Table& table, std::span<const uint32_t> e, std::span<uint32_t> r,
                   Exponent kind) const;

  BigNumber modulus_{};
  size_t words_ = 0;
  std::optional<MontgomeryContext> mont_;
  Table fixed_table_;  // Written once by BuildFixedBaseTable, read without the lock.

  std::mutex mu_;
  std::array<std::unique_ptr<Table>, kCacheSlots> cache_;  // Guarded by mu_.
  std::function<std::time_t()> clock_;                     // Guarded by mu_.
};

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_NUMBERS_MODULAR_ENGINE_H_
