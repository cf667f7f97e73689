// ComObject<Interfaces...>: the base of every COM class. It implements
// IUnknown once for all listed interfaces: an atomic reference count
// (objects are shared between threads; the last Release deletes the object)
// and QueryInterface that answers IUnknown, each listed interface and the
// BaseInterface chain of each. ComModule counts the live objects and server
// locks of the library it is compiled into, for DllCanUnloadNow.
//
//   class TCounter final : public ComObject<ICounter, IOther> { ... };
//   ComPtr<TCounter> c = MakeComObject<TCounter>(args...);
#ifndef VELT_PLATFORM_COM_COM_OBJECT_H_
#define VELT_PLATFORM_COM_COM_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <tuple>
#include <utility>

#include "platform/com/com_ptr.h"
#include "platform/com/iunknown.h"

namespace velt {

class ComModule {
 public:
  static void Lock() { count_.fetch_add(1, std::memory_order_relaxed); }
  static void Unlock() { count_.fetch_sub(1, std::memory_order_relaxed); }
  // Live objects plus server locks.
  static long LockCount() { return count_.load(std::memory_order_relaxed); }
  // What DllCanUnloadNow answers: S_OK when nothing is alive, else S_FALSE.
  static HRESULT CanUnloadNow() { return LockCount() == 0 ? S_OK : S_FALSE; }

 private:
  static inline std::atomic<long> count_{0};
};

namespace com_internal {

// Matches `iid` against I and the BaseInterface chain of I.
template <typename I>
bool MatchInterface(I* p, const GUID& iid, void** out) {
  if (iid == I::kIid) {
    *out = p;
    return true;
  }
  if constexpr (requires { typename I::BaseInterface; }) {
    using Base = typename I::BaseInterface;
    if constexpr (!std::is_same_v<Base, IUnknown>) {
      return MatchInterface<Base>(static_cast<Base*>(p), iid, out);
    }
  }
  return false;
}

}  // namespace com_internal

template <ComInterface... Interfaces>
class ComObject : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "a COM object has at least one interface");
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IUnknown::kIid) {
      *out = static_cast<IUnknown*>(static_cast<First*>(this));
    } else if (!(com_internal::MatchInterface<Interfaces>(static_cast<Interfaces*>(this), iid,
                                                          out) ||
                 ...)) {
      *out = QueryOtherInterface(iid);
    }
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

  uint32_t Release() override {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() { ComModule::Lock(); }
  virtual ~ComObject() { ComModule::Unlock(); }

  // Interfaces a class answers beyond its list (the pointer, not yet
  // AddRef'ed), or nullptr. Called by QueryInterface for unknown IIDs.
  virtual void* QueryOtherInterface(const GUID& /*iid*/) { return nullptr; }

 private:
  std::atomic<uint32_t> refs_{0};
};

// Creates an object of class T (derived from ComObject) holding the first
// reference.
template <typename T, typename... Args>
ComPtr<T> MakeComObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace velt

#endif  // VELT_PLATFORM_COM_COM_OBJECT_H_
