// The four exports of the in-process server libmsgstore.so. Each goes
// through the COM boundary guard: nothing leaves as an exception, failures
// come back as HRESULTs with error information. The classes are those of
// storage/class_table.cc. Loading the library creates its log.
#include <string>

#include "platform/com/class_factory.h"
#include "platform/com/com_guard.h"
#include "platform/com/com_object.h"
#include "platform/com/registration.h"
#include "storage/internal/class_table.h"
#include "storage/internal/storage_log.h"

#define VELT_MSGSTORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::string_view kSource = "msgstore";

// The library's log exists from the moment the library is loaded, before
// any object is made. Never throws; without a log the library works on.
__attribute__((constructor)) void OpenLogOnLoad() { velt::OpenStorageLog(); }

}  // namespace

VELT_MSGSTORE_EXPORT velt::HRESULT DllGetClassObject(const velt::GUID& clsid, const velt::GUID& iid,
                                                     void** out) {
  return velt::ComGuard(kSource, [&] {
    for (const velt::StorageClass& c : velt::StorageClasses()) {
      if (c.entry.clsid == clsid) return velt::ServeClassObject({&c.entry, 1}, clsid, iid, out);
    }
    return velt::ServeClassObject({}, clsid, iid, out);
  });
}

VELT_MSGSTORE_EXPORT velt::HRESULT DllCanUnloadNow() {
  return velt::ComGuard(kSource, [] { return velt::ComModule::CanUnloadNow(); });
}

VELT_MSGSTORE_EXPORT velt::HRESULT DllRegisterServer() {
  return velt::ComGuard(kSource, [] {
    const std::string library =
        velt::InprocServerLibraryPath(reinterpret_cast<const void*>(&DllRegisterServer));
    for (const velt::StorageClass& c : velt::StorageClasses()) {
      velt::InprocServerRegistration registration;
      registration.clsid = c.entry.clsid;
      registration.description = std::string(c.description);
      registration.library = library;
      registration.threading_model = "Apartment";
      registration.prog_id = std::string(c.prog_id);
      velt::RegisterInprocServer(registration);
    }
  });
}

VELT_MSGSTORE_EXPORT velt::HRESULT DllUnregisterServer() {
  return velt::ComGuard(kSource, [] {
    for (const velt::StorageClass& c : velt::StorageClasses()) {
      velt::UnregisterInprocServer(c.entry.clsid);
    }
  });
}
