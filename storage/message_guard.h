// The COM boundary of the message and attribute objects. Like ComGuard it
// lets no exception out and leaves error information for the caller, but it
// maps failures to what these objects promise: a velt::Error carrying one of
// the message codes (0x80040407-0x8004040C) returns that code, anything else
// (other codes, std::bad_alloc, unknown exceptions) returns kStorageFailed.
// Internal to the storage library.
#ifndef VELT_STORAGE_MESSAGE_GUARD_H_
#define VELT_STORAGE_MESSAGE_GUARD_H_

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/com/com_guard.h"
#include "platform/com/error_info.h"
#include "platform/com/hresult.h"
#include "platform/error.h"
#include "storage/storage_codes.h"

namespace velt {

// REQUIRES: called inside a catch handler. Sets the error information for
// the exception being handled and returns the result for it.
inline HRESULT MessageResultFromCurrentException(std::string_view source) noexcept {
  try {
    throw;
  } catch (const Error& e) {
    // Codes arrive as HRESULTs or as their unsigned 32-bit values.
    const HRESULT code = FailureHResult(e.code());
    const HRESULT hr =
        code >= kStorageBufferTooSmall && code <= kStorageNoBody ? code : kStorageFailed;
    SetErrorInfo(e.what(), source, hr);
    return hr;
  } catch (const std::bad_alloc&) {
    SetErrorInfo("out of memory", source, kStorageFailed);
  } catch (const std::exception& e) {
    SetErrorInfo(e.what(), source, kStorageFailed);
  } catch (...) {
    SetErrorInfo("unknown exception", source, kStorageFailed);
  }
  return kStorageFailed;
}

template <typename Body>
HRESULT MessageGuard(std::string_view source, Body&& body) noexcept {
  ClearErrorInfo();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
      body();
      return S_OK;
    } else {
      return body();
    }
  } catch (...) {
    return MessageResultFromCurrentException(source);
  }
}

// Throws kStorageFailed naming `what` when `p` is null.
inline void RequireArgument(const void* p, std::string_view what) {
  if (p == nullptr) throw Error(kStorageFailed, std::string(what) + " is a null pointer");
}

}  // namespace velt

#endif  // VELT_STORAGE_MESSAGE_GUARD_H_
