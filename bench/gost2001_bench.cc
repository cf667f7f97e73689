// GOST R 34.10-2001 CryptoPro-A signing and verification per second: the
// provider's scheme (set 11) beside OpenSSL's gost engine and nettle's
// gostdsa (gc256b, the same curve), one 32-byte hash and one key pair.
// items/s is the figure to compare. Our signing draws k from the provider's
// own generator; our verification finds the public key's table in the
// engine's point cache after the first call, as a repeated verifier does.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/gostdsa.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cryptprov/schemes/gost2001.h"

namespace {

using velt::cryptprov::Gost2001Scheme;
using Bytes = std::vector<uint8_t>;

Bytes Data(size_t n, uint32_t x) {
  Bytes v(n);
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

const Bytes kPrivate = Data(32, 2463534242u);
const Bytes kHash = Data(32, 88675123u);

Gost2001Scheme& Ours() {
  static auto scheme = Gost2001Scheme::ForSet(11);
  return *scheme;
}

Bytes OurPublic() {
  Bytes q(64);
  size_t len = q.size();
  Ours().PublicKey(kPrivate, q.data(), len);
  return q;
}

void BM_Ours_Sign(benchmark::State& state) {
  Bytes sig(64);
  for (auto _ : state) {
    size_t len = sig.size();
    if (Ours().Sign(kHash, kPrivate, sig.data(), len) != 0) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_Sign);

// The same signing with k from a plain xorshift generator, as the nettle
// figure below draws it: the cost of the arithmetic alone.
void BM_Ours_SignArithmeticOnly(benchmark::State& state) {
  static auto scheme = Gost2001Scheme::ForSet(11, [](std::span<uint8_t> out) {
    static uint32_t x = 521288629u;
    for (auto& b : out) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
  });
  Bytes sig(64);
  for (auto _ : state) {
    size_t len = sig.size();
    if (scheme->Sign(kHash, kPrivate, sig.data(), len) != 0) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_SignArithmeticOnly);

void BM_Ours_Verify(benchmark::State& state) {
  const Bytes q = OurPublic();
  Bytes sig(64);
  size_t len = sig.size();
  Ours().Sign(kHash, kPrivate, sig.data(), len);
  for (auto _ : state) {
    if (Ours().Verify(kHash, q, sig) != 0) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_Verify);

struct OpensslGost {
  OpensslGost() {
    ENGINE_load_builtin_engines();
    engine = ENGINE_by_id("gost");
    if (engine == nullptr || ENGINE_init(engine) != 1 ||
        ENGINE_set_default(engine, ENGINE_METHOD_PKEY_METHS | ENGINE_METHOD_PKEY_ASN1_METHS) != 1) {
      return;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine);
    if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0) {
      EVP_PKEY_keygen(ctx, &key);
    }
    EVP_PKEY_CTX_free(ctx);
  }
  ENGINE* engine = nullptr;
  EVP_PKEY* key = nullptr;
};

OpensslGost& Openssl() {
  static OpensslGost o;
  return o;
}

void BM_OpenSslGost_Sign(benchmark::State& state) {
  OpensslGost& o = Openssl();
  if (o.key == nullptr) return state.SkipWithError("gost engine not loaded");
  Bytes sig(64);
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(o.key, o.engine);
    size_t len = sig.size();
    EVP_PKEY_sign_init(ctx);
    if (EVP_PKEY_sign(ctx, sig.data(), &len, kHash.data(), kHash.size()) != 1) {
      state.SkipWithError("sign failed");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslGost_Sign);

void BM_OpenSslGost_Verify(benchmark::State& state) {
  OpensslGost& o = Openssl();
  if (o.key == nullptr) return state.SkipWithError("gost engine not loaded");
  Bytes sig(64);
  size_t len = sig.size();
  EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(o.key, o.engine);
  EVP_PKEY_sign_init(sctx);
  EVP_PKEY_sign(sctx, sig.data(), &len, kHash.data(), kHash.size());
  EVP_PKEY_CTX_free(sctx);
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(o.key, o.engine);
    EVP_PKEY_verify_init(ctx);
    if (EVP_PKEY_verify(ctx, sig.data(), len, kHash.data(), kHash.size()) != 1) {
      state.SkipWithError("verify failed");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslGost_Verify);

struct NettleGost {
  NettleGost() {
    ecc_point_init(&pub, nettle_get_gost_gc256b());
    ecc_scalar_init(&priv, nettle_get_gost_gc256b());
    dsa_signature_init(&sig);
    mpz_t d;
    mpz_init(d);
    Bytes be(kPrivate.rbegin(), kPrivate.rend());
    nettle_mpz_set_str_256_u(d, be.size(), be.data());
    ecc_scalar_set(&priv, d);
    mpz_clear(d);
    ecc_point_mul_g(&pub, &priv);
  }
  static void Random(void* ctx, size_t length, uint8_t* dst) {
    auto* x = static_cast<uint32_t*>(ctx);
    for (size_t i = 0; i < length; ++i) {
      *x ^= *x << 13, *x ^= *x >> 17, *x ^= *x << 5;
      dst[i] = static_cast<uint8_t>(*x);
    }
  }
  ecc_point pub;
  ecc_scalar priv;
  dsa_signature sig;
  uint32_t random_state = 521288629u;
};

void BM_NettleGostdsa_Sign(benchmark::State& state) {
  static NettleGost n;
  for (auto _ : state) {
    gostdsa_sign(&n.priv, &n.random_state, &NettleGost::Random, kHash.size(), kHash.data(), &n.sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NettleGostdsa_Sign);

void BM_NettleGostdsa_Verify(benchmark::State& state) {
  static NettleGost n;
  gostdsa_sign(&n.priv, &n.random_state, &NettleGost::Random, kHash.size(), kHash.data(), &n.sig);
  for (auto _ : state) {
    if (gostdsa_verify(&n.pub, kHash.size(), kHash.data(), &n.sig) != 1) {
      state.SkipWithError("verify failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NettleGostdsa_Verify);

}  // namespace

BENCHMARK_MAIN();
