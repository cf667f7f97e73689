// UniqueFd: owns a file descriptor and closes it when it goes out of scope
// (a negative value owns nothing), and the one place where reading and
// writing files loops over short transfers and retries EINTR.
//
// The I/O calls report failure the way the system does: false (or -1, or an
// empty UniqueFd) with errno set, so that each caller words its own error
// (platform/error.h ThrowErrno) and keeps its own error code. Whatever must
// survive a crash is written through platform/file_system.h, which uses
// these. Move-only; one object is not for concurrent use, but the const
// calls may run on several threads when the file position is not involved
// (ReadAt, WriteAt, Sync, Size).
#ifndef VELT_PLATFORM_UNIQUE_FD_H_
#define VELT_PLATFORM_UNIQUE_FD_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velt {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // open(2) of `path`; an empty UniqueFd with errno set on failure.
  static UniqueFd Open(const std::string& path, int flags, unsigned mode = 0);
  // openat(2) of `name` inside the open directory `dir`.
  static UniqueFd OpenAt(const UniqueFd& dir, const std::string& name, int flags,
                         unsigned mode = 0);

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor and reports whether close(2) succeeded (errno set
  // when not), for writers that must know; the descriptor is gone either way.
  [[nodiscard]] bool Close();

  // Reads from the file position until `out` is full or the file ends: the
  // count read (less than out.size() only at the end of the file), or -1
  // with errno set.
  [[nodiscard]] ssize_t ReadExactly(std::span<uint8_t> out) const;
  // The same from byte `offset` of the file (pread); the file position stays.
  [[nodiscard]] ssize_t ReadAt(uint64_t offset, std::span<uint8_t> out) const;
  // Appends everything from the file position to the end of the file to
  // `out`; false with errno set when a read fails.
  [[nodiscard]] bool ReadToEnd(std::string& out) const;

  // Writes all of `data` at the file position (after the end with
  // O_APPEND); false with errno set when a write fails.
  [[nodiscard]] bool WriteAll(std::span<const uint8_t> data) const;
  // Writes all of `data` from byte `offset` of the file (pwrite).
  [[nodiscard]] bool WriteAt(uint64_t offset, std::span<const uint8_t> data) const;

  // fsync(2): a file's data and size, or a directory's list of entries, on
  // the disk.
  [[nodiscard]] bool Sync() const;
  // ftruncate(2).
  [[nodiscard]] bool Truncate(uint64_t size) const;
  // lseek(2) to byte `offset` from the start.
  [[nodiscard]] bool Seek(uint64_t offset) const;
  // The file's size (fstat), or nullopt with errno set.
  [[nodiscard]] std::optional<uint64_t> Size() const;

 private:
  int fd_ = -1;
};

// Bytes of a text, for the calls above.
inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace velt

#endif  // VELT_PLATFORM_UNIQUE_FD_H_
