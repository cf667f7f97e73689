// FaultInjectionFileSystem: a FileSystem (platform/file_system.h) for crash
// tests that forgets, at a simulated power cut, whatever was not made
// durable. Every call is done on the real disk (FileSystem::Default()) and
// written to a log of operations; for the tree under its root it also keeps
// what the disk would hold after a power cut:
//
//   - a file holds the bytes (and the last-write time) of its last fsync;
//     one never synced is empty;
//   - a directory holds the entries of its last fsync: a file created,
//     renamed in or out, or removed, and a directory made or removed, counts
//     only once the directory that holds the entry was synced.
//
// What was in the tree when the object was made counts as durable. PowerCut()
// turns the tree into exactly what would survive and takes that as durable
// from then on, as a file system does when it is mounted again.
//
// Files are followed by inode, so a rename keeps a file's synced bytes and a
// file removed without a sync of its directory comes back with them.
// Thread-safe. Objects that wrote through it (queues, spools) belong to the
// "process" that dies at the power cut: destroy them before PowerCut() and
// open new ones afterwards.
#ifndef VELT_TESTING_FAULT_INJECTION_H_
#define VELT_TESTING_FAULT_INJECTION_H_

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace velt::testing {

class FaultInjectionFileSystem final : public FileSystem {
 public:
  // Takes the tree under the directory `root` as it is now as durable.
  explicit FaultInjectionFileSystem(const std::string& root);
  FaultInjectionFileSystem(const FaultInjectionFileSystem&) = delete;
  FaultInjectionFileSystem& operator=(const FaultInjectionFileSystem&) = delete;

  UniqueFd Open(const std::string& path, int flags, unsigned mode) override;
  bool WriteAll(const UniqueFd& file, std::span<const uint8_t> data) override;
  bool WriteAt(const UniqueFd& file, uint64_t offset, std::span<const uint8_t> data) override;
  bool Truncate(const UniqueFd& file, uint64_t size) override;
  bool Sync(const UniqueFd& file) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool Link(const std::string& from, const std::string& to) override;
  bool Unlink(const std::string& path) override;
  bool MakeDirectory(const std::string& path, unsigned mode) override;
  bool RemoveDirectory(const std::string& path) override;

  // Drops every byte, name and directory under the root that no fsync made
  // durable, then takes what is left as durable.
  // REQUIRES: nothing writes under the root meanwhile.
  void PowerCut();

  // Every call so far, one line each, paths relative to the root (absolute
  // outside it): "create a/f", "open a/f", "write a/f", "truncate a/f",
  // "sync a/f", "syncdir a", "rename a/f b/f", "link a/f b/f", "unlink a/f", "mkdir a",
  // "rmdir a", and "power cut". Failed calls end in " failed".
  std::vector<std::string> Operations() const;
  // The same as one text, a line each, for a failing test's message.
  std::string OperationsText() const;

 private:
  using InodeKey = std::pair<dev_t, ino_t>;
  // What a power cut leaves of one file or directory.
  struct Durable {
    bool directory = false;
    std::string data;            // a file's bytes
    struct timespec mtime = {};  // a file's last-write time
    mode_t mode = 0;
    std::map<std::string, uint64_t> entries;  // a directory's names -> ids
  };

  // The id that follows the inode of `st`; a new one (durably empty) for an
  // inode not seen before. Guarded by mu_.
  uint64_t IdOf(const struct stat& st);
  // Takes `path` and what is below it as durable now; its id. Guarded by mu_.
  uint64_t TakeAsDurable(const std::string& path, const struct stat& st);
  // Lays the durable state `id` out at the directory `path`. Guarded by mu_.
  void Restore(const std::string& path, uint64_t id);
  // Forgets the inode at `path` when the call removes its last name (a
  // later inode of that number is another file). Guarded by mu_.
  void Forget(const struct stat& st);
  // Runs `call` on the disk, then, under the lock, `on_success` when it
  // succeeded and the log line; errno stays as `call` left it.
  template <typename Call, typename OnSuccess>
  auto Logged(const std::string& line, Call call, OnSuccess on_success);
  bool UnderRoot(const std::string& path) const;
  std::string Shown(const std::string& path) const;
  void Record(std::string line, bool ok);

  const std::string root_;  // canonical
  mutable std::mutex mu_;
  std::map<InodeKey, uint64_t> ids_;     // Guarded by mu_.
  std::map<uint64_t, Durable> durable_;  // Guarded by mu_.
  uint64_t next_id_ = 1;                 // Guarded by mu_.
  uint64_t root_id_ = 0;                 // Guarded by mu_.
  std::vector<std::string> operations_;  // Guarded by mu_.
};

}  // namespace velt::testing

#endif  // VELT_TESTING_FAULT_INJECTION_H_
