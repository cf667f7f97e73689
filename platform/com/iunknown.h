// IUnknown, the root of every COM interface: interface discovery and
// reference counting. An interface is a class of pure virtual methods
// deriving from IUnknown (or from another interface) with its identifier in
// `static constexpr GUID kIid`; one that derives from another interface
// names it in `using BaseInterface = ...;` so that objects also answer for
// the base (see ComObject). Interfaces have protected destructors: objects
// die through Release, never through delete.
#ifndef VELT_PLATFORM_COM_IUNKNOWN_H_
#define VELT_PLATFORM_COM_IUNKNOWN_H_

#include <cstdint>
#include <type_traits>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace velt {

class IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{00000000-0000-0000-C000-000000000046}");

  // Stores in *out the object's pointer for interface `iid` (with a new
  // reference) and returns S_OK; E_NOINTERFACE (with *out = nullptr) when
  // the object does not have it; E_POINTER when out is null.
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  // Return the new count (for diagnostics only).
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

template <typename I>
concept ComInterface = std::is_base_of_v<IUnknown, I> && requires {
  { I::kIid } -> std::convertible_to<GUID>;
};

}  // namespace velt

#endif  // VELT_PLATFORM_COM_IUNKNOWN_H_
