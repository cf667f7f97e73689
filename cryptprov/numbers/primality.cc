#include "cryptprov/numbers/primality.h"

#include <array>
#include <vector>

#include "cryptprov/numbers/big_number.h"
#include "cryptprov/numbers/montgomery.h"

namespace velt::cryptprov {
namespace {

const std::vector<uint32_t>& SmallPrimes() {
  static const std::vector<uint32_t> primes = [] {
    std::vector<uint32_t> out;
    for (uint32_t c = 2; c < 2000; ++c) {
      bool prime = true;
      for (uint32_t d : out) {
        if (d * d > c) break;
        if (c % d == 0) {
          prime = false;
          break;
        }
      }
      if (prime) out.push_back(c);
    }
    return out;
  }();
  return primes;
}

uint32_t ModSmall(std::span<const uint32_t> n, uint32_t d) {
  uint64_t rem = 0;
  for (size_t i = n.size(); i-- > 0;) rem = ((rem << 32) | n[i]) % d;
  return static_cast<uint32_t>(rem);
}

}  // namespace

bool PassesTrialDivision(std::span<const uint32_t> n) {
  const size_t words = SignificantWords(n);
  for (uint32_t p : SmallPrimes()) {
    if (ModSmall(n.first(words), p) == 0) return words == 1 && n[0] == p;
  }
  return true;
}

bool IsProbablePrime(std::span<const uint32_t> n, int rounds) {
  const size_t words = SignificantWords(n);
  if (words == 0 || words > kMaxWords) return false;
  n = n.first(words);
  if (words == 1 && n[0] < 2) return false;
  if (!PassesTrialDivision(n)) return false;
  if (words == 1 && n[0] < 2000 * 2000) return true;  // No factor up to its root.

  // n − 1 = d·2^s with d odd.
  BigNumber n_minus_1{}, d{};
  Sub(n, std::array<uint32_t, 1>{1}, std::span(n_minus_1).first(words));
  size_t s = 0;
  while (((n_minus_1[s / 32] >> (s % 32)) & 1u) == 0) ++s;
  ShiftRight(std::span(n_minus_1).first(words), s, std::span(d).first(words));

  const auto ctx = MontgomeryContext::Create(n);
  MontgomeryContext::Element minus_one, x, witness;
  ctx->ToMontgomery(std::span(n_minus_1).first(words), minus_one);
  const auto& primes = SmallPrimes();
  for (int round = 0; round < rounds && static_cast<size_t>(round) < primes.size(); ++round) {
    ctx->ToMontgomery(std::array<uint32_t, 1>{primes[static_cast<size_t>(round)]}, witness);
    ctx->Pow(witness, std::span(d).first(words), x);
    if (ctx->Equal(x, ctx->One()) || ctx->Equal(x, minus_one)) continue;
    bool composite = true;
    for (size_t i = 1; i < s; ++i) {
      ctx->Square(x, x);
      if (ctx->Equal(x, minus_one)) {
        composite = false;
        break;
      }
    }
    if (composite) return false;
  }
  return true;
}

}  // namespace velt::cryptprov
