// The interfaces of the tiny in-process server that the COM tests load
// (libcom_test_server.so, built beside the test program).
#ifndef VELT_PLATFORM_TESTS_COM_TEST_SERVER_H_
#define VELT_PLATFORM_TESTS_COM_TEST_SERVER_H_

#include <cstdint>

#include "platform/com/guid.h"
#include "platform/com/iunknown.h"

namespace velt::testing {

inline constexpr GUID kCounterClsid = GuidLiteral("{C8178ABB-FD34-44C4-96E6-BB3EFDE89DA9}");
// A class the server does not have.
inline constexpr GUID kAbsentClsid = GuidLiteral("{311A5B93-67CA-481B-870C-1AF8252AF98A}");
inline constexpr char kCounterProgId[] = "comtest.Counter";

// A code of the server's own, to see it cross the boundary unchanged.
inline constexpr HRESULT kCounterFailure = MakeHResult(true, kFacilityItf, 0x0401);

class ICounter : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{E6067806-C2AC-411F-970B-CCBF42F81EA9}");
  // Adds `amount`; the new total in *total.
  virtual HRESULT Add(int32_t amount, int32_t* total) = 0;
  // Throws inside the server: 0 velt::Error(kCounterFailure), 1 std::bad_alloc,
  // 2 std::runtime_error, 3 an int, 4 velt::Error with a non-HRESULT code.
  virtual HRESULT Fail(int32_t kind) = 0;

 protected:
  ~ICounter() = default;
};

class IResettableCounter : public ICounter {
 public:
  using BaseInterface = ICounter;
  static constexpr GUID kIid = GuidLiteral("{D0E23E8F-2E79-4B5B-8ACA-AEC357295DB0}");
  virtual HRESULT Reset() = 0;

 protected:
  ~IResettableCounter() = default;
};

}  // namespace velt::testing

#endif  // VELT_PLATFORM_TESTS_COM_TEST_SERVER_H_
