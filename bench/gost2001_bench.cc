// GOST R 34.10-2001 CryptoPro-A signing and verification per second: the
// provider's scheme (set 11) beside OpenSSL's gost engine and nettle's
// gostdsa (gc256b, the same curve), one 32-byte hash and one key pair.
// items/s is the figure to compare. Our signing draws k from the provider's
// own generator; our verification finds the public key's table in the
// engine's point cache from the third call on (the first goes without a
// table, the second builds it), as a repeated verifier does.
//
// Also as a service pays: a signature through the provider's entry points
// (create hash, hash 32 bytes, sign, destroy; libcryptprov.so loaded with
// dlopen), each of which stirs the random generator; and verification over
// many keys, round-robin (as a service verifying many senders) and with keys
// the engine has never seen, beside the gost engine over as many keys.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/gostdsa.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cryptprov/frame/cryptospi.h"
#include "cryptprov/schemes/gost2001.h"
#include "platform/home.h"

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

// A verifiable triple under a key made from `seed`.
struct Signed {
  Bytes public_key, hash, signature;
};

Signed SignWithNewKey(uint32_t seed) {
  Signed t;
  const Bytes d = Data(32, seed);
  t.public_key.resize(64);
  size_t len = 64;
  Ours().PublicKey(d, t.public_key.data(), len);
  t.hash = Data(32, seed ^ 0x9E3779B9u);
  t.signature.resize(64);
  len = 64;
  Ours().Sign(t.hash, d, t.signature.data(), len);
  return t;
}

// Round-robin over range(0) keys: the engine caches at most 256 tables.
void BM_Ours_VerifyRoundRobin(benchmark::State& state) {
  std::vector<Signed> keys;
  for (int64_t i = 0; i < state.range(0); ++i) {
    keys.push_back(SignWithNewKey(0x51ED270Bu + static_cast<uint32_t>(i) * 7919u));
  }
  size_t next = 0;
  for (auto _ : state) {
    const Signed& t = keys[next];
    next = (next + 1) % keys.size();
    if (Ours().Verify(t.hash, t.public_key, t.signature) != 0) state.SkipWithError("verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_VerifyRoundRobin)->Arg(300)->Arg(1000);

// Every verification under a key the engine has never seen: the keys are
// made in batches outside the timing, from seeds never used before.
void BM_Ours_VerifyFirstUse(benchmark::State& state) {
  static uint32_t seed = 0x2545F491u;
  std::vector<Signed> batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 4096; ++i) batch.push_back(SignWithNewKey(seed += 0x6F4F2A35u));
      next = 0;
      state.ResumeTiming();
    }
    const Signed& t = batch[next++];
    if (Ours().Verify(t.hash, t.public_key, t.signature) != 0) state.SkipWithError("verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_VerifyFirstUse);

// The provider's entry points, bound from libcryptprov.so beside the program.
struct Provider {
  decltype(&::CPAcquireContextQRT) acquire;
  decltype(&::CPSetProvParam) set_param;
  decltype(&::CPCreateHash) create_hash;
  decltype(&::CPHashData) hash_data;
  decltype(&::CPSignHash) sign;
  decltype(&::CPDestroyHash) destroy_hash;
};

template <typename F>
F Bind(void* library, const char* name) {
  auto f = reinterpret_cast<F>(::dlsym(library, name));
  if (f == nullptr) {
    std::fprintf(stderr, "no %s\n", name);
    std::abort();
  }
  return f;
}

const Provider& Cp() {
  static const Provider provider = [] {
    const std::string path = velt::ExecutableDirectory() + "libcryptprov.so";
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s\n", ::dlerror());
      std::abort();
    }
    return Provider{Bind<decltype(&::CPAcquireContextQRT)>(handle, "CPAcquireContextQRT"),
                    Bind<decltype(&::CPSetProvParam)>(handle, "CPSetProvParam"),
                    Bind<decltype(&::CPCreateHash)>(handle, "CPCreateHash"),
                    Bind<decltype(&::CPHashData)>(handle, "CPHashData"),
                    Bind<decltype(&::CPSignHash)>(handle, "CPSignHash"),
                    Bind<decltype(&::CPDestroyHash)>(handle, "CPDestroyHash")};
  }();
  return provider;
}

// Create hash (GOST R 34.11-94), hash 32 bytes, sign with a set 11 pair,
// destroy: four entry points per signature.
void BM_Ours_SignEntryPoints(benchmark::State& state) {
  using namespace velt::cryptprov::spi;
  const ALG_ID set11 = 0xAA3A;
  Cp().set_param(0, 51, reinterpret_cast<const uint8_t*>(&set11), 0);
  Cp().set_param(0, 52, reinterpret_cast<const uint8_t*>(&set11), 0);
  HCRYPTPROV prov = 0;
  std::vector<uint8_t> container(8192);
  DWORD length = static_cast<DWORD>(container.size());
  if (!Cp().acquire(&prov, "bench", CRYPT_NEWKEYSET, container.data(), &length)) {
    return state.SkipWithError("acquire");
  }
  Bytes sig(64);
  for (auto _ : state) {
    HCRYPTHASH hash = 0;
    Cp().create_hash(prov, CALG_TGR3411, 0, 0, &hash);
    Cp().hash_data(prov, hash, kHash.data(), static_cast<DWORD>(kHash.size()), 0);
    DWORD sig_length = static_cast<DWORD>(sig.size());
    if (!Cp().sign(prov, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &sig_length)) {
      state.SkipWithError("sign");
    }
    Cp().destroy_hash(prov, hash);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_SignEntryPoints);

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

// The gost engine hashing the same 32 bytes with GOST R 34.11-94 and
// signing: the work of the entry-point figure above.
void BM_OpenSslGost_HashSign(benchmark::State& state) {
  OpensslGost& o = Openssl();
  const EVP_MD* md = EVP_get_digestbyname("md_gost94");
  if (o.key == nullptr || md == nullptr) return state.SkipWithError("gost engine not loaded");
  Bytes sig(64);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx, nullptr, md, o.engine, o.key) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, kHash.data(), kHash.size()) != 1) {
      state.SkipWithError("sign failed");
    }
    EVP_MD_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslGost_HashSign);

// Round-robin over range(0) keys of the engine's own.
void BM_OpenSslGost_VerifyRoundRobin(benchmark::State& state) {
  OpensslGost& o = Openssl();
  if (o.key == nullptr) return state.SkipWithError("gost engine not loaded");
  struct Key {
    EVP_PKEY* key = nullptr;
    Bytes sig = Bytes(64);
    size_t len = 64;
  };
  std::vector<Key> keys(static_cast<size_t>(state.range(0)));
  for (Key& k : keys) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, o.engine);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A");
    EVP_PKEY_keygen(ctx, &k.key);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(k.key, o.engine);
    EVP_PKEY_sign_init(sctx);
    EVP_PKEY_sign(sctx, k.sig.data(), &k.len, kHash.data(), kHash.size());
    EVP_PKEY_CTX_free(sctx);
  }
  size_t next = 0;
  for (auto _ : state) {
    Key& k = keys[next];
    next = (next + 1) % keys.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.key, o.engine);
    EVP_PKEY_verify_init(ctx);
    if (EVP_PKEY_verify(ctx, k.sig.data(), k.len, kHash.data(), kHash.size()) != 1) {
      state.SkipWithError("verify failed");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  for (Key& k : keys) EVP_PKEY_free(k.key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslGost_VerifyRoundRobin)->Arg(300)->Arg(1000);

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
