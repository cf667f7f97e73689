#include "platform/error.h"

#include <cstring>

namespace velt {

Error ErrnoError(int err, std::string_view what, std::string_view path) {
  std::string text(what);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  char buf[256];
  text += strerror_r(err, buf, sizeof buf);
  return Error(err, text);
}

void ThrowErrno(std::string_view what, std::string_view path) {
  throw ErrnoError(errno, what, path);
}

}  // namespace velt
