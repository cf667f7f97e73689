#include "platform/com/com_guard.h"

#include <exception>
#include <new>
#include <string>

#include "platform/error.h"

namespace velt {

HRESULT FailureHResult(int64_t code) noexcept {
  if (code >= INT32_MIN && code < 0) return static_cast<HRESULT>(code);
  if (code >= 0x80000000LL && code <= 0xFFFFFFFFLL) {
    return static_cast<HRESULT>(static_cast<uint32_t>(code));
  }
  return E_FAIL;
}

HRESULT HResultFromCurrentException(std::string_view source,
                                    const HResultMapping& mapping) noexcept {
  HRESULT hr;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    hr = mapping.out_of_memory;
    SetErrorInfo("out of memory", source, hr);
  } catch (const Error& e) {
    hr = mapping.error(e.code());
    SetErrorInfo(e.what(), source, hr);
  } catch (const std::exception& e) {
    hr = mapping.other;
    SetErrorInfo(e.what(), source, hr);
  } catch (...) {
    hr = mapping.unknown;
    SetErrorInfo("unknown exception", source, hr);
  }
  return hr;
}

void CheckHResult(HRESULT hr, std::string_view what) {
  if (SUCCEEDED(hr)) return;
  std::optional<ErrorInfo> info = GetErrorInfo();
  if (info && info->code == hr && !info->description.empty()) {
    throw Error(static_cast<uint32_t>(hr), info->description);
  }
  throw Error(static_cast<uint32_t>(hr), std::string(what) + " failed (" + HResultHex(hr) + ")");
}

}  // namespace velt
