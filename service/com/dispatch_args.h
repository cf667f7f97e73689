// Reading the arguments of a late-bound call, as IDispatch::Invoke does:
// numbers convert between the integer types when the value fits (a client
// may pass a long for an unsigned char), anything else of the wrong type is
// DISP_E_TYPEMISMATCH, a missing argument DISP_E_PARAMNOTFOUND, an unknown
// member DISP_E_MEMBERNOTFOUND.
#ifndef VELT_SERVICE_COM_DISPATCH_ARGS_H_
#define VELT_SERVICE_COM_DISPATCH_ARGS_H_

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/error.h"
#include "service/com/automation_object.h"

namespace velt {

inline constexpr HRESULT kDispMemberNotFound = static_cast<HRESULT>(0x80020003);
inline constexpr HRESULT kDispParamNotFound = static_cast<HRESULT>(0x80020004);
inline constexpr HRESULT kDispTypeMismatch = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT kDispBadParamCount = static_cast<HRESULT>(0x8002000E);

// The faults of a late-bound call's arguments and member, which a client
// sees with their own codes.
inline bool IsDispatchCode(int64_t code) {
  return code == kDispMemberNotFound || code == kDispParamNotFound || code == kDispTypeMismatch ||
         code == kDispBadParamCount;
}

[[noreturn]] inline void ThrowMemberNotFound(int dispid) {
  throw Error(kDispMemberNotFound, "no member with DISPID " + std::to_string(dispid));
}

// The argument `index` as T, or null when it is absent or "nothing".
template <typename T>
const T* OptionalArg(const std::vector<AutoValue>& in, size_t index) {
  if (index >= in.size() || std::holds_alternative<std::monostate>(in[index])) return nullptr;
  if (const T* v = std::get_if<T>(&in[index])) return v;
  throw Error(kDispTypeMismatch, "argument " + std::to_string(index + 1) + " has the wrong type");
}

// The argument `index` as T; integers convert when the value fits.
template <typename T>
T Arg(const std::vector<AutoValue>& in, size_t index) {
  if (index >= in.size() || std::holds_alternative<std::monostate>(in[index]))
    throw Error(kDispParamNotFound, "argument " + std::to_string(index + 1) + " is missing");
  if constexpr (std::is_integral_v<T>) {
    int64_t n = 0;
    if (const bool* b = std::get_if<bool>(&in[index]))
      n = *b;
    else if (const uint8_t* y = std::get_if<uint8_t>(&in[index]))
      n = *y;
    else if (const int32_t* i = std::get_if<int32_t>(&in[index]))
      n = *i;
    else if (const int64_t* x = std::get_if<int64_t>(&in[index]))
      n = *x;
    else
      throw Error(kDispTypeMismatch, "argument " + std::to_string(index + 1) + " is not a number");
    if constexpr (std::is_same_v<T, bool>) {
      return n != 0;
    } else {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        throw Error(kDispTypeMismatch,
                    "argument " + std::to_string(index + 1) + " is out of range");
      return static_cast<T>(n);
    }
  } else {
    return *OptionalArg<T>(in, index);
  }
}

}  // namespace velt

#endif  // VELT_SERVICE_COM_DISPATCH_ARGS_H_
