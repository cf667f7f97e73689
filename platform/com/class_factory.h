// IClassFactory and the generic factory of in-process servers.
//
// A server's DllGetClassObject is one call:
//
//   constexpr ClassEntry kClasses[] = {{kMessageClsid, &NewClassFactory<TMessage>}};
//   extern "C" HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
//     return ServeClassObject(kClasses, clsid, iid, out);
//   }
//
// ClassFactory<T> makes a new T (default-constructed, derived from
// ComObject) per CreateInstance: multiple instances, no aggregation.
#ifndef VELT_PLATFORM_COM_CLASS_FACTORY_H_
#define VELT_PLATFORM_COM_CLASS_FACTORY_H_

#include <span>

#include "platform/com/com_guard.h"
#include "platform/com/com_object.h"
#include "platform/com/iunknown.h"

namespace velt {

class IClassFactory : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{00000001-0000-0000-C000-000000000046}");

  // Creates an object and stores its `iid` interface in *out. `outer` must
  // be null (CLASS_E_NOAGGREGATION otherwise).
  virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
  // Keeps the server's library counted as in use while locked.
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

template <typename T>
class ClassFactory final : public ComObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return ComGuard("CreateInstance", [&] {
      ComPtr<T> object = MakeComObject<T>();
      return object->QueryInterface(iid, out);
    });
  }

  HRESULT LockServer(bool lock) override {
    lock ? ComModule::Lock() : ComModule::Unlock();
    return S_OK;
  }
};

// One class a server offers: its CLSID and how to make its factory (a new
// object with no reference yet).
struct ClassEntry {
  GUID clsid;
  IClassFactory* (*new_factory)();
};

template <typename T>
IClassFactory* NewClassFactory() {
  return new ClassFactory<T>();
}

// The body of DllGetClassObject: the `iid` interface of the factory of
// `clsid` in *out; CLASS_E_CLASSNOTAVAILABLE when the server lacks the
// class, E_POINTER for a null out. Never throws.
HRESULT ServeClassObject(std::span<const ClassEntry> classes, const GUID& clsid, const GUID& iid,
                         void** out) noexcept;

}  // namespace velt

#endif  // VELT_PLATFORM_COM_CLASS_FACTORY_H_
