/*
 * Loads libcertkit.so once, on the first call to Api(), from beside the test program, and binds
 * each export listed in VELT_VALIDATION_EXPORTS by name into one shared table.
 */
#include "certkit/validation/tests/validation_library.h"

#include "testing/library_loader.h"

namespace velt::certkit::testing {
namespace {

ValidationApi Load() {
  void* library = ::velt::testing::LoadBesideProgram("libcertkit.so");
  ValidationApi api{};
#define VELT_BIND_EXPORT(name) ::velt::testing::BindExport(library, #name, api.name);
  VELT_VALIDATION_EXPORTS(VELT_BIND_EXPORT)
#undef VELT_BIND_EXPORT
  return api;
}

}  // namespace

const ValidationApi& Api() {
  static const ValidationApi api = Load();
  return api;
}

}  // namespace velt::certkit::testing
