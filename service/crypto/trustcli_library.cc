#include "service/crypto/trustcli_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/home.h"

namespace velt {
namespace {

constexpr char kLibraryFile[] = "libtrustcli.so";
constexpr char kUnknownVersion[] = "не определено";

// "libtrustcli.so.A.B.C.D" (the file the installed name resolves to) gives
// "A.B.C.D"; missing numbers are 0. Anything else has no version.
std::string VersionOfFile(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return kUnknownVersion;
  std::string_view name(resolved);
  name.remove_prefix(name.rfind('/') + 1);
  const std::string_view prefix = "libtrustcli.so.";
  if (name.substr(0, prefix.size()) != prefix) return kUnknownVersion;
  name.remove_prefix(prefix.size());
  std::vector<std::string_view> numbers;
  while (!name.empty()) {
    const size_t dot = name.find('.');
    std::string_view number = name.substr(0, dot);
    if (number.empty() || number.size() > 5 ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
      return kUnknownVersion;
    }
    numbers.push_back(number);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (numbers.empty() || numbers.size() > 4) return kUnknownVersion;
  std::string version;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) version += '.';
    version += i < numbers.size() ? std::string(numbers[i]) : "0";
  }
  return version;
}

}  // namespace

TTrustcliLibrary::TTrustcliLibrary(const std::string& path)
    : path_(path.empty() ? ExecutableDirectory() + kLibraryFile : path) {
  version_ = VersionOfFile(path_);
  // Never unmapped: the library and the provider below it keep process-wide
  // state (the container key, the session cache) whose memory must stay
  // where their globals point, also after the last user let go.
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    const char* text = ::dlerror();
    throw Error(ENOENT, std::string("cannot load ") + path_ + ": " + (text ? text : "?"));
  }
}

TTrustcliLibrary::~TTrustcliLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* TTrustcliLibrary::Resolve(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = bound_.find(name);
  if (it != bound_.end()) return it->second;
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    throw Error(kErrProcedureNotFound,
                std::string("Не найдена указанная процедура: ") + name + " (" + path_ + ")");
  }
  bound_.emplace(name, address);
  return address;
}

}  // namespace velt
