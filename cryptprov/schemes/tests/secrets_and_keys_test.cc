// Per-operation secrets and peers' public keys of every scheme: nonces and
// wrap exponents are uniform below their modulus (a draw at or above it is
// thrown away, never reduced), and public keys outside the set's group or
// curve are refused by every operation that takes one. libgcrypt recovers
// the nonces from the signatures and builds the bad keys.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cryptprov/numbers/provider_errors.h"
#include "cryptprov/numbers/tests/gcrypt_reference.h"
#include "cryptprov/numbers/uniform_draw.h"
#include "cryptprov/schemes/dl_domain_parameters.h"
#include "cryptprov/schemes/dl_parameter_set.h"
#include "testing/random.h"

namespace velt::cryptprov {
namespace {

using testing::Mpi;
using testing::NewMpi;
using testing::ToMpi;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

Words BigEndianWords(std::span<const uint8_t> be) {
  Words w((be.size() + 3) / 4);
  BytesToWordsBE(be, w);
  return w;
}

Words LittleEndianWords(std::span<const uint8_t> le) {
  Words w((le.size() + 3) / 4);
  BytesToWordsLE(le, w);
  return w;
}

double ToDouble(gcry_mpi_t m) {
  double value = 0;
  const Words w = testing::FromMpi(m, 8);
  for (size_t i = w.size(); i-- > 0;) value = value * 4294967296.0 + w[i];
  return value;
}

// The top 64 bits of a number below 2^256, as a fraction of 2^256's.
double Top(const Words& w) { return w[7] + w[6] / 4294967296.0; }

Bytes LittleEndianBytes(gcry_mpi_t m, size_t length) {
  const Words w = testing::FromMpi(m, length / 4);
  Bytes out(length);
  WordsToBytesLE(w, out);
  return out;
}

// A random source that gives the queued byte strings one per call (each
// cut or zero-extended to the length asked for), then bytes of a seeded
// generator.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::deque<Bytes> script) : script_(std::move(script)), rng_(7) {}
  RandomSource Source() {
    return [this](std::span<uint8_t> out) {
      if (script_.empty()) {
        for (auto& b : out) b = static_cast<uint8_t>(rng_());
        return;
      }
      Bytes next = std::move(script_.front());
      script_.pop_front();
      next.resize(out.size());
      std::copy(next.begin(), next.end(), out.begin());
    };
  }

 private:
  std::deque<Bytes> script_;
  std::mt19937_64 rng_;
};

std::unique_ptr<ParameterSet> OwnSet(int set) {
  if (set >= 11) return CreateCurveParameterSet(set);
  return DlParameterSet::Create(set);
}

// What a scheme produces with `script` as its random source.
enum class Operation { kSign, kWrap };
Bytes RunWith(int set, Operation op, std::deque<Bytes> script, const Bytes& private_key,
              const Bytes& public_key) {
  std::unique_ptr<ParameterSet> s = OwnSet(set);
  ScriptedRandom random(std::move(script));
  s->SetRandomForTesting(random.Source());
  Bytes out(op == Operation::kSign ? s->signature_bytes() : 2 * s->public_bytes());
  size_t length = 0;
  const Bytes hash(s->private_bytes(), 0x5A);
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint32_t code = op == Operation::kSign ? s->Sign(hash, private_key, out, length)
                                               : s->Wrap(value, public_key, out, length);
  EXPECT_EQ(code, kNoError);
  return out;
}

// A draw whose value is not below the modulus must be thrown away and the
// next one used: with it first in the source, the result equals the result
// of the next draw alone. Taking it (unreduced or reduced) gives another.
TEST(PerOperationSecrets, DrawAgainWhenADrawIsNotBelowTheModulus) {
  struct Case {
    int set;
    Operation op;
    const char* why;
  };
  const Case cases[] = {
      {4, Operation::kSign, "GOST R 34.10-94 nonce below q"},
      {8, Operation::kSign, "set 8 nonce below p - 1"},
      {11, Operation::kSign, "GOST R 34.10-2001 nonce below n"},
      {13, Operation::kSign, "GOST R 34.10-2001 nonce below n, set 13"},
      {4, Operation::kWrap, "ElGamal exponent below p - 1"},
      {8, Operation::kWrap, "ElGamal exponent below p - 1, set 8"},
      {12, Operation::kWrap, "curve wrap scalar below n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::unique_ptr<ParameterSet> s = OwnSet(c.set);
    ASSERT_NE(s, nullptr);
    Bytes x(s->private_bytes()), y(s->public_bytes());
    ASSERT_EQ(s->GenerateKeyPair(x, y), kNoError);
    const size_t length = c.op == Operation::kSign ? s->private_bytes() : s->public_bytes();
    const Bytes too_big(length, 0xFF);
    Bytes good(length, 0);
    good[0] = 0x0B;  // odd, prime to p - 1 (11 divides neither group's p - 1)
    good[1] = 0x35;
    const Bytes after_refusal = RunWith(c.set, c.op, {too_big, good}, x, y);
    const Bytes direct = RunWith(c.set, c.op, {good}, x, y);
    EXPECT_EQ(after_refusal, direct);
    if (c.op == Operation::kSign) {
      EXPECT_EQ(s->Verify(Bytes(s->private_bytes(), 0x5A), y, direct), kNoError);
    }
  }
}

TEST(PerOperationSecrets, FailWhenTheSourceNeverGivesOneBelowTheModulus) {
  for (int set : {4, 8, 11}) {
    SCOPED_TRACE(set);
    std::unique_ptr<ParameterSet> s = OwnSet(set);
    Bytes x(s->private_bytes()), y(s->public_bytes());
    ASSERT_EQ(s->GenerateKeyPair(x, y), kNoError);
    s->SetRandomForTesting([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xFF); });
    Bytes signature(s->signature_bytes());
    size_t length = 0;
    EXPECT_NE(s->Sign(Bytes(s->private_bytes(), 1), x, signature, length), kNoError);
  }
}

// Nonces recovered from set 4 signatures, k = (s - r·x)·e^(-1) mod q, carry
// no density band: a nonce of 32 random bytes taken modulo q would fall in
// [0, 2^256 - q) twice as often as anywhere else.
TEST(PerOperationSecrets, RecoveredFromSet4SignaturesHaveNoDensityBand) {
  testing::InitGcrypt();
  std::mt19937_64 rng(::velt::testing::TestSeed(410));
  std::unique_ptr<ParameterSet> s = OwnSet(4);
  s->SetRandomForTesting([&rng](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>(rng());
  });
  Bytes x(32), y(128);
  ASSERT_EQ(s->GenerateKeyPair(x, y), kNoError);
  const DlDomainParameters* d = FindDlDomainParameters(4);
  const Mpi q = ToMpi(BigEndianWords(d->q));
  Mpi two_256 = NewMpi(), band = NewMpi();
  gcry_mpi_set_bit(two_256.get(), 256);
  gcry_mpi_sub(band.get(), two_256.get(), q.get());
  ASSERT_LT(gcry_mpi_cmp(band.get(), q.get()), 0);
  // The share of [0, band) among uniform nonces below q.
  const double band_share = ToDouble(band.get()) / ToDouble(q.get());
  constexpr int kSignatures = 2000;
  const Mpi xm = ToMpi(LittleEndianWords(x));
  int in_band = 0;
  for (int i = 0; i < kSignatures; ++i) {
    Bytes hash(32);
    for (auto& b : hash) b = static_cast<uint8_t>(rng());
    Bytes signature(64);
    size_t length = 0;
    ASSERT_EQ(s->Sign(hash, x, signature, length), kNoError);
    Mpi r = ToMpi(LittleEndianWords(std::span(signature).first(32)));
    Mpi sv = ToMpi(LittleEndianWords(std::span(signature).subspan(32)));
    Mpi e = ToMpi(LittleEndianWords(hash)), rx = NewMpi(), diff = NewMpi(), e_inv = NewMpi(),
        k = NewMpi();
    gcry_mpi_mod(e.get(), e.get(), q.get());
    if (gcry_mpi_cmp_ui(e.get(), 0) == 0) gcry_mpi_set_ui(e.get(), 1);
    gcry_mpi_mulm(rx.get(), r.get(), xm.get(), q.get());
    gcry_mpi_subm(diff.get(), sv.get(), rx.get(), q.get());
    ASSERT_TRUE(gcry_mpi_invm(e_inv.get(), e.get(), q.get()));
    gcry_mpi_mulm(k.get(), diff.get(), e_inv.get(), q.get());
    if (gcry_mpi_cmp(k.get(), band.get()) < 0) ++in_band;
  }
  const double share = static_cast<double>(in_band) / kSignatures;
  const double sigma = std::sqrt(band_share * (1 - band_share) / kSignatures);
  std::printf("nonces in [0, 2^256 - q): %.4f, uniform %.4f, sigma %.4f\n", share, band_share,
              sigma);
  EXPECT_LT(std::fabs(share - band_share), 5 * sigma);
}

// 10^5 draws below set 4's q, in 16 equal bins: a chi-square test at a
// false-alarm rate of about 10^-6 (15 degrees of freedom).
TEST(PerOperationSecrets, DrawnBelowSet4sQFillEveryBinEvenly) {
  std::mt19937_64 rng(::velt::testing::TestSeed(100000));
  const ByteSource source = [&rng](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>(rng());
  };
  const DlDomainParameters* d = FindDlDomainParameters(4);
  const Words q = BigEndianWords(d->q);
  const double q_top = Top(q);
  constexpr int kDraws = 100000, kBins = 16;
  int bins[kBins] = {};
  Words k(8);
  for (int i = 0; i < kDraws; ++i) {
    ASSERT_TRUE(DrawBelow(source, q, k));
    ASSERT_LT(Compare(k, q), 0);
    ASSERT_FALSE(IsZero(k));
    ++bins[std::min(kBins - 1, static_cast<int>(Top(k) / q_top * kBins))];
  }
  double chi2 = 0;
  const double expected = static_cast<double>(kDraws) / kBins;
  for (int b : bins) chi2 += (b - expected) * (b - expected) / expected;
  std::printf("chi-square over %d bins: %.1f\n", kBins, chi2);
  EXPECT_LT(chi2, 55.0);
}

// y must satisfy 1 < y < p - 1 and y^order = 1: zero, one, p - 1, p and
// the negative of a real key (of order 2q) are refused by verification,
// agreement, wrapping and the check itself, with NTE_BAD_KEY.
TEST(DlPublicKeys, OutsideTheGroupAreRefusedByEveryOperation) {
  testing::InitGcrypt();
  for (int set : {3, 4, 8}) {
    SCOPED_TRACE("set " + std::to_string(set));
    std::unique_ptr<ParameterSet> s = OwnSet(set);
    Bytes x(s->private_bytes()), y(s->public_bytes());
    ASSERT_EQ(s->GenerateKeyPair(x, y), kNoError);
    const size_t n = s->public_bytes();
    const DlDomainParameters* d = FindDlDomainParameters(set);
    const Mpi p = ToMpi(BigEndianWords(d->p));
    Mpi p_minus_1 = NewMpi(), minus_y = NewMpi();
    gcry_mpi_sub_ui(p_minus_1.get(), p.get(), 1);
    gcry_mpi_sub(minus_y.get(), p.get(), ToMpi(LittleEndianWords(y)).get());
    Bytes one(n);
    one[0] = 1;
    struct Case {
      const char* why;
      Bytes key;
    };
    const Case cases[] = {
        {"zero", Bytes(n)},
        {"one", one},
        {"p - 1", LittleEndianBytes(p_minus_1.get(), n)},
        {"p", LittleEndianBytes(p.get(), n)},
        {"minus a real key", LittleEndianBytes(minus_y.get(), n)},
    };
    const Bytes hash(s->private_bytes(), 0x11);
    Bytes signature(s->signature_bytes());
    size_t length = 0;
    ASSERT_EQ(s->Sign(hash, x, signature, length), kNoError);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      Bytes out(2 * n);
      EXPECT_EQ(s->CheckPublicKey(c.key), NTE_BAD_KEY);
      EXPECT_EQ(s->Verify(hash, c.key, signature), NTE_BAD_KEY);
      EXPECT_EQ(s->Agree(c.key, x, out, length), NTE_BAD_KEY);
      EXPECT_EQ(s->Wrap(Bytes{1, 2, 3}, c.key, out, length), NTE_BAD_KEY);
    }
    EXPECT_EQ(s->CheckPublicKey(y), kNoError);
    EXPECT_EQ(s->Verify(hash, y, signature), kNoError);
  }
}

TEST(CurvePublicKeys, OffTheCurveAreRefusedByTheCheck) {
  std::unique_ptr<ParameterSet> s = OwnSet(11);
  Bytes x(s->private_bytes()), y(s->public_bytes());
  ASSERT_EQ(s->GenerateKeyPair(x, y), kNoError);
  EXPECT_EQ(s->CheckPublicKey(y), kNoError);
  Bytes moved = y;
  moved[40] ^= 1;
  EXPECT_EQ(s->CheckPublicKey(moved), NTE_BAD_KEY);
  EXPECT_EQ(s->CheckPublicKey(Bytes(y.begin(), y.end() - 1)), NTE_BAD_KEY);
}

}  // namespace
}  // namespace velt::cryptprov
