// A tiny in-process server for the COM tests: one class, TCounter, served
// through the generic factory, with the four standard exports.
#include "platform/tests/com_test_server.h"

#include <new>
#include <stdexcept>

#include "platform/com/class_factory.h"
#include "platform/com/com_guard.h"
#include "platform/com/com_object.h"
#include "platform/com/registration.h"
#include "platform/error.h"

namespace velt::testing {
namespace {

// Each method that can throw runs inside ComGuard under the source comtest.Counter, so an
// exception reaches the caller as an HRESULT plus error info.
class TCounter final : public ComObject<IResettableCounter> {
 public:
  HRESULT Add(int32_t amount, int32_t* total) override {
    return ComGuard("comtest.Counter", [&] {
      // The caller receives E_POINTER, and this text as the description.
      if (total == nullptr) throw Error(E_POINTER, "total is null");
      total_ += amount;
      *total = total_;
    });
  }

  // Each kind throws a different exception so the client test can check each mapping of the guard;
  // any kind above 3 throws a code that is not an HRESULT, which comes back as E_FAIL.
  HRESULT Fail(int32_t kind) override {
    return ComGuard("comtest.Counter", [&] {
      switch (kind) {
        case 0:
          throw Error(static_cast<uint32_t>(kCounterFailure), "the counter refused");
        case 1:
          throw std::bad_alloc();
        case 2:
          throw std::runtime_error("plain failure");
        case 3:
          throw 42;
        default:
          throw Error(1031, "not an HRESULT");
      }
    });
  }

  HRESULT Reset() override {
    total_ = 0;
    return S_OK;
  }

 private:
  int32_t total_ = 0;
};

// The table ServeClassObject searches by CLSID; each entry pairs a class with the function that
// makes its factory.
constexpr ClassEntry kClasses[] = {{kCounterClsid, &NewClassFactory<TCounter>}};

}  // namespace
}  // namespace velt::testing

using velt::GUID;
using velt::HRESULT;

extern "C" HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  return velt::ServeClassObject(velt::testing::kClasses, clsid, iid, out);
}

// The answer comes from the module-wide count of live objects and server locks.
extern "C" HRESULT DllCanUnloadNow() { return velt::ComModule::CanUnloadNow(); }

// The library path is found from the address of this export, so the registration records the place
// the library was actually loaded from.
extern "C" HRESULT DllRegisterServer() {
  return velt::ComGuard("DllRegisterServer", [] {
    velt::RegisterInprocServer({
        .clsid = velt::testing::kCounterClsid,
        .description = "COM test counter",
        .library = velt::InprocServerLibraryPath(reinterpret_cast<const void*>(&DllRegisterServer)),
        .threading_model = "Both",
        .prog_id = std::string(velt::testing::kCounterProgId) + ".1",
        .version_independent_prog_id = velt::testing::kCounterProgId,
    });
  });
}

extern "C" HRESULT DllUnregisterServer() {
  return velt::ComGuard("DllUnregisterServer",
                        [] { velt::UnregisterInprocServer(velt::testing::kCounterClsid); });
}
