#include "storage/internal/queue_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

constexpr std::string_view kTempPrefix = ".tmp.";

[[noreturn]] void ThrowFileError(std::string_view what, std::string_view path) {
  Error e = ErrnoError(errno, what, path);
  throw Error(E_UNEXPECTED, e.what());
}

void CheckPlainName(std::string_view kind, std::string_view name, bool allow_dot) {
  auto refuse = [&](std::string_view why) {
    std::string shown;
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", u);
        shown += hex;
      } else {
        shown += c;
      }
    }
    throw Error(kStorageInvalidParamType,
                std::string(kind) + " [" + shown + "] refused: " + std::string(why));
  };
  if (name.empty()) refuse("it is empty");
  if (name == "." || name == "..") refuse("it names a directory, not an entry");
  if (name.find("..") != std::string_view::npos) refuse("it contains \"..\"");
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') refuse("it contains a path separator");
    if (u < 0x20 || u == 0x7F) refuse("it contains a control character");
    if (c == '.' && !allow_dot) refuse("it contains \".\"");
  }
}

// A temporary file is named ".tmp.<pid>.<random>" after the process that
// writes it. It is left over by a crash only when that process is gone; a
// live writer (another queue object, another process) is committing it.
bool TempFileIsAbandoned(std::string_view name) {
  std::string_view rest = name.substr(kTempPrefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return true;
  pid_t pid = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9' || pid > 100000000) return true;
    pid = pid * 10 + (c - '0');
  }
  return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

std::string RandomHex() {
  uint8_t bytes[8];
  RandomBytes(bytes);
  std::string out;
  AppendHexBytes(out, bytes);
  return out;
}

constexpr int64_t kNsPerSecond = 1000000000;

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
}

// Sets the last-write time of `fd` later than `after_ns` when it is not
// already: the clock may not have moved on since the superseded commit (one
// clock tick) or may have been set back. Steps by the smallest amount the
// file system keeps. Returns false (errno set) when the time cannot be set.

}  // namespace

bool MakeLaterThan(int fd, int64_t after_ns) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  for (int64_t step :
       {int64_t{1}, int64_t{1000}, int64_t{1000000}, kNsPerSecond, 2 * kNsPerSecond}) {
    if (MtimeNs(st) > after_ns) return true;
    const int64_t t = after_ns + step;
    struct timespec times[2] = {{0, UTIME_OMIT}, {t / kNsPerSecond, t % kNsPerSecond}};
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += kNsPerSecond;
      --times[1].tv_sec;
    }
    if (::futimens(fd, times) != 0 || ::fstat(fd, &st) != 0) return false;
  }
  // A file system this coarse leaves the two at one time; Load keeps both.
  return true;
}

void CheckQueueName(std::string_view name) { CheckPlainName("Queue name", name, true); }

void CheckStorageName(std::string_view name) { CheckPlainName("Storage name", name, true); }

void CheckMessageId(std::string_view id) { CheckPlainName("Message ID", id, false); }

std::string MessageFileName(std::string_view id, int priority) {
  return std::string(id) + "." + std::to_string(priority);
}

std::string StagedFileName(std::string_view id, int priority) {
  return ".staged." + MessageFileName(id, priority);
}

QueueEntry ParseMessageFileName(std::string_view file_name) {
  QueueEntry e;
  e.file_name = std::string(file_name);
  size_t dot = file_name.find('.');
  if (dot == std::string_view::npos) {
    e.id = std::string(file_name);
    return e;
  }
  e.id = std::string(file_name.substr(0, dot));
  size_t i = dot + 1;
  if (i >= file_name.size() || file_name[i] < '0' || file_name[i] > '9') return e;
  int value = 0;
  for (; i < file_name.size() && file_name[i] >= '0' && file_name[i] <= '9'; ++i) {
    value = std::min(255, value * 10 + (file_name[i] - '0'));
  }
  e.priority = value;
  return e;
}

bool ListsBefore(const QueueEntry& a, const QueueEntry& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.time_ns < b.time_ns;
}

bool MakeStorageDirectory(const std::string& dir, FileSystem& fs) {
  std::string path = ToSlashes(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  MakeDirectories(DirName(path), fs);
  if (fs.MakeDirectory(path, kStorageDirectoryMode)) return true;
  if (errno != EEXIST) ThrowFileError("cannot create directory", path);
  if (!DirectoryExists(path)) {
    errno = ENOTDIR;
    ThrowFileError("cannot create directory", path);
  }
  return false;
}

std::vector<std::string> ListStorageDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) ThrowFileError("cannot list", dir);
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name.empty() || name[0] == '.') continue;  // hidden, "." and ".."
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

void DeleteDirectoryTree(const std::string& path, FileSystem& fs) {
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + std::string(name);
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        DeleteDirectoryTree(child, fs);
      } else {
        fs.Unlink(child);
      }
    }
    ::closedir(d);
  }
  fs.RemoveDirectory(path);
}

QueueDirectory::QueueDirectory(std::string path, FileSystem& fs)
    : path_(std::move(path)),
      fs_(fs),
      fd_(UniqueFd::Open(path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_) ThrowFileError("cannot open directory", path_);
}

QueueListing QueueDirectory::Load() const {
  UniqueFd listed = UniqueFd::OpenAt(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!listed) ThrowFileError("cannot list", path_);
  DIR* d = ::fdopendir(listed.get());
  if (d == nullptr) ThrowFileError("cannot list", path_);
  listed.release();  // closedir closes it
  struct Seen {
    QueueEntry entry;
    uint64_t inode;
  };
  QueueListing listing;
  std::map<std::string, std::vector<Seen>> by_id;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    const bool temp = name.starts_with(kTempPrefix);
    if (name.empty() || (name[0] == '.' && !temp)) continue;
    struct stat st;
    if (::fstatat(fd_.get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (temp) {
      // A temporary file of a dead writer is a commit that never finished.
      if (TempFileIsAbandoned(name))
        listing.stale.push_back({std::string(name), st.st_ino, MtimeNs(st)});
      continue;
    }
    QueueEntry e = ParseMessageFileName(name);
    e.time_ns = MtimeNs(st);
    std::string id = e.id;
    by_id[id].push_back({std::move(e), st.st_ino});
  }
  ::closedir(d);
  for (auto& [id, files] : by_id) {
    // A writer makes each commit of an identifier later than the one it
    // supersedes; a crash before the older file is removed leaves both.
    int64_t latest = files.front().entry.time_ns;
    for (const Seen& f : files) latest = std::max(latest, f.entry.time_ns);
    const Seen* listed = nullptr;
    for (const Seen& f : files) {
      if (f.entry.time_ns < latest) {
        listing.stale.push_back({f.entry.file_name, f.inode, f.entry.time_ns});
      } else if (listed == nullptr || f.entry.priority > listed->entry.priority ||
                 (f.entry.priority == listed->entry.priority &&
                  f.entry.file_name > listed->entry.file_name)) {
        listed = &f;
      }
    }
    listing.entries.push_back(listed->entry);
  }
  std::stable_sort(listing.entries.begin(), listing.entries.end(), ListsBefore);
  return listing;
}

void QueueDirectory::RemoveStale(const std::vector<StaleFile>& stale) const noexcept {
  bool removed = false;
  for (const StaleFile& f : stale) {
    struct stat st;
    if (::fstatat(fd_.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only the very file that was listed: a file written since is current.
    if (st.st_ino != f.inode || MtimeNs(st) != f.time_ns) continue;
    if (std::string_view(f.name).starts_with(kTempPrefix) && !TempFileIsAbandoned(f.name)) continue;
    if (fs_.Unlink(path_ + "/" + f.name)) removed = true;
  }
  if (removed) fs_.Sync(fd_);  // best effort: a file that comes back is stale again
}

int64_t QueueDirectory::WriteDurably(const std::string& file_name, std::span<const uint8_t> bytes,
                                     std::string_view supersedes) const {
  const std::string target = path_ + "/" + file_name;
  const std::string tmp =
      path_ + "/" + std::string(kTempPrefix) + std::to_string(::getpid()) + "." + RandomHex();
  std::optional<int64_t> superseded_ns;
  if (!supersedes.empty() && supersedes != file_name) {
    struct stat st;
    if (::fstatat(fd_.get(), std::string(supersedes).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      superseded_ns = MtimeNs(st);
  }
  int64_t time_ns = 0;
  {
    UniqueFd fd = fs_.Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kStorageFileMode);
    if (!fd) ThrowFileError("cannot create a temporary file for", target);
    auto fail = [&](std::string_view what) {
      int err = errno;
      fs_.Unlink(tmp);
      errno = err;
      ThrowFileError(what, target);
    };
    if (!fs_.WriteAll(fd, bytes)) fail("cannot write");
    if (superseded_ns && !MakeLaterThan(fd.get(), *superseded_ns)) fail("cannot set the time of");
    if (!fs_.Sync(fd)) fail("cannot flush");
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail("cannot stat");
    time_ns = MtimeNs(st);
  }
  struct stat existing;
  const bool replaces =
      ::fstatat(fd_.get(), file_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!fs_.Rename(tmp, target)) {
    int err = errno;
    fs_.Unlink(tmp);
    errno = err;
    ThrowFileError("cannot rename into", target);
  }
  if (!fs_.Sync(fd_)) {
    // The name may not survive a crash, and the commit reports a failure:
    // take the file back unless it replaced one of that name.
    int err = errno;
    if (!replaces) fs_.Unlink(target);
    errno = err;
    ThrowFileError("cannot flush the directory entry of", target);
  }
  return time_ns;
}

int64_t QueueDirectory::TakeFrom(const QueueDirectory& from, const std::string& from_name,
                                 const std::string& to_name, std::string_view supersedes, bool link,
                                 bool flush) const {
  const std::string source = from.path_ + "/" + from_name;
  const std::string target = path_ + "/" + to_name;
  int64_t time_ns = 0;
  dev_t source_dev = 0;
  ino_t source_ino = 0;
  {
    UniqueFd fd = UniqueFd::OpenAt(from.fd_, from_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd) ThrowFileError("cannot open", source);
    struct stat st;
    if (!supersedes.empty() && supersedes != to_name &&
        ::fstatat(fd_.get(), std::string(supersedes).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !MakeLaterThan(fd.get(), MtimeNs(st))) {
      ThrowFileError("cannot set the time of", source);
    }
    if (::fstat(fd.get(), &st) != 0) ThrowFileError("cannot stat", source);
    time_ns = MtimeNs(st);
    source_dev = st.st_dev;
    source_ino = st.st_ino;
  }
  struct stat existing;
  const bool replaces = ::fstatat(fd_.get(), to_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  // Linked by an earlier attempt that did not finish. A rename between two
  // names of one file does nothing: it would leave the temporary name, or
  // the source name of a move.
  const bool linked_already =
      replaces && existing.st_dev == source_dev && existing.st_ino == source_ino;
  if (linked_already) {
    if (flush && !fs_.Sync(fd_)) ThrowFileError("cannot flush the directory entry of", target);
    if (!link && !fs_.Unlink(source)) ThrowFileError("cannot remove", source);
    return time_ns;
  }
  if (link) {
    // Linked under a temporary name and renamed, so that a name left by an
    // earlier attempt is replaced in one step.
    const std::string tmp =
        path_ + "/" + std::string(kTempPrefix) + std::to_string(::getpid()) + "." + RandomHex();
    if (!fs_.Link(source, tmp)) ThrowFileError("cannot link into", target);
    if (!fs_.Rename(tmp, target)) {
      const int err = errno;
      fs_.Unlink(tmp);
      errno = err;
      ThrowFileError("cannot rename into", target);
    }
  } else if (!fs_.Rename(source, target)) {
    ThrowFileError("cannot move into", target);
  }
  if (flush && !fs_.Sync(fd_)) {
    const int err = errno;
    if (link && !replaces) fs_.Unlink(target);
    errno = err;
    ThrowFileError("cannot flush the directory entry of", target);
  }
  return time_ns;
}

void QueueDirectory::Publish(const std::string& from, const std::string& to) const {
  if (!fs_.Rename(path_ + "/" + from, path_ + "/" + to)) {
    ThrowFileError("cannot rename into", path_ + "/" + to);
  }
}

bool QueueDirectory::Exists(const std::string& file_name) const {
  struct stat st;
  if (::fstatat(fd_.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  ThrowFileError("cannot look up", path_ + "/" + file_name);
}

void QueueDirectory::Remove(const std::string& file_name) const {
  if (!fs_.Unlink(path_ + "/" + file_name) && errno != ENOENT) {
    ThrowFileError("cannot delete", path_ + "/" + file_name);
  }
}

void QueueDirectory::RemoveDurably(const std::string& file_name) const {
  if (!fs_.Unlink(path_ + "/" + file_name)) {
    if (errno == ENOENT) return;
    ThrowFileError("cannot delete", path_ + "/" + file_name);
  }
  Sync();
}

bool QueueDirectory::Read(const std::string& file_name, std::vector<uint8_t>& out) const {
  UniqueFd fd = UniqueFd::OpenAt(fd_, file_name, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (errno == ENOENT) return false;
    ThrowFileError("cannot open", path_ + "/" + file_name);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowFileError("cannot stat", path_ + "/" + file_name);
  out.clear();
  // Room for the whole file and a little more, so that reaching its end
  // (or finding it grown) does not reallocate and copy a large blob.
  out.reserve(static_cast<size_t>(st.st_size) + 4096);
  out.resize(static_cast<size_t>(st.st_size) + 4096);
  size_t done = 0;
  for (;;) {
    ssize_t n = fd.ReadExactly(std::span(out).subspan(done));
    if (n < 0) ThrowFileError("cannot read", path_ + "/" + file_name);
    done += static_cast<size_t>(n);
    if (done < out.size()) break;  // the end of the file
    out.resize(out.size() * 2);    // the file keeps growing
  }
  out.resize(done);
  return true;
}

void QueueDirectory::Sync() const {
  if (!fs_.Sync(fd_)) ThrowFileError("cannot flush directory", path_);
}

}  // namespace velt
