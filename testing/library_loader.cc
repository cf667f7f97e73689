#include "testing/library_loader.h"

#include <string>

#include "platform/home.h"

namespace velt::testing {

void* LoadBesideProgram(const char* file) {
  const std::string path = ExecutableDirectory() + file;
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    std::abort();
  }
  return library;
}

}  // namespace velt::testing
