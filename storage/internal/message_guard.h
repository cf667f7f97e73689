// The COM boundary of the message and attribute objects: their methods run
// in ComGuard(kMessageMapping, ...), which lets no exception out and leaves
// error information for the caller like every guard, but maps failures to
// what these objects promise: a velt::Error carrying one of the message
// codes (0x80040407-0x8004040C) returns that code, anything else (other
// codes, std::bad_alloc, unknown exceptions) returns kStorageFailed.
// Internal to the storage library.
#ifndef VELT_STORAGE_INTERNAL_MESSAGE_GUARD_H_
#define VELT_STORAGE_INTERNAL_MESSAGE_GUARD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/com_guard.h"
#include "platform/com/hresult.h"
#include "platform/error.h"
#include "storage/storage_codes.h"

namespace velt {

inline HRESULT MessageErrorResult(int64_t code) noexcept {
  // Codes arrive as HRESULTs or as their unsigned 32-bit values.
  const HRESULT hr = FailureHResult(code);
  return hr >= kStorageBufferTooSmall && hr <= kStorageNoBody ? hr : kStorageFailed;
}

inline constexpr HResultMapping kMessageMapping = {kStorageFailed, MessageErrorResult,
                                                   kStorageFailed, kStorageFailed};

// Throws kStorageFailed naming `what` when `p` is null.
inline void RequireArgument(const void* p, std::string_view what) {
  if (p == nullptr) throw Error(kStorageFailed, std::string(what) + " is a null pointer");
}

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_MESSAGE_GUARD_H_
