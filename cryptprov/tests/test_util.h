// Small helpers shared by the provider algorithm tests: feeding data in
// given pieces, and the shared test helpers (testing/) under short names.
#ifndef VELT_CRYPTPROV_TESTS_TEST_UTIL_H_
#define VELT_CRYPTPROV_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cryptprov/algorithms/algorithm.h"
#include "testing/bytes.h"
#include "testing/random.h"

namespace velt::cryptprov::testing {

using ::velt::testing::BytesOf;
using ::velt::testing::Hex;
using ::velt::testing::RandomBytes;
using ::velt::testing::TestSeed;

// Runs `piece(offset, size)` over [0, total) cut at the given sizes, the
// last piece taking whatever is left.
template <typename F>
void ForPieces(size_t total, const std::vector<size_t>& sizes, F piece) {
  size_t offset = 0;
  for (size_t i = 0; offset < total; ++i) {
    size_t n = i < sizes.size() ? std::min(sizes[i], total - offset) : total - offset;
    piece(offset, n);
    offset += n;
  }
}

// Encrypts (or decrypts) `in` with `cipher` cut into pieces of the sizes
// given, cycling through them.
inline std::vector<uint8_t> RunInPieces(StreamCipher& cipher, std::span<const uint8_t> in,
                                        const std::vector<size_t>& cycle, bool encrypt) {
  std::vector<uint8_t> out(in.size());
  size_t offset = 0;
  for (size_t i = 0; offset < in.size(); ++i) {
    size_t n = std::min(cycle[i % cycle.size()], in.size() - offset);
    if (encrypt) {
      cipher.Encrypt(in.subspan(offset, n), std::span(out).subspan(offset, n));
    } else {
      cipher.Decrypt(in.subspan(offset, n), std::span(out).subspan(offset, n));
    }
    offset += n;
  }
  return out;
}

inline std::vector<uint8_t> HashAll(HashFunction& hash, std::span<const uint8_t> data,
                                    size_t out_size = 0) {
  hash.Update(data);
  std::vector<uint8_t> out(out_size ? out_size : hash.size());
  hash.Final(out);
  return out;
}

}  // namespace velt::cryptprov::testing

#endif  // VELT_CRYPTPROV_TESTS_TEST_UTIL_H_
