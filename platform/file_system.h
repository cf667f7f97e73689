// FileSystem: the operations that make data durable (creating, writing and
// fsyncing files, fsyncing directories, renaming, removing, making
// directories), behind one interface, as a storage engine's environment is:
// every durable writer (WriteFileAtomically, the storage's queue
// directories, the service's LastMsg.dat, the node's spool) takes a
// FileSystem and does its mutations through it, so that a test can put in a
// file system that records them and forgets, at a simulated power cut,
// whatever was not made durable (testing/fault_injection.h).
//
// FileSystem::Default() is the POSIX one: the calls of UniqueFd and the
// system calls, EINTR retried. Every call reports failure as the system does
// (false or an empty UniqueFd, errno set) so that each writer keeps its own
// error texts and codes. Reading needs no FileSystem: what is read is what
// the disk holds. Implementations are thread-safe.
#ifndef VELT_PLATFORM_FILE_SYSTEM_H_
#define VELT_PLATFORM_FILE_SYSTEM_H_

#include <cstdint>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace velt {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The POSIX file system; lives as long as the process.
  static FileSystem& Default();

  // open(2), for files that will be written (O_CREAT creates).
  virtual UniqueFd Open(const std::string& path, int flags, unsigned mode) = 0;
  // UniqueFd::WriteAll / WriteAt / Truncate of a file opened by Open.
  virtual bool WriteAll(const UniqueFd& file, std::span<const uint8_t> data) = 0;
  virtual bool WriteAt(const UniqueFd& file, uint64_t offset, std::span<const uint8_t> data) = 0;
  virtual bool Truncate(const UniqueFd& file, uint64_t size) = 0;
  // fsync(2) of an open file (its data) or directory (its entries).
  virtual bool Sync(const UniqueFd& file) = 0;
  // rename(2), link(2), unlink(2), mkdir(2), rmdir(2).
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  virtual bool Link(const std::string& from, const std::string& to) = 0;
  virtual bool Unlink(const std::string& path) = 0;
  virtual bool MakeDirectory(const std::string& path, unsigned mode) = 0;
  virtual bool RemoveDirectory(const std::string& path) = 0;
};

}  // namespace velt

#endif  // VELT_PLATFORM_FILE_SYSTEM_H_
