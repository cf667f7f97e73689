// The recipe that produced the provider's own discrete-logarithm groups
// (schemes/karst_groups.cc), kept so that anyone can re-derive them: the
// generator program prints the file and a test compares the values.
//
// Stream: SHA-512(seed || i as 4 bytes, most significant first) for
// i = 0, 1, 2, ..., concatenated; seed is the ASCII text kKarstGroupsSeed. A
// draw of n bytes takes the next n stream bytes as a number, most significant
// byte first. "Prime" means IsProbablePrime (numbers/primality.h, 40 rounds).
//
// Set 8, 512-bit safe prime: draw 64 bytes c; p' = (c >> 1) with bit 510 and
// bit 0 set; accept when p' and p = 2p' + 1 are prime, else draw again.
// g = 4 (the square of 2, so a quadratic residue, of order p').
// Set 3, 1,024-bit p with a 256-bit q: draw 32 bytes with bit 255 and bit 0 set
// until prime: q. Then draw 128 bytes x with bit 1023 set; p = x − (x mod 2q)
// + 1; accept when p has 1,024 bits and is prime, else draw again. g = h^((p −
// 1)/q) mod p for the first h = 2, 3, ... that gives g != 1.
#ifndef VELT_CRYPTPROV_TOOLS_KARST_GROUPS_DERIVATION_H_
#define VELT_CRYPTPROV_TOOLS_KARST_GROUPS_DERIVATION_H_

#include <cstdint>
#include <string>
#include <vector>

namespace velt::cryptprov {

inline constexpr char kKarstGroupsSeed[] = "velt cryptprov: own discrete-logarithm groups, set 1";

// All values most significant byte first, of the lengths of karst_groups.cc.
struct KarstGroups {
  std::vector<uint8_t> p3, q3, g3;
  std::vector<uint8_t> p8, g8, p8_prime;
};

KarstGroups DeriveKarstGroups();

// The groups as the C++ source committed in schemes/karst_groups.cc.
std::string FormatKarstGroups(const KarstGroups& groups);

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_TOOLS_KARST_GROUPS_DERIVATION_H_
