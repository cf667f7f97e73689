// Activation of in-process servers: CoCreateInstance and CoGetClassObject.
//
// The class's library is the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (platform/registry.h). A
// bare or relative name is taken beside the running executable; libraries
// are never looked up in the home directory or on a search path. When the
// class is not registered and the caller names a fallback library (such as
// "libmsgstore.so"), that library beside the executable is used instead:
// registration-free activation. The library is loaded with dlopen and stays
// loaded for the life of the process; its exported
//   extern "C" HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out)
// gives the class factory. Thread-safe. Failures are returned as HRESULTs
// with error information, never thrown:
//   REGDB_E_CLASSNOTREG   not registered (and no fallback library present)
//   REGDB_E_READREGDB     the registry cannot be read
//   CO_E_DLLNOTFOUND      the registered library does not exist
//   CO_E_ERRORINDLL       it cannot be loaded or lacks DllGetClassObject
//   anything DllGetClassObject or CreateInstance return
//   (CLASS_E_CLASSNOTAVAILABLE, E_NOINTERFACE, ...).
#ifndef VELT_PLATFORM_COM_ACTIVATION_H_
#define VELT_PLATFORM_COM_ACTIVATION_H_

#include <string>
#include <string_view>

#include "platform/com/com_ptr.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace velt {

// The `iid` interface of the class factory of `clsid`.
HRESULT CoGetClassObject(const GUID& clsid, const GUID& iid, void** out,
                         std::string_view fallback_library = {}) noexcept;

// A new object of class `clsid`, its `iid` interface in *out.
HRESULT CoCreateInstance(const GUID& clsid, const GUID& iid, void** out,
                         std::string_view fallback_library = {}) noexcept;

template <typename T>
HRESULT CoCreateInstance(const GUID& clsid, ComPtr<T>* out,
                         std::string_view fallback_library = {}) noexcept {
  return CoCreateInstance(clsid, T::kIid, out->PutVoid(), fallback_library);
}

// The path that a library name registered for a class stands for: kept
// when absolute, else beside the running executable ("\" becomes "/").
std::string InprocServerPath(std::string_view registered_name);

}  // namespace velt

#endif  // VELT_PLATFORM_COM_ACTIVATION_H_
