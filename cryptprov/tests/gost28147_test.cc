// GOST 28147-89, its cipher feedback (CALG_TG28147) and two-chain imitation
// (CALG_TG28147_IMIT).
#include "cryptprov/algorithms/gost28147.h"

#include <gtest/gtest.h>

#include <array>

#include "cryptprov/algorithms/tg28147.h"
#include "cryptprov/tests/test_util.h"
#include "cryptprov/tests/vector_file.h"

namespace velt::cryptprov {
namespace {

using testing::BytesOf;
using testing::HashAll;
using testing::Hex;
using testing::RandomBytes;
using testing::RunInPieces;

TEST(Gost28147, MatchesKnownAnswers) {
  const Gost28147Tables z(kGost28147ParamZ);
  auto cases = testing::ReadVectorFile("gost28147.vec");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where());
    ASSERT_EQ(c.section, "Gost28147-ParamZ");
    auto key = c.Bytes("Key"), in = c.Bytes("In"), out = c.Bytes("Out");
    ASSERT_EQ(key.size(), 32u);
    Gost28147 cipher(z, std::span<const uint8_t, 32>(key.data(), 32));
    std::array<uint8_t, 8> block;
    cipher.EncryptBlock(in.data(), block.data());
    EXPECT_EQ(Hex(block.data(), 8), Hex(out));
    cipher.DecryptBlock(out.data(), block.data());
    EXPECT_EQ(Hex(block.data(), 8), Hex(in));
    EXPECT_TRUE(c.Unused().empty());
  }
}

TEST(Gost28147, ProviderTableIsParamZ) {
  const Gost28147Tables z(kGost28147ParamZ);
  std::mt19937_64 rng(testing::TestSeed(11));
  auto key = RandomBytes(rng, 32);
  auto block = RandomBytes(rng, 8);
  Gost28147 ours(ProviderGost28147Tables(), std::span<const uint8_t, 32>(key.data(), 32));
  Gost28147 expected(z, std::span<const uint8_t, 32>(key.data(), 32));
  uint8_t a[8], b[8];
  ours.EncryptBlock(block.data(), a);
  expected.EncryptBlock(block.data(), b);
  EXPECT_EQ(Hex(a, 8), Hex(b, 8));
}

struct CfbFixture : ::testing::Test {
  CfbFixture()
      : rng(testing::TestSeed(2024)), material(RandomBytes(rng, 64)), iv(RandomBytes(rng, 8)) {}
  Tg28147Cipher Make() {
    return Tg28147Cipher(std::span<const uint8_t, 64>(material.data(), 64),
                         std::span<const uint8_t, 8>(iv.data(), 8));
  }
  std::mt19937_64 rng;
  std::vector<uint8_t> material;
  std::vector<uint8_t> iv;
};

TEST_F(CfbFixture, ThirteenBytesInOneCallEqualFiveThenEight) {
  auto plain = RandomBytes(rng, 13);
  Tg28147Cipher whole = Make(), pieces = Make();
  EXPECT_EQ(Hex(RunInPieces(whole, plain, {13}, true)),
            Hex(RunInPieces(pieces, plain, {5, 8}, true)));
}

TEST_F(CfbFixture, EverySplitEncryptsAndDecryptsLikeTheWhole) {
  auto plain = RandomBytes(rng, 41);
  Tg28147Cipher reference = Make();
  auto cipher_text = RunInPieces(reference, plain, {plain.size()}, true);
  for (size_t first = 0; first <= plain.size(); ++first) {
    for (const std::vector<size_t>& rest :
         {std::vector<size_t>{plain.size()}, std::vector<size_t>{1}, std::vector<size_t>{3},
          std::vector<size_t>{8}, std::vector<size_t>{7, 2}}) {
      SCOPED_TRACE("first piece " + std::to_string(first) + ", then " + std::to_string(rest[0]));
      std::vector<size_t> cycle = {first};
      cycle.insert(cycle.end(), rest.begin(), rest.end());
      if (first == 0) cycle.erase(cycle.begin());
      Tg28147Cipher enc = Make(), dec = Make();
      EXPECT_EQ(Hex(RunInPieces(enc, plain, cycle, true)), Hex(cipher_text));
      EXPECT_EQ(Hex(RunInPieces(dec, cipher_text, cycle, false)), Hex(plain));
    }
  }
}

TEST_F(CfbFixture, ResetStartsAFreshMessage) {
  auto plain = RandomBytes(rng, 21);
  Tg28147Cipher cipher = Make();
  auto first = RunInPieces(cipher, plain, {21}, true);
  cipher.Reset();
  EXPECT_EQ(Hex(RunInPieces(cipher, plain, {21}, true)), Hex(first));
}

TEST_F(CfbFixture, CipherKeyIsTheXorOfTheHalves) {
  auto plain = RandomBytes(rng, 19);
  Tg28147Cipher original = Make();
  auto expected = RunInPieces(original, plain, {19}, true);
  // Swapping the halves, or XORing both with the same mask, keeps the key.
  std::vector<uint8_t> swapped(material.begin() + 32, material.end());
  swapped.insert(swapped.end(), material.begin(), material.begin() + 32);
  std::vector<uint8_t> masked = material;
  for (size_t i = 0; i < 32; ++i) {
    masked[i] ^= static_cast<uint8_t>(i * 7 + 1);
    masked[i + 32] ^= static_cast<uint8_t>(i * 7 + 1);
  }
  for (const auto& m : {swapped, masked}) {
    Tg28147Cipher other(std::span<const uint8_t, 64>(m.data(), 64),
                        std::span<const uint8_t, 8>(iv.data(), 8));
    EXPECT_EQ(Hex(RunInPieces(other, plain, {19}, true)), Hex(expected));
  }
  // And the cipher is the plain CFB under that key.
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = material[i] ^ material[i + 32];
  Gost28147Cfb cfb(ProviderGost28147Tables(), key, std::span<const uint8_t, 8>(iv.data(), 8));
  std::vector<uint8_t> out(plain.size());
  cfb.Encrypt(plain, out);
  EXPECT_EQ(Hex(out), Hex(expected));
}

TEST_F(CfbFixture, FirstBlockIsPlainXorEncryptedVector) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = material[i] ^ material[i + 32];
  Gost28147 block_cipher(ProviderGost28147Tables(), key);
  uint8_t gamma[8];
  block_cipher.EncryptBlock(iv.data(), gamma);
  std::vector<uint8_t> zeros(8, 0);
  Tg28147Cipher cipher = Make();
  EXPECT_EQ(Hex(RunInPieces(cipher, zeros, {8}, true)), Hex(gamma, 8));
}

struct ImitFixture : ::testing::Test {
  ImitFixture() : rng(testing::TestSeed(77)), material(RandomBytes(rng, 64)) {}
  Tg28147Imit Make() { return Tg28147Imit(std::span<const uint8_t, 64>(material.data(), 64)); }
  std::mt19937_64 rng;
  std::vector<uint8_t> material;
};

TEST_F(ImitFixture, ShortLengthIsThePrefixOfTheFullValue) {
  auto data = RandomBytes(rng, 29);
  Tg28147Imit full = Make(), short_one = Make();
  auto value = HashAll(full, data);
  ASSERT_EQ(value.size(), 16u);
  auto four = HashAll(short_one, data, 4);
  EXPECT_EQ(Hex(four), Hex(value).substr(0, 8));
}

TEST_F(ImitFixture, PadsWithZerosAndStartsFromZero) {
  Tg28147Imit imit = Make();
  EXPECT_EQ(Hex(HashAll(imit, {})), std::string(32, '0'));
  auto five = RandomBytes(rng, 5);
  auto eight = five;
  eight.resize(8, 0);
  auto a = HashAll(imit, five);
  EXPECT_EQ(Hex(a), Hex(HashAll(imit, eight)));
}

TEST_F(ImitFixture, ChainsAreKeyedByTheirOwnHalf) {
  auto data = RandomBytes(rng, 24);
  Tg28147Imit imit = Make();
  auto before = HashAll(imit, data);
  material[40] ^= 1;  // Second half only.
  Tg28147Imit changed = Make();
  auto after = HashAll(changed, data);
  EXPECT_EQ(Hex(after).substr(0, 16), Hex(before).substr(0, 16));
  EXPECT_NE(Hex(after).substr(16), Hex(before).substr(16));
}

TEST_F(ImitFixture, PiecesGiveTheValueOfTheWhole) {
  auto data = RandomBytes(rng, 37);
  Tg28147Imit whole = Make(), pieces = Make();
  auto expected = HashAll(whole, data);
  testing::ForPieces(data.size(), {3, 1, 9, 8, 2}, [&](size_t off, size_t n) {
    pieces.Update({data.data() + off, n});
  });
  std::vector<uint8_t> value(16);
  pieces.Final(value);
  EXPECT_EQ(Hex(value), Hex(expected));
}

}  // namespace
}  // namespace velt::cryptprov
