// A library of this system loaded as its callers load it: with dlopen from
// beside the running program, each export bound by name. A test cannot run
// without them, so a missing library or export ends the program with a
// line saying which.
#ifndef VELT_TESTING_LIBRARY_LOADER_H_
#define VELT_TESTING_LIBRARY_LOADER_H_

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace velt::testing {

// The handle of `file` (e.g. "libcertkit.so") from the program's folder;
// never closed.
void* LoadBesideProgram(const char* file);

template <typename F>
void BindExport(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  if (out == nullptr) {
    std::fprintf(stderr, "the library has no export %s\n", name);
    std::abort();
  }
}

}  // namespace velt::testing

#endif  // VELT_TESTING_LIBRARY_LOADER_H_
