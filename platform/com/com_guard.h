// The guard at the COM boundary: no exception leaves a COM method, every
// failure becomes an HRESULT with error information for the calling thread.
//
//   HRESULT TQueue::Put(...) override {
//     return ComGuard("msgstore.Queue", [&] { ...; });  // void body -> S_OK
//   }
//
// The body may also return an HRESULT of its own. Which HRESULT each kind of
// exception becomes is the boundary's HResultMapping, given as the guard's
// first argument; without one it is kComMapping: std::bad_alloc ->
// E_OUTOFMEMORY; velt::Error -> its code when that is a failure HRESULT,
// else E_FAIL; other std::exception -> E_FAIL; anything else ->
// E_UNEXPECTED. Whatever the mapping, the description is the exception's
// text ("out of memory" and "unknown exception" for the kinds without one),
// the source the guard's `source`, the code the result. CheckHResult goes
// the other way, for callers.
#ifndef VELT_PLATFORM_COM_COM_GUARD_H_
#define VELT_PLATFORM_COM_COM_GUARD_H_

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/com/error_info.h"
#include "platform/com/hresult.h"

namespace velt {

// The failure HRESULT that an error code stands for: the code itself when
// it is one (a negative 32-bit value or 0x80000000..0xFFFFFFFF), else E_FAIL.
HRESULT FailureHResult(int64_t code) noexcept;

// What one boundary returns for each kind of exception.
struct HResultMapping {
  HRESULT out_of_memory;                    // std::bad_alloc
  HRESULT (*error)(int64_t code) noexcept;  // velt::Error, from its code
  HRESULT other;                            // any other std::exception
  HRESULT unknown;                          // anything else
};

inline constexpr HResultMapping kComMapping = {E_OUTOFMEMORY, FailureHResult, E_FAIL, E_UNEXPECTED};

// REQUIRES: called inside a catch handler. Sets the error information for
// the exception being handled and returns the result `mapping` gives it.
HRESULT HResultFromCurrentException(std::string_view source,
                                    const HResultMapping& mapping = kComMapping) noexcept;

template <typename Body>
HRESULT ComGuard(const HResultMapping& mapping, std::string_view source, Body&& body) noexcept {
  ClearErrorInfo();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
      body();
      return S_OK;
    } else {
      return body();
    }
  } catch (...) {
    return HResultFromCurrentException(source, mapping);
  }
}

template <typename Body>
HRESULT ComGuard(std::string_view source, Body&& body) noexcept {
  return ComGuard(kComMapping, source, std::forward<Body>(body));
}

// Throws velt::Error(hr, text) when hr is a failure. The text is the
// thread's error description when its code is hr, else "<what> failed
// (0x8000...)". Does nothing for a success code.
void CheckHResult(HRESULT hr, std::string_view what);

}  // namespace velt

#endif  // VELT_PLATFORM_COM_COM_GUARD_H_
