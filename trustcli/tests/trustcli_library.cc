/*
 * Loads libtrustcli.so and libcertkit.so from the test executable's directory and binds every
 * listed export into a table of function pointers, aborting on any missing file or symbol. The
 * trust library is opened on the first Trust() call and can be unloaded and reopened later;
 * certkit is opened once and never closed.
 */
#include "trustcli/tests/trustcli_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/home.h"

namespace velt::trustcli::testing {
namespace {

void* Open(const char* name) {
  const std::string path = ExecutableDirectory() + name;
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    std::abort();
  }
  return library;
}

template <typename F>
void Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  if (out == nullptr) {
    std::fprintf(stderr, "no export %s\n", name);
    std::abort();
  }
}

void* trust_library = nullptr;
TrustApi trust_api{};

}  // namespace

const TrustApi& Trust() {
  if (trust_library == nullptr) {
    trust_library = Open("libtrustcli.so");
#define VELT_BIND_EXPORT(name) Bind(trust_library, #name, trust_api.name);
    VELT_TRUSTCLI_EXPORTS(VELT_BIND_EXPORT)
#undef VELT_BIND_EXPORT
  }
  return trust_api;
}

void UnloadTrust() {
  if (trust_library != nullptr) ::dlclose(trust_library);
  trust_library = nullptr;
  // The cleared table and null handle make the next Trust() reopen and rebind, so no stale pointer
  // into an unmapped library survives.
  trust_api = {};
}

const CertkitApi& Certkit() {
  // A function-local static, so it loads on the first call and is never closed.
  static const CertkitApi api = [] {
    void* library = Open("libcertkit.so");
    CertkitApi a{};
#define VELT_BIND_EXPORT(name) Bind(library, #name, a.name);
    VELT_TRUSTCLI_CERTKIT_EXPORTS(VELT_BIND_EXPORT)
#undef VELT_BIND_EXPORT
    return a;
  }();
  return api;
}

}  // namespace velt::trustcli::testing
