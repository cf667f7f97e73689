// MB/s of the provider's GOST 28147-89 cipher feedback, GOST R 34.11-94, own
// cipher and hash, SHA-1 and SHA-512, each beside libgcrypt and, where they
// have the algorithm, nettle and OpenSSL. 64 KiB messages; bytes/s is the
// figure to compare.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <nettle/gosthash94.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "cryptprov/algorithms/gost28147.h"
#include "cryptprov/algorithms/gostr3411_94.h"
#include "cryptprov/algorithms/karst_cipher.h"
#include "cryptprov/algorithms/sha1.h"
#include "cryptprov/algorithms/sha512.h"
#include "cryptprov/algorithms/tg28147.h"
#include "testing/gcrypt_init.h"

namespace {

using namespace velt::cryptprov;

// Run reports kMessage bytes per iteration, so every case must process exactly one buffer of this
// size.
constexpr size_t kMessage = 64 * 1024;

// Xorshift with a fixed nonzero seed (zero would stay zero); each call restarts the sequence, so
// Data(8) equals the first 8 bytes of Data(32).
std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

using ::velt::testing::InitGcrypt;

template <typename F>
void Run(benchmark::State& state, F f) {
  for (auto _ : state) f();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}

// --- GOST 28147-89, 64-bit CFB, param-Z -------------------------------------

void BM_Gost28147Cfb_Ours(benchmark::State& state) {
  // Key schedule and IV setup happen once, outside the timed loop.
  auto key = Data(32), iv = Data(8), data = Data(kMessage);
  Gost28147Cfb cfb(ProviderGost28147Tables(), std::span<const uint8_t, 32>(key.data(), 32),
                   std::span<const uint8_t, 8>(iv.data(), 8));
  Run(state, [&] {
    // Input and output are the same buffer, so each iteration works on the previous iteration's
    // output.
    cfb.Encrypt(data, data);
    benchmark::DoNotOptimize(data.data());
  });
}
BENCHMARK(BM_Gost28147Cfb_Ours);

void BM_Gost28147CfbDecrypt_Ours(benchmark::State& state) {
  auto key = Data(32), iv = Data(8), data = Data(kMessage);
  Gost28147Cfb cfb(ProviderGost28147Tables(), std::span<const uint8_t, 32>(key.data(), 32),
                   std::span<const uint8_t, 8>(iv.data(), 8));
  Run(state, [&] {
    cfb.Decrypt(data, data);
    benchmark::DoNotOptimize(data.data());
  });
}
BENCHMARK(BM_Gost28147CfbDecrypt_Ours);

void BM_Gost28147Cfb_Libgcrypt(benchmark::State& state) {
  InitGcrypt();
  auto key = Data(32), iv = Data(8), data = Data(kMessage);
  gcry_cipher_hd_t h;
  // The gcrypt handle is set up once; the S-box is chosen by the OID string passed to
  // GCRYCTL_SET_SBOX.
  gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, 0);
  gcry_cipher_setkey(h, key.data(), 32);
  gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.7.1.2.5.1.1"), 0);
  gcry_cipher_setiv(h, iv.data(), 8);
  Run(state, [&] {
    // A null input with length 0 makes gcrypt encrypt data in place.
    gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0);
    benchmark::DoNotOptimize(data.data());
  });
  gcry_cipher_close(h);
}
BENCHMARK(BM_Gost28147Cfb_Libgcrypt);

// --- GOST R 34.11-94 (CryptoPro table, the same work as any table) ----------

void BM_GostR341194_Ours(benchmark::State& state) {
  // The tables are built once, so only the hash work is timed; the hash object itself is
  // constructed and finalized inside each iteration.
  static const Gost28147Tables tables(kGostR341194CryptoProParams);
  auto data = Data(kMessage);
  uint8_t out[32];
  Run(state, [&] {
    GostR341194 hash(tables);
    hash.Update(data);
    hash.Final(out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_GostR341194_Ours);

// CALG_TGR3411 as the provider runs it: its own table (param-Z).
void BM_GostR341194_OursProviderTable(benchmark::State& state) {
  auto data = Data(kMessage);
  uint8_t out[32];
  Run(state, [&] {
    GostR341194 hash;
    hash.Update(data);
    hash.Final(out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_GostR341194_OursProviderTable);

void BM_GostR341194_Libgcrypt(benchmark::State& state) {
  InitGcrypt();
  auto data = Data(kMessage);
  uint8_t out[32];
  Run(state, [&] {
    // A one-shot call, so its context setup is timed too, as with the other hashes.
    gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, out, data.data(), data.size());
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_GostR341194_Libgcrypt);

void BM_GostR341194_Nettle(benchmark::State& state) {
  auto data = Data(kMessage);
  uint8_t out[32];
  Run(state, [&] {
    // A fresh nettle context per iteration, matching the per-iteration construction of the
    // provider's hash.
    gosthash94cp_ctx ctx;
    gosthash94cp_init(&ctx);
    gosthash94cp_update(&ctx, data.size(), data.data());
    gosthash94cp_digest(&ctx, sizeof(out), out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_GostR341194_Nettle);

// --- The provider's own cipher and hash (no outside peer exists) ------------

void BM_KarstCipher_Ours(benchmark::State& state) {
  // This cipher takes a 64-byte key, against 32 for GOST 28147-89.
  auto key = Data(64), iv = Data(8), data = Data(kMessage);
  KarstCipher cipher(std::span<const uint8_t, 64>(key.data(), 64),
                     std::span<const uint8_t, 8>(iv.data(), 8));
  Run(state, [&] {
    cipher.Encrypt(data, data);
    benchmark::DoNotOptimize(data.data());
  });
}
BENCHMARK(BM_KarstCipher_Ours);

// Decryption may expand two blocks side by side (the register is the input),
// encryption may not (it waits for each block's output).
void BM_KarstCipherDecrypt_Ours(benchmark::State& state) {
  auto key = Data(64), iv = Data(8), data = Data(kMessage);
  KarstCipher cipher(std::span<const uint8_t, 64>(key.data(), 64),
                     std::span<const uint8_t, 8>(iv.data(), 8));
  Run(state, [&] {
    cipher.Decrypt(data, data);
    benchmark::DoNotOptimize(data.data());
  });
}
BENCHMARK(BM_KarstCipherDecrypt_Ours);

void BM_Hskarst_Ours(benchmark::State& state) {
  auto data = Data(kMessage);
  uint8_t out[32];
  Run(state, [&] {
    // Hskarst returns a configured hash by value, constructed anew each iteration.
    GostR341194 hash = GostR341194::Hskarst();
    hash.Update(data);
    hash.Final(out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_Hskarst_Ours);

// --- SHA-1 and SHA-512 -------------------------------------------------------

template <typename Hash>
void OursHash(benchmark::State& state) {
  auto data = Data(kMessage);
  // 64 bytes fits the largest digest used, SHA-512's; Final gets only the first Hash::kSize bytes.
  uint8_t out[64];
  Run(state, [&] {
    Hash hash;
    hash.Update(data);
    hash.Final(std::span<uint8_t>(out, Hash::kSize));
    benchmark::DoNotOptimize(out);
  });
}
void BM_Sha1_Ours(benchmark::State& state) { OursHash<Sha1>(state); }
void BM_Sha512_Ours(benchmark::State& state) { OursHash<Sha512>(state); }

// The same 64-byte output buffer holds SHA-1's 20-byte and SHA-512's 64-byte digest.
void GcryptHash(benchmark::State& state, int algo) {
  InitGcrypt();
  auto data = Data(kMessage);
  uint8_t out[64];
  Run(state, [&] {
    gcry_md_hash_buffer(algo, out, data.data(), data.size());
    benchmark::DoNotOptimize(out);
  });
}
void BM_Sha1_Libgcrypt(benchmark::State& state) { GcryptHash(state, GCRY_MD_SHA1); }
void BM_Sha512_Libgcrypt(benchmark::State& state) { GcryptHash(state, GCRY_MD_SHA512); }

void OpensslHash(benchmark::State& state, const EVP_MD* md) {
  auto data = Data(kMessage);
  uint8_t out[64];
  unsigned n = 0;
  Run(state, [&] {
    // No engine is passed; n receives the digest length.
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    benchmark::DoNotOptimize(out);
  });
}
void BM_Sha1_Openssl(benchmark::State& state) { OpensslHash(state, EVP_sha1()); }
void BM_Sha512_Openssl(benchmark::State& state) { OpensslHash(state, EVP_sha512()); }

void BM_Sha1_Nettle(benchmark::State& state) {
  auto data = Data(kMessage);
  uint8_t out[SHA1_DIGEST_SIZE];
  Run(state, [&] {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.size(), data.data());
    sha1_digest(&ctx, sizeof(out), out);
    benchmark::DoNotOptimize(out);
  });
}
void BM_Sha512_Nettle(benchmark::State& state) {
  auto data = Data(kMessage);
  uint8_t out[SHA512_DIGEST_SIZE];
  Run(state, [&] {
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, data.size(), data.data());
    sha512_digest(&ctx, sizeof(out), out);
    benchmark::DoNotOptimize(out);
  });
}

// Registered by algorithm, so each algorithm's implementations appear next to one another in the
// output.
BENCHMARK(BM_Sha1_Ours);
BENCHMARK(BM_Sha1_Nettle);
BENCHMARK(BM_Sha1_Libgcrypt);
BENCHMARK(BM_Sha1_Openssl);
BENCHMARK(BM_Sha512_Ours);
BENCHMARK(BM_Sha512_Nettle);
BENCHMARK(BM_Sha512_Libgcrypt);
BENCHMARK(BM_Sha512_Openssl);

}  // namespace

// Supplies main, which parses the benchmark flags and runs every registered case.
BENCHMARK_MAIN();
