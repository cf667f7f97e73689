// Per-operation secrets drawn uniformly below a bound: the signature nonces of
// every scheme and the ElGamal wrap exponents.
//
// A secret taken as random bytes of the bound's word length and reduced (or
// used unreduced) modulo the bound is biased wherever the bound is not close
// to a power of two; lattice attacks turn such a bias over many signatures
// into the private key. Rejection sampling has no bias. Stateless and
// thread-safe as long as the random source is.
#ifndef VELT_CRYPTPROV_NUMBERS_UNIFORM_DRAW_H_
#define VELT_CRYPTPROV_NUMBERS_UNIFORM_DRAW_H_

#include <cstdint>
#include <functional>
#include <span>

namespace velt::cryptprov {

// Fills its span with random bytes.
using ByteSource = std::function<void(std::span<uint8_t>)>;

// Draws k uniformly in [1, bound − 1]: ceil(BitLength(bound) / 8) bytes from
// `random`, least significant first, with the bits above the bound's bit
// length cleared, drawn again while k is zero or not below the bound (fewer
// than two draws on average). Returns false when the bound is below 2, k is
// too short for it, or 128 draws in a row were refused (a broken source);
// k is then zero. The random bytes are wiped before returning.
[[nodiscard]] bool DrawBelow(const ByteSource& random, std::span<const uint32_t> bound,
                             std::span<uint32_t> k);

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_NUMBERS_UNIFORM_DRAW_H_
