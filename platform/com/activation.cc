#include "platform/com/activation.h"

#include <dlfcn.h>

#include <optional>
#include <string>

#include "platform/com/class_factory.h"
#include "platform/com/com_guard.h"
#include "platform/com/error_info.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/registry.h"

namespace velt {
namespace {

constexpr std::string_view kSource = "CoCreateInstance";

using GetClassObjectFunction = HRESULT (*)(const GUID&, const GUID&, void**);

HRESULT Fail(HRESULT hr, const std::string& text) {
  SetErrorInfo(text, kSource, hr);
  return hr;
}

HRESULT GetClassObject(const GUID& clsid, const GUID& iid, void** out,
                       std::string_view fallback_library) {
  std::string clsid_text = GuidToString(clsid);
  std::optional<std::string> registered;
  try {
    registered =
        RegistryKey(RegistryRoot::kClassesRoot, "CLSID\\" + clsid_text + "\\InprocServer32")
            .GetString("");
  } catch (const Error& e) {
    return Fail(REGDB_E_READREGDB, e.what());
  }
  std::string path;
  if (registered && !registered->empty()) {
    path = InprocServerPath(*registered);
    if (!FileExists(path)) {
      return Fail(CO_E_DLLNOTFOUND, "library " + path + " of class " + clsid_text + " not found");
    }
  } else {
    if (fallback_library.empty()) {
      return Fail(REGDB_E_CLASSNOTREG, "class " + clsid_text + " is not registered");
    }
    path = InprocServerPath(fallback_library);
    if (!FileExists(path)) {
      return Fail(REGDB_E_CLASSNOTREG,
                  "class " + clsid_text + " is not registered and " + path + " does not exist");
    }
  }
  // Never unloaded: objects and factories of the library may outlive any
  // bookkeeping we could do here.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return Fail(CO_E_ERRORINDLL, "cannot load " + path + ": " + (why ? why : "unknown error"));
  }
  auto get_class_object =
      reinterpret_cast<GetClassObjectFunction>(::dlsym(library, "DllGetClassObject"));
  if (get_class_object == nullptr) {
    return Fail(CO_E_ERRORINDLL, path + " does not export DllGetClassObject");
  }
  com_internal::ShareErrorInfoWith(library);
  ClearErrorInfo();
  HRESULT hr = get_class_object(clsid, iid, out);
  if (FAILED(hr) && !PeekErrorInfo()) {
    Fail(hr, "DllGetClassObject of " + path + " failed for class " + clsid_text + " (" +
                 HResultHex(hr) + ")");
  }
  return hr;
}

}  // namespace

std::string InprocServerPath(std::string_view registered_name) {
  std::string name = ToSlashes(registered_name);
  if (!name.empty() && name.front() == '/') return name;
  return JoinPath(ExecutableDirectory(), name);
}

HRESULT CoGetClassObject(const GUID& clsid, const GUID& iid, void** out,
                         std::string_view fallback_library) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return ComGuard(kSource, [&] { return GetClassObject(clsid, iid, out, fallback_library); });
}

HRESULT CoCreateInstance(const GUID& clsid, const GUID& iid, void** out,
                         std::string_view fallback_library) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, IClassFactory::kIid, factory.PutVoid(), fallback_library);
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(nullptr, iid, out);
}

}  // namespace velt
