/*
 * Words a failed storage call as its name and code, adding the thread's error description only
 * when it belongs to that same code.
 */
#include "service/config/storage_error_text.h"

#include <optional>

#include "platform/com/error_info.h"
#include "platform/error.h"
#include "service/config/hex_code.h"

namespace velt {

std::string StorageErrorText(std::string_view call, HRESULT code) {
  std::optional<ErrorInfo> info = GetErrorInfo();
  std::string text(call);
  text += " failed: КОД = " + HexCode(code);
  // A description left by an earlier call with another code is dropped.
  if (info && info->code == code && !info->description.empty())
    text += " (" + info->description + ")";
  return text;
}

void CheckStorage(HRESULT hr, std::string_view call) {
  if (hr != S_OK) throw Error(hr, StorageErrorText(call, hr));
}

}  // namespace velt
