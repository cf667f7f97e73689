// IMessageFiles of TFSQueue: a message read from its file, a blob's
// envelope read without its body, and a blob file adopted by rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/blob_trailer.h"
#include "common/event_logging.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/text_encoding.h"
#include "platform/unique_fd.h"
#include "storage/internal/message_attr.h"
#include "storage/internal/message_envelope.h"
#include "storage/internal/queue_object.h"
#include "storage/internal/storage_log.h"

namespace velt {
namespace {

constexpr std::string_view kSource = "msgstore.FSQueue";

// As the queue's mapping, except that the plain failure (1) of an envelope
// that does not read stays 1, as the message object reports it.
HRESULT FileErrorResult(int64_t code) noexcept {
  return code == kStorageFailed ? kStorageFailed : StorageErrorResult(code);
}

constexpr HResultMapping kFileMapping = {E_OUTOFMEMORY, FileErrorResult, E_UNEXPECTED,
                                         E_UNEXPECTED};

[[noreturn]] void ThrowFileError(std::string_view what, std::string_view path) {
  Error e = ErrnoError(errno, what, path);
  throw Error(E_UNEXPECTED, e.what());
}

// Runs a read of the file: its errno failures (whose codes could read as a
// refusal) become E_UNEXPECTED.
template <typename Read>
auto FileRead(Read read) {
  try {
    return read();
  } catch (const Error& e) {
    throw Error(E_UNEXPECTED, e.what());
  }
}

// What the trailer and the envelope's region of a blob file say.
struct BlobFacts {
  bool has_attributes = false;
  std::string envelope;  // Windows-1251
};

// The checks of a blob as the message object loads one (storage/FORMAT.md,
// "Reading a blob"), in its order and with its codes, but reading only the
// trailer and the envelope from the first `size` bytes of `file`, plus the
// whole file in pieces for the CRC when `check_crc`.
BlobFacts ReadBlobFacts(const UniqueFd& file, uint64_t size, const std::string& path,
                        bool check_crc) {
  if (size < kBlobTrailerSize) {
    throw Error(kStorageBlobTooShort, "Message blob of " + std::to_string(size) +
                                          " bytes is shorter than its 12-byte trailer");
  }
  if (size > UINT32_MAX) {
    throw Error(kStorageFailed, "Message of " + std::to_string(size) +
                                    " bytes exceeds the 4 GiB a blob can describe");
  }
  if (check_crc && !FileRead([&] { return FileEndsWithItsCrc(file, size, path); })) {
    throw Error(kStorageCrcMismatch, "Message blob CRC does not match its contents: " + path);
  }
  uint8_t bytes[kBlobTrailerSize];
  FileRead([&] { ReadFileAt(file, size - kBlobTrailerSize, bytes, path); });
  const BlobTrailer trailer = ReadBlobTrailer(bytes);
  const uint64_t described = uint64_t{trailer.body_size} + trailer.envelope_size + kBlobTrailerSize;
  if (described > size) {
    throw Error(kStorageBlobTooShort, "Message blob trailer describes " +
                                          std::to_string(described) + " bytes, the blob has " +
                                          std::to_string(size));
  }
  BlobFacts facts;
  facts.has_attributes = static_cast<int32_t>(trailer.envelope_size) > 0;
  if (facts.has_attributes) {
    facts.envelope.resize(trailer.envelope_size);
    const uint64_t at = size - kBlobTrailerSize - trailer.envelope_size;
    FileRead([&] {
      ReadFileAt(
          file, at,
          std::span(reinterpret_cast<uint8_t*>(facts.envelope.data()), facts.envelope.size()),
          path);
    });
    CheckEnvelopeNesting(facts.envelope);
  }
  return facts;
}

// The attribute object of `facts`, as the message object's GetMessageAttr
// makes it: a default envelope when there is none, kStorageFailed when the
// envelope does not read.
ComPtr<TVELTMessageAttr> AttrOf(const BlobFacts& facts) {
  ComPtr<TVELTMessageAttr> attr = MakeComObject<TVELTMessageAttr>();
  try {
    attr->Load(facts.has_attributes ? Cp1251ToUtf8(facts.envelope) : std::string());
  } catch (const Error& e) {
    StorageLog(kLogErr, e.what());
    throw Error(kStorageFailed, e.what());
  }
  return attr;
}

constexpr int64_t kNsPerSecond = 1000000000;
// Piece of a file copied at once.
constexpr size_t kCopyPiece = size_t{1} << 20;

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
}

// Stamps `file` with the time now, made later than `after_ns` (when set) by
// the smallest step the file system keeps, as a written commit is.
void StampCommitTime(const UniqueFd& file, const std::optional<int64_t>& after_ns,
                     const std::string& path) {
  struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  struct stat st;
  if (::futimens(file.get(), now) != 0 || ::fstat(file.get(), &st) != 0)
    ThrowFileError("cannot set the time of", path);
  if (after_ns && !MakeLaterThan(file.get(), *after_ns))
    ThrowFileError("cannot set the time of", path);
}

// A copy of a file in a temporary file of a queue directory, removed
// again unless it was renamed (path cleared).
struct StagedCopy {
  FileSystem* fs = nullptr;
  UniqueFd file;
  std::string path;

  StagedCopy() = default;
  StagedCopy(StagedCopy&& other) noexcept
      : fs(other.fs), file(std::move(other.file)), path(std::exchange(other.path, {})) {}
  StagedCopy& operator=(StagedCopy&& other) noexcept {
    Remove();
    fs = other.fs;
    file = std::move(other.file);
    path = std::exchange(other.path, {});
    return *this;
  }
  ~StagedCopy() { Remove(); }
  void Remove() {
    if (!path.empty() && fs != nullptr) fs->Unlink(path);
    path.clear();
  }
};

// The temporary name of a writer in a queue directory, ".tmp.<pid>.<16 hex
// digits>", which a load of a dead writer's directory reports as stale.
std::string TempName() {
  uint8_t bytes[8];
  RandomBytes(bytes);
  std::string name = ".tmp." + std::to_string(::getpid()) + ".";
  AppendHexBytes(name, bytes);
  return name;
}

// Copies the `size` bytes of `from` in pieces into a new temporary file of
// the queue directory (not flushed yet).
StagedCopy CopyIntoQueueDirectory(const QueueDirectory& dir, const UniqueFd& from, uint64_t size,
                                  const std::string& from_path) {
  FileSystem& fs = dir.file_system();
  StagedCopy copy;
  copy.fs = &fs;
  const std::string path = dir.path() + "/" + TempName();
  copy.file = fs.Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kStorageFileMode);
  if (!copy.file) ThrowFileError("cannot create a temporary file in", dir.path());
  copy.path = path;
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, kCopyPiece)));
  for (uint64_t at = 0; at < size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
    FileRead([&] { ReadFileAt(from, at, std::span(piece.data(), n), from_path); });
    if (!fs.WriteAll(copy.file, std::span<const uint8_t>(piece.data(), n)))
      ThrowFileError("cannot write", path);
    at += n;
  }
  return copy;
}

}  // namespace

HRESULT TFSQueue::OpenMessageFile(const std::string& message_id, int* fd, uint64_t* size) {
  if (fd != nullptr) *fd = -1;
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (fd == nullptr || size == nullptr) return E_POINTER;
    CheckMessageId(message_id);
    const std::optional<QueueEntry> entry = Listed(message_id);
    if (!entry) throw Error(kStorageNotFound, "File " + message_id + " not exists inside.");
    const std::string path = dir_.path() + "/" + entry->file_name;
    UniqueFd file = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!file) {
      if (errno == ENOENT) throw Error(kStorageNotFound, "File " + message_id + " not exists.");
      ThrowFileError("cannot open", path);
    }
    std::optional<uint64_t> length = file.Size();
    if (!length) ThrowFileError("cannot stat", path);
    *size = *length;
    *fd = file.release();
    return S_OK;
  });
}

HRESULT TFSQueue::ReadMessageAttr(int fd, uint64_t size, IVELTMessageAttr** attr) {
  return ComGuard(kFileMapping, kSource, [&]() -> HRESULT {
    if (attr == nullptr) return E_POINTER;
    *attr = nullptr;
    // Borrowed: the caller keeps the descriptor.
    UniqueFd file(fd);
    struct Give {
      UniqueFd& file;
      ~Give() { file.release(); }
    } give{file};
    const std::string path = "descriptor " + std::to_string(fd);
    BlobFacts facts = ReadBlobFacts(file, size, path, /*check_crc=*/false);
    if (!facts.has_attributes) throw Error(kStorageNoAttributes, "Message has no attributes");
    *attr = AttrOf(facts).Detach();
    return S_OK;
  });
}

HRESULT TFSQueue::AdoptFile(const std::string& path, std::string* message_id) {
  return ComGuard(kFileMapping, kSource, [&]() -> HRESULT {
    if (message_id == nullptr) return E_POINTER;
    FileSystem& fs = dir_.file_system();
    UniqueFd file = UniqueFd::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!file) ThrowFileError("cannot open", path);
    struct stat opened;
    if (::fstat(file.get(), &opened) != 0) ThrowFileError("cannot stat", path);
    if (!S_ISREG(opened.st_mode)) {
      throw Error(E_UNEXPECTED, "cannot adopt " + path + ": not a regular file");
    }
    const auto size = static_cast<uint64_t>(opened.st_size);

    // Checked, and flushed or copied, before the commit lock: the long part
    // of a large message keeps no other commit of the queue waiting.
    BlobFacts facts = ReadBlobFacts(file, size, path, /*check_crc=*/true);
    ComPtr<TVELTMessageAttr> attr = AttrOf(facts);
    const std::string id = attr->envelope().Uuid();
    const int priority = attr->envelope().Priority();
    CheckMessageId(id);
    const std::string file_name = MessageFileName(id, priority);
    const std::string target = dir_.path() + "/" + file_name;
    // The file listed under the identifier now, which this one supersedes.
    auto listed = [&] {
      const std::optional<QueueEntry> entry = Listed(id);
      return entry ? entry->file_name : std::string();
    };
    // Stamped with the time of its commit, not of its arrival, and later
    // than the file it supersedes; flushed with that time.
    auto stamp = [&](const UniqueFd& staged, const std::string& staged_path,
                     const std::string& superseded) {
      std::optional<int64_t> superseded_ns;
      struct stat st;
      if (!superseded.empty() && superseded != file_name &&
          ::lstat((dir_.path() + "/" + superseded).c_str(), &st) == 0)
        superseded_ns = MtimeNs(st);
      StampCommitTime(staged, superseded_ns, staged_path);
      if (!fs.Sync(staged)) ThrowFileError("cannot flush", staged_path);
    };

    // Copied and flushed before the commit lock: the long part of a large
    // message keeps no other commit of the queue waiting. A file of another
    // file system cannot be renamed in: it is copied in pieces into a
    // temporary file of the queue, which is renamed instead.
    struct stat queue_dir;
    if (::stat(dir_.path().c_str(), &queue_dir) != 0) ThrowFileError("cannot stat", dir_.path());
    StagedCopy copy;
    if (opened.st_dev != queue_dir.st_dev) copy = CopyIntoQueueDirectory(dir_, file, size, path);
    const std::string stamped_against = listed();
    if (copy.file) {
      stamp(copy.file, copy.path, stamped_against);
    } else {
      stamp(file, path, stamped_against);
    }

    std::unique_lock commit(commit_mu_);
    // The first commit cleans up after a crash, whichever kind it is.
    if (!stale_.empty()) {
      dir_.RemoveStale(stale_);
      stale_.clear();
    }
    const std::string listed_file = listed();
    struct stat existing;
    const bool replaces = ::lstat(target.c_str(), &existing) == 0;
    bool renamed = false;
    if (!copy.file) {
      // Another commit of the identifier came in between.
      if (listed_file != stamped_against) stamp(file, path, listed_file);
      // The name still stands for the file that was checked.
      struct stat now;
      if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
          now.st_ino != opened.st_ino) {
        throw Error(E_UNEXPECTED, "cannot adopt " + path + ": replaced while it was checked");
      }
      renamed = fs.Rename(path, target);
      // One file system mounted twice: the same device, and still no rename.
      if (!renamed && errno != EXDEV) ThrowFileError("cannot rename into", target);
      if (!renamed) {
        copy = CopyIntoQueueDirectory(dir_, file, size, path);
        stamp(copy.file, copy.path, listed_file);
      }
    } else if (listed_file != stamped_against) {
      stamp(copy.file, copy.path, listed_file);
    }
    if (!renamed) {
      if (!fs.Rename(copy.path, target)) ThrowFileError("cannot rename into", target);
      copy.path.clear();  // renamed: nothing left to remove
    }
    // The time of the file through its descriptor, not its name: a reader
    // of the queue in another object may take the message the moment its
    // name appears.
    struct stat committed;
    const UniqueFd& committed_file = renamed ? file : copy.file;
    if (::fstat(committed_file.get(), &committed) != 0) ThrowFileError("cannot stat", target);
    TTransactRecord record;
    record.kind = TTransactRecord::kAdd;
    record.name = id;
    record.priority = priority;
    written_.id = id;
    written_.priority = priority;
    written_.file_name = file_name;
    written_.time_ns = MtimeNs(committed);
    {
      std::lock_guard lock(mu_);
      ApplyToListLocked(record);
    }
    // Listed and announced before the directory is flushed: the file's
    // bytes are durable already, and a listener (the incoming translator)
    // starts on it while the flush runs. The call still returns only once
    // the name is durable, or once a listener has taken the message on.
    AfterCommit(record);
    commit.unlock();
    try {
      dir_.Sync();
    } catch (...) {
      commit.lock();
      // Taken on by a listener meanwhile, the message is in its hands; still
      // here, it goes back (or the copy goes) and the adoption fails, unless
      // it replaced a file of its own.
      const std::optional<QueueEntry> still = Listed(id);
      struct stat there;
      const bool ours = still && still->file_name == file_name &&
                        ::lstat(target.c_str(), &there) == 0 && there.st_dev == committed.st_dev &&
                        there.st_ino == committed.st_ino;
      if (!ours) {
        *message_id = id;
        return S_OK;
      }
      if (!replaces) {
        {
          std::lock_guard lock(mu_);
          list_.Remove(id);
        }
        if (renamed) {
          fs.Rename(target, path);
        } else {
          fs.Unlink(target);
        }
      }
      throw;
    }
    commit.lock();
    if (!listed_file.empty() && listed_file != file_name) {
      // Later than the new file, the old one is stale even if it stays.
      try {
        dir_.RemoveDurably(listed_file);
      } catch (const Error& e) {
        StorageLog(kLogErr, e.what());
      }
    }
    // The copy is committed: the original has served.
    if (!renamed && !fs.Unlink(path)) {
      StorageLog(kLogErr, ErrnoError(errno, "cannot delete", path).what());
    }
    *message_id = id;
    return S_OK;
  });
}

}  // namespace velt
