// What the library's operations on the provider share: the bound entry
// points, key and hash objects destroyed with their scope, the error
// convention, and hashing into a hash object. Internal to
// certkit/provider.
#ifndef VELT_CERTKIT_PROVIDER_PROVIDER_CALLS_H_
#define VELT_CERTKIT_PROVIDER_PROVIDER_CALLS_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "certkit/provider/provider_module.h"

namespace velt::certkit::provider_calls {

using cryptprov::spi::DWORD;
using cryptprov::spi::HCRYPTKEY;
using cryptprov::spi::HCRYPTPROV;

inline constexpr DWORD kHashValue = 2;            // HP_HASHVAL
inline constexpr DWORD kLastErrorParameter = 55;  // the context's last error

inline const ProviderEntryPoints& Cp() { return ProviderModule::Instance().entry_points(); }

// A key or hash object of the provider, destroyed when the scope ends. A
// pair's fixed handle (CPGetUserKey) is not held in one: it belongs to the
// context.
template <bool kIsHash>
class ScopedObject {
 public:
  explicit ScopedObject(HCRYPTPROV prov) : prov_(prov) {}
  ~ScopedObject() {
    if (handle_ == 0) return;
    if constexpr (kIsHash) {
      Cp().DestroyHash(prov_, handle_);
    } else {
      Cp().DestroyKey(prov_, handle_);
    }
  }
  ScopedObject(const ScopedObject&) = delete;
  ScopedObject& operator=(const ScopedObject&) = delete;
  uintptr_t* out() { return &handle_; }
  uintptr_t get() const { return handle_; }

 private:
  HCRYPTPROV prov_;
  uintptr_t handle_ = 0;
};
using ScopedKey = ScopedObject<false>;
using ScopedHash = ScopedObject<true>;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

inline DWORD Length(size_t n) { return static_cast<DWORD>(std::min<size_t>(n, UINT32_MAX)); }

// The library's error convention: an operation code (3001-3013) gives way
// to the provider's own last error when there is one. The line goes to the
// log `log`; `method`, when given, names the operation in it.
int Failure(HCRYPTPROV prov, int code, const char* log, const char* method = nullptr);

// A hash object of `digest_oid` (keyed by `key` for a MAC) fed with `data`:
// 0, 309, 3008 or 3009 (the code, not yet through the convention).
int HashOf(HCRYPTPROV prov, std::string_view digest_oid, std::span<const uint8_t> data,
           ScopedHash& hash, HCRYPTKEY key = 0);

}  // namespace velt::certkit::provider_calls

#endif  // VELT_CERTKIT_PROVIDER_PROVIDER_CALLS_H_
