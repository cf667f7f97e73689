/*
 * Loads libcertkit.so from the test program's own directory and binds every export named by
 * VELT_CMS_EXPORTS into one CmsApi. Api loads it on first use and keeps it in a function-local
 * static. A missing library or symbol prints to stderr and aborts, so every pointer in a returned
 * CmsApi is non-null.
 */
#include "certkit/cms/tests/cms_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/home.h"

namespace velt::certkit::testing {
namespace {

CmsApi Load() {
  const std::string path = ExecutableDirectory() + "libcertkit.so";
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    std::abort();
  }
  CmsApi api{};
#define VELT_BIND_EXPORT(name)                                              \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, #name)); \
  if (api.name == nullptr) {                                                \
    std::fprintf(stderr, "libcertkit.so has no %s\n", #name);               \
    std::abort();                                                           \
  }
  VELT_CMS_EXPORTS(VELT_BIND_EXPORT)
#undef VELT_BIND_EXPORT
  return api;
}

}  // namespace

const CmsApi& Api() {
  static const CmsApi api = Load();
  return api;
}

}  // namespace velt::certkit::testing
