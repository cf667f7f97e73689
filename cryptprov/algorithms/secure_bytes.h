// Zeroing storage for key material and cipher states.
//
// SecureBytes is a byte vector whose allocator overwrites every block with
// zeros before it returns it to the heap, so key material never lingers in
// freed memory. SecureWipe is the same overwrite for fixed arrays held inside
// objects (round keys, registers); the classes that hold them call it from
// Clear() and from their destructors. Neither is thread-safe beyond what
// std::vector promises.
#ifndef VELT_CRYPTPROV_ALGORITHMS_SECURE_BYTES_H_
#define VELT_CRYPTPROV_ALGORITHMS_SECURE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace velt::cryptprov {

// Overwrites `size` bytes at `data` with zeros in a way the optimiser may not
// drop even when the memory is never read again.
// A plain memset (wide stores, not one volatile store per byte: the hash
// and curve code wipe their temporaries on every step) followed by an empty
// asm that takes the pointer and clobbers memory, so the compiler must assume
// the zeros are read and may neither drop nor sink the stores.
inline void SecureWipe(void* data, size_t size) {
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

template <typename T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    SecureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

}  // namespace velt::cryptprov

#endif  // VELT_CRYPTPROV_ALGORITHMS_SECURE_BYTES_H_
