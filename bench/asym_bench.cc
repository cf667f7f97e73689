// Operations per second of the provider's discrete-logarithm signatures:
// GOST R 34.10-94 over CryptoPro-A (1,024-bit p, 256-bit q) beside
// libgcrypt's DSA over the very same group (gcry_pk_sign / gcry_pk_verify
// with a 1,024-bit key whose domain is CryptoPro-A's p, q and g), and the
// provider's ElGamal signature of set 8 (512-bit safe prime). Signing runs
// with the provider's random generator, and once more with a plain PRNG so
// that the figure of the number engine alone shows. items/s is the figure.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "cryptprov/numbers/big_number.h"
#include "cryptprov/schemes/dl_domain_parameters.h"
#include "cryptprov/schemes/dl_parameter_set.h"
#include "testing/gcrypt_init.h"

namespace {

using namespace velt::cryptprov;
using Bytes = std::vector<uint8_t>;

Bytes Data(size_t n, uint32_t x) {
  Bytes v(n);
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

struct Signer {
  std::unique_ptr<DlParameterSet> set;
  Bytes x, y, hash, sig;
};

Signer MakeSigner(int set_number, bool fast_random) {
  Signer s;
  s.set = DlParameterSet::Create(set_number);
  if (fast_random) {
    auto rng = std::make_shared<std::mt19937_64>(1);
    s.set->SetRandomForTesting([rng](std::span<uint8_t> out) {
      for (auto& b : out) b = static_cast<uint8_t>((*rng)());
    });
  }
  s.x.resize(s.set->private_bytes());
  s.y.resize(s.set->public_bytes());
  s.set->GenerateKeyPair(s.x, s.y);
  s.hash = Data(s.set->private_bytes(), 12345);
  s.sig.resize(s.set->signature_bytes());
  size_t len = 0;
  s.set->Sign(s.hash, s.x, s.sig, len);
  return s;
}

void SignLoop(benchmark::State& state, int set_number, bool fast_random) {
  Signer s = MakeSigner(set_number, fast_random);
  size_t len = 0;
  for (auto _ : state) {
    if (s.set->Sign(s.hash, s.x, s.sig, len) != 0) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(s.sig.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void VerifyLoop(benchmark::State& state, int set_number) {
  Signer s = MakeSigner(set_number, true);
  for (auto _ : state) {
    if (s.set->Verify(s.hash, s.y, s.sig) != 0) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Gost94Sign_Ours(benchmark::State& state) { SignLoop(state, 4, false); }
void BM_Gost94Sign_Ours_PlainPrng(benchmark::State& state) { SignLoop(state, 4, true); }
void BM_Gost94Verify_Ours(benchmark::State& state) { VerifyLoop(state, 4); }
void BM_KarstSign_Ours(benchmark::State& state) { SignLoop(state, 8, false); }
void BM_KarstSign_Ours_PlainPrng(benchmark::State& state) { SignLoop(state, 8, true); }
void BM_KarstVerify_Ours(benchmark::State& state) { VerifyLoop(state, 8); }

// libgcrypt's DSA over CryptoPro-A's group.
struct GcryDsa {
  gcry_sexp_t key = nullptr, pub = nullptr, data = nullptr, sig = nullptr;
  GcryDsa() {
    velt::testing::InitGcrypt();
    const DlDomainParameters* d = FindDlDomainParameters(4);
    gcry_mpi_t p = nullptr, q = nullptr, g = nullptr, h = nullptr;
    gcry_mpi_scan(&p, GCRYMPI_FMT_USG, d->p.data(), d->p.size(), nullptr);
    gcry_mpi_scan(&q, GCRYMPI_FMT_USG, d->q.data(), d->q.size(), nullptr);
    gcry_mpi_scan(&g, GCRYMPI_FMT_USG, d->g.data(), d->g.size(), nullptr);
    gcry_sexp_t params = nullptr;
    gcry_sexp_build(&params, nullptr, "(genkey (dsa (domain (p %m) (q %m) (g %m))))", p, q, g);
    if (gcry_error_t e = gcry_pk_genkey(&key, params)) {
      std::fprintf(stderr, "DSA key generation: %s\n", gcry_strerror(e));
      key = nullptr;
    } else {
      pub = gcry_sexp_find_token(key, "public-key", 0);
    }
    const Bytes hash = Data(32, 12345);
    gcry_mpi_scan(&h, GCRYMPI_FMT_USG, hash.data(), hash.size(), nullptr);
    gcry_sexp_build(&data, nullptr, "(data (flags raw) (value %m))", h);
    if (key != nullptr) gcry_pk_sign(&sig, data, key);
    gcry_sexp_release(params);
    for (gcry_mpi_t m : {p, q, g, h}) gcry_mpi_release(m);
  }
  ~GcryDsa() {
    for (gcry_sexp_t s : {key, pub, data, sig}) gcry_sexp_release(s);
  }
};

void BM_Dsa1024Sign_Libgcrypt(benchmark::State& state) {
  GcryDsa dsa;
  if (dsa.key == nullptr) return state.SkipWithError("no DSA key");
  for (auto _ : state) {
    gcry_sexp_t sig = nullptr;
    if (gcry_pk_sign(&sig, dsa.data, dsa.key) != 0) state.SkipWithError("sign failed");
    gcry_sexp_release(sig);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Dsa1024Verify_Libgcrypt(benchmark::State& state) {
  GcryDsa dsa;
  if (dsa.sig == nullptr) return state.SkipWithError("no DSA signature");
  for (auto _ : state) {
    if (gcry_pk_verify(dsa.sig, dsa.data, dsa.pub) != 0) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Gost94Sign_Ours);
BENCHMARK(BM_Gost94Sign_Ours_PlainPrng);
BENCHMARK(BM_Dsa1024Sign_Libgcrypt);
BENCHMARK(BM_Gost94Verify_Ours);
BENCHMARK(BM_Dsa1024Verify_Libgcrypt);
BENCHMARK(BM_KarstSign_Ours);
BENCHMARK(BM_KarstSign_Ours_PlainPrng);
BENCHMARK(BM_KarstVerify_Ours);

BENCHMARK_MAIN();
