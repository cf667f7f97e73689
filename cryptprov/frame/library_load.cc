// What loading and unloading libcryptprov.so do: the random generator is started (seeded
// from the gathered entropy) before any entry point runs. The keyboard
// entropy dialog of the original design does not exist here: the system
// generator (getrandom) is always there, and no entry point asks for it.
#include "cryptprov/algorithms/random_generator.h"
#include "cryptprov/frame/frame_internal.h"

namespace {

__attribute__((constructor)) void StartGeneratorOnLoad() {
  try {
    velt::cryptprov::RandomGenerator::Instance().Stir();
  } catch (...) {
    // The first entry point seeds it again and reports the failure.
  }
}

// Contexts a caller left open are released, so their keys are wiped before
// the library's memory goes; the generator wipes its own state at exit.
__attribute__((destructor)) void ReleaseContextsOnUnload() {
  try {
    velt::cryptprov::ReleaseAllContexts();
  } catch (...) {
    // Nothing can be reported from an unload.
  }
}

}  // namespace
