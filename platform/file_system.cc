#include "platform/file_system.h"

#include <sys/stat.h>

#include <cstdio>
#include <new>

#include "platform/error.h"

namespace velt {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  UniqueFd Open(const std::string& path, int flags, unsigned mode) override {
    return UniqueFd::Open(path, flags, mode);
  }
  bool WriteAll(const UniqueFd& file, std::span<const uint8_t> data) override {
    return file.WriteAll(data);
  }
  bool WriteAt(const UniqueFd& file, uint64_t offset, std::span<const uint8_t> data) override {
    return file.WriteAt(offset, data);
  }
  bool Truncate(const UniqueFd& file, uint64_t size) override { return file.Truncate(size); }
  bool Sync(const UniqueFd& file) override { return file.Sync(); }
  bool Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
  bool Link(const std::string& from, const std::string& to) override {
    return ::link(from.c_str(), to.c_str()) == 0;
  }
  bool Unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0; }
  bool MakeDirectory(const std::string& path, unsigned mode) override {
    return ::mkdir(path.c_str(), mode) == 0;
  }
  bool RemoveDirectory(const std::string& path) override { return ::rmdir(path.c_str()) == 0; }
};

}  // namespace

FileSystem& FileSystem::Default() {
  // Never destroyed (used until exit) and not on the heap: a library that
  // holds it and is unloaded leaves no block behind.
  alignas(PosixFileSystem) static unsigned char storage[sizeof(PosixFileSystem)];
  static PosixFileSystem* posix = new (storage) PosixFileSystem;
  return *posix;
}

}  // namespace velt
