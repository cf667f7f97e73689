// Probable-prime test for the provider's numbers: trial division by the
// primes below 2,000, then Miller-Rabin rounds with the first `rounds` primes
// as witnesses (deterministic, so a test or the group generator gives the same
// answer on every run). The candidates this serves are drawn at random or are
// published parameters, not chosen by an adversary. Stateless, thread-safe.
#ifndef VELT_CRYPTPROV_NUMBERS_PRIMALITY_H_
#define VELT_CRYPTPROV_NUMBERS_PRIMALITY_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace velt::cryptprov {

// True when n (up to 49 words) is a probable prime. Even numbers other than
// 2, 0 and 1 are not.
bool IsProbablePrime(std::span<const uint32_t> n, int rounds = 40);

// True when no prime below 2,000 divides n, other than n itself.
bool PassesTrialDivision(std::span<const uint32_t> n);

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_NUMBERS_PRIMALITY_H_
