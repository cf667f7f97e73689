// How the service words a failed storage call: the error text the storage
// left on this thread (it names the file and the system's reason), or the
// call's name and code when it left none.
#ifndef VELT_SERVICE_CONFIG_STORAGE_ERROR_TEXT_H_
#define VELT_SERVICE_CONFIG_STORAGE_ERROR_TEXT_H_

#include <string>
#include <string_view>

#include "platform/com/hresult.h"

namespace velt {

// "<call> failed: КОД = <%8x>" followed by " (<description>)" when the
// thread's error info belongs to `code`. Takes the error info.
std::string StorageErrorText(std::string_view call, HRESULT code);

// Throws velt::Error(hr, StorageErrorText(call, hr)) for anything but S_OK
// (the message objects fail with 1, which is not a failure HRESULT).
void CheckStorage(HRESULT hr, std::string_view call);

}  // namespace velt

#endif  // VELT_SERVICE_CONFIG_STORAGE_ERROR_TEXT_H_
