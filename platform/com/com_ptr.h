// ComPtr<T>: an owning pointer to a COM object that holds one reference
// (AddRef on copy, Release on destruction). Like a shared_ptr, one ComPtr is
// used by one thread at a time; the object's count itself is atomic.
#ifndef VELT_PLATFORM_COM_COM_PTR_H_
#define VELT_PLATFORM_COM_COM_PTR_H_

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/com/hresult.h"

namespace velt {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT: a null ComPtr reads naturally
  // Takes a new reference to `p`.
  explicit ComPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // From a pointer to a derived interface or class.
  template <std::derived_from<T> U>
  ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.get())) {}  // NOLINT
  template <std::derived_from<T> U>
  ComPtr(ComPtr<U>&& other) noexcept : p_(other.Detach()) {}  // NOLINT
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& other) {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  // Adopts a reference the caller already owns.
  void Attach(T* p) {
    reset();
    p_ = p;
  }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(p_, nullptr); }

  // For out parameters: releases what is held and returns the slot.
  T** Put() {
    reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  // QueryInterface for U into *out.
  template <typename U>
  HRESULT As(ComPtr<U>* out) const {
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(U::kIid, out->PutVoid());
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace velt

#endif  // VELT_PLATFORM_COM_COM_PTR_H_
