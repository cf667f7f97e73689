#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <utility>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace velt {

std::optional<std::string> ReadFileIfExists(const std::string& path) {
  UniqueFd fd = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno("cannot open", path);
  }
  std::string out;
  if (!fd.ReadToEnd(out)) ThrowErrno("cannot read", path);
  return out;
}

std::string ReadFile(const std::string& path) {
  auto data = ReadFileIfExists(path);
  if (!data) throw ErrnoError(ENOENT, "cannot open", path);
  return std::move(*data);
}

void ReadFileAt(const UniqueFd& file, uint64_t offset, std::span<uint8_t> out,
                const std::string& path) {
  ssize_t n = file.ReadAt(offset, out);
  if (n < 0) ThrowErrno("cannot read", path);
  if (static_cast<size_t>(n) < out.size()) throw Error(EIO, "file shorter than expected: " + path);
}

void SyncDirectory(const std::string& dir, FileSystem& fs) {
  UniqueFd fd = UniqueFd::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) ThrowErrno("cannot open directory", dir);
  if (!fs.Sync(fd)) ThrowErrno("cannot flush directory", dir);
}

void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data, unsigned mode,
                         FileSystem& fs) {
  static std::atomic<unsigned> counter{0};
  std::string tmp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  UniqueFd fd = fs.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (!fd) ThrowErrno("cannot create", tmp);
  try {
    if (!fs.WriteAll(fd, data)) ThrowErrno("cannot write", tmp);
    if (!fs.Sync(fd)) ThrowErrno("cannot flush", tmp);
    if (!fd.Close()) ThrowErrno("cannot close", tmp);
    if (!fs.Rename(tmp, path)) ThrowErrno("cannot rename to", path);
  } catch (...) {
    fs.Unlink(tmp);
    throw;
  }
  SyncDirectory(DirName(path), fs);
}

void WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                         FileSystem& fs) {
  WriteFileAtomically(path, AsBytes(data), mode, fs);
}

void MakeDirectories(const std::string& dir, FileSystem& fs) {
  std::string path = ToSlashes(dir);
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (!fs.MakeDirectory(part, 0750) && errno != EEXIST)
      ThrowErrno("cannot create directory", part);
  }
  if (!DirectoryExists(path)) throw ErrnoError(ENOTDIR, "not a directory", path);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ToSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string left = ToSlashes(a);
  std::string right = ToSlashes(b);
  if (left.empty()) return right;
  while (!right.empty() && right.front() == '/') right.erase(0, 1);
  if (left.back() != '/') left += '/';
  std::string out = left + right;
  // Collapse doubled separators ("Logs\\transin\" composes as "Logs//transin/").
  std::string collapsed;
  for (char c : out) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  return collapsed;
}

std::string DirName(std::string_view path) {
  std::string p = ToSlashes(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

int64_t FreeSpace(const std::string& dir) {
  struct statvfs st {};
  if (RetryOnEintr([&] { return ::statvfs(dir.c_str(), &st); }) != 0)
    ThrowErrno("cannot read the free space of", dir);
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return bytes > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<int64_t>(bytes);
}

}  // namespace velt
