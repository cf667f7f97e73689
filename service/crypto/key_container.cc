/*
 * Finds the key container file of a key folder and reads it into memory that is zeroed when freed.
 * ChooseKeyContainer yields the path that ReadKeyContainer then opens, checks and reads in full.
 */
#include "service/crypto/key_container.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace velt {
namespace {

// Larger than any container the provider writes; bounds what a damaged or
// planted file can make the service read.
constexpr off_t kMaxContainerFile = 64 * 1024;

// Needs at least one character before the suffix, so a file named just ".bin" is no candidate.
bool EndsWithBin(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
}

}  // namespace

std::string ChooseKeyContainer(const std::string& keys_path, const std::string& configured) {
  if (!configured.empty()) {
    // Slashes, "." and ".." and control characters are refused, so the configured name can only
    // select a file directly inside the key folder.
    if (configured.find('/') != std::string::npos || configured == "." || configured == ".." ||
        std::any_of(configured.begin(), configured.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      throw Error(EINVAL,
                  "the key container must be a file name inside the key folder: " + configured);
    }
    const std::string path = JoinPath(keys_path, configured);
    if (!FileExists(path)) throw Error(ENOENT, "the key container does not exist: " + path);
    return path;
  }
  DIR* dir = ::opendir(keys_path.c_str());
  // A folder that cannot be opened is treated like one without containers.
  if (dir == nullptr) return {};
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (EndsWithBin(name)) found.push_back(name);
  }
  ::closedir(dir);
  if (found.empty()) return {};
  if (found.size() > 1) {
    // Sorting makes the error text list the same names in the same order on every run.
    std::sort(found.begin(), found.end());
    std::string names;
    for (const std::string& n : found) names += (names.empty() ? "" : ", ") + n;
    throw Error(EEXIST, "the key folder holds several key containers (" + names +
                            "); name the one to use in the settings");
  }
  return JoinPath(keys_path, found.front());
}

cryptprov::SecureBytes ReadKeyContainer(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) ThrowErrno("cannot open the key container", path);
  struct stat st {};
  // fstat on the opened descriptor checks the very file that is then read, not whatever the path
  // may name later.
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot read the key container", path);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxContainerFile) {
    throw Error(EFBIG, "not a key container (not a file, or too large): " + path);
  }
  cryptprov::SecureBytes bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        RetryOnEintr([&] { return ::read(fd.get(), bytes.data() + done, bytes.size() - done); });
    if (n < 0) ThrowErrno("cannot read the key container", path);
    // End of file before st_size bytes means the file shrank; only what was read is kept.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace velt
