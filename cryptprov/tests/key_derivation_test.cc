// Session key derivation from a hash value.
#include "cryptprov/algorithms/key_derivation.h"

#include <gtest/gtest.h>

#include "cryptprov/algorithms/gost28147.h"
#include "cryptprov/algorithms/tg28147.h"
#include "cryptprov/tests/test_util.h"
#include "cryptprov/tests/vector_file.h"

namespace velt::cryptprov {
namespace {

using testing::Hex;
using testing::RandomBytes;

TEST(DeriveSessionKey, SameHashValueGivesSameKeyAndVector) {
  std::mt19937_64 rng(testing::TestSeed(3));
  auto value = RandomBytes(rng, 32);
  uint8_t k1[64], k2[64], v1[8], v2[8];
  DeriveSessionKey(value, k1, v1);
  DeriveSessionKey(value, k2, v2);
  EXPECT_EQ(Hex(k1, 64), Hex(k2, 64));
  EXPECT_EQ(Hex(v1, 8), Hex(v2, 8));
  value[31] ^= 1;
  DeriveSessionKey(value, k2, v2);
  EXPECT_NE(Hex(k1, 64), Hex(k2, 64));
}

TEST(DeriveSessionKey, UsesOnlyTheFirst32BytesAndPadsShortValues) {
  std::mt19937_64 rng(testing::TestSeed(4));
  auto value = RandomBytes(rng, 64);
  std::vector<uint8_t> head(value.begin(), value.begin() + 32);
  uint8_t k1[64], k2[64], v1[8], v2[8];
  DeriveSessionKey(value, k1, v1);
  DeriveSessionKey(head, k2, v2);
  EXPECT_EQ(Hex(k1, 64), Hex(k2, 64));
  EXPECT_EQ(Hex(v1, 8), Hex(v2, 8));

  std::vector<uint8_t> sha1_sized(value.begin(), value.begin() + 20), padded = sha1_sized;
  padded.resize(32, 0);
  DeriveSessionKey(sha1_sized, k1, v1);
  DeriveSessionKey(padded, k2, v2);
  EXPECT_EQ(Hex(k1, 64), Hex(k2, 64));
}

TEST(DeriveSessionKey, AnEmptyValueIsAllZeros) {
  const std::vector<uint8_t> zeros(32, 0);
  uint8_t k1[64], k2[64], v1[8], v2[8];
  DeriveSessionKey(std::span<const uint8_t>(), k1, v1);
  DeriveSessionKey(zeros, k2, v2);
  EXPECT_EQ(Hex(k1, 64), Hex(k2, 64));
  EXPECT_EQ(Hex(v1, 8), Hex(v2, 8));
}

TEST(DeriveSessionKey, IsTheFeedbackStreamOfZerosUnderTheHashAndItsFoldedVector) {
  uint8_t h[32];
  for (int i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(0x11 * (i % 16) + i);
  uint8_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(h[i] + h[i + 8] + h[i + 16] + h[i + 24]);
  Gost28147Cfb cfb(ProviderGost28147Tables(), h, v);
  uint8_t stream[72] = {};
  cfb.Encrypt(stream, stream);
  uint8_t key[64], iv[8];
  DeriveSessionKey(h, key, iv);
  EXPECT_EQ(Hex(key, 64), Hex(stream, 64));
  EXPECT_EQ(Hex(iv, 8), Hex(stream + 64, 8));
}

}  // namespace
}  // namespace velt::cryptprov
