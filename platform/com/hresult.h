// HRESULT: the 32-bit result of every COM method. Bit 31 set means failure;
// the rest is a facility and a code. These are the codes the components use;
// components define their own (storage 0x80040401..., service 0x8004040E...)
// with MakeHResult. Header-only and thread-safe.
#ifndef VELT_PLATFORM_COM_HRESULT_H_
#define VELT_PLATFORM_COM_HRESULT_H_

#include <cstdint>
#include <string>

#include "platform/ascii.h"

namespace velt {

using HRESULT = int32_t;

constexpr HRESULT MakeHResult(bool failure, uint32_t facility, uint32_t code) {
  return static_cast<HRESULT>((failure ? 0x80000000u : 0u) | ((facility & 0x7FFu) << 16) |
                              (code & 0xFFFFu));
}

constexpr uint32_t kFacilityItf = 4;  // interface-specific codes

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// "0x80004005" (eight upper-case hex digits), for logs and error texts.
inline std::string HResultHex(HRESULT hr) {
  std::string out = "0x";
  AppendHexNumber(out, static_cast<uint32_t>(hr), 8);
  return out;
}

}  // namespace velt

#endif  // VELT_PLATFORM_COM_HRESULT_H_
