// The thread's last-error value, which stands in for the Windows one: the
// CryptoSPI entry points of the provider report the reason of a FALSE here.
//
// Each thread has its own value, 0 until something sets it. A library that
// links the platform statically has its own copy, so it exports accessors for
// its callers (the provider exports GetLastError and SetLastError).
#ifndef VELT_PLATFORM_LAST_ERROR_H_
#define VELT_PLATFORM_LAST_ERROR_H_

#include <cstdint>

namespace velt {

uint32_t GetLastError();
void SetLastError(uint32_t code);

}  // namespace velt

#endif  // VELT_PLATFORM_LAST_ERROR_H_
