// The discrete-logarithm parameter sets: their domain parameters, the set
// table, GOST R 34.10-94 against the published example, the provider's
// ElGamal signature, agreement and ElGamal wrapping, with their codes and
// output-length conventions.
#include "cryptprov/schemes/dl_parameter_set.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/numbers/primality.h"
#include "cryptprov/numbers/provider_errors.h"
#include "cryptprov/numbers/tests/gcrypt_reference.h"
#include "cryptprov/schemes/dl_domain_parameters.h"
#include "cryptprov/tests/vector_file.h"
#include "testing/random.h"

namespace velt::cryptprov {
namespace {

using testing::FromMpi;
using testing::Mpi;
using testing::NewMpi;
using testing::ToMpi;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

constexpr int kDlSets[] = {3, 4, 5, 6, 7, 8};

Words BigEndianWords(std::span<const uint8_t> be) {
  Words w((be.size() + 3) / 4);
  BytesToWordsBE(be, w);
  return w;
}

ParameterSet& Set(int set) {
  ParameterSet* s = GetParameterSet(set);
  EXPECT_NE(s, nullptr) << "set " << set;
  return *s;
}

// A set object of its own whose keys and per-operation secrets come from a
// generator seeded by the test's seed, so that a failing run can be replayed.
class SeededSets {
 public:
  explicit SeededSets(uint64_t default_seed) : rng_(::velt::testing::TestSeed(default_seed)) {}
  ParameterSet& operator()(int set) {
    auto& slot = sets_[set];
    if (!slot) {
      slot = DlParameterSet::Create(set);
      EXPECT_NE(slot, nullptr) << "set " << set;
      slot->SetRandomForTesting([this](std::span<uint8_t> out) {
        for (auto& b : out) b = static_cast<uint8_t>(rng_());
      });
    }
    return *slot;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::map<int, std::unique_ptr<DlParameterSet>> sets_;
};

Bytes RandomBytes(std::mt19937_64& rng, size_t n) { return ::velt::testing::RandomBytes(rng, n); }

Bytes SignOrFail(ParameterSet& set, const Bytes& hash, const Bytes& x) {
  Bytes sig(set.signature_bytes());
  size_t len = 0;
  EXPECT_EQ(set.Sign(hash, x, sig, len), kNoError);
  EXPECT_EQ(len, sig.size());
  return sig;
}

struct KeyPair {
  Bytes x, y;
};

KeyPair NewKeyPair(ParameterSet& set) {
  KeyPair k{Bytes(set.private_bytes()), Bytes(set.public_bytes())};
  EXPECT_EQ(set.GenerateKeyPair(k.x, k.y), kNoError);
  return k;
}

TEST(DlDomainParameters, AreGroupsOfTheStatedShape) {
  testing::InitGcrypt();
  for (int set : kDlSets) {
    SCOPED_TRACE("set " + std::to_string(set));
    const DlDomainParameters* d = FindDlDomainParameters(set);
    ASSERT_NE(d, nullptr);
    const Words p = BigEndianWords(d->p), g = BigEndianWords(d->g);
    const Words q = BigEndianWords(set == 8 ? d->q_prime : d->q);
    EXPECT_EQ(BitLength(p), d->np_words * 32);
    EXPECT_TRUE(IsProbablePrime(p));
    EXPECT_TRUE(IsProbablePrime(q));
    EXPECT_EQ(gcry_prime_check(ToMpi(p).get(), 0), 0);
    EXPECT_EQ(gcry_prime_check(ToMpi(q).get(), 0), 0);
    // q divides p − 1 (for set 8, p = 2q + 1: a safe prime); g ≠ 1 and g^q = 1.
    Mpi p_minus_1 = NewMpi(), rem = NewMpi(), quot = NewMpi(), power = NewMpi();
    gcry_mpi_sub_ui(p_minus_1.get(), ToMpi(p).get(), 1);
    gcry_mpi_div(quot.get(), rem.get(), p_minus_1.get(), ToMpi(q).get(), 0);
    EXPECT_EQ(gcry_mpi_cmp_ui(rem.get(), 0), 0);
    if (set == 8) {
      EXPECT_EQ(gcry_mpi_cmp_ui(quot.get(), 2), 0) << "not a safe prime";
    } else {
      EXPECT_EQ(BitLength(q), 256u);
    }
    EXPECT_FALSE(IsOne(g));
    gcry_mpi_powm(power.get(), ToMpi(g).get(), ToMpi(q).get(), ToMpi(p).get());
    EXPECT_EQ(gcry_mpi_cmp_ui(power.get(), 1), 0);
  }
  EXPECT_EQ(FindDlDomainParameters(0), FindDlDomainParameters(8));
  EXPECT_EQ(FindDlDomainParameters(9), nullptr);
}

TEST(ParameterSetTable, GivesOneObjectPerSetWithItsLengths) {
  struct Case {
    int set;
    size_t private_bytes, public_bytes;
  };
  const Case cases[] = {{3, 32, 128}, {4, 32, 128}, {7, 32, 128}, {8, 64, 64},
                        {0, 64, 64},  {11, 32, 64}, {12, 32, 64}, {13, 32, 64},
                        {27, 32, 64}, {28, 48, 96}, {29, 68, 136}};
  for (const auto& c : cases) {
    ParameterSet& s = Set(c.set);
    EXPECT_TRUE(s.initialized());
    EXPECT_EQ(s.private_bytes(), c.private_bytes) << c.set;
    EXPECT_EQ(s.public_bytes(), c.public_bytes) << c.set;
    EXPECT_EQ(s.signature_bytes(), 2 * c.private_bytes) << c.set;
  }
  EXPECT_EQ(GetParameterSet(0), GetParameterSet(8));
  for (int none : {-1, 1, 2, 9, 10, 31, 32}) EXPECT_EQ(GetParameterSet(none), nullptr) << none;
}

// The curve sets answer through the same object interface as the others:
// length queries, key pairs, signatures that verify and refusals.
TEST(CurveParameterSet, SignsAndVerifiesThroughTheSetObject) {
  for (int set : {11, 12, 13, 27, 28, 29}) {
    SCOPED_TRACE(set);
    ParameterSet& s = Set(set);
    std::vector<uint8_t> private_key(s.private_bytes()), public_key(s.public_bytes());
    ASSERT_EQ(s.GenerateKeyPair(private_key, public_key), kNoError);
    std::vector<uint8_t> hash(32, 0x5A);
    size_t length = 0;
    ASSERT_EQ(s.Sign(hash, private_key, {}, length), kNoError);
    EXPECT_EQ(length, s.signature_bytes());
    std::vector<uint8_t> signature(length);
    std::vector<uint8_t> short_buffer(length - 1);
    EXPECT_EQ(s.Sign(hash, private_key, short_buffer, length), ERROR_MORE_DATA);
    EXPECT_EQ(length, s.signature_bytes());
    ASSERT_EQ(s.Sign(hash, private_key, signature, length), kNoError);
    EXPECT_EQ(s.Verify(hash, public_key, signature), kNoError);
    hash[0] ^= 1;
    EXPECT_EQ(s.Verify(hash, public_key, signature), NTE_BAD_SIGNATURE);
    EXPECT_EQ(s.Verify(hash, public_key, std::vector<uint8_t>(signature.size())),
              NTE_BAD_SIGNATURE);
  }
}

TEST(GostR341094, VerifiesThePublishedExample) {
  for (const auto& c : testing::ReadVectorFile("gostr3410_94.vec")) {
    SCOPED_TRACE(c.Where());
    ASSERT_EQ(c.section, "GostR3410-94-CryptoPro-A");
    const Gost28147Tables tables(kGostR341194CryptoProParams);  // Outlives the hash.
    GostR341194 hash(tables);
    hash.Update(c.Bytes("Message"));
    Bytes h(32);
    hash.Final(h);
    Bytes sig = c.Bytes("R");
    const Bytes s = c.Bytes("S");
    sig.insert(sig.end(), s.begin(), s.end());
    const Bytes y = c.Bytes("PublicKey");
    EXPECT_EQ(Set(4).Verify(h, y, sig), kNoError);
    sig[40] ^= 1;
    EXPECT_EQ(Set(4).Verify(h, y, sig), NTE_BAD_SIGNATURE);
  }
}

TEST(DlSignatures, TwoSignaturesOfOneHashDifferAndBothVerify) {
  SeededSets sets(341094);
  auto& rng = sets.rng();
  for (int set : kDlSets) {
    SCOPED_TRACE("set " + std::to_string(set));
    ParameterSet& s = sets(set);
    const KeyPair key = NewKeyPair(s);
    const Bytes hash = RandomBytes(rng, s.private_bytes());
    const Bytes first = SignOrFail(s, hash, key.x);
    const Bytes second = SignOrFail(s, hash, key.x);
    EXPECT_NE(first, second);
    EXPECT_EQ(s.Verify(hash, key.y, first), kNoError);
    EXPECT_EQ(s.Verify(hash, key.y, second), kNoError);
    Bytes other = hash;
    other[1] ^= 0x40;
    EXPECT_EQ(s.Verify(other, key.y, first), NTE_BAD_SIGNATURE);
    // A shorter hash value reads as the same number zero-extended.
    const Bytes short_hash(hash.begin(), hash.begin() + 20);
    const Bytes sig = SignOrFail(s, short_hash, key.x);
    Bytes padded = short_hash;
    padded.resize(s.private_bytes(), 0);
    EXPECT_EQ(s.Verify(padded, key.y, sig), kNoError);
  }
}

TEST(KarstSignature, IgnoresTheLowestBitOfTheHash) {
  SeededSets sets(8);
  auto& rng = sets.rng();
  ParameterSet& s = sets(8);
  const KeyPair key = NewKeyPair(s);
  Bytes hash = RandomBytes(rng, 64);
  const Bytes sig = SignOrFail(s, hash, key.x);
  hash[0] ^= 1;
  EXPECT_EQ(s.Verify(hash, key.y, sig), kNoError);
  hash[0] ^= 2;
  EXPECT_EQ(s.Verify(hash, key.y, sig), NTE_BAD_SIGNATURE);
}

TEST(DlSignatures, VerificationRefusesOutOfRangeHalves) {
  // Set 8 hash p' (odd): g^H = 1, which the equation with r = s = 0 would
  // meet as y^0 · 0^0 = 1.
  const DlDomainParameters* d8 = FindDlDomainParameters(8);
  Bytes p_prime_le(d8->q_prime.rbegin(), d8->q_prime.rend());
  const DlDomainParameters* d4 = FindDlDomainParameters(4);
  Bytes q_le(d4->q.rbegin(), d4->q.rend());
  SeededSets sets(3410);
  const KeyPair key8 = NewKeyPair(sets(8));
  const KeyPair key4 = NewKeyPair(sets(4));
  const Bytes one32 = [] {
    Bytes b(32);
    b[0] = 1;
    return b;
  }();
  struct Case {
    const char* why;
    int set;
    Bytes hash, r, s;
  };
  const Case cases[] = {
      {"set 8 all zero", 8, p_prime_le, Bytes(64), Bytes(64)},
      {"set 4 all zero", 4, one32, Bytes(32), Bytes(32)},
      {"set 4 r = q", 4, one32, q_le, one32},
      {"set 4 s = q", 4, one32, one32, q_le},
  };
  for (const auto& c : cases) {
    Bytes sig = c.r;
    sig.insert(sig.end(), c.s.begin(), c.s.end());
    const Bytes& y = c.set == 8 ? key8.y : key4.y;
    EXPECT_EQ(sets(c.set).Verify(c.hash, y, sig), NTE_BAD_SIGNATURE) << c.why;
  }
}

TEST(DlParameterSet, PublicKeyMatchesLibgcryptAndZeroKeyGivesOne) {
  testing::InitGcrypt();
  std::mt19937_64 rng(::velt::testing::TestSeed(4491));
  for (int set : {3, 4, 8}) {
    ParameterSet& s = Set(set);
    const DlDomainParameters* d = FindDlDomainParameters(set);
    Mpi p = ToMpi(BigEndianWords(d->p)), g = ToMpi(BigEndianWords(d->g)), want = NewMpi();
    for (int i = 0; i < 5; ++i) {
      const Bytes x = RandomBytes(rng, s.private_bytes());
      Words xw(x.size() / 4);
      BytesToWordsLE(x, xw);
      Bytes y(s.public_bytes());
      size_t len = 0;
      ASSERT_EQ(s.PublicKey(x, y, len), kNoError);
      gcry_mpi_powm(want.get(), g.get(), ToMpi(xw).get(), p.get());
      Words yw(y.size() / 4);
      BytesToWordsLE(y, yw);
      EXPECT_EQ(yw, FromMpi(want.get(), yw.size())) << "set " << set;
    }
    Bytes y(s.public_bytes());
    size_t len = 0;
    ASSERT_EQ(s.PublicKey(Bytes(s.private_bytes()), y, len), kNoError);
    Bytes one(s.public_bytes());
    one[0] = 1;
    EXPECT_EQ(y, one) << "set " << set;
  }
}

TEST(DlAgreement, BothSidesAgree) {
  SeededSets sets(2001);
  for (int set : {3, 4, 8}) {
    ParameterSet& s = sets(set);
    const KeyPair a = NewKeyPair(s), b = NewKeyPair(s);
    Bytes ab(s.public_bytes()), ba(s.public_bytes());
    size_t len = 0;
    ASSERT_EQ(s.Agree(b.y, a.x, ab, len), kNoError);
    ASSERT_EQ(s.Agree(a.y, b.x, ba, len), kNoError);
    EXPECT_EQ(ab, ba) << "set " << set;
    EXPECT_NE(ab, Bytes(s.public_bytes()));
  }
}

TEST(DlWrap, RoundTripsAndDropsMostSignificantZeroWords) {
  SeededSets sets(20);
  auto& rng = sets.rng();
  for (int set : {4, 8}) {
    SCOPED_TRACE("set " + std::to_string(set));
    ParameterSet& s = sets(set);
    const KeyPair key = NewKeyPair(s);
    struct Case {
      Bytes value;
      size_t back;
    };
    Bytes last_four_zero = RandomBytes(rng, 64);
    std::fill(last_four_zero.end() - 4, last_four_zero.end(), 0);
    const Case cases[] = {{last_four_zero, 60}, {RandomBytes(rng, 32), 32}, {Bytes{1, 2, 3}, 4}};
    for (const auto& c : cases) {
      Bytes wrapped(2 * s.public_bytes());
      size_t len = 0;
      ASSERT_EQ(s.Wrap(c.value, key.y, wrapped, len), kNoError);
      EXPECT_EQ(len, wrapped.size());
      Bytes back(s.public_bytes());
      ASSERT_EQ(s.Unwrap(wrapped, key.x, back, len), kNoError);
      ASSERT_EQ(len, c.back);
      back.resize(len);
      Bytes expected = c.value;
      expected.resize(c.back, 0);
      EXPECT_EQ(back, expected);
    }
  }
  // A value not below p cannot come back.
  ParameterSet& s8 = sets(8);
  Bytes wrapped(128);
  size_t len = 0;
  EXPECT_EQ(s8.Wrap(Bytes(64, 0xFF), NewKeyPair(s8).y, wrapped, len), NTE_BAD_DATA);
}

TEST(DlParameterSet, ReportsCodesAndOutputLengths) {
  SeededSets sets(87);
  ParameterSet& s = sets(4);
  const KeyPair key = NewKeyPair(s);
  const Bytes hash(32, 7);
  Bytes sig = SignOrFail(s, hash, key.x);
  Bytes out(256);
  size_t len = 0;
  struct Case {
    const char* why;
    uint32_t code;
    uint32_t expected;
  };
  const Case cases[] = {
      {"hash above 32 bytes", s.Sign(Bytes(33), key.x, out, len), NTE_BAD_HASH},
      {"private key of 31 bytes", s.Sign(hash, Bytes(31), out, len), NTE_BAD_KEY},
      {"verify: long hash", s.Verify(Bytes(33), key.y, sig), NTE_BAD_HASH},
      {"verify: public key of 127 bytes", s.Verify(hash, Bytes(127), sig), NTE_BAD_KEY},
      {"verify: 63-byte signature", s.Verify(hash, key.y, Bytes(63)), NTE_BAD_SIGNATURE},
      {"agree: peer key of 64 bytes", s.Agree(Bytes(64), key.x, out, len), NTE_BAD_KEY},
      {"wrap: value above 128 bytes", s.Wrap(Bytes(129), key.y, out, len), NTE_BAD_HASH},
      {"wrap: public key of 64 bytes", s.Wrap(hash, Bytes(64), out, len), NTE_BAD_KEY},
      {"unwrap: ciphertext of 255 bytes", s.Unwrap(Bytes(255), key.x, out, len),
       ERROR_INVALID_PARAMETER},
      {"unwrap: private key of 64 bytes", s.Unwrap(Bytes(256), Bytes(64), out, len), NTE_BAD_KEY},
      {"public key of an empty private key", s.PublicKey({}, out, len), NTE_BAD_KEY},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, c.expected) << c.why;

  // A null buffer asks for the length; a short one gets ERROR_MORE_DATA.
  len = 0;
  EXPECT_EQ(s.Sign(hash, key.x, {}, len), kNoError);
  EXPECT_EQ(len, 64u);
  len = 0;
  EXPECT_EQ(s.Sign(hash, key.x, std::span(out).first(63), len), ERROR_MORE_DATA);
  EXPECT_EQ(len, 64u);
  len = 0;
  EXPECT_EQ(s.Wrap(hash, key.y, std::span(out).first(10), len), ERROR_MORE_DATA);
  EXPECT_EQ(len, 256u);
}

TEST(DlParameterSet, FailedKeyGenerationLeavesNoPrivateKey) {
  ParameterSet& s = Set(8);
  Bytes x(64, 0xAA), y(63);
  EXPECT_EQ(s.GenerateKeyPair(x, y), NTE_BAD_LEN);
  EXPECT_EQ(x, Bytes(64, 0));
}

}  // namespace
}  // namespace velt::cryptprov
