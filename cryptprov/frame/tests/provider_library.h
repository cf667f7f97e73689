// The provider as its callers see it: libcryptprov.so loaded with dlopen
// from beside the test program and every entry point bound with dlsym, plus
// small helpers that make the tests read as sentences.
#ifndef VELT_CRYPTPROV_FRAME_TESTS_PROVIDER_LIBRARY_H_
#define VELT_CRYPTPROV_FRAME_TESTS_PROVIDER_LIBRARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cryptprov/frame/cryptospi.h"

namespace velt::cryptprov::testing {

struct Provider {
  decltype(&::CPAcquireContextQRT) AcquireContextQRT;
  decltype(&::CPReleaseContext) ReleaseContext;
  decltype(&::CPGetProvParam) GetProvParam;
  decltype(&::CPSetProvParam) SetProvParam;
  decltype(&::CPGenKey) GenKey;
  decltype(&::CPDeriveKey) DeriveKey;
  decltype(&::CPDestroyKey) DestroyKey;
  decltype(&::CPDuplicateKey) DuplicateKey;
  decltype(&::CPGetUserKey) GetUserKey;
  decltype(&::CPGetKeyParam) GetKeyParam;
  decltype(&::CPSetKeyParam) SetKeyParam;
  decltype(&::CPExportKey) ExportKey;
  decltype(&::CPImportKey) ImportKey;
  decltype(&::CPEncrypt) Encrypt;
  decltype(&::CPDecrypt) Decrypt;
  decltype(&::CPCreateHash) CreateHash;
  decltype(&::CPHashData) HashData;
  decltype(&::CPHashSessionKey) HashSessionKey;
  decltype(&::CPGetHashParam) GetHashParam;
  decltype(&::CPSetHashParam) SetHashParam;
  decltype(&::CPDestroyHash) DestroyHash;
  decltype(&::CPDuplicateHash) DuplicateHash;
  decltype(&::CPSignHash) SignHash;
  decltype(&::CPVerifySignature) VerifySignature;
  decltype(&::CPGenRandom) GenRandom;
  decltype(&::GetLastError) LastError;
  decltype(&::DllRegisterServer) RegisterServer;
  decltype(&::DllUnregisterServer) UnregisterServer;
};

// The library, loaded on first use and kept for the process. Aborts the test
// program with the loader's message when it cannot be loaded or bound.
const Provider& Cp();

// A new key set named `name`: the context and the container it returned.
struct NewKeySet {
  spi::HCRYPTPROV prov = 0;
  std::vector<uint8_t> container;
};
NewKeySet CreateKeySet(const std::string& name);
// The provider's answer to opening `container` as `name` (flags 0): the
// context or 0, and the last error.
struct Opened {
  spi::HCRYPTPROV prov = 0;
  uint32_t error = 0;
};
Opened OpenKeySet(const std::string& name, std::vector<uint8_t> container);

// The last error after a call that returned FALSE; 0 when it returned TRUE.
uint32_t ErrorOf(spi::BOOL result);

// A key parameter or blob read with the size query first. Empty on failure.
std::vector<uint8_t> KeyParam(spi::HCRYPTPROV prov, spi::HCRYPTKEY key, uint32_t param);
std::vector<uint8_t> Blob(spi::HCRYPTPROV prov, spi::HCRYPTKEY key, spi::HCRYPTKEY under,
                          uint32_t type);
// A new hash object of `alg` over `data`.
spi::HCRYPTHASH HashOf(spi::HCRYPTPROV prov, spi::ALG_ID alg, const std::string& data);
std::vector<uint8_t> Sign(spi::HCRYPTPROV prov, spi::HCRYPTHASH hash, uint32_t key_spec,
                          const char* description = nullptr);
// The public key of a PUBLICKEYBLOB imported into `prov`.
spi::HCRYPTKEY ImportPublic(spi::HCRYPTPROV prov, const std::vector<uint8_t>& blob);

}  // namespace velt::cryptprov::testing

#endif  // VELT_CRYPTPROV_FRAME_TESTS_PROVIDER_LIBRARY_H_
