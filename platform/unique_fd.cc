#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/error.h"

namespace velt {
namespace {

// Repeats `step` (one read or write of at most the bytes left, at the
// offset reached so far) until `total` bytes moved, the file ends (a step
// moves nothing) or a step fails. Returns the count moved, or -1.
template <typename Step>
ssize_t Loop(size_t total, Step step) {
  size_t done = 0;
  while (done < total) {
    ssize_t n = RetryOnEintr([&] { return step(done); });
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

UniqueFd UniqueFd::Open(const std::string& path, int flags, unsigned mode) {
  return UniqueFd(RetryOnEintr([&] { return ::open(path.c_str(), flags, mode); }));
}

UniqueFd UniqueFd::OpenAt(const UniqueFd& dir, const std::string& name, int flags, unsigned mode) {
  return UniqueFd(RetryOnEintr([&] { return ::openat(dir.get(), name.c_str(), flags, mode); }));
}

bool UniqueFd::Close() { return ::close(release()) == 0; }

ssize_t UniqueFd::ReadExactly(std::span<uint8_t> out) const {
  return Loop(out.size(),
              [&](size_t done) { return ::read(fd_, out.data() + done, out.size() - done); });
}

ssize_t UniqueFd::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  return Loop(out.size(), [&](size_t done) {
    return ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
  });
}

bool UniqueFd::ReadToEnd(std::string& out) const {
  // One allocation of the right size for a regular file, instead of a
  // string that doubles its way up to half again the file's size.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (here >= 0 && here < st.st_size)
      out.reserve(out.size() + static_cast<size_t>(st.st_size - here));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd_, buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool UniqueFd::WriteAll(std::span<const uint8_t> data) const {
  // A write that moves nothing would loop for ever; it cannot happen for a
  // file but is reported as a failure all the same.
  ssize_t n = Loop(data.size(), [&](size_t done) {
    return ::write(fd_, data.data() + done, data.size() - done);
  });
  if (n >= 0 && static_cast<size_t>(n) < data.size()) errno = EIO;
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

bool UniqueFd::WriteAt(uint64_t offset, std::span<const uint8_t> data) const {
  ssize_t n = Loop(data.size(), [&](size_t done) {
    return ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
  });
  if (n >= 0 && static_cast<size_t>(n) < data.size()) errno = EIO;
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

bool UniqueFd::Sync() const {
  return RetryOnEintr([&] { return ::fsync(fd_); }) == 0;
}

bool UniqueFd::Truncate(uint64_t size) const {
  return RetryOnEintr([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) == 0;
}

bool UniqueFd::Seek(uint64_t offset) const {
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::optional<uint64_t> UniqueFd::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace velt
