#include "platform/home.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/error.h"
#include "platform/files.h"

namespace velt {

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) ThrowErrno("cannot read", "/proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDirectory() {
  std::string dir = DirName(ExecutablePath());
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string HomeDirectory() {
  const char* env = std::getenv("VELT_HOME");
  if (env == nullptr || *env == '\0') return ExecutableDirectory();
  std::string dir = ToSlashes(env);
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace velt
