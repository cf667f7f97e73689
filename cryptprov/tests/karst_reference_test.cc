// The optimised algorithms against the plain model of
// karst_reference_model.h on seeded random inputs, whole values compared;
// and the model itself against libgcrypt wherever a published algorithm
// lets an outside implementation judge it.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include "cryptprov/algorithms/gost28147.h"
#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/algorithms/karst_cipher.h"
#include "cryptprov/algorithms/karst_generators.h"
#include "cryptprov/algorithms/karst_imit.h"
#include "cryptprov/algorithms/random_generator.h"
#include "cryptprov/algorithms/tg28147.h"
#include "cryptprov/tests/karst_reference_model.h"
#include "cryptprov/tests/test_util.h"
#include "cryptprov/tests/vector_file.h"
#include "testing/gcrypt_init.h"

namespace velt::cryptprov {
namespace {

namespace ref = reference;
using testing::HashAll;
using testing::Hex;
using testing::RandomBytes;

using ::velt::testing::InitGcrypt;

struct GostTable {
  const char* name;
  const char* oid;
  const Gost28147SBox* sbox;
};
const GostTable kGostTables[] = {
    {"param-Z", "1.2.643.7.1.2.5.1.1", &kGost28147ParamZ},
    {"CryptoPro-A", "1.2.643.2.2.31.1", &kGost28147CryptoProA},
};

// The first `length` bytes (at most 4) of libgcrypt's GOST 28147-89
// imitation of `data` under `key`.
std::vector<uint8_t> GcryptImit(const GostTable& table, const uint8_t* key,
                                const std::vector<uint8_t>& data) {
  gcry_mac_hd_t mac;
  EXPECT_EQ(gcry_mac_open(&mac, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
  EXPECT_EQ(gcry_mac_setkey(mac, key, 32), 0u);
  EXPECT_EQ(gcry_mac_ctl(mac, GCRYCTL_SET_SBOX, const_cast<char*>(table.oid), 0), 0u);
  EXPECT_EQ(gcry_mac_write(mac, data.data(), data.size()), 0u);
  uint8_t value[4];
  size_t length = sizeof(value);
  EXPECT_EQ(gcry_mac_read(mac, value, &length), 0u);
  gcry_mac_close(mac);
  return std::vector<uint8_t>(value, value + length);
}

// --- The model judged by libgcrypt ------------------------------------------

TEST(ReferenceModel, Gost28147MatchesLibgcrypt) {
  InitGcrypt();
  std::mt19937_64 rng(testing::TestSeed(201));
  for (const GostTable& table : kGostTables) {
    SCOPED_TRACE(table.name);
    for (int i = 0; i < 100; ++i) {
      auto key = RandomBytes(rng, 32), block = RandomBytes(rng, 8);
      gcry_cipher_hd_t h;
      ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0), 0u);
      ASSERT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
      ASSERT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(table.oid), 0), 0u);
      uint8_t expected[8], ours[8];
      ASSERT_EQ(gcry_cipher_encrypt(h, expected, 8, block.data(), 8), 0u);
      gcry_cipher_close(h);
      ref::Gost28147Encrypt(*table.sbox, key.data(), block.data(), ours);
      ASSERT_EQ(Hex(ours, 8), Hex(expected, 8)) << "case " << i;
    }
  }
}

// libgcrypt's imitation is one 16-round chain and gives 4 bytes of it; it
// judges each of the model's two chains in turn, keyed by its own half.
TEST(ReferenceModel, BothImitationChainsMatchLibgcrypt) {
  InitGcrypt();
  std::mt19937_64 rng(testing::TestSeed(202));
  for (const GostTable& table : kGostTables) {
    SCOPED_TRACE(table.name);
    for (int i = 0; i < 100; ++i) {
      auto material = RandomBytes(rng, 64);
      auto data = RandomBytes(rng, 16 + rng() % 100);  // Two blocks or more.
      auto value = ref::Tg28147Imit(*table.sbox, material, data);
      ASSERT_EQ(Hex(value.data(), 4), Hex(GcryptImit(table, material.data(), data)))
          << "first chain, case " << i;
      ASSERT_EQ(Hex(value.data() + 8, 4), Hex(GcryptImit(table, material.data() + 32, data)))
          << "second chain, case " << i;
    }
  }
}

TEST(ReferenceModel, GostR341194MatchesTheRfcExamplesAndLibgcrypt) {
  InitGcrypt();
  auto cases = testing::ReadVectorFile("gostr3411_94.vec");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where());
    const Gost28147SBox& sbox = c.section == "GostR3411-94-TestParamSet"
                                    ? kGostR341194TestParams
                                    : kGostR341194CryptoProParams;
    std::vector<uint8_t> in = c.Has("Text") ? c.Bytes("Text") : c.Bytes("In");
    if (c.Has("Repeat")) {
      // The million-byte cases are too long for the slow model.
      const uint64_t repeat = c.Number("Repeat");
      if (repeat > 1000) continue;
      std::vector<uint8_t> one = in;
      for (uint64_t r = 1; r < repeat; ++r) in.insert(in.end(), one.begin(), one.end());
    }
    EXPECT_EQ(Hex(ref::Tgr3411(sbox, in)), Hex(c.Bytes("Out")));
  }
  std::mt19937_64 rng(testing::TestSeed(203));
  for (int i = 0; i < 30; ++i) {
    auto data = RandomBytes(rng, rng() % 200);
    uint8_t expected[32];
    gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, expected, data.data(), data.size());
    ASSERT_EQ(Hex(ref::Tgr3411(kGostR341194CryptoProParams, data)), Hex(expected, 32))
        << "case " << i << ", length " << data.size();
  }
}

// --- The optimised code judged by the model ----------------------------------

uint32_t Word(std::mt19937_64& rng) { return static_cast<uint32_t>(rng()); }

TEST(KarstAgainstModel, GeneratorsGiveTheModelsBytesAndStates) {
  std::mt19937_64 rng(testing::TestSeed(211));
  for (int i = 0; i < 200; ++i) {
    uint32_t g = Word(rng), a = Word(rng), b = Word(rng), w = Word(rng);
    // A few corner states besides random ones.
    if (i == 0) g = a = b = w = 0;
    if (i == 1) g = a = b = w = 0xFFFFFFFF;
    KarstGammaGenerator gamma(g);
    KarstKeyUpdateGenerator update(a, b, w);
    ref::GammaGenerator gamma_model(g);
    ref::KeyUpdateGenerator update_model(a, b, w);
    std::vector<uint8_t> got, want;
    for (int n = 0; n < 64; ++n) {
      got.push_back(gamma.NextByte());
      want.push_back(gamma_model.Byte());
      got.push_back(update.NextByte());
      want.push_back(update_model.Byte());
    }
    ASSERT_EQ(Hex(got), Hex(want)) << "case " << i;
    ASSERT_EQ(gamma.state(), gamma_model.g()) << "case " << i;
    ASSERT_EQ(update.a(), update_model.a()) << "case " << i;
    ASSERT_EQ(update.b(), update_model.b()) << "case " << i;
    ASSERT_EQ(update.w(), update_model.w) << "case " << i;
  }
}

// Runs the fast paths as a processor without AVX2 would while it lives.
class PortablePath {
 public:
  explicit PortablePath(bool portable) { KarstForcePortableForTesting(portable); }
  ~PortablePath() { KarstForcePortableForTesting(false); }
};

// What the cipher and the random generator draw their generator bytes with,
// on both paths.
TEST(KarstAgainstModel, CipherGeneratorBytesOfBothPathsAreTheModels) {
  std::mt19937_64 rng(testing::TestSeed(218));
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "fastest");
    PortablePath path(portable);
    const KarstNextBytesFunction next = GetKarstNextBytes();
    for (int i = 0; i < 200; ++i) {
      const uint32_t g = Word(rng), a = Word(rng), b = Word(rng), w = Word(rng);
      KarstGeneratorWords words = KarstGeneratorWords::FromRegisters(g, a, b, w);
      ref::GammaGenerator gamma_model(g);
      ref::KeyUpdateGenerator update_model(a, b, w);
      uint8_t gamma[24], update[24];
      for (int n = 0; n < 24; n += 3) next(GetKarstFastTables(), words, gamma + n, update + n, 3);
      std::vector<uint8_t> want_gamma, want_update;
      for (int n = 0; n < 24; ++n) {
        want_gamma.push_back(gamma_model.Byte());
        want_update.push_back(update_model.Byte());
      }
      ASSERT_EQ(Hex(gamma, 24), Hex(want_gamma)) << "case " << i;
      ASSERT_EQ(Hex(update, 24), Hex(want_update)) << "case " << i;
      ASSERT_EQ(words.g(), gamma_model.g()) << "case " << i;
      ASSERT_EQ(words.a(), update_model.a()) << "case " << i;
      ASSERT_EQ(words.b(), update_model.b()) << "case " << i;
      ASSERT_EQ(words.w, update_model.w) << "case " << i;

      // The key-update generator alone (the random generator's), in pieces
      // of one and two bytes, continues the same stream.
      uint8_t alone[24];
      for (int n = 0; n < 24; n += 1 + n % 3) {
        GetKarstUpdateBytes()(GetKarstFastTables(), words, alone + n, std::min(1 + n % 3, 24 - n));
      }
      std::vector<uint8_t> want_alone;
      for (int n = 0; n < 24; ++n) want_alone.push_back(update_model.Byte());
      ASSERT_EQ(Hex(alone, 24), Hex(want_alone)) << "case " << i;
      ASSERT_EQ(words.a(), update_model.a()) << "case " << i;
      ASSERT_EQ(words.b(), update_model.b()) << "case " << i;
      ASSERT_EQ(words.w, update_model.w) << "case " << i;
    }
  }
}

// Random cut sizes that cycle over the message.
std::vector<size_t> RandomCuts(std::mt19937_64& rng) {
  std::vector<size_t> cuts;
  for (int i = 0; i < 4; ++i) cuts.push_back(1 + rng() % 20);
  return cuts;
}

TEST(KarstAgainstModel, CipherEncryptsAndDecryptsAsTheModelInAnyPieces) {
  std::mt19937_64 rng(testing::TestSeed(212));
  for (int i = 0; i < 300; ++i) {
    PortablePath path(i % 4 == 3);
    auto key = RandomBytes(rng, 64), iv = RandomBytes(rng, 8);
    auto data = RandomBytes(rng, i < 20 ? static_cast<size_t>(i) : rng() % 400);
    auto expected = ref::KarstEncrypt(key, iv, data, true);
    auto back = ref::KarstEncrypt(key, iv, expected, false);
    ASSERT_EQ(Hex(back), Hex(data)) << "the model itself, case " << i;
    KarstCipher enc(std::span<const uint8_t, 64>(key.data(), 64),
                    std::span<const uint8_t, 8>(iv.data(), 8));
    KarstCipher dec(std::span<const uint8_t, 64>(key.data(), 64),
                    std::span<const uint8_t, 8>(iv.data(), 8));
    auto cuts = RandomCuts(rng);
    if (i % 3 == 0) cuts = {data.size() + 1};  // Whole, through the long path.
    ASSERT_EQ(Hex(testing::RunInPieces(enc, data, cuts, true)), Hex(expected)) << "case " << i;
    ASSERT_EQ(Hex(testing::RunInPieces(dec, expected, cuts, false)), Hex(data)) << "case " << i;
  }
}

TEST(KarstAgainstModel, ImitationGivesTheModelsSixteenBytes) {
  std::mt19937_64 rng(testing::TestSeed(213));
  for (int i = 0; i < 300; ++i) {
    auto key = RandomBytes(rng, 64);
    auto data = RandomBytes(rng, i < 20 ? static_cast<size_t>(i) : rng() % 300);
    KarstImit imit(std::span<const uint8_t, 64>(key.data(), 64));
    testing::ForPieces(data.size(), RandomCuts(rng), [&](size_t off, size_t n) {
      imit.Update({data.data() + off, n});
    });
    std::vector<uint8_t> value(16);
    imit.Final(value);
    ASSERT_EQ(Hex(value), Hex(ref::KarstImit(key, data))) << "case " << i;
  }
}

TEST(KarstAgainstModel, HashesGiveTheModelsValues) {
  std::mt19937_64 rng(testing::TestSeed(214));
  for (int i = 0; i < 60; ++i) {
    auto data = RandomBytes(rng, i < 4 ? static_cast<size_t>(i * 32) : rng() % 300);
    GostR341194 hskarst = GostR341194::Hskarst(), tgr3411;
    ASSERT_EQ(Hex(HashAll(hskarst, data)), Hex(ref::Hskarst(data))) << "case " << i;
    ASSERT_EQ(Hex(HashAll(tgr3411, data)), Hex(ref::Tgr3411(kGost28147ParamZ, data)))
        << "case " << i;
  }
}

TEST(Tg28147AgainstModel, ImitationGivesBothChainsOfTheModel) {
  std::mt19937_64 rng(testing::TestSeed(215));
  for (int i = 0; i < 300; ++i) {
    auto key = RandomBytes(rng, 64);
    auto data = RandomBytes(rng, i < 20 ? static_cast<size_t>(i) : rng() % 300);
    Tg28147Imit imit(std::span<const uint8_t, 64>(key.data(), 64));
    testing::ForPieces(data.size(), RandomCuts(rng), [&](size_t off, size_t n) {
      imit.Update({data.data() + off, n});
    });
    std::vector<uint8_t> value(16);
    imit.Final(value);
    ASSERT_EQ(Hex(value), Hex(ref::Tg28147Imit(kGost28147ParamZ, key, data))) << "case " << i;
  }
}

// A message of one block: each chain applies its 16 rounds once. libgcrypt
// follows the older rule that adds a zero block to a one-block message; the
// provider does not, so libgcrypt's value is ours over the block followed by
// eight zero bytes, and not ours over the block alone.
TEST(Tg28147Imit, OneBlockIsTransformedOnceWithoutAnAddedZeroBlock) {
  InitGcrypt();
  const GostTable& z = kGostTables[0];
  std::mt19937_64 rng(testing::TestSeed(216));
  auto key = RandomBytes(rng, 64);
  for (size_t length = 1; length <= 8; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    auto data = RandomBytes(rng, length);
    Tg28147Imit one(std::span<const uint8_t, 64>(key.data(), 64));
    auto value = HashAll(one, data);
    // Each register is the 16-round transform of the padded block, once.
    std::vector<uint8_t> expected;
    for (int half = 0; half < 2; ++half) {
      uint8_t reg[8] = {};
      std::copy(data.begin(), data.end(), reg);
      ref::Gost28147Imit16(kGost28147ParamZ, key.data() + 32 * half, reg);
      expected.insert(expected.end(), reg, reg + 8);
    }
    EXPECT_EQ(Hex(value), Hex(expected));

    auto padded = data;
    padded.resize(16, 0);
    Tg28147Imit two(std::span<const uint8_t, 64>(key.data(), 64));
    auto with_zero_block = HashAll(two, padded);
    for (int half = 0; half < 2; ++half) {
      auto gcrypt = GcryptImit(z, key.data() + 32 * half, data);
      EXPECT_EQ(Hex(with_zero_block.data() + 8 * half, 4), Hex(gcrypt)) << "chain " << half;
      EXPECT_NE(Hex(value.data() + 8 * half, 4), Hex(gcrypt)) << "chain " << half;
    }
  }
}

// Each request step by step: the model's hash of record and buffer started
// from the state, the quality check, the key-update generator over the
// output and then over the state.
TEST(RandomGeneratorAgainstModel, RequestsFollowTheSteps) {
  std::mt19937_64 rng(testing::TestSeed(217));
  const auto seed = RandomBytes(rng, 40);
  const uint8_t system_byte = static_cast<uint8_t>(rng());
  auto counter = std::make_shared<uint32_t>(0);
  auto record = [counter] {
    std::vector<uint8_t> r(RandomGenerator::kRecordSize, 0x33);
    for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(*counter >> (8 * i));
    ++*counter;
    return r;
  };
  RandomGenerator generator(
      RandomGenerator::Sources{[&seed](SecureBytes& out) { out.assign(seed.begin(), seed.end()); },
                               [record](std::span<uint8_t, RandomGenerator::kRecordSize> out) {
                                 auto r = record();
                                 std::copy(r.begin(), r.end(), out.begin());
                               },
                               [system_byte](std::span<uint8_t> out) {
                                 std::fill(out.begin(), out.end(), system_byte);
                                 return true;
                               }});
  // The model keeps its own counter, in step with the generator's.
  uint32_t model_counter = 0;
  auto model_record = [&model_counter] {
    std::vector<uint8_t> r(RandomGenerator::kRecordSize, 0x33);
    for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(model_counter >> (8 * i));
    ++model_counter;
    return r;
  };
  auto state = ref::Tgr3411(kGost28147ParamZ, seed);
  uint8_t got_state[32];
  generator.StateForTesting(got_state);
  ASSERT_EQ(Hex(got_state, 32), Hex(state));
  for (int i = 0; i < 60; ++i) {
    // Empty (a stir), short, and some past the 256 bytes the generator
    // takes from the system generator at a time.
    auto buffer = RandomBytes(rng, i % 5 == 0 ? 0 : i % 7 == 3 ? 250 + rng() % 300 : rng() % 80);
    auto expected = ref::RandomRequest(
        state, model_record, buffer,
        buffer.empty() ? std::vector<uint8_t>{} : std::vector<uint8_t>(buffer.size(), system_byte));
    generator.Generate(buffer);
    ASSERT_EQ(Hex(buffer), Hex(expected)) << "request " << i;
    generator.StateForTesting(got_state);
    ASSERT_EQ(Hex(got_state, 32), Hex(state)) << "request " << i;
    ASSERT_EQ(*counter, model_counter) << "request " << i;
  }
  // Some requests had values refused by the quality check.
  EXPECT_GT(generator.rejected_for_testing(), 0u);
}

}  // namespace
}  // namespace velt::cryptprov
