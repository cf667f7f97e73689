// Cross-checks against independent implementations installed for the tests
// only: libgcrypt (GOST 28147-89 ECB, CFB and imitation with param-Z and
// CryptoPro-A, GOST R 34.11-94 with the test and CryptoPro tables), nettle
// (GOST R 34.11-94) and OpenSSL's libcrypto (SHA-1, SHA-512), on a few
// hundred seeded random inputs of random lengths each.
//
// libgcrypt stores GOST keys and blocks least significant byte first, as we
// do, so keys, vectors and data pass through unchanged.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <nettle/gosthash94.h>
#include <openssl/evp.h>

#include "cryptprov/algorithms/gost28147.h"
#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/algorithms/key_derivation.h"
#include "cryptprov/algorithms/sha1.h"
#include "cryptprov/algorithms/sha512.h"
#include "cryptprov/algorithms/tg28147.h"
#include "cryptprov/tests/test_util.h"
#include "cryptprov/tests/vector_file.h"
#include "testing/gcrypt_init.h"

namespace velt::cryptprov {
namespace {

using testing::HashAll;
using testing::Hex;
using testing::RandomBytes;

constexpr int kCases = 300;

using ::velt::testing::InitGcrypt;

struct Table {
  const char* name;
  const char* oid;
  const Gost28147SBox* sbox;
};
const Table kTables[] = {
    {"param-Z", "1.2.643.7.1.2.5.1.1", &kGost28147ParamZ},
    {"CryptoPro-A", "1.2.643.2.2.31.1", &kGost28147CryptoProA},
};

// gcrypt cipher handle for GOST 28147-89 (without key meshing).
struct GcryCipher {
  GcryCipher(int mode, const Table& table, const std::vector<uint8_t>& key) {
    EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, mode, 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
    EXPECT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(table.oid), 0), 0u);
  }
  ~GcryCipher() { gcry_cipher_close(h); }
  gcry_cipher_hd_t h = nullptr;
};

TEST(ReferenceCrosscheck, Gost28147EcbMatchesLibgcrypt) {
  InitGcrypt();
  std::mt19937_64 rng(testing::TestSeed(101));
  for (const Table& table : kTables) {
    SCOPED_TRACE(table.name);
    const Gost28147Tables ours(*table.sbox);
    for (int i = 0; i < kCases; ++i) {
      auto key = RandomBytes(rng, 32);
      auto data = RandomBytes(rng, 8 * (1 + rng() % 16));
      GcryCipher ref(GCRY_CIPHER_MODE_ECB, table, key);
      std::vector<uint8_t> expected(data.size()), out(data.size()), back(data.size());
      ASSERT_EQ(
          gcry_cipher_encrypt(ref.h, expected.data(), expected.size(), data.data(), data.size()),
          0u);
      Gost28147 cipher(ours, std::span<const uint8_t, 32>(key.data(), 32));
      for (size_t b = 0; b < data.size(); b += 8) {
        cipher.EncryptBlock(data.data() + b, out.data() + b);
        cipher.DecryptBlock(out.data() + b, back.data() + b);
      }
      ASSERT_EQ(Hex(out), Hex(expected)) << "case " << i;
      ASSERT_EQ(Hex(back), Hex(data)) << "case " << i;
    }
  }
}

TEST(ReferenceCrosscheck, Gost28147CfbMatchesLibgcryptInAnyPieces) {
  InitGcrypt();
  std::mt19937_64 rng(testing::TestSeed(102));
  for (const Table& table : kTables) {
    SCOPED_TRACE(table.name);
    const Gost28147Tables ours(*table.sbox);
    for (int i = 0; i < kCases; ++i) {
      auto key = RandomBytes(rng, 32);
      auto iv = RandomBytes(rng, 8);
      auto data = RandomBytes(rng, rng() % 300);
      GcryCipher ref(GCRY_CIPHER_MODE_CFB, table, key);
      ASSERT_EQ(gcry_cipher_setiv(ref.h, iv.data(), iv.size()), 0u);
      std::vector<uint8_t> expected(data.size());
      ASSERT_EQ(
          gcry_cipher_encrypt(ref.h, expected.data(), expected.size(), data.data(), data.size()),
          0u);
      Gost28147Cfb enc(ours, std::span<const uint8_t, 32>(key.data(), 32),
                       std::span<const uint8_t, 8>(iv.data(), 8));
      Gost28147Cfb dec(ours, std::span<const uint8_t, 32>(key.data(), 32),
                       std::span<const uint8_t, 8>(iv.data(), 8));
      std::vector<uint8_t> out(data.size()), back(data.size());
      std::vector<size_t> cut = {rng() % 20, rng() % 20, rng() % 20};
      testing::ForPieces(data.size(), cut, [&](size_t off, size_t n) {
        enc.Encrypt({data.data() + off, n}, {out.data() + off, n});
        dec.Decrypt({out.data() + off, n}, {back.data() + off, n});
      });
      ASSERT_EQ(Hex(out), Hex(expected)) << "case " << i;
      ASSERT_EQ(Hex(back), Hex(data)) << "case " << i;
      // In one call, after an opening piece of any length: decryption makes
      // several gammas at once over long runs.
      Gost28147Cfb whole(ours, std::span<const uint8_t, 32>(key.data(), 32),
                         std::span<const uint8_t, 8>(iv.data(), 8));
      std::vector<uint8_t> at_once(data.size());
      const size_t opening = std::min<size_t>(rng() % 9, data.size());
      whole.Decrypt({expected.data(), opening}, {at_once.data(), opening});
      whole.Decrypt({expected.data() + opening, data.size() - opening},
                    {at_once.data() + opening, data.size() - opening});
      ASSERT_EQ(Hex(at_once), Hex(data)) << "case " << i << ", opening " << opening;
    }
  }
}

// libgcrypt's GOST imitation gives the first 4 bytes of one 16-round chain
// started from zero; each of our chains, keyed by its own half, is that
// chain (all 16 bytes are compared with the model in karst_reference_test).
TEST(ReferenceCrosscheck, BothImitationChainsMatchLibgcrypt) {
  InitGcrypt();
  std::mt19937_64 rng(testing::TestSeed(103));
  for (const Table& table : kTables) {
    SCOPED_TRACE(table.name);
    const Gost28147Tables ours(*table.sbox);
    for (int i = 0; i < kCases; ++i) {
      auto material = RandomBytes(rng, 64);
      auto data = RandomBytes(rng, 16 + rng() % 200);  // At least two blocks.
      const int half = i % 2;
      gcry_mac_hd_t mac;
      ASSERT_EQ(gcry_mac_open(&mac, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
      ASSERT_EQ(gcry_mac_setkey(mac, material.data() + 32 * half, 32), 0u);
      ASSERT_EQ(gcry_mac_ctl(mac, GCRYCTL_SET_SBOX, const_cast<char*>(table.oid), 0), 0u);
      ASSERT_EQ(gcry_mac_write(mac, data.data(), data.size()), 0u);
      uint8_t expected[4];
      size_t length = sizeof(expected);
      ASSERT_EQ(gcry_mac_read(mac, expected, &length), 0u);
      gcry_mac_close(mac);
      ASSERT_EQ(length, 4u);
      Tg28147Imit imit(std::span<const uint8_t, 64>(material.data(), 64), ours);
      auto value = HashAll(imit, data);
      ASSERT_EQ(Hex(value.data() + 8 * half, 4), Hex(expected, 4))
          << "chain " << half << ", case " << i;
    }
  }
}

TEST(ReferenceCrosscheck, GostR341194MatchesLibgcryptAndNettle) {
  InitGcrypt();
  std::mt19937_64 rng(testing::TestSeed(104));
  const Gost28147Tables test_params(kGostR341194TestParams);
  const Gost28147Tables cryptopro(kGostR341194CryptoProParams);
  for (int i = 0; i < kCases; ++i) {
    auto data = RandomBytes(rng, rng() % 1000);
    uint8_t gcry_test[32], gcry_cp[32], nettle_test[32], nettle_cp[32];
    gcry_md_hash_buffer(GCRY_MD_GOSTR3411_94, gcry_test, data.data(), data.size());
    gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, gcry_cp, data.data(), data.size());
    gosthash94_ctx n1;
    gosthash94_init(&n1);
    gosthash94_update(&n1, data.size(), data.data());
    gosthash94_digest(&n1, sizeof(nettle_test), nettle_test);
    gosthash94cp_ctx n2;
    gosthash94cp_init(&n2);
    gosthash94cp_update(&n2, data.size(), data.data());
    gosthash94cp_digest(&n2, sizeof(nettle_cp), nettle_cp);

    GostR341194 ours_test(test_params), ours_cp(cryptopro);
    std::vector<uint8_t> a(32), b(32);
    testing::ForPieces(data.size(), {rng() % 70, rng() % 70}, [&](size_t off, size_t n) {
      ours_test.Update({data.data() + off, n});
      ours_cp.Update({data.data() + off, n});
    });
    ours_test.Final(a);
    ours_cp.Final(b);
    ASSERT_EQ(Hex(a), Hex(gcry_test, 32)) << "case " << i << ", length " << data.size();
    ASSERT_EQ(Hex(a), Hex(nettle_test, 32)) << "case " << i;
    ASSERT_EQ(Hex(b), Hex(gcry_cp, 32)) << "case " << i;
    ASSERT_EQ(Hex(b), Hex(nettle_cp, 32)) << "case " << i;
  }
}

TEST(ReferenceCrosscheck, ShaMatchesOpenssl) {
  std::mt19937_64 rng(testing::TestSeed(105));
  for (int i = 0; i < kCases; ++i) {
    auto data = RandomBytes(rng, rng() % 2000);
    uint8_t e1[20], e512[64];
    unsigned n1 = 0, n512 = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), e1, &n1, EVP_sha1(), nullptr), 1);
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), e512, &n512, EVP_sha512(), nullptr), 1);
    Sha1 sha1;
    Sha512 sha512;
    ASSERT_EQ(Hex(HashAll(sha1, data)), Hex(e1, n1)) << "case " << i;
    ASSERT_EQ(Hex(HashAll(sha512, data)), Hex(e512, n512)) << "case " << i;
  }
}

TEST(ReferenceCrosscheck, KeyDerivationIsLibgcryptCfbOfZeros) {
  InitGcrypt();
  std::mt19937_64 rng(testing::TestSeed(106));
  for (int i = 0; i < 50; ++i) {
    auto h = RandomBytes(rng, 32);
    std::vector<uint8_t> v(8);
    for (int j = 0; j < 8; ++j)
      v[j] = static_cast<uint8_t>(h[j] + h[j + 8] + h[j + 16] + h[j + 24]);
    GcryCipher ref(GCRY_CIPHER_MODE_CFB, kTables[0], h);
    ASSERT_EQ(gcry_cipher_setiv(ref.h, v.data(), v.size()), 0u);
    std::vector<uint8_t> stream(72, 0);
    ASSERT_EQ(gcry_cipher_encrypt(ref.h, stream.data(), stream.size(), nullptr, 0), 0u);
    uint8_t key[64], iv[8];
    DeriveSessionKey(h, key, iv);
    ASSERT_EQ(Hex(key, 64), Hex(stream.data(), 64)) << "case " << i;
    ASSERT_EQ(Hex(iv, 8), Hex(stream.data() + 64, 8)) << "case " << i;
  }
}

}  // namespace
}  // namespace velt::cryptprov
