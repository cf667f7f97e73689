// libgcrypt as the reference for the number tests: numbers moved between our
// words and gcry_mpi_t, and random numbers from a seeded engine.
#ifndef VELT_CRYPTPROV_NUMBERS_TESTS_GCRYPT_REFERENCE_H_
#define VELT_CRYPTPROV_NUMBERS_TESTS_GCRYPT_REFERENCE_H_

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cryptprov/numbers/big_number.h"
#include "testing/gcrypt_init.h"

namespace velt::cryptprov::testing {

using ::velt::testing::InitGcrypt;

struct MpiDeleter {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiDeleter>;

inline Mpi NewMpi() { return Mpi(gcry_mpi_new(0)); }

inline Mpi ToMpi(std::span<const uint32_t> words) {
  // By hand: products are longer than the converters take.
  std::vector<uint8_t> be(words.size() * 4 + 1);
  for (size_t i = 0; i < words.size() * 4; ++i) {
    be[be.size() - 1 - i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  }
  gcry_mpi_t m = nullptr;
  gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr);
  return Mpi(m);
}

// The value of `m` in `word_count` words (the test fails on overflow).
inline std::vector<uint32_t> FromMpi(gcry_mpi_t m, size_t word_count) {
  std::vector<uint8_t> be(word_count * 4 + 8);
  size_t written = 0;
  gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), be.size(), &written, m);
  std::vector<uint32_t> words(word_count);
  EXPECT_LE(written, word_count * 4) << "reference result too long";
  if (written > word_count * 4) return words;
  std::vector<uint8_t> exact(be.begin(), be.begin() + static_cast<ptrdiff_t>(written));
  for (size_t i = 0; i < written; ++i) {
    words[i / 4] |= uint32_t{exact[written - 1 - i]} << (8 * (i % 4));
  }
  return words;
}

// A random number of exactly `bits` bits (top bit set), as words.
template <typename Engine>
std::vector<uint32_t> RandomNumber(Engine& rng, size_t bits) {
  std::vector<uint32_t> w((bits + 31) / 32);
  for (auto& x : w) x = static_cast<uint32_t>(rng());
  if (bits % 32 != 0) w.back() &= (uint32_t{1} << (bits % 32)) - 1;
  if (bits > 0) w[(bits - 1) / 32] |= uint32_t{1} << ((bits - 1) % 32);
  return w;
}

inline std::string HexWords(std::span<const uint32_t> w) {
  std::string s;
  char buf[9];
  for (size_t i = w.size(); i-- > 0;) {
    std::snprintf(buf, sizeof(buf), "%08x", w[i]);
    s += buf;
  }
  return s;
}

}  // namespace velt::cryptprov::testing

#endif  // VELT_CRYPTPROV_NUMBERS_TESTS_GCRYPT_REFERENCE_H_
