// Set 11 (the CryptoPro-A curve) signatures through the entry points against
// nettle's gostdsa on the same curve (gc256b). nettle reads the digest least
// significant byte first, as the provider reads its hash value, so the same
// bytes go to both; r and s are numbers there, least significant byte first
// halves here. Public keys travel as PUBLICKEYBLOBs.
#include <gmp.h>
#include <gtest/gtest.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cryptprov/frame/tests/provider_library.h"
#include "cryptprov/numbers/provider_errors.h"
#include "testing/random.h"

namespace velt::cryptprov::testing {
namespace {

using spi::HCRYPTHASH;
using spi::HCRYPTKEY;
using spi::HCRYPTPROV;
using Bytes = std::vector<uint8_t>;

constexpr spi::ALG_ID kSet11 = 0xAA3A;
constexpr spi::ALG_ID kSet8 = 0xAA21;

void SetLe(mpz_t out, const uint8_t* le, size_t size) {
  Bytes be(le, le + size);
  std::reverse(be.begin(), be.end());
  nettle_mpz_set_str_256_u(out, be.size(), be.data());
}

void GetLe(const mpz_t in, uint8_t* out32) {
  Bytes be(32);
  nettle_mpz_get_str_256(be.size(), be.data(), in);
  std::reverse_copy(be.begin(), be.end(), out32);
}

void Random(void* ctx, size_t length, uint8_t* dst) {
  auto* rng = static_cast<std::mt19937_64*>(ctx);
  for (size_t i = 0; i < length; ++i) dst[i] = static_cast<uint8_t>((*rng)());
}

// A gostdsa key pair on gc256b drawn from `rng`.
class NettleKey {
 public:
  explicit NettleKey(std::mt19937_64& rng) {
    ecc_scalar_init(&private_, nettle_get_gost_gc256b());
    ecc_point_init(&public_, nettle_get_gost_gc256b());
    ecc_scalar_random(&private_, &rng, &Random);
    ecc_point_mul_g(&public_, &private_);
  }
  ~NettleKey() {
    ecc_scalar_clear(&private_);
    ecc_point_clear(&public_);
  }
  NettleKey(const NettleKey&) = delete;
  NettleKey& operator=(const NettleKey&) = delete;

  // The PUBLICKEYBLOB of a set 11 key.
  Bytes PublicKeyBlob() const {
    Bytes blob = {6, 2, 0, 0, 0x3A, 0xAA, 0, 0, 0, 'E', 'C', '1', 0x00, 0x02, 0, 0};
    blob.resize(16 + 64);
    mpz_t x, y;
    mpz_inits(x, y, nullptr);
    ecc_point_get(&public_, x, y);
    GetLe(x, &blob[16]);
    GetLe(y, &blob[48]);
    mpz_clears(x, y, nullptr);
    return blob;
  }
  // r then s, 32 bytes each, least significant byte first.
  Bytes Sign(const Bytes& digest, std::mt19937_64& rng) const {
    dsa_signature signature;
    dsa_signature_init(&signature);
    gostdsa_sign(&private_, &rng, &Random, digest.size(), digest.data(), &signature);
    Bytes out(64);
    GetLe(signature.r, out.data());
    GetLe(signature.s, out.data() + 32);
    dsa_signature_clear(&signature);
    return out;
  }

 private:
  ecc_scalar private_;
  ecc_point public_;
};

// nettle's verdict on a signature (r then s) under the key of a set 11
// PUBLICKEYBLOB.
bool NettleVerifies(const Bytes& public_key_blob, const Bytes& digest, const Bytes& signature) {
  EXPECT_EQ(public_key_blob.size(), 80u);
  EXPECT_EQ(signature.size(), 64u);
  if (public_key_blob.size() != 80 || signature.size() != 64) return false;
  ecc_point point;
  ecc_point_init(&point, nettle_get_gost_gc256b());
  mpz_t x, y;
  mpz_inits(x, y, nullptr);
  SetLe(x, &public_key_blob[16], 32);
  SetLe(y, &public_key_blob[48], 32);
  bool ok = ecc_point_set(&point, x, y) == 1;
  EXPECT_TRUE(ok) << "the provider's public key is not a point of gc256b";
  dsa_signature parsed;
  dsa_signature_init(&parsed);
  SetLe(parsed.r, signature.data(), 32);
  SetLe(parsed.s, signature.data() + 32, 32);
  ok = ok && gostdsa_verify(&point, digest.size(), digest.data(), &parsed) == 1;
  dsa_signature_clear(&parsed);
  mpz_clears(x, y, nullptr);
  ecc_point_clear(&point);
  return ok;
}

Bytes HashValue(HCRYPTPROV prov, HCRYPTHASH hash) {
  spi::DWORD length = 0;
  if (!Cp().GetHashParam(prov, hash, 2, nullptr, &length, 0)) return {};
  Bytes out(length);
  if (!Cp().GetHashParam(prov, hash, 2, out.data(), &length, 0)) return {};
  out.resize(length);
  return out;
}

// A hash object of `alg` over `data`, or holding `value` when it is given.
HCRYPTHASH Hash(HCRYPTPROV prov, spi::ALG_ID alg, const std::string& data, const Bytes& value) {
  if (value.empty()) return HashOf(prov, alg, data);
  HCRYPTHASH hash = 0;
  EXPECT_TRUE(Cp().CreateHash(prov, alg, 0, 0, &hash));
  EXPECT_TRUE(Cp().SetHashParam(prov, hash, 2, value.data(), 0));
  return hash;
}

TEST(ASet11Signature, IsExchangedWithNettlesGostdsa) {
  const uint64_t seed = velt::testing::TestSeed(341011);
  std::mt19937_64 rng(seed);
  NewKeySet keys;
  {
    ASSERT_TRUE(Cp().SetProvParam(0, 52, reinterpret_cast<const uint8_t*>(&kSet11), 0));
    keys = CreateKeySet("reference");
    Cp().SetProvParam(0, 52, reinterpret_cast<const uint8_t*>(&kSet8), 0);
  }
  ASSERT_NE(keys.prov, 0u);
  HCRYPTPROV verifier = 0;
  ASSERT_TRUE(Cp().AcquireContextQRT(&verifier, "", spi::CRYPT_VERIFYCONTEXT, nullptr, nullptr));

  // Digests at the edges of e: zero (e is taken as 1), and all ones (above
  // the order, reduced).
  const Bytes edges[] = {Bytes(32, 0x00), Bytes(32, 0xFF)};
  const spi::ALG_ID hash_algs[] = {spi::CALG_TGR3411, spi::CALG_HSKARST, spi::CALG_SHA1};
  constexpr int kCases = 36;
  for (int i = 0; i < kCases; ++i) {
    SCOPED_TRACE(i);
    HCRYPTKEY sig = 0;
    ASSERT_TRUE(Cp().GenKey(keys.prov, spi::AT_SIGNATURE, 0, &sig)) << "a new pair for each case";
    const Bytes blob = Blob(keys.prov, sig, 0, spi::PUBLICKEYBLOB);
    const Bytes random_data = velt::testing::RandomBytes(rng, 1 + rng() % 200);
    const std::string data(random_data.begin(), random_data.end());
    const bool edge = i < 2;
    const Bytes given = edge ? edges[i] : Bytes{};
    const spi::ALG_ID alg = edge ? spi::CALG_TGR3411 : hash_algs[i % 3];

    // The provider signs, nettle verifies.
    const HCRYPTHASH signed_hash = Hash(keys.prov, alg, data, given);
    const Bytes signature = Sign(keys.prov, signed_hash, 2);
    ASSERT_EQ(signature.size(), 64u) << std::hex << Cp().LastError();
    const Bytes digest = HashValue(keys.prov, signed_hash);
    ASSERT_FALSE(digest.empty());
    EXPECT_TRUE(NettleVerifies(blob, digest, signature));
    Bytes other = digest;
    other[rng() % other.size()] ^= 0x20;
    EXPECT_FALSE(NettleVerifies(blob, other, signature));

    // nettle signs the same value, the provider verifies.
    const NettleKey nettle(rng);
    const Bytes nettle_signature = nettle.Sign(digest, rng);
    const HCRYPTKEY nettle_public = ImportPublic(verifier, nettle.PublicKeyBlob());
    ASSERT_NE(nettle_public, 0u);
    auto verify = [&](HCRYPTKEY key, const Bytes& value) {
      return ErrorOf(Cp().VerifySignature(verifier, Hash(verifier, alg, data, value),
                                          nettle_signature.data(), 64, key, nullptr, 0));
    };
    EXPECT_EQ(verify(nettle_public, given), 0u);
    EXPECT_EQ(verify(nettle_public, other), NTE_BAD_SIGNATURE);
    EXPECT_EQ(verify(ImportPublic(verifier, blob), given), NTE_BAD_SIGNATURE) << "another key";
  }
  Cp().ReleaseContext(verifier, 0);
  Cp().ReleaseContext(keys.prov, 0);
}

}  // namespace
}  // namespace velt::cryptprov::testing
