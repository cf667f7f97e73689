// Small helpers shared by the provider algorithm tests: seeded random bytes
// and feeding data in given pieces.
#ifndef VELT_CRYPTPROV_TESTS_TEST_UTIL_H_
#define VELT_CRYPTPROV_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cryptprov/algorithms/algorithm.h"

namespace velt::cryptprov::testing {

inline std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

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
