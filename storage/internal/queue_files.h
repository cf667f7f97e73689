// The on-disk side of storages and queues: name checks, message file names,
// the listing of a queue directory and the durable commit of message files.
//
// A queue directory holds one file "<id>.<priority>" per committed message.
// Writes go through a hidden temporary file ".tmp.<pid>.<random>" in the same
// directory: write, fsync, rename to the final name, fsync of the directory,
// so a crash leaves either no file or a complete one. Temporary files left
// by a crash are never listed. Deleting a message file is followed by an
// fsync of the directory. Listing deletes nothing: what a crash left behind
// is reported to the caller, and a writer removes it (RemoveStale).
//
// Files are created kStorageFileMode and directories kStorageDirectoryMode
// (before the umask): message bodies are plaintext.
//
// Every change to a storage or queue directory goes through a FileSystem
// (platform/file_system.h), the POSIX one unless the caller names another.
//
// Free functions are stateless and thread-safe; a QueueDirectory may be
// shared by threads (it only holds the directory's descriptor). Failures
// throw velt::Error with an HRESULT of the storage library as its code:
// unsafe names give 0x80040402 with a text naming the fault, file-system
// failures give E_UNEXPECTED with the path and the system's reason
// ("cannot write <dir>/<file>: No space left on device").
#ifndef VELT_STORAGE_INTERNAL_QUEUE_FILES_H_
#define VELT_STORAGE_INTERNAL_QUEUE_FILES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/blob_trailer.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace velt {

// Modes of message files and of storage and queue directories: the owner
// and the operators' group read them, nobody else.
inline constexpr unsigned kStorageFileMode = 0640;
inline constexpr unsigned kStorageDirectoryMode = 0750;

// Refuses (0x80040402) a queue or storage name that is not one plain file
// name: empty, ".", "..", or holding "/", "\", "..", NUL or another control
// character. Such names come from envelope fields, which come from the
// network, and must never reach outside their directory.
void CheckQueueName(std::string_view name);
// The same for the name of a storage directory.
void CheckStorageName(std::string_view name);

// The same for a message identifier, which in addition may not contain "."
// (the identifier is what precedes the first "." of its file name, so it
// would not survive a reload).
void CheckMessageId(std::string_view id);

// One message of a queue as its directory lists it.
struct QueueEntry {
  std::string id;  // the file name up to its first "."
  int priority = kDefaultPriority;
  int64_t time_ns = 0;    // last-write time of the file, ns since 1970
  std::string file_name;  // the name on disk ("<id>.<priority>" when we wrote it)
};

// "<id>.<priority>".
std::string MessageFileName(std::string_view id, int priority);

// Sets the last-write time of the open file `fd` later than `after_ns` when
// it is not, by the smallest step the file system keeps (1 ns, else 1 µs,
// 1 ms, 1 s, 2 s), so that it orders after a file it supersedes. False when
// the time cannot be read or set.
bool MakeLaterThan(int fd, int64_t after_ns);
// ".staged.<id>.<priority>": a message written and not yet published
// (IStagedCommit). Hidden, so never listed, and not temporary, so never
// removed as a crash's leftover.
std::string StagedFileName(std::string_view id, int priority);

// Identifier and priority of a file name: the identifier is the part before
// the first "."; the priority is the decimal number made of all digits right
// after it (saturating at 255), or 5 when a non-digit follows or the name
// has no ".".
QueueEntry ParseMessageFileName(std::string_view file_name);

// True when `a` is listed before `b`: higher priority first, then the older
// file first.
bool ListsBefore(const QueueEntry& a, const QueueEntry& b);

// Creates the storage or queue directory `dir` with kStorageDirectoryMode
// (missing directories above it as platform/files.h MakeDirectories does).
// An existing directory is fine. Returns true when this call created it.
bool MakeStorageDirectory(const std::string& dir, FileSystem& fs = FileSystem::Default());

// A file that a writer of the queue should remove: the older of two files
// with one identifier, or the temporary file of a writer that is gone; with
// its inode and last-write time as listed, so that a file replaced since is
// left alone.
struct StaleFile {
  std::string name;
  uint64_t inode = 0;
  int64_t time_ns = 0;
};

// What a queue directory holds: its messages in list order and what a crash
// left behind.
struct QueueListing {
  std::vector<QueueEntry> entries;
  std::vector<StaleFile> stale;
};

// Entry names of a storage directory that are not hidden (leading "."),
// "." or "..", in the order the file system lists them.
std::vector<std::string> ListStorageDirectory(const std::string& dir);

// Deletes `path` with everything below it; individual failures are ignored.
void DeleteDirectoryTree(const std::string& path, FileSystem& fs = FileSystem::Default());

// An open queue directory. Not copyable; thread-safe.
class QueueDirectory {
 public:
  // Opens the directory; its files are written through `fs`, which must
  // outlive the object. Throws when it cannot be opened.
  explicit QueueDirectory(std::string path, FileSystem& fs = FileSystem::Default());
  QueueDirectory(const QueueDirectory&) = delete;
  QueueDirectory& operator=(const QueueDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The file system its files are written through.
  FileSystem& file_system() const { return fs_; }

  // Every regular, non-hidden file as an entry, sorted by ListsBefore, and
  // the stale files. Of several files with one identifier the one written
  // last is listed and the older ones are stale; files that share the
  // latest time all stay (which came later is unknown) and the one with the
  // highest priority is listed. Deletes nothing.
  QueueListing Load() const;

  // Removes the stale files that are still as Load saw them (and temporary
  // files whose writer is still gone), then flushes the directory. Best
  // effort: never fails.
  void RemoveStale(const std::vector<StaleFile>& stale) const noexcept;

  // Writes `bytes` durably as `file_name` (replacing a file of that name)
  // and returns the file's last-write time in ns. When `supersedes` names
  // another file of the directory (an earlier commit of the same
  // identifier), the new file's last-write time is made later than that
  // file's, even within one clock tick, so that Load tells which came last.
  // On failure nothing is left: the temporary file is removed, and so is
  // the new file when the directory flush after its rename fails (unless
  // it replaced a file of that name, which is then gone either way).
  int64_t WriteDurably(const std::string& file_name, std::span<const uint8_t> bytes,
                       std::string_view supersedes = {}) const;

  // Makes the file `from_name` of the directory `from` (on the same file
  // system) the file `to_name` of this one without copying it: renamed, or,
  // with `link`, given a second name. Its last-write time is first made
  // later than that of `supersedes` (as WriteDurably does), and, with
  // `flush`, this directory is flushed; `from` is not. Returns the file's
  // last-write time in ns. On failure nothing is left but a name whose
  // flush failed. Without `flush` the caller flushes (Sync) before it
  // relies on the name.
  int64_t TakeFrom(const QueueDirectory& from, const std::string& from_name,
                   const std::string& to_name, std::string_view supersedes, bool link,
                   bool flush = true) const;

  // Renames the staged file `from` to `to` (replacing a file of that name)
  // without flushing the directory: a power cut may bring `from` back, and
  // whoever removes `to` durably flushes the directory, the rename with it.
  // On failure `from` is left as it was.
  void Publish(const std::string& from, const std::string& to) const;

  // Whether `file_name` exists.
  bool Exists(const std::string& file_name) const;

  // Removes `file_name` (a missing file is fine) without flushing the
  // directory.
  void Remove(const std::string& file_name) const;

  // Removes `file_name` (a missing file is fine) and flushes the directory.
  void RemoveDurably(const std::string& file_name) const;

  // Whole contents of `file_name`; false when it does not exist.
  bool Read(const std::string& file_name, std::vector<uint8_t>& out) const;

  // Flushes the directory's entry list.
  void Sync() const;

 private:
  std::string path_;
  FileSystem& fs_;
  UniqueFd fd_;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_QUEUE_FILES_H_
