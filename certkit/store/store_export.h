// What the store's exported functions share: the export attribute, the
// guard that turns anything thrown into 300 with a failure line, and the
// copy of a result into a caller's buffer.
#ifndef VELT_CERTKIT_STORE_STORE_EXPORT_H_
#define VELT_CERTKIT_STORE_STORE_EXPORT_H_

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "certkit/store/cert_store.h"

#define CERTKIT_STORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace velt::certkit {

// Runs `body`; an allocation failure is 302, anything else thrown 300
// (with the line "Error # UNSPECIFIED_ERROR : (host:port)" in `log`).
template <typename F>
int StoreGuard(const CertStore* store, std::string_view log, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kStoreNoMemory;
  } catch (...) {
    try {
      Failure(log, "Error # UNSPECIFIED_ERROR : (%s:%s)", store ? store->host.c_str() : "",
              store ? store->port.c_str() : "");
    } catch (...) {
    }
    return kStoreUnexpected;
  }
}

// Copies `bytes` into `out` of capacity `*length`: a null `out` only sets
// the length; a smaller capacity gives 347 with the length needed in
// `*length` and nothing written. 301 for a null `length`.
inline int CopyOut(std::string_view bytes, void* out, uint32_t* length) {
  if (length == nullptr) return kStoreNullArgument;
  const uint32_t capacity = *length;
  *length = static_cast<uint32_t>(bytes.size());
  if (out == nullptr) return 0;
  if (bytes.size() > capacity) return kStoreTooSmall;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return 0;
}

// The same for a text with its NUL (the length counts the NUL).
inline int CopyTextOut(std::string_view text, char* out, uint32_t* length) {
  if (length == nullptr) return kStoreNullArgument;
  const uint32_t capacity = *length;
  *length = static_cast<uint32_t>(text.size() + 1);
  if (out == nullptr) return 0;
  if (text.size() + 1 > capacity) return kStoreTooSmall;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 0;
}

inline std::string_view TextOf(const char* text) { return text == nullptr ? "" : text; }

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_STORE_STORE_EXPORT_H_
