#include "platform/com/class_factory.h"

namespace velt {

HRESULT ServeClassObject(std::span<const ClassEntry> classes, const GUID& clsid, const GUID& iid,
                         void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return ComGuard("DllGetClassObject", [&] {
    for (const ClassEntry& entry : classes) {
      if (entry.clsid != clsid) continue;
      ComPtr<IClassFactory> factory(entry.new_factory());
      return factory->QueryInterface(iid, out);
    }
    SetErrorInfo("class " + GuidToString(clsid) + " is not served by this library",
                 "DllGetClassObject", CLASS_E_CLASSNOTAVAILABLE);
    return CLASS_E_CLASSNOTAVAILABLE;
  });
}

}  // namespace velt
