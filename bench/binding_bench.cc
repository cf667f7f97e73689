// The provider binding's cost: hashing, signing and verifying through
// libcertkit.so's exports beside the same work done by calling the provider
// (libcryptprov.so) directly, both loaded with dlopen, in one run. The
// binding's share is the ratio of each Binding case's time to its Direct
// twin's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "certkit/certkit_exports.h"
#include "cryptprov/frame/cryptospi.h"
#include "platform/home.h"

namespace {

using namespace velt::cryptprov::spi;

template <typename F>
void Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  if (out == nullptr) {
    std::fprintf(stderr, "no %s\n", name);
    std::abort();
  }
}

void* Open(const char* file) {
  const std::string path = velt::ExecutableDirectory() + file;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    std::abort();
  }
  return handle;
}

struct Libraries {
  decltype(&::CSPOpenContext) open;
  decltype(&::CSPGetHash) hash;
  decltype(&::CSPSetSign) sign;
  decltype(&::CSPCheckSign) check;
  decltype(&::CSPExportPublicKey) public_key;
  decltype(&::CPCreateHash) create_hash;
  decltype(&::CPHashData) hash_data;
  decltype(&::CPGetHashParam) hash_param;
  decltype(&::CPDestroyHash) destroy_hash;
  decltype(&::CPSignHash) sign_hash;
  decltype(&::CPImportKey) import_key;
  decltype(&::CPDestroyKey) destroy_key;
  decltype(&::CPVerifySignature) verify;
  CertkitProv prov = 0;
  std::vector<uint8_t> blob;
};

constexpr char kGostHash[] = "1.3.6.1.4.1.32473.1.2.1";
constexpr ALG_ID kGostHashAlg = 0x801D;

const Libraries& L() {
  static const Libraries libraries = [] {
    // The binding finds the provider beside this program (no registry).
    setenv("VELT_REGISTRY", "/nonexistent-velt-registry", 1);
    Libraries l{};
    void* certkit = Open("libcertkit.so");
    void* provider = Open("libcryptprov.so");
    Bind(certkit, "CSPOpenContext", l.open);
    Bind(certkit, "CSPGetHash", l.hash);
    Bind(certkit, "CSPSetSign", l.sign);
    Bind(certkit, "CSPCheckSign", l.check);
    Bind(certkit, "CSPExportPublicKey", l.public_key);
    Bind(provider, "CPCreateHash", l.create_hash);
    Bind(provider, "CPHashData", l.hash_data);
    Bind(provider, "CPGetHashParam", l.hash_param);
    Bind(provider, "CPDestroyHash", l.destroy_hash);
    Bind(provider, "CPSignHash", l.sign_hash);
    Bind(provider, "CPImportKey", l.import_key);
    Bind(provider, "CPDestroyKey", l.destroy_key);
    Bind(provider, "CPVerifySignature", l.verify);
    std::vector<uint8_t> container(8192);
    uint32_t length = static_cast<uint32_t>(container.size());
    if (l.open(&l.prov, "bench", 25, 0, CRYPT_NEWKEYSET, container.data(), &length, nullptr) != 0) {
      std::abort();
    }
    l.blob.resize(4096);
    length = static_cast<uint32_t>(l.blob.size());
    if (l.public_key(l.prov, AT_SIGNATURE, l.blob.data(), &length) != 0) std::abort();
    l.blob.resize(length);
    return l;
  }();
  return libraries;
}

HCRYPTHASH DirectHash(const std::vector<uint8_t>& data) {
  HCRYPTHASH hash = 0;
  if (!L().create_hash(L().prov, kGostHashAlg, 0, 0, &hash) ||
      !L().hash_data(L().prov, hash, data.data(), static_cast<DWORD>(data.size()), 0)) {
    std::abort();
  }
  return hash;
}

void BM_HashBinding(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t value[64];
  for (auto _ : state) {
    uint32_t length = sizeof value;
    if (L().hash(L().prov, kGostHash, 0, data.data(), static_cast<uint32_t>(data.size()), value,
                 &length) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_HashDirect(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t value[64];
  for (auto _ : state) {
    const HCRYPTHASH hash = DirectHash(data);
    DWORD length = sizeof value;
    if (!L().hash_param(L().prov, hash, 2, value, &length, 0)) std::abort();
    L().destroy_hash(L().prov, hash);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SignBinding(benchmark::State& state) {
  const std::vector<uint8_t> data(1024, 0x33);
  uint8_t signature[512];
  for (auto _ : state) {
    uint32_t length = sizeof signature;
    if (L().sign(L().prov, kGostHash, AT_SIGNATURE, data.data(), 1024, signature, &length) != 0) {
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SignDirect(benchmark::State& state) {
  const std::vector<uint8_t> data(1024, 0x33);
  uint8_t signature[512];
  for (auto _ : state) {
    const HCRYPTHASH hash = DirectHash(data);
    DWORD length = sizeof signature;
    if (!L().sign_hash(L().prov, hash, AT_SIGNATURE, nullptr, 0, signature, &length)) std::abort();
    L().destroy_hash(L().prov, hash);
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<uint8_t> Signature(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> signature(512);
  uint32_t length = static_cast<uint32_t>(signature.size());
  if (L().sign(L().prov, kGostHash, AT_SIGNATURE, data.data(), static_cast<uint32_t>(data.size()),
               signature.data(), &length) != 0) {
    std::abort();
  }
  signature.resize(length);
  return signature;
}

void BM_VerifyBinding(benchmark::State& state) {
  const std::vector<uint8_t> data(1024, 0x44);
  const std::vector<uint8_t> signature = Signature(data);
  for (auto _ : state) {
    if (L().check(L().prov, kGostHash, data.data(), 1024, signature.data(),
                  static_cast<uint32_t>(signature.size()), L().blob.data(),
                  static_cast<uint32_t>(L().blob.size())) != 0) {
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyDirect(benchmark::State& state) {
  const std::vector<uint8_t> data(1024, 0x44);
  const std::vector<uint8_t> signature = Signature(data);
  for (auto _ : state) {
    HCRYPTKEY key = 0;
    if (!L().import_key(L().prov, L().blob.data(), static_cast<DWORD>(L().blob.size()), 0, 0,
                        &key)) {
      std::abort();
    }
    const HCRYPTHASH hash = DirectHash(data);
    if (!L().verify(L().prov, hash, signature.data(), static_cast<DWORD>(signature.size()), key,
                    nullptr, 0)) {
      std::abort();
    }
    L().destroy_hash(L().prov, hash);
    L().destroy_key(L().prov, key);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HashBinding)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_HashDirect)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_SignBinding);
BENCHMARK(BM_SignDirect);
BENCHMARK(BM_VerifyBinding);
BENCHMARK(BM_VerifyDirect);

}  // namespace

BENCHMARK_MAIN();
