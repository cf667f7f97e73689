// GOST R 34.10-2001 on the curve sets: the standard's example, signatures
// exchanged with OpenSSL's gost engine and nettle's gostdsa, agreement, the
// ElGamal wrap and the codes of every refusal.
//
// Byte orders found with the two references (CryptoPro-A, set 11):
// - nettle gostdsa_sign/verify read the digest least significant byte first,
//   as the provider reads its hash value: the same 32 bytes go to both; r and
//   s are numbers (mpz), converted from our least-significant-first halves.
// - OpenSSL's gost engine (EVP_PKEY_sign/verify on a 32-byte digest) also
//   reads the digest least significant byte first, but its signature is s
//   then r, each most significant byte first: exactly our 64 bytes (r then s,
//   each least significant first) reversed as a whole.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "cryptprov/schemes/gost2001.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/gostdsa.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/random.h"

namespace velt::cryptprov {
namespace {

using Bytes = std::vector<uint8_t>;

// Hexadecimal as printed in the standards (most significant first) to our
// least-significant-first bytes of `size` bytes.
Bytes LeFromHex(std::string_view hex, size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < hex.size() / 2 && i < size; ++i) {
    const size_t pos = hex.size() - 2 * (i + 1);
    out[i] = static_cast<uint8_t>(std::stoul(std::string(hex.substr(pos, 2)), nullptr, 16));
  }
  return out;
}

Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// A random source that replays fixed bytes (least significant first).
Gost2001Scheme::RandomSource Replay(Bytes bytes) {
  return [bytes](std::span<uint8_t> out) {
    ASSERT_EQ(out.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin());
  };
}

Gost2001Scheme::RandomSource Seeded(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*rng)());
  };
}

Bytes Call(uint32_t expected_code, const std::function<uint32_t(uint8_t*, size_t&)>& operation) {
  size_t len = 0;
  EXPECT_EQ(operation(nullptr, len), 0u);
  Bytes out(len);
  EXPECT_EQ(operation(out.data(), len), expected_code);
  out.resize(len);
  return out;
}

Bytes PublicKeyOf(Gost2001Scheme& scheme, const Bytes& d) {
  return Call(0, [&](uint8_t* out, size_t& len) { return scheme.PublicKey(d, out, len); });
}
Bytes SignWith(Gost2001Scheme& scheme, const Bytes& hash, const Bytes& d) {
  return Call(0, [&](uint8_t* out, size_t& len) { return scheme.Sign(hash, d, out, len); });
}

// GOST R 34.10-2001 appendix A.1, repeated in RFC 5832 section 7.
TEST(Gost2001, ReproducesTheExampleOfTheStandard) {
  const Bytes d = LeFromHex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28", 32);
  const Bytes k = LeFromHex("77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3", 32);
  const Bytes e = LeFromHex("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5", 32);
  Bytes q = LeFromHex("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B", 32);
  const Bytes qy =
      LeFromHex("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA", 32);
  q.insert(q.end(), qy.begin(), qy.end());
  Bytes rs = LeFromHex("41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493", 32);
  const Bytes s = LeFromHex("01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40", 32);
  rs.insert(rs.end(), s.begin(), s.end());

  auto scheme = Gost2001Scheme::ForParameters(GostTestCurveParameters(), Replay(k));
  ASSERT_NE(scheme, nullptr);
  EXPECT_EQ(PublicKeyOf(*scheme, d), q);
  EXPECT_EQ(SignWith(*scheme, e, d), rs);
  EXPECT_EQ(scheme->Verify(e, q, rs), 0u);
}

// OpenSSL's gost engine with one CryptoPro-A key object whose private and
// public values are replaced per case.
class GostEngine {
 public:
  GostEngine() {
    ENGINE_load_builtin_engines();
    engine_ = ENGINE_by_id("gost");
    if (engine_ == nullptr || ENGINE_init(engine_) != 1) return;
    // The key methods of the engine serve the GOST key type from here on
    // (this test process only).
    if (ENGINE_set_default(engine_, ENGINE_METHOD_PKEY_METHS | ENGINE_METHOD_PKEY_ASN1_METHS) !=
        1) {
      return;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine_);
    if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0) {
      EVP_PKEY_keygen(ctx, &key_);
    }
    EVP_PKEY_CTX_free(ctx);
  }
  ~GostEngine() {
    EVP_PKEY_free(key_);
    if (engine_ != nullptr) {
      ENGINE_finish(engine_);
      ENGINE_free(engine_);
    }
  }
  bool ready() const { return key_ != nullptr; }

  void SetKey(const Bytes& d, const Bytes& q) {
    EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key_));
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    BIGNUM* x = BN_lebin2bn(q.data(), 32, nullptr);
    BIGNUM* y = BN_lebin2bn(q.data() + 32, 32, nullptr);
    EC_POINT* point = EC_POINT_new(group);
    ASSERT_EQ(EC_POINT_set_affine_coordinates(group, point, x, y, nullptr), 1);
    ASSERT_EQ(EC_KEY_set_public_key(ec, point), 1);
    BIGNUM* priv = BN_lebin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    ASSERT_EQ(EC_KEY_set_private_key(ec, priv), 1);
    BN_clear_free(priv);
    EC_POINT_free(point);
    BN_free(x);
    BN_free(y);
  }

  // Signature in our layout (r then s, least significant first).
  Bytes Sign(const Bytes& hash) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, engine_);
    Bytes sig(64);
    size_t len = sig.size();
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    return Reversed(sig);
  }
  bool Verify(const Bytes& hash, const Bytes& our_signature) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, engine_);
    const Bytes sig = Reversed(our_signature);
    EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
    const int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size());
    EVP_PKEY_CTX_free(ctx);
    return ok == 1;
  }

 private:
  ENGINE* engine_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// nettle's gostdsa on gc256b (the CryptoPro-A curve).
class Nettle {
 public:
  Nettle() {
    mpz_inits(x_, y_, d_, nullptr);
    ecc_point_init(&pub_, nettle_get_gost_gc256b());
    ecc_scalar_init(&priv_, nettle_get_gost_gc256b());
    dsa_signature_init(&sig_);
  }
  ~Nettle() {
    mpz_clears(x_, y_, d_, nullptr);
    ecc_point_clear(&pub_);
    ecc_scalar_clear(&priv_);
    dsa_signature_clear(&sig_);
  }

  void SetKey(const Bytes& d, const Bytes& q) {
    SetLe(d_, d.data(), d.size());
    SetLe(x_, q.data(), 32);
    SetLe(y_, q.data() + 32, 32);
    ASSERT_EQ(ecc_point_set(&pub_, x_, y_), 1);
    ASSERT_EQ(ecc_scalar_set(&priv_, d_), 1);
  }
  Bytes Sign(const Bytes& hash, std::mt19937_64& rng) {
    gostdsa_sign(&priv_, &rng, &Random, hash.size(), hash.data(), &sig_);
    Bytes out(64);
    GetLe(sig_.r, out.data());
    GetLe(sig_.s, out.data() + 32);
    return out;
  }
  bool Verify(const Bytes& hash, const Bytes& signature) {
    SetLe(sig_.r, signature.data(), 32);
    SetLe(sig_.s, signature.data() + 32, 32);
    return gostdsa_verify(&pub_, hash.size(), hash.data(), &sig_) == 1;
  }

 private:
  static void Random(void* ctx, size_t length, uint8_t* dst) {
    auto* rng = static_cast<std::mt19937_64*>(ctx);
    for (size_t i = 0; i < length; ++i) dst[i] = static_cast<uint8_t>((*rng)());
  }
  static void SetLe(mpz_t out, const uint8_t* le, size_t size) {
    const Bytes be = Reversed(Bytes(le, le + size));
    nettle_mpz_set_str_256_u(out, be.size(), be.data());
  }
  static void GetLe(const mpz_t in, uint8_t* out32) {
    Bytes be(32);
    nettle_mpz_get_str_256(be.size(), be.data(), in);
    std::reverse_copy(be.begin(), be.end(), out32);
  }

  mpz_t x_, y_, d_;
  ecc_point pub_;
  ecc_scalar priv_;
  dsa_signature sig_;
};

TEST(Gost2001, ExchangesCryptoProASignaturesWithOpenSslAndNettle) {
  GostEngine openssl;
  ASSERT_TRUE(openssl.ready()) << "OpenSSL's gost engine (libengine-gost-openssl) did not load";
  Nettle nettle;
  const uint64_t seed = velt::testing::TestSeed(341001);
  std::mt19937_64 rng(seed);
  auto scheme = Gost2001Scheme::ForSet(11, Seeded(seed + 1));
  ASSERT_NE(scheme, nullptr);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const Bytes d = velt::testing::RandomBytes(rng, 32);
    const Bytes hash = velt::testing::RandomBytes(rng, 32);
    const Bytes q = PublicKeyOf(*scheme, d);
    openssl.SetKey(d, q);
    nettle.SetKey(d, q);

    const Bytes ours = SignWith(*scheme, hash, d);
    EXPECT_TRUE(openssl.Verify(hash, ours));
    EXPECT_TRUE(nettle.Verify(hash, ours));
    EXPECT_EQ(scheme->Verify(hash, q, openssl.Sign(hash)), 0u);
    EXPECT_EQ(scheme->Verify(hash, q, nettle.Sign(hash, rng)), 0u);
    // And a signature for another hash is refused by all three.
    Bytes other = hash;
    other[i % 32] ^= 0x10;
    EXPECT_FALSE(openssl.Verify(other, ours));
    EXPECT_FALSE(nettle.Verify(other, ours));
    EXPECT_EQ(scheme->Verify(other, q, ours), NTE_BAD_SIGNATURE);
  }
}

class ACurveScheme : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Sets, ACurveScheme, ::testing::Values(11, 12, 13, 27, 28, 29));

TEST_P(ACurveScheme, SignsVerifiesAgreesAndWrapsRoundTrip) {
  const uint64_t seed = velt::testing::TestSeed(2001 + GetParam());
  std::mt19937_64 rng(seed);
  auto scheme = Gost2001Scheme::ForSet(GetParam(), Seeded(seed + 1));
  ASSERT_NE(scheme, nullptr);
  const size_t key = scheme->private_key_size();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Bytes da = velt::testing::RandomBytes(rng, key);
    const Bytes db = velt::testing::RandomBytes(rng, key);
    const Bytes qa = PublicKeyOf(*scheme, da);
    const Bytes qb = PublicKeyOf(*scheme, db);

    const Bytes hash = velt::testing::RandomBytes(rng, key);
    const Bytes sig1 = SignWith(*scheme, hash, da);
    const Bytes sig2 = SignWith(*scheme, hash, da);
    EXPECT_NE(sig1, sig2);
    EXPECT_EQ(scheme->Verify(hash, qa, sig1), 0u);
    EXPECT_EQ(scheme->Verify(hash, qa, sig2), 0u);
    EXPECT_EQ(scheme->Verify(hash, qb, sig1), NTE_BAD_SIGNATURE);

    const Bytes ab =
        Call(0, [&](uint8_t* out, size_t& len) { return scheme->Agree(qb, da, out, len); });
    const Bytes ba =
        Call(0, [&](uint8_t* out, size_t& len) { return scheme->Agree(qa, db, out, len); });
    EXPECT_EQ(ab.size(), scheme->public_key_size());
    EXPECT_EQ(ab, ba);

    // A value whose halves end in non-zero words comes back whole (odd i:
    // one word short).
    Bytes value = velt::testing::RandomBytes(rng, scheme->public_key_size() - 4 * (i % 2));
    value[key - 1] |= 1;
    value.back() |= 1;
    const Bytes wrapped =
        Call(0, [&](uint8_t* out, size_t& len) { return scheme->Wrap(value, qb, out, len); });
    EXPECT_EQ(wrapped.size(), 2 * scheme->public_key_size());
    const Bytes unwrapped =
        Call(0, [&](uint8_t* out, size_t& len) { return scheme->Unwrap(wrapped, db, out, len); });
    // A shorter value is zero-extended; its missing top word is what the
    // unwrap drops, so it still comes back as it went in.
    EXPECT_EQ(unwrapped, value);
  }
}

// One table of signatures, each under its own key, verified by a scheme
// that has never seen the keys: the first verification goes without a
// table, the second builds it, the third uses it; all three give the
// expected answer, valid or not.
TEST_P(ACurveScheme, VerifiesAlikeUnderAKeySeenOnceTwiceAndCached) {
  const uint64_t seed = velt::testing::TestSeed(3410 + GetParam());
  std::mt19937_64 rng(seed);
  auto signer = Gost2001Scheme::ForSet(GetParam(), Seeded(seed + 1));
  auto verifier = Gost2001Scheme::ForSet(GetParam(), Seeded(seed + 2));
  ASSERT_NE(signer, nullptr);
  ASSERT_NE(verifier, nullptr);
  const size_t key = signer->private_key_size();
  struct Vector {
    std::string what;
    Bytes q, hash, signature;
    uint32_t code;
  };
  std::vector<Vector> table;
  const char* const kinds[] = {"valid",     "another hash",    "r changed",
                               "s changed", "r and s swapped", "another key"};
  for (int i = 0; i < 4; ++i) {
    for (const char* kind : kinds) {
      const std::string what = kind;
      const Bytes d = velt::testing::RandomBytes(rng, key);
      Bytes q = PublicKeyOf(*signer, d);
      Bytes hash = velt::testing::RandomBytes(rng, key);
      Bytes signature = SignWith(*signer, hash, d);
      if (what == "another hash") hash[i] ^= 0x01;
      if (what == "r changed") signature[i] ^= 0x80;
      if (what == "s changed") signature[key + i] ^= 0x02;
      if (what == "r and s swapped")
        std::rotate(signature.begin(), signature.begin() + key, signature.end());
      if (what == "another key") q = PublicKeyOf(*signer, velt::testing::RandomBytes(rng, key));
      table.push_back({what, q, hash, signature, what == "valid" ? 0u : NTE_BAD_SIGNATURE});
    }
  }
  // Every vector has a key of its own: round r is the r-th use of each.
  for (int round = 1; round <= 3; ++round) {
    for (size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", " << i << ": " << table[i].what);
      EXPECT_EQ(verifier->Verify(table[i].hash, table[i].q, table[i].signature), table[i].code);
    }
    EXPECT_EQ(verifier->curve().CachedPointsForTesting(), round == 1 ? 0u : table.size());
  }
}

TEST(Gost2001, UnwrapDropsTheTopZeroWordsOfEachHalf) {
  auto scheme = Gost2001Scheme::ForSet(11, Seeded(7));
  ASSERT_NE(scheme, nullptr);
  const Bytes d(32, 0x5A);
  const Bytes q = PublicKeyOf(*scheme, d);
  // m1 = 1 (one word), m2 = 0x0200 (one word).
  Bytes value(64, 0);
  value[0] = 1;
  value[33] = 2;
  const Bytes wrapped =
      Call(0, [&](uint8_t* out, size_t& len) { return scheme->Wrap(value, q, out, len); });
  const Bytes unwrapped =
      Call(0, [&](uint8_t* out, size_t& len) { return scheme->Unwrap(wrapped, d, out, len); });
  EXPECT_EQ(unwrapped, (Bytes{1, 0, 0, 0, 0, 2, 0, 0}));
}

TEST(Gost2001, RefusesSignaturesWithRorSOutsideOneToNMinusOne) {
  auto scheme = Gost2001Scheme::ForSet(11, Seeded(11));
  ASSERT_NE(scheme, nullptr);
  const Bytes d(32, 0x33);
  const Bytes q = PublicKeyOf(*scheme, d);
  const Bytes hash(32, 0x44);
  const Bytes good = SignWith(*scheme, hash, d);
  ASSERT_EQ(scheme->Verify(hash, q, good), 0u);
  const Bytes n = LeFromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", 32);
  const Bytes r(good.begin(), good.begin() + 32);
  const Bytes s(good.begin() + 32, good.end());
  const Bytes zero(32, 0);
  auto join = [](const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  // s + n: the same residue, out of range.
  Bytes s_plus_n(32);
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    carry += unsigned{s[i]} + n[i];
    s_plus_n[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  struct Case {
    const char* reason;
    Bytes signature;
  } cases[] = {
      {"all zero: the zero point's x would match r = 0 for every message", join(zero, zero)},
      {"r = 0", join(zero, s)},
      {"s = 0", join(r, zero)},
      {"r = n", join(n, s)},
      {"s = n", join(r, n)},
      {"all ones", Bytes(64, 0xFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(scheme->Verify(hash, q, c.signature), NTE_BAD_SIGNATURE);
    EXPECT_EQ(scheme->Verify(Bytes(32, 0x99), q, c.signature), NTE_BAD_SIGNATURE);
  }
  if (carry == 0) {
    SCOPED_TRACE("s + n");
    EXPECT_EQ(scheme->Verify(hash, q, join(r, s_plus_n)), NTE_BAD_SIGNATURE);
  }
}

TEST(Gost2001, GivesTheZeroPointForAZeroPrivateKey) {
  auto scheme = Gost2001Scheme::ForSet(27);
  ASSERT_NE(scheme, nullptr);
  EXPECT_EQ(PublicKeyOf(*scheme, Bytes(32, 0)), Bytes(64, 0));
}

TEST(Gost2001, AnswersEveryRefusalWithItsCode) {
  auto scheme = Gost2001Scheme::ForSet(11, Seeded(13));
  ASSERT_NE(scheme, nullptr);
  const Bytes d(32, 0x21);
  const Bytes q = PublicKeyOf(*scheme, d);
  const Bytes hash(32, 0x17);
  const Bytes sig = SignWith(*scheme, hash, d);
  Bytes off_curve = q;
  off_curve[0] ^= 1;
  Bytes wrapped(128);
  size_t wlen = wrapped.size();
  ASSERT_EQ(scheme->Wrap(Bytes(64, 3), q, wrapped.data(), wlen), 0u);
  Bytes wrapped_off = wrapped;
  wrapped_off[0] ^= 1;

  Bytes out(256);
  struct Case {
    const char* reason;
    std::function<uint32_t(size_t&)> call;
    uint32_t code;
  } cases[] = {
      {"sign: hash longer than nq·4",
       [&](size_t& l) { return scheme->Sign(Bytes(33), d, out.data(), l); }, NTE_BAD_HASH},
      {"sign: short private key",
       [&](size_t& l) { return scheme->Sign(hash, Bytes(31, 1), out.data(), l); }, NTE_BAD_KEY},
      {"sign: long private key",
       [&](size_t& l) { return scheme->Sign(hash, Bytes(33, 1), out.data(), l); }, NTE_BAD_KEY},
      {"verify: hash longer than nq·4", [&](size_t&) { return scheme->Verify(Bytes(33), q, sig); },
       NTE_BAD_HASH},
      {"verify: short public key", [&](size_t&) { return scheme->Verify(hash, Bytes(63, 1), sig); },
       NTE_BAD_KEY},
      {"verify: public key off the curve",
       [&](size_t&) { return scheme->Verify(hash, off_curve, sig); }, NTE_BAD_KEY},
      {"verify: public key the zero point",
       [&](size_t&) { return scheme->Verify(hash, Bytes(64), sig); }, NTE_BAD_KEY},
      {"verify: 63-byte signature",
       [&](size_t&) { return scheme->Verify(hash, q, Bytes(sig.begin(), sig.end() - 1)); },
       NTE_BAD_SIGNATURE},
      {"public key: empty private key",
       [&](size_t& l) { return scheme->PublicKey({}, out.data(), l); }, NTE_BAD_ALGID},
      {"agree: short peer key",
       [&](size_t& l) { return scheme->Agree(Bytes(63, 1), d, out.data(), l); }, NTE_BAD_KEY},
      {"agree: peer key off the curve",
       [&](size_t& l) { return scheme->Agree(off_curve, d, out.data(), l); }, NTE_BAD_KEY},
      {"agree: short private key",
       [&](size_t& l) { return scheme->Agree(q, Bytes(31, 1), out.data(), l); }, NTE_BAD_KEY},
      {"wrap: value longer than np·4",
       [&](size_t& l) { return scheme->Wrap(Bytes(65, 1), q, out.data(), l); }, NTE_BAD_HASH},
      {"wrap: public key off the curve",
       [&](size_t& l) { return scheme->Wrap(Bytes(64, 1), off_curve, out.data(), l); },
       NTE_BAD_KEY},
      {"unwrap: short ciphertext",
       [&](size_t& l) { return scheme->Unwrap(Bytes(127, 1), d, out.data(), l); },
       ERROR_INVALID_PARAMETER},
      {"unwrap: C1 off the curve",
       [&](size_t& l) { return scheme->Unwrap(wrapped_off, d, out.data(), l); },
       ERROR_INVALID_PARAMETER},
      {"unwrap: short private key",
       [&](size_t& l) { return scheme->Unwrap(wrapped, Bytes(31, 1), out.data(), l); },
       NTE_BAD_KEY},
      {"sign: short buffer",
       [&](size_t& l) {
         l = 63;
         return scheme->Sign(hash, d, out.data(), l);
       },
       ERROR_MORE_DATA},
      {"public key: short buffer",
       [&](size_t& l) {
         l = 10;
         return scheme->PublicKey(d, out.data(), l);
       },
       ERROR_MORE_DATA},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.reason);
    size_t len = out.size();
    EXPECT_EQ(c.call(len), c.code);
  }
  // A short buffer reports the needed length.
  size_t len = 63;
  EXPECT_EQ(scheme->Sign(hash, d, out.data(), len), ERROR_MORE_DATA);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(Gost2001Scheme::ForSet(4), nullptr);
}

}  // namespace
}  // namespace velt::cryptprov
