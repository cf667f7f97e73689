#include "cryptprov/frame/tests/provider_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/home.h"

namespace velt::cryptprov::testing {

namespace {

template <typename F>
void Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  if (out == nullptr) {
    std::fprintf(stderr, "libcryptprov.so has no %s\n", name);
    std::abort();
  }
}

Provider Load() {
  const std::string path = ExecutableDirectory() + "libcryptprov.so";
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    std::abort();
  }
  Provider p{};
  Bind(library, "CPAcquireContextQRT", p.AcquireContextQRT);
  Bind(library, "CPReleaseContext", p.ReleaseContext);
  Bind(library, "CPGetProvParam", p.GetProvParam);
  Bind(library, "CPSetProvParam", p.SetProvParam);
  Bind(library, "CPGenKey", p.GenKey);
  Bind(library, "CPDeriveKey", p.DeriveKey);
  Bind(library, "CPDestroyKey", p.DestroyKey);
  Bind(library, "CPDuplicateKey", p.DuplicateKey);
  Bind(library, "CPGetUserKey", p.GetUserKey);
  Bind(library, "CPGetKeyParam", p.GetKeyParam);
  Bind(library, "CPSetKeyParam", p.SetKeyParam);
  Bind(library, "CPExportKey", p.ExportKey);
  Bind(library, "CPImportKey", p.ImportKey);
  Bind(library, "CPEncrypt", p.Encrypt);
  Bind(library, "CPDecrypt", p.Decrypt);
  Bind(library, "CPCreateHash", p.CreateHash);
  Bind(library, "CPHashData", p.HashData);
  Bind(library, "CPHashSessionKey", p.HashSessionKey);
  Bind(library, "CPGetHashParam", p.GetHashParam);
  Bind(library, "CPSetHashParam", p.SetHashParam);
  Bind(library, "CPDestroyHash", p.DestroyHash);
  Bind(library, "CPDuplicateHash", p.DuplicateHash);
  Bind(library, "CPSignHash", p.SignHash);
  Bind(library, "CPVerifySignature", p.VerifySignature);
  Bind(library, "CPGenRandom", p.GenRandom);
  Bind(library, "GetLastError", p.LastError);
  Bind(library, "DllRegisterServer", p.RegisterServer);
  Bind(library, "DllUnregisterServer", p.UnregisterServer);
  return p;
}

}  // namespace

const Provider& Cp() {
  static const Provider provider = Load();
  return provider;
}

uint32_t ErrorOf(spi::BOOL result) { return result ? 0 : Cp().LastError(); }

NewKeySet CreateKeySet(const std::string& name) {
  NewKeySet set;
  spi::DWORD length = 0;
  // The size query makes no context.
  if (!Cp().AcquireContextQRT(&set.prov, name.c_str(), spi::CRYPT_NEWKEYSET, nullptr, &length)) {
    return set;
  }
  set.container.resize(length);
  if (!Cp().AcquireContextQRT(&set.prov, name.c_str(), spi::CRYPT_NEWKEYSET, set.container.data(),
                              &length)) {
    set.prov = 0;
  }
  set.container.resize(length);
  return set;
}

Opened OpenKeySet(const std::string& name, std::vector<uint8_t> container) {
  Opened opened;
  auto length = static_cast<spi::DWORD>(container.size());
  opened.error =
      ErrorOf(Cp().AcquireContextQRT(&opened.prov, name.c_str(), 0, container.data(), &length));
  return opened;
}

std::vector<uint8_t> KeyParam(spi::HCRYPTPROV prov, spi::HCRYPTKEY key, uint32_t param) {
  spi::DWORD length = 0;
  if (!Cp().GetKeyParam(prov, key, param, nullptr, &length, 0)) return {};
  std::vector<uint8_t> out(length);
  if (!Cp().GetKeyParam(prov, key, param, out.data(), &length, 0)) return {};
  out.resize(length);
  return out;
}

std::vector<uint8_t> Blob(spi::HCRYPTPROV prov, spi::HCRYPTKEY key, spi::HCRYPTKEY under,
                          uint32_t type) {
  spi::DWORD length = 0;
  if (!Cp().ExportKey(prov, key, under, type, 0, nullptr, &length)) return {};
  std::vector<uint8_t> out(length);
  if (!Cp().ExportKey(prov, key, under, type, 0, out.data(), &length)) return {};
  out.resize(length);
  return out;
}

spi::HCRYPTHASH HashOf(spi::HCRYPTPROV prov, spi::ALG_ID alg, const std::string& data) {
  spi::HCRYPTHASH hash = 0;
  if (!Cp().CreateHash(prov, alg, 0, 0, &hash)) return 0;
  Cp().HashData(prov, hash, reinterpret_cast<const uint8_t*>(data.data()),
                static_cast<spi::DWORD>(data.size()), 0);
  return hash;
}

std::vector<uint8_t> Sign(spi::HCRYPTPROV prov, spi::HCRYPTHASH hash, uint32_t key_spec,
                          const char* description) {
  spi::DWORD length = 0;
  if (!Cp().SignHash(prov, hash, key_spec, description, 0, nullptr, &length)) return {};
  std::vector<uint8_t> out(length);
  if (!Cp().SignHash(prov, hash, key_spec, description, 0, out.data(), &length)) return {};
  out.resize(length);
  return out;
}

spi::HCRYPTKEY ImportPublic(spi::HCRYPTPROV prov, const std::vector<uint8_t>& blob) {
  spi::HCRYPTKEY key = 0;
  if (!Cp().ImportKey(prov, blob.data(), static_cast<spi::DWORD>(blob.size()), 0, 0, &key))
    return 0;
  return key;
}

}  // namespace velt::cryptprov::testing
