// Domain parameters of the provider's curve parameter sets: GOST R 34.10-2001
// CryptoPro-A, -B and -C (sets 11 to 13, RFC 4357 section 11.4) and NIST
// P-256, P-384 and P-521 (sets 27 to 29, FIPS 186-2 appendix D.1.2), all used
// with the GOST R 34.10-2001 equations.
//
// Values are held as the provider holds its domain parameters: most
// significant byte first (hexadecimal text here), read with the big-endian
// converter. Constant data; thread-safe.
#ifndef VELT_CRYPTPROV_NUMBERS_EC_PARAMETER_SETS_H_
#define VELT_CRYPTPROV_NUMBERS_EC_PARAMETER_SETS_H_

#include <cstddef>
#include <string_view>

namespace velt::cryptprov {

// A curve y^2 = x^3 + a·x + b over the prime p with base point (gx, gy) of
// prime order n (cofactor 1 for every set here).
struct EcCurveParameters {
  int set = 0;
  size_t nq = 0;                        // Words of private keys and signature halves.
  size_t np = 0;                        // Words of public keys (twice nq).
  std::string_view p, a, b, n, gx, gy;  // Hexadecimal, most significant first.
};

// The parameters of a curve set (11 to 13, 27 to 29), or null for any other
// set number.
const EcCurveParameters* CurveParametersForSet(int set);

// The example curve of GOST R 34.10-2001 (RFC 5832 section 7), for tests;
// its set number is 0.
const EcCurveParameters& GostTestCurveParameters();

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_NUMBERS_EC_PARAMETER_SETS_H_
