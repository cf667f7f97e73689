// The provider's own algorithms: the tables, CALG_CRKARST, CALG_CRKARST_IMIT
// and CALG_HSKARST, their golden vectors and the edge cases of their rules.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/algorithms/karst_cipher.h"
#include "cryptprov/algorithms/karst_generators.h"
#include "cryptprov/algorithms/karst_imit.h"
#include "cryptprov/algorithms/karst_tables.h"
#include "cryptprov/algorithms/key_derivation.h"
#include "cryptprov/tests/karst_reference_model.h"
#include "cryptprov/tests/test_util.h"
#include "cryptprov/tests/vector_file.h"
#include "cryptprov/tools/karst_tables_derivation.h"

namespace velt::cryptprov {
namespace {

using testing::HashAll;
using testing::Hex;
using testing::RandomBytes;
using testing::RunInPieces;

TEST(KarstTables, FollowFromTheDocumentedSeed) {
  const KarstTables derived = DeriveKarstTables();
  EXPECT_EQ(std::memcmp(&derived, &kKarstTables, sizeof(KarstTables)), 0)
      << "the committed tables no longer match tools/karst_tables_derivation";
}

TEST(KarstTables, HavePermutationsAndBalancedBitTables) {
  const KarstTables& t = kKarstTables;
  for (const KarstSubstitution* s : {&t.cipher, &t.imit_first, &t.imit_second, &t.hash}) {
    for (const uint8_t* p : {s->inner, s->outer}) {
      bool seen[256] = {};
      for (int i = 0; i < 256; ++i) seen[p[i]] = true;
      EXPECT_EQ(std::count(std::begin(seen), std::end(seen), true), 256);
    }
  }
  for (const uint8_t* bits :
       {t.gamma_filter, t.gamma_feedback, t.key_update_filter, t.key_update_feedback}) {
    int ones = 0;
    for (int i = 0; i < 256; ++i) {
      ASSERT_LE(bits[i], 1);
      ones += bits[i];
    }
    EXPECT_EQ(ones, 128);
  }
}

// Golden vectors guard the tables and the algorithms against any change:
// peers must keep reading our ciphertexts, imitations and hashes. The plain
// model (karst_reference_model.h) must give every value too, so none of
// them rests on the optimised code alone.
TEST(Karst, CodeAndModelMatchGoldenVectors) {
  auto cases = testing::ReadVectorFile("karst_golden.vec");
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where());
    std::vector<uint8_t> in = c.Has("Text") ? c.Bytes("Text") : c.Bytes("In");
    if (c.section == "CRKARST") {
      auto key = c.Bytes("Key"), iv = c.Bytes("Iv"), out = c.Bytes("Out");
      KarstCipher cipher(std::span<const uint8_t, 64>(key.data(), 64),
                         std::span<const uint8_t, 8>(iv.data(), 8));
      EXPECT_EQ(Hex(RunInPieces(cipher, in, {in.size() + 1}, true)), Hex(out));
      EXPECT_EQ(Hex(reference::KarstEncrypt(key, iv, in, true)), Hex(out));
      cipher.Reset();
      EXPECT_EQ(Hex(RunInPieces(cipher, out, {out.size() + 1}, false)), Hex(in));
    } else if (c.section == "CRKARST_IMIT") {
      auto key = c.Bytes("Key");
      KarstImit imit(std::span<const uint8_t, 64>(key.data(), 64));
      EXPECT_EQ(Hex(HashAll(imit, in)), Hex(c.Bytes("Out")));
      EXPECT_EQ(Hex(reference::KarstImit(key, in)), Hex(c.Bytes("Out")));
    } else if (c.section == "HSKARST") {
      GostR341194 hash = GostR341194::Hskarst();
      EXPECT_EQ(Hex(HashAll(hash, in)), Hex(c.Bytes("Out")));
      EXPECT_EQ(Hex(reference::Hskarst(in)), Hex(c.Bytes("Out")));
    } else if (c.section == "TGR3411") {
      GostR341194 hash;
      EXPECT_EQ(Hex(HashAll(hash, in)), Hex(c.Bytes("Out")));
      EXPECT_EQ(Hex(reference::Tgr3411(kGost28147ParamZ, in)), Hex(c.Bytes("Out")));
    } else if (c.section == "DeriveKey") {
      uint8_t key[64], iv[8];
      DeriveSessionKey(in, key, iv);
      EXPECT_EQ(Hex(key, 64), Hex(c.Bytes("Key")));
      EXPECT_EQ(Hex(iv, 8), Hex(c.Bytes("Iv")));
    } else {
      ADD_FAILURE() << "unknown section";
    }
    EXPECT_TRUE(c.Unused().empty());
  }
}

struct KarstCipherFixture : ::testing::Test {
  KarstCipherFixture()
      : rng(testing::TestSeed(4242)), material(RandomBytes(rng, 64)), iv(RandomBytes(rng, 8)) {}
  KarstCipher Make(const std::vector<uint8_t>& vector) {
    return KarstCipher(std::span<const uint8_t, 64>(material.data(), 64),
                       std::span<const uint8_t, 8>(vector.data(), 8));
  }
  KarstCipher Make() { return Make(iv); }
  std::mt19937_64 rng;
  std::vector<uint8_t> material;
  std::vector<uint8_t> iv;
};

TEST_F(KarstCipherFixture, ThirteenBytesInOneCallEqualFiveThenEight) {
  auto plain = RandomBytes(rng, 13);
  KarstCipher whole = Make(), pieces = Make();
  EXPECT_EQ(Hex(RunInPieces(whole, plain, {13}, true)),
            Hex(RunInPieces(pieces, plain, {5, 8}, true)));
}

TEST_F(KarstCipherFixture, AnySplitEncryptsAndDecryptsLikeTheWhole) {
  auto plain = RandomBytes(rng, 45);
  KarstCipher reference = Make();
  auto cipher_text = RunInPieces(reference, plain, {plain.size()}, true);
  const std::vector<std::vector<size_t>> cycles = {{1}, {3}, {8}, {5, 8}, {7, 2, 9}, {16}};
  for (const auto& cycle : cycles) {
    SCOPED_TRACE(cycle[0]);
    KarstCipher enc = Make(), dec = Make();
    EXPECT_EQ(Hex(RunInPieces(enc, plain, cycle, true)), Hex(cipher_text));
    EXPECT_EQ(Hex(RunInPieces(dec, cipher_text, cycle, false)), Hex(plain));
  }
  for (size_t first = 1; first < plain.size(); ++first) {
    KarstCipher dec = Make();
    ASSERT_EQ(Hex(RunInPieces(dec, cipher_text, {first, plain.size()}, false)), Hex(plain))
        << "split at " << first;
  }
}

TEST_F(KarstCipherFixture, SameKeyAndVectorRepeatAndAnotherVectorChanges) {
  auto plain = RandomBytes(rng, 30);
  KarstCipher a = Make(), b = Make();
  auto first = RunInPieces(a, plain, {30}, true);
  EXPECT_EQ(Hex(RunInPieces(b, plain, {30}, true)), Hex(first));
  auto other_iv = iv;
  other_iv[3] ^= 0x10;
  KarstCipher c = Make(other_iv);
  EXPECT_NE(Hex(RunInPieces(c, plain, {30}, true)), Hex(first));
  a.Reset();
  EXPECT_EQ(Hex(RunInPieces(a, plain, {30}, true)), Hex(first));
}

TEST_F(KarstCipherFixture, RoundKeysChangeFromBlockToBlock) {
  // Equal plaintext blocks under a register that happens to repeat would
  // give equal gamma without the key update; here two zero messages that
  // differ only in their second block must agree on the first block alone.
  std::vector<uint8_t> zeros(16, 0), tail(16, 0);
  tail[12] = 1;
  KarstCipher a = Make(), b = Make();
  auto x = RunInPieces(a, zeros, {16}, true), y = RunInPieces(b, tail, {16}, true);
  EXPECT_EQ(Hex(x).substr(0, 24), Hex(y).substr(0, 24));
  EXPECT_NE(Hex(x), Hex(y));
  EXPECT_NE(Hex(x).substr(0, 16), Hex(x).substr(16, 16));
}

struct KarstImitFixture : ::testing::Test {
  KarstImitFixture() : rng(testing::TestSeed(31)), material(RandomBytes(rng, 64)) {}
  KarstImit Make() { return KarstImit(std::span<const uint8_t, 64>(material.data(), 64)); }
  std::mt19937_64 rng;
  std::vector<uint8_t> material;
};

TEST_F(KarstImitFixture, NoDataGivesSixteenZeroBytes) {
  KarstImit imit = Make();
  EXPECT_EQ(Hex(HashAll(imit, {})), std::string(32, '0'));
}

TEST_F(KarstImitFixture, FiveBytesEqualTheSameFiveAndThreeZeros) {
  auto five = RandomBytes(rng, 5);
  auto eight = five;
  eight.resize(8, 0);
  KarstImit a = Make(), b = Make();
  EXPECT_EQ(Hex(HashAll(a, five)), Hex(HashAll(b, eight)));
}

TEST_F(KarstImitFixture, ShortLengthIsPrefixAndPiecesEqualWhole) {
  auto data = RandomBytes(rng, 43);
  KarstImit whole = Make(), pieces = Make(), short_one = Make();
  auto value = HashAll(whole, data);
  EXPECT_EQ(Hex(HashAll(short_one, data, 4)), Hex(value).substr(0, 8));
  testing::ForPieces(data.size(), {1, 7, 3, 8}, [&](size_t off, size_t n) {
    pieces.Update({data.data() + off, n});
  });
  std::vector<uint8_t> v(16);
  pieces.Final(v);
  EXPECT_EQ(Hex(v), Hex(value));
}

TEST_F(KarstImitFixture, RegistersUseTheirOwnKeyHalf) {
  auto data = RandomBytes(rng, 16);
  KarstImit before = Make();
  auto a = HashAll(before, data);
  material[33] ^= 0x80;
  KarstImit after = Make();
  auto b = HashAll(after, data);
  EXPECT_EQ(Hex(a).substr(0, 16), Hex(b).substr(0, 16));
  EXPECT_NE(Hex(a).substr(16), Hex(b).substr(16));
}

TEST(KarstGenerators, NeitherStallsNorRepeatsShortly) {
  KarstGammaGenerator gamma(0x12345678);
  KarstKeyUpdateGenerator update(0x9abcdef0, 0x0fedcba9, 0x87654321);
  int gamma_ones = 0, update_ones = 0;
  const int kBits = 80000;
  for (int i = 0; i < kBits; ++i) {
    gamma_ones += gamma.NextBit();
    update_ones += update.NextBit();
  }
  // Small nonlinear registers are not perfectly balanced sources (the
  // random generator hashes and XORs the system generator on top); what
  // matters here is that neither gets stuck on one value.
  EXPECT_NEAR(gamma_ones, kBits / 2, kBits / 10);
  EXPECT_NEAR(update_ones, kBits / 2, kBits / 10);
  // And the byte streams do not fall into a short cycle.
  std::set<std::string> windows;
  for (int i = 0; i < 256; ++i) {
    uint8_t w[8];
    for (auto& b : w) b = gamma.NextByte();
    windows.insert(Hex(w, 8));
  }
  EXPECT_EQ(windows.size(), 256u);
}

}  // namespace
}  // namespace velt::cryptprov
