#include "testing/fault_injection.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/files.h"

namespace velt::testing {
namespace {

std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    throw std::runtime_error("fault injection: no such directory " + path);
  return buf;
}

// The canonical form of a path whose last part may not exist (yet or any
// more): its directory resolved, its name kept.
std::string CanonicalEntry(const std::string& path) {
  std::string p = ToSlashes(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  char buf[PATH_MAX];
  if (::realpath(DirName(p).c_str(), buf) == nullptr) return p;
  return std::string(buf) + "/" + name;
}

// The path a descriptor was opened with, as the kernel knows it now.
std::string PathOf(const UniqueFd& file) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(file.get());
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? link : std::string(buf, static_cast<size_t>(n));
}

// Whatever the file behind `file` holds now, read through a descriptor of
// its own: `file` may be open for writing only.
std::string ContentsOf(const UniqueFd& file) {
  return ReadFile("/proc/self/fd/" + std::to_string(file.get()));
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  for (const std::string& name : Names(path)) RemoveTree(path + "/" + name);
  ::rmdir(path.c_str());
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FaultInjectionFileSystem::FaultInjectionFileSystem(const std::string& root)
    : root_(Canonical(root)) {
  std::lock_guard lock(mu_);
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("fault injection: not a directory " + root_);
  root_id_ = TakeAsDurable(root_, st);
}

uint64_t FaultInjectionFileSystem::IdOf(const struct stat& st) {
  auto [it, added] = ids_.try_emplace(InodeKey{st.st_dev, st.st_ino}, next_id_);
  if (added) {
    Durable& d = durable_[next_id_++];
    d.directory = S_ISDIR(st.st_mode);
    d.mtime = st.st_mtim;
    d.mode = st.st_mode & 07777;
  }
  return it->second;
}

uint64_t FaultInjectionFileSystem::TakeAsDurable(const std::string& path, const struct stat& st) {
  const uint64_t id = IdOf(st);
  Durable& d = durable_[id];
  d.mtime = st.st_mtim;
  d.mode = st.st_mode & 07777;
  if (!d.directory) {
    d.data = ReadFile(path);
    return id;
  }
  std::map<std::string, uint64_t> entries;
  for (const std::string& name : Names(path)) {
    struct stat child;
    const std::string child_path = path + "/" + name;
    if (::lstat(child_path.c_str(), &child) != 0) continue;
    if (!S_ISDIR(child.st_mode) && !S_ISREG(child.st_mode)) continue;
    entries[name] = TakeAsDurable(child_path, child);
  }
  durable_[id].entries = std::move(entries);
  return id;
}

void FaultInjectionFileSystem::Forget(const struct stat& st) {
  if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) ids_.erase(InodeKey{st.st_dev, st.st_ino});
}

bool FaultInjectionFileSystem::UnderRoot(const std::string& path) const {
  return path == root_ || path.starts_with(root_ + "/");
}

std::string FaultInjectionFileSystem::Shown(const std::string& path) const {
  if (path == root_) return ".";
  return UnderRoot(path) ? path.substr(root_.size() + 1) : path;
}

void FaultInjectionFileSystem::Record(std::string line, bool ok) {
  if (!ok) line += " failed";
  operations_.push_back(std::move(line));
}

template <typename Call, typename OnSuccess>
auto FaultInjectionFileSystem::Logged(const std::string& line, Call call, OnSuccess on_success) {
  auto result = call();
  const int err = errno;
  const bool ok = static_cast<bool>(result);
  {
    std::lock_guard lock(mu_);
    if (ok) on_success();
    Record(line, ok);
  }
  errno = err;
  return result;
}

UniqueFd FaultInjectionFileSystem::Open(const std::string& path, int flags, unsigned mode) {
  struct stat st;
  const bool created = (flags & O_CREAT) && ::lstat(path.c_str(), &st) != 0;
  return Logged((created ? "create " : "open ") + Shown(CanonicalEntry(path)),
                [&] { return FileSystem::Default().Open(path, flags, mode); }, [] {});
}

bool FaultInjectionFileSystem::WriteAll(const UniqueFd& file, std::span<const uint8_t> data) {
  return Logged(
      "write " + Shown(PathOf(file)), [&] { return FileSystem::Default().WriteAll(file, data); },
      [] {});
}

bool FaultInjectionFileSystem::WriteAt(const UniqueFd& file, uint64_t offset,
                                       std::span<const uint8_t> data) {
  return Logged(
      "write " + Shown(PathOf(file)),
      [&] { return FileSystem::Default().WriteAt(file, offset, data); }, [] {});
}

bool FaultInjectionFileSystem::Truncate(const UniqueFd& file, uint64_t size) {
  return Logged(
      "truncate " + Shown(PathOf(file)), [&] { return FileSystem::Default().Truncate(file, size); },
      [] {});
}

bool FaultInjectionFileSystem::Sync(const UniqueFd& file) {
  const std::string path = PathOf(file);
  struct stat st;
  const bool known = ::fstat(file.get(), &st) == 0;
  const bool directory = known && S_ISDIR(st.st_mode);
  return Logged((directory ? "syncdir " : "sync ") + Shown(path),
                [&] { return FileSystem::Default().Sync(file); },
                [&] {
                  if (!known || !UnderRoot(path)) return;
                  if (directory) {
                    // The entries as they are now; what they name keeps its own
                    // state (a new file: empty until its own fsync).
                    std::map<std::string, uint64_t> entries;
                    for (const std::string& name : Names(path)) {
                      struct stat child;
                      if (::lstat((path + "/" + name).c_str(), &child) != 0) continue;
                      if (S_ISDIR(child.st_mode) || S_ISREG(child.st_mode))
                        entries[name] = IdOf(child);
                    }
                    durable_[IdOf(st)].entries = std::move(entries);
                  } else if (S_ISREG(st.st_mode)) {
                    Durable& d = durable_[IdOf(st)];
                    d.data = ContentsOf(file);
                    d.mtime = st.st_mtim;
                    d.mode = st.st_mode & 07777;
                  }
                });
}

bool FaultInjectionFileSystem::Rename(const std::string& from, const std::string& to) {
  struct stat replaced, moved;
  const bool replaces = ::lstat(to.c_str(), &replaced) == 0;
  const bool exists = ::lstat(from.c_str(), &moved) == 0;
  return Logged(
      "rename " + Shown(CanonicalEntry(from)) + " " + Shown(CanonicalEntry(to)),
      [&] { return FileSystem::Default().Rename(from, to); },
      [&] {
        if (replaces && !(exists && moved.st_ino == replaced.st_ino)) Forget(replaced);
      });
}

bool FaultInjectionFileSystem::Link(const std::string& from, const std::string& to) {
  // The new name counts once its directory is synced, as any new entry.
  return Logged(
      "link " + Shown(CanonicalEntry(from)) + " " + Shown(CanonicalEntry(to)),
      [&] { return FileSystem::Default().Link(from, to); }, [] {});
}

bool FaultInjectionFileSystem::Unlink(const std::string& path) {
  struct stat st;
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  return Logged(
      "unlink " + Shown(CanonicalEntry(path)), [&] { return FileSystem::Default().Unlink(path); },
      [&] {
        if (exists) Forget(st);
      });
}

bool FaultInjectionFileSystem::MakeDirectory(const std::string& path, unsigned mode) {
  return Logged(
      "mkdir " + Shown(CanonicalEntry(path)),
      [&] { return FileSystem::Default().MakeDirectory(path, mode); }, [] {});
}

bool FaultInjectionFileSystem::RemoveDirectory(const std::string& path) {
  struct stat st;
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  return Logged(
      "rmdir " + Shown(CanonicalEntry(path)),
      [&] { return FileSystem::Default().RemoveDirectory(path); },
      [&] {
        if (exists) Forget(st);
      });
}

void FaultInjectionFileSystem::Restore(const std::string& path, uint64_t id) {
  const std::map<std::string, uint64_t> entries = durable_.at(id).entries;
  // What the directory holds beyond its last fsync goes.
  for (const std::string& name : Names(path)) {
    struct stat st;
    const std::string child = path + "/" + name;
    if (::lstat(child.c_str(), &st) != 0) continue;
    auto kept = entries.find(name);
    if (kept == entries.end() || durable_.at(kept->second).directory != S_ISDIR(st.st_mode))
      RemoveTree(child);
  }
  for (const auto& [name, child_id] : entries) {
    const Durable want = durable_.at(child_id);
    const std::string child = path + "/" + name;
    struct stat st;
    const bool exists = ::lstat(child.c_str(), &st) == 0;
    if (want.directory) {
      if (!exists && ::mkdir(child.c_str(), want.mode) != 0)
        throw std::runtime_error("fault injection: cannot restore " + child);
      Restore(child, child_id);
      continue;
    }
    // A file is its bytes and time of its last fsync, whatever was written since.
    auto known = exists ? ids_.find(InodeKey{st.st_dev, st.st_ino}) : ids_.end();
    if (known != ids_.end() && known->second == child_id && SameTime(st.st_mtim, want.mtime) &&
        static_cast<uint64_t>(st.st_size) == want.data.size() && ReadFile(child) == want.data) {
      continue;
    }
    ::unlink(child.c_str());
    UniqueFd file = UniqueFd::Open(child, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, want.mode);
    const struct timespec times[2] = {{0, UTIME_OMIT}, want.mtime};
    if (!file || !file.WriteAll(AsBytes(want.data)) || ::futimens(file.get(), times) != 0)
      throw std::runtime_error("fault injection: cannot restore " + child);
  }
}

void FaultInjectionFileSystem::PowerCut() {
  std::lock_guard lock(mu_);
  Restore(root_, root_id_);
  ids_.clear();
  durable_.clear();
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0) throw std::runtime_error("fault injection: root gone");
  root_id_ = TakeAsDurable(root_, st);
  Record("power cut", true);
}

std::vector<std::string> FaultInjectionFileSystem::Operations() const {
  std::lock_guard lock(mu_);
  return operations_;
}

std::string FaultInjectionFileSystem::OperationsText() const {
  std::string text;
  for (const std::string& line : Operations()) text += line + "\n";
  return text;
}

}  // namespace velt::testing
