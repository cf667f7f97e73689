// Thread-local error information: the description, source and HRESULT that
// a failing COM method leaves for its caller on the calling thread, as the
// Windows SetErrorInfo/GetErrorInfo pair does.
//
// Each in-process server links its own copy of this code. So that an error
// set inside a server is seen by the program that called it, CoCreateInstance
// hands the program's store to every library it loads, through the library's
// export VeltComShareErrorInfo (defined here, so every server that reports
// errors has it); from then on both copies use one store per thread.
#ifndef VELT_PLATFORM_COM_ERROR_INFO_H_
#define VELT_PLATFORM_COM_ERROR_INFO_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/com/hresult.h"

namespace velt {

struct ErrorInfo {
  std::string description;
  std::string source;
  HRESULT code = S_OK;
};

// Replaces the calling thread's error information. Never throws (without
// memory the texts may be lost, the code is kept).
void SetErrorInfo(std::string_view description, std::string_view source, HRESULT code) noexcept;

// Takes the calling thread's error information, leaving none.
std::optional<ErrorInfo> GetErrorInfo() noexcept;

// The calling thread's error information, left in place.
std::optional<ErrorInfo> PeekErrorInfo() noexcept;

void ClearErrorInfo() noexcept;

namespace com_internal {

// Makes the library whose dlopen handle is `library` use this module's
// store. Does nothing for a library without the export.
void ShareErrorInfoWith(void* library) noexcept;

}  // namespace com_internal

}  // namespace velt

#endif  // VELT_PLATFORM_COM_ERROR_INFO_H_
