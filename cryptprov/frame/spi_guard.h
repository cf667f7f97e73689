// The one boundary guard of the CryptoSPI entry points: runs an entry
// point's body, turns every failure into FALSE with the thread's last-error
// value, and records the code in the context and process-wide (provider
// parameter 55). No exception leaves it.
#ifndef VELT_CRYPTPROV_FRAME_SPI_GUARD_H_
#define VELT_CRYPTPROV_FRAME_SPI_GUARD_H_

#include <cstdint>
#include <new>

#include "cryptprov/algorithms/random_generator.h"
#include "cryptprov/frame/cryptospi.h"
#include "platform/error.h"

namespace velt::cryptprov {

// The code an entry point reports for a failure code found inside: NTE_*
// codes and the three Win32 codes as they are (a stream cipher's refused
// length, kBadLength, is NTE_BAD_LEN), anything else NTE_FAIL.
uint32_t ReportedCode(int64_t code);
// Sets the thread's last error and records `code` for parameter 55. Never
// throws.
void ReportFailure(spi::HCRYPTPROV prov, uint32_t code) noexcept;

template <typename Body>
spi::BOOL SpiGuard(spi::HCRYPTPROV prov, Body&& body) noexcept {
  uint32_t code = 0;
  try {
    // Every entry point stirs the generator with fresh entropy first.
    RandomGenerator::Instance().Stir();
    body();
    return spi::kTrue;
  } catch (const Error& e) {
    code = ReportedCode(e.code());
  } catch (const std::bad_alloc&) {
    code = ReportedCode(0x8009000E);  // NTE_NO_MEMORY
  } catch (...) {
    code = ReportedCode(0x80090020);  // NTE_FAIL
  }
  ReportFailure(prov, code);
  return spi::kFalse;
}

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_FRAME_SPI_GUARD_H_
