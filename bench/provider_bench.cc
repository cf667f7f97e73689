// Costs of the provider frame as its callers pay them: opening a context
// from a container (DER decode, check value, key checks) and CPSignHash with
// a set 4 and a set 8 key through the exported entry points of
// libcryptprov.so (loaded with dlopen), beside the scheme's Sign called
// directly on the same set, so that the frame's share shows. items/s is the
// figure.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cryptprov/frame/cryptospi.h"
#include "cryptprov/schemes/parameter_set.h"
#include "platform/home.h"

namespace {

using namespace velt::cryptprov::spi;

struct Library {
  decltype(&::CPAcquireContextQRT) acquire;
  decltype(&::CPReleaseContext) release;
  decltype(&::CPSetProvParam) set_param;
  decltype(&::CPCreateHash) create_hash;
  decltype(&::CPHashData) hash_data;
  decltype(&::CPDestroyHash) destroy_hash;
  decltype(&::CPSignHash) sign;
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

const Library& Cp() {
  static const Library library = [] {
    const std::string path = velt::ExecutableDirectory() + "libcryptprov.so";
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s\n", ::dlerror());
      std::abort();
    }
    return Library{Bind<decltype(&::CPAcquireContextQRT)>(handle, "CPAcquireContextQRT"),
                   Bind<decltype(&::CPReleaseContext)>(handle, "CPReleaseContext"),
                   Bind<decltype(&::CPSetProvParam)>(handle, "CPSetProvParam"),
                   Bind<decltype(&::CPCreateHash)>(handle, "CPCreateHash"),
                   Bind<decltype(&::CPHashData)>(handle, "CPHashData"),
                   Bind<decltype(&::CPDestroyHash)>(handle, "CPDestroyHash"),
                   Bind<decltype(&::CPSignHash)>(handle, "CPSignHash")};
  }();
  return library;
}

// A new key set of `set` (an ALG_ID naming it) and its container.
std::vector<uint8_t> NewContainer(ALG_ID set, HCRYPTPROV* prov) {
  Cp().set_param(0, 51, reinterpret_cast<const uint8_t*>(&set), 0);
  Cp().set_param(0, 52, reinterpret_cast<const uint8_t*>(&set), 0);
  std::vector<uint8_t> container(8192);
  DWORD length = static_cast<DWORD>(container.size());
  if (!Cp().acquire(prov, "bench", CRYPT_NEWKEYSET, container.data(), &length)) std::abort();
  container.resize(length);
  return container;
}

ALG_ID SetAlgId(int64_t set) { return set == 4 ? 0xAA33 : 0xAA21; }

void BM_AcquireFromContainer(benchmark::State& state) {
  HCRYPTPROV prov = 0;
  std::vector<uint8_t> container = NewContainer(SetAlgId(state.range(0)), &prov);
  Cp().release(prov, 0);
  for (auto _ : state) {
    DWORD length = static_cast<DWORD>(container.size());
    if (!Cp().acquire(&prov, "bench", 0, container.data(), &length)) state.SkipWithError("acquire");
    Cp().release(prov, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireFromContainer)->Arg(4)->Arg(8);

void BM_SignHashEntryPoint(benchmark::State& state) {
  HCRYPTPROV prov = 0;
  NewContainer(SetAlgId(state.range(0)), &prov);
  const uint8_t data[32] = {1, 2, 3};
  std::vector<uint8_t> signature(256);
  for (auto _ : state) {
    HCRYPTHASH hash = 0;
    Cp().create_hash(prov, CALG_TGR3411, 0, 0, &hash);
    Cp().hash_data(prov, hash, data, sizeof data, 0);
    DWORD length = static_cast<DWORD>(signature.size());
    if (!Cp().sign(prov, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length))
      state.SkipWithError("sign");
    Cp().destroy_hash(prov, hash);
  }
  Cp().release(prov, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignHashEntryPoint)->Arg(4)->Arg(8);

void BM_SignScheme(benchmark::State& state) {
  velt::cryptprov::ParameterSet* set =
      velt::cryptprov::GetParameterSet(static_cast<int>(state.range(0)));
  std::vector<uint8_t> private_key(set->private_bytes()), public_key(set->public_bytes());
  set->GenerateKeyPair(private_key, public_key);
  std::vector<uint8_t> hash(32, 0x5A), signature(set->signature_bytes());
  for (auto _ : state) {
    size_t length = 0;
    if (set->Sign(hash, private_key, signature, length) != 0) state.SkipWithError("sign");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignScheme)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
