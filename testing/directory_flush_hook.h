// A file system for tests that shows what runs while a directory is being
// flushed, and what a failing flush does.
#ifndef VELT_TESTING_DIRECTORY_FLUSH_HOOK_H_
#define VELT_TESTING_DIRECTORY_FLUSH_HOOK_H_

#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace velt::testing {

// The file system of the process, except that each flush of a directory
// first runs `before_directory_flush` with the directory's path (it may
// wait for another thread) and then fails with EIO while
// `fail_directory_flush` is set; each rename runs `after_rename`.
class DirectoryFlushHook final : public FileSystem {
 public:
  UniqueFd Open(const std::string& path, int flags, unsigned mode) override {
    return base_.Open(path, flags, mode);
  }
  bool WriteAll(const UniqueFd& file, std::span<const uint8_t> data) override {
    return base_.WriteAll(file, data);
  }
  bool WriteAt(const UniqueFd& file, uint64_t offset, std::span<const uint8_t> data) override {
    return base_.WriteAt(file, offset, data);
  }
  bool Truncate(const UniqueFd& file, uint64_t size) override { return base_.Truncate(file, size); }
  bool Sync(const UniqueFd& file) override {
    struct stat st;
    if (::fstat(file.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (before_directory_flush) before_directory_flush(PathOf(file));
      if (fail_directory_flush) {
        errno = EIO;
        return false;
      }
    }
    return base_.Sync(file);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    const bool renamed = base_.Rename(from, to);
    if (renamed && after_rename) after_rename(to);
    return renamed;
  }
  bool Link(const std::string& from, const std::string& to) override {
    return base_.Link(from, to);
  }
  bool Unlink(const std::string& path) override { return base_.Unlink(path); }
  bool MakeDirectory(const std::string& path, unsigned mode) override {
    return base_.MakeDirectory(path, mode);
  }
  bool RemoveDirectory(const std::string& path) override { return base_.RemoveDirectory(path); }

  std::function<void(const std::string& path)> before_directory_flush;
  bool fail_directory_flush = false;
  // Runs right after a rename succeeded, with the new name (another reader
  // of the directory acting on the file at once).
  std::function<void(const std::string& to)> after_rename;

 private:
  static std::string PathOf(const UniqueFd& file) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.get()), ec)
        .string();
  }

  FileSystem& base_ = FileSystem::Default();
};

}  // namespace velt::testing

#endif  // VELT_TESTING_DIRECTORY_FLUSH_HOOK_H_
