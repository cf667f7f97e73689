#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace velt {
namespace {

void WriteAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = RetryOnEintr([&] { return ::write(fd, p, n); });
    if (w < 0) ThrowErrno("cannot write", path);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

std::optional<std::string> ReadFileIfExists(const std::string& path) {
  UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno("cannot open", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = RetryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (r < 0) ThrowErrno("cannot read", path);
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  auto data = ReadFileIfExists(path);
  if (!data) throw ErrnoError(ENOENT, "cannot open", path);
  return std::move(*data);
}

void SyncDirectory(const std::string& dir) {
  UniqueFd fd(RetryOnEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.get() < 0) ThrowErrno("cannot open directory", dir);
  if (::fsync(fd.get()) != 0) ThrowErrno("cannot flush directory", dir);
}

void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(counter.fetch_add(1));
  UniqueFd fd(RetryOnEintr([&] {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  }));
  if (fd.get() < 0) ThrowErrno("cannot create", tmp);
  try {
    WriteAll(fd.get(), data.data(), data.size(), tmp);
    if (::fsync(fd.get()) != 0) ThrowErrno("cannot flush", tmp);
    if (::close(fd.release()) != 0) ThrowErrno("cannot close", tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) ThrowErrno("cannot rename to", path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  SyncDirectory(DirName(path));
}

void WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  WriteFileAtomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      mode);
}

void MakeDirectories(const std::string& dir) {
  std::string path = ToSlashes(dir);
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) ThrowErrno("cannot create directory", part);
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

}  // namespace velt
