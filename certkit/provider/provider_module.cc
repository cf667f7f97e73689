/*
 * Loads the provider library on demand and keeps it while contexts are open. Open loads it under
 * the mutex and the named lock when nothing is loaded, acquires a context and counts it. Close
 * releases one context and unloads the library under the named lock when the count reaches zero.
 * Load resolves the path, dlopens it and binds the entry points before storing them, so a partial
 * binding is never kept. Progress and failures go to cspload.log and cspinit.log.
 */
#include "certkit/provider/provider_module.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "certkit/provider/library_lock.h"
#include "certkit/provider/library_log.h"
#include "platform/home.h"
#include "platform/named_lock.h"
#include "platform/registry.h"

namespace velt::certkit {

namespace {

constexpr char kLoadLog[] = "cspload.log";
constexpr char kInitLog[] = "cspinit.log";

std::string Format(const char* format, auto... args) {
  char line[512];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

template <typename F>
bool Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

bool BindAll(void* library, ProviderEntryPoints& e) {
  // These two are optional: their results are ignored, and a missing symbol leaves the pointer
  // null, which Open checks before use.
  Bind(library, "CPAcquireContextQRT", e.AcquireContextQRT);
  Bind(library, "GetLastError", e.LastError);
  // The && chain stops at the first missing symbol. The caller then closes the library and
  // discards the partly filled struct.
  return Bind(library, "CPAcquireContext", e.AcquireContext) &&
         Bind(library, "CPReleaseContext", e.ReleaseContext) &&
         Bind(library, "CPSetProvParam", e.SetProvParam) &&
         Bind(library, "CPGetProvParam", e.GetProvParam) &&
         Bind(library, "CPSetKeyParam", e.SetKeyParam) &&
         Bind(library, "CPGetKeyParam", e.GetKeyParam) &&
         Bind(library, "CPDestroyKey", e.DestroyKey) && Bind(library, "CPExportKey", e.ExportKey) &&
         Bind(library, "CPGenKey", e.GenKey) && Bind(library, "CPGenRandom", e.GenRandom) &&
         Bind(library, "CPGetUserKey", e.GetUserKey) && Bind(library, "CPDeriveKey", e.DeriveKey) &&
         Bind(library, "CPImportKey", e.ImportKey) && Bind(library, "CPDecrypt", e.Decrypt) &&
         Bind(library, "CPEncrypt", e.Encrypt) && Bind(library, "CPCreateHash", e.CreateHash) &&
         Bind(library, "CPDestroyHash", e.DestroyHash) &&
         Bind(library, "CPGetHashParam", e.GetHashParam) &&
         Bind(library, "CPHashData", e.HashData) && Bind(library, "CPSignHash", e.SignHash) &&
         Bind(library, "CPVerifySignature", e.VerifySignature);
}

}  // namespace

std::string ProviderLibraryPath(int load_kind, std::string* why) {
  if (load_kind == kLoadFromRegistry) {
    std::optional<std::string> image;
    // An exception from the registry is logged and treated as no entry, so the lookup falls back
    // to the executable's folder.
    try {
      image = RegistryKey(RegistryRoot::kLocalMachine, kProviderEntryKey).GetString("Image Path");
    } catch (...) {
      AppendLibraryLog(kLoadLog, "RegQueryValueEx = error");
    }
    if (image) {
      // A relative path would be looked up wherever the caller happens to
      // stand: refused, not searched.
      if (image->empty() || (*image)[0] != '/') {
        if (why) *why = "the registry names a provider path that is not absolute";
        return {};
      }
      return *image;
    }
    AppendLibraryLog(kLoadLog, "RegOpenKeyEx = error");
  }
  // Reached for any other load_kind, or when no registry value was found.
  return ExecutableDirectory() + "libcryptprov.so";
}

ProviderModule& ProviderModule::Instance() {
  // Never destroyed: a thread still inside a call at exit finds it.
  static auto* module = new ProviderModule;
  return *module;
}

int ProviderModule::open_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_count_;
}

void ProviderModule::SetLoadLockWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mu_);
  lock_wait_ = wait;
}

int ProviderModule::Load(int load_kind) {
  // The open count is read under the mu_ the caller already holds.
  AppendLibraryLog(kLoadLog, Format("cspinit - %i : %i : %x", load_kind, open_count_, 0));
  std::string why;
  const std::string path = ProviderLibraryPath(load_kind, &why);
  if (path.empty()) {
    AppendLibraryLog(kLoadLog, why);
    AppendLibraryLog(kLoadLog, "ERROR!!!");
    return 324;
  }
  AppendLibraryLog(kLoadLog, "cspPath = " + path);
  // RTLD_NOW resolves all symbols at load, so an unresolved dependency fails here with 324 rather
  // than at a later call.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  AppendLibraryLog(kLoadLog, Format("LoadLibrary = %x", library == nullptr ? 0u : 1u));
  if (library == nullptr) {
    const char* error = ::dlerror();
    AppendLibraryLog(kLoadLog, error == nullptr ? "dlopen failed" : error);
    AppendLibraryLog(kLoadLog, "ERROR!!!");
    return 324;
  }
  // Entry points are bound into a local struct and copied into entry_ only after every required
  // one is found.
  ProviderEntryPoints entry{};
  if (!BindAll(library, entry)) {
    ::dlclose(library);
    AppendLibraryLog(kLoadLog, "the provider lacks an entry point");
    AppendLibraryLog(kLoadLog, "ERROR!!!");
    return 324;
  }
  library_ = library;
  entry_ = entry;
  return 0;
}

int ProviderModule::LoadUnderNamedLock(int load_kind) {
  // The named lock is held only for the load. On a timeout or an unopenable lock file, nothing is
  // loaded and the caller returns 399.
  const LibraryLock named(lock_wait_);
  if (!named.held()) return 399;
  return Load(load_kind);
}

void ProviderModule::Unload() {
  if (library_ == nullptr) return;
  ::dlclose(library_);
  library_ = nullptr;
  entry_ = ProviderEntryPoints{};
}

int ProviderModule::Open(const char* container, int load_kind, uint32_t flags,
                         uint8_t* container_key, uint32_t* container_key_length,
                         cryptprov::spi::HCRYPTPROV* prov, void** module) {
  // prov is cleared first, so every failure path below leaves it 0.
  if (prov == nullptr) return 301;
  *prov = 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (library_ == nullptr) {
    if (const int r = LoadUnderNamedLock(load_kind); r != 0) return r;
  }
  cryptprov::spi::HCRYPTPROV handle = 0;
  const char* name = container == nullptr ? "" : container;
  // Only the QRT entry takes the container key buffers; with the plain entry, container_key and
  // its length go unused.
  const bool ok =
      entry_.AcquireContextQRT != nullptr
          ? entry_.AcquireContextQRT(&handle, name, flags, container_key, container_key_length) != 0
          : entry_.AcquireContext(&handle, name, flags, nullptr) != 0;
  if (!ok) {
    const uint32_t error = entry_.LastError != nullptr ? entry_.LastError() : 0;
    AppendLibraryLog(kInitLog,
                     Format("cspinit - %s : %x : %i : %i", name, flags, load_kind, open_count_));
    AppendLibraryLog(kInitLog, Format("cspinit Error # 0x%x", error));
    // Unloads only when no other context is open, since unloading would pull the entry points from
    // under those contexts. A failed first open therefore leaves nothing loaded.
    if (open_count_ == 0) {
      const LibraryLock named(lock_wait_);
      Unload();
    }
    return 3001;
  }
  // A size query of a new key set answers the length and opens nothing.
  if (handle == 0) {
    if (open_count_ == 0) {
      const LibraryLock named(lock_wait_);
      Unload();
    }
    return 0;
  }
  *prov = handle;
  // Counted only for a real handle, so the count matches the contexts Close can release.
  ++open_count_;
  if (module != nullptr) *module = library_;
  return 0;
}

int ProviderModule::Close(cryptprov::spi::HCRYPTPROV* prov) {
  if (prov == nullptr || *prov == 0) return 324;
  std::lock_guard<std::mutex> lock(mu_);
  // With nothing loaded or no context counted, there is nothing to release: 324 without calling
  // the provider.
  if (library_ == nullptr || open_count_ == 0) return 324;
  // A handle the provider does not know closes nothing and counts nothing:
  // it must not release the provider under the contexts still open.
  if (entry_.ReleaseContext(*prov, 0) == 0) return 324;
  *prov = 0;
  if (--open_count_ == 0) {
    const LibraryLock named(lock_wait_);
    Unload();
  }
  return 0;
}

}  // namespace velt::certkit
