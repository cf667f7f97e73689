// The one boundary of libtrustcli.so's exports: a body runs inside Guard,
// which turns a TrustError into its code, memory exhaustion into 302 and
// anything else into 300, so no exception crosses into the caller.
#ifndef VELT_TRUSTCLI_GUARD_H_
#define VELT_TRUSTCLI_GUARD_H_

#include <exception>
#include <new>

#define TRUSTCLI_EXPORT extern "C" __attribute__((visibility("default")))

namespace velt::trustcli {

inline constexpr int kUnknown = 300;
inline constexpr int kNullArgument = 301;
inline constexpr int kNoMemory = 302;
inline constexpr int kOwnNotFound = 303;
inline constexpr int kBadParameter = 315;
inline constexpr int kStoreOpenFailed = 320;
inline constexpr int kNoCertificate = 323;
inline constexpr int kProviderFailed = 324;
inline constexpr int kExpired = 326;
inline constexpr int kKeyLoadFailed = 338;
inline constexpr int kCrlNotFound = 344;
inline constexpr int kCertificateDamaged = 347;
inline constexpr int kKeysetNotLoaded = 373;
inline constexpr int kCaNotFound = 374;
inline constexpr int kNotInitialised = 385;
inline constexpr int kSystemCall = 399;

// A numbered failure raised inside the library.
struct TrustError {
  int code;
};

// Raises `code` when it is not 0.
inline void Check(int code) {
  if (code != 0) throw TrustError{code};
}

template <typename Body>
int Guard(Body&& body) noexcept {
  try {
    return body();
  } catch (const TrustError& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  } catch (...) {
    return kUnknown;
  }
}

}  // namespace velt::trustcli

#endif  // VELT_TRUSTCLI_GUARD_H_
