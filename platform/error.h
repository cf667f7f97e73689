// The one exception of the system's components, and the errno helpers.
//
// Inside a component every failure is a velt::Error: a numeric code (an
// HRESULT, a service error number, a library number or an errno value,
// depending on the component) and a text for logs and callers. Boundaries
// (COM methods, D-Bus handlers, extern "C" exports, thread entries) turn it
// into what they promise; nothing crosses them as an exception.
#ifndef VELT_PLATFORM_ERROR_H_
#define VELT_PLATFORM_ERROR_H_

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velt {

class Error : public std::runtime_error {
 public:
  Error(int64_t code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int64_t code() const { return code_; }

 private:
  int64_t code_;
};

// An Error carrying errno `err` (as its code) and the text
// "<what> <path>: <strerror>", so that every file failure names its file.
Error ErrnoError(int err, std::string_view what, std::string_view path = {});

// Throws ErrnoError(errno, ...).
[[noreturn]] void ThrowErrno(std::string_view what, std::string_view path = {});

// Calls `f` until it does not fail with EINTR. The one place where EINTR is
// retried: system calls that may be interrupted go through here.
template <typename F>
auto RetryOnEintr(F&& f) {
  for (;;) {
    auto r = f();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

}  // namespace velt

#endif  // VELT_PLATFORM_ERROR_H_
