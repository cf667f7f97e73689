// What loading libcryptprov.so does: the random generator is started (seeded
// from the gathered entropy) before any entry point runs. The keyboard
// entropy dialog of the original design does not exist here: the system
// generator (getrandom) is always there, and no entry point asks for it.
#include "cryptprov/algorithms/random_generator.h"

namespace {

__attribute__((constructor)) void StartGeneratorOnLoad() {
  try {
    velt::cryptprov::RandomGenerator::Instance().Stir();
  } catch (...) {
    // The first entry point seeds it again and reports the failure.
  }
}

}  // namespace
