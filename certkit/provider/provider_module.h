// The cryptographic provider as the certificate library loads it: found
// through the provider entry of the registry (or beside the executable),
// opened with dlopen and bound by name, with a count of open contexts.
//
// Loading and closing follow the open count: the first context loads the
// provider, the last one closed releases it. The provider is opened with
// RTLD_NODELETE, so its code and process-wide state (the parameter sets of
// new keys, say) stay mapped after the release; what the release ends is the
// binding's use of it, until the next open or provider-wide setting loads it
// again. A thread in a call that needs no context therefore never runs on
// unmapped code, and those calls also hold the module lock, so they never
// see half a load or release.
//
// Loading and releasing run under the named lock "APITRUSTCLIMUTEX" of the
// home (waited for at most LoadLockWait(), 399 on timeout) and the module's
// own mutex. They take milliseconds, so a wait for the named lock is a wait
// for another process's load; the delivery service calls the library from
// its crypto thread, never from the thread that serves its bus.
// Thread-safe.
#ifndef VELT_CERTKIT_PROVIDER_PROVIDER_MODULE_H_
#define VELT_CERTKIT_PROVIDER_PROVIDER_MODULE_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "cryptprov/frame/cryptospi.h"

namespace velt::certkit {

// The provider's entry points the library calls.
struct ProviderEntryPoints {
  decltype(&::CPAcquireContextQRT) AcquireContextQRT = nullptr;  // optional
  decltype(&::CPAcquireContext) AcquireContext = nullptr;
  decltype(&::CPReleaseContext) ReleaseContext = nullptr;
  decltype(&::CPSetProvParam) SetProvParam = nullptr;
  decltype(&::CPGetProvParam) GetProvParam = nullptr;
  decltype(&::CPSetKeyParam) SetKeyParam = nullptr;
  decltype(&::CPGetKeyParam) GetKeyParam = nullptr;
  decltype(&::CPDestroyKey) DestroyKey = nullptr;
  decltype(&::CPExportKey) ExportKey = nullptr;
  decltype(&::CPGenKey) GenKey = nullptr;
  decltype(&::CPGenRandom) GenRandom = nullptr;
  decltype(&::CPGetUserKey) GetUserKey = nullptr;
  decltype(&::CPDeriveKey) DeriveKey = nullptr;
  decltype(&::CPImportKey) ImportKey = nullptr;
  decltype(&::CPDecrypt) Decrypt = nullptr;
  decltype(&::CPEncrypt) Encrypt = nullptr;
  decltype(&::CPCreateHash) CreateHash = nullptr;
  decltype(&::CPDestroyHash) DestroyHash = nullptr;
  decltype(&::CPGetHashParam) GetHashParam = nullptr;
  decltype(&::CPHashData) HashData = nullptr;
  decltype(&::CPSignHash) SignHash = nullptr;
  decltype(&::CPVerifySignature) VerifySignature = nullptr;
  decltype(&::GetLastError) LastError = nullptr;  // optional
};

// The registry entry DllRegisterServer writes, and the provider type that
// names the registry as the place to look.
inline constexpr char kProviderEntryKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Karst CSP";
inline constexpr int kLoadFromRegistry = 25;

class ProviderModule {
 public:
  static ProviderModule& Instance();

  // Loads the provider when no context is open, then acquires a context
  // (CPAcquireContextQRT when exported, else CPAcquireContext). 0, or 324
  // (no provider), 399 (lock), 3001 (acquire failed) or 364.
  int Open(const char* container, int load_kind, uint32_t flags, uint8_t* container_key,
           uint32_t* container_key_length, cryptprov::spi::HCRYPTPROV* prov, void** module);
  // Releases the context and sets it to 0; the last one releases the
  // provider. 324 for a null or zero handle.
  int Close(cryptprov::spi::HCRYPTPROV* prov);

  // The entry points; valid while a context is open.
  const ProviderEntryPoints& entry_points() const { return entry_; }
  int open_count() const;

  // Runs `call` with the entry points under the module lock, loading the
  // provider first when it is not (`load_kind` as for Open): for the calls
  // that need no context, such as a provider-wide setting made before the
  // first open. The provider stays loaded until the next last close. 0 or
  // the load's code, else what `call` returns.
  template <typename Call>
  int WithLoaded(int load_kind, Call&& call) {
    std::lock_guard<std::mutex> lock(mu_);
    if (library_ == nullptr) {
      if (const int r = LoadUnderNamedLock(load_kind); r != 0) return r;
    }
    return call(entry_);
  }

  // How long a load waits for the named lock (600 s unless changed).
  void SetLoadLockWait(std::chrono::milliseconds wait);

 private:
  ProviderModule() = default;
  // REQUIRES: mu_ held. 0 or a library code; logs to "cspload.log".
  int Load(int load_kind);
  int LoadUnderNamedLock(int load_kind);  // REQUIRES: mu_ held.
  void Unload();                          // REQUIRES: mu_ held.

  mutable std::mutex mu_;
  void* library_ = nullptr;      // Guarded by mu_.
  ProviderEntryPoints entry_{};  // Written under mu_ while no context is open.
  int open_count_ = 0;           // Guarded by mu_.
  std::chrono::milliseconds lock_wait_{600000};
};

// Where the provider is loaded from for `load_kind`: the registry's "Image
// Path" (it must be absolute), else libcryptprov.so beside the executable.
// Never the current folder or a bare name. Empty with `why` set when the
// registry names a path that is not absolute.
std::string ProviderLibraryPath(int load_kind, std::string* why);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_PROVIDER_PROVIDER_MODULE_H_
