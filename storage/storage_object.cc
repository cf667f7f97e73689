/*
 * A storage kept as a directory, whose subdirectories are its queues. The constructor lists the
 * directory once into `list_`. CreateQueue and DeleteQueue only check the name and open a
 * transaction record. Apply makes a record's change on disk, and ApplyToListLocked makes it in
 * `list_`, which is changed under `mu_` as the constructor does. OpenQueue hands out a TFSQueue
 * over a queue's directory.
 */
#include "storage/internal/storage_object.h"

#include <utility>
#include <vector>

#include "platform/files.h"
#include "storage/internal/queue_files.h"
#include "storage/internal/queue_object.h"

namespace velt {
namespace {

constexpr std::string_view kSource = "msgstore.QueueStorage";

}  // namespace

TQueueStorage::TQueueStorage(const std::string& path, uint8_t storage_type, FileSystem& fs)
    : TNavigatedTransactedObject(std::string(kSource), /*sorted=*/false),
      path_(ToSlashes(path)),
      type_(storage_type),
      fs_(fs) {
  // Each entry gets only its name as `id`; its other fields keep their defaults.
  std::vector<QueueEntry> entries;
  for (std::string& name : ListStorageDirectory(path_)) {
    QueueEntry e;
    e.id = std::move(name);
    entries.push_back(std::move(e));
  }
  std::lock_guard lock(mu_);
  list_.Reset(std::move(entries));
}

std::string TQueueStorage::QueuePath(const std::string& name) const {
  // Every path built from a queue name passes this check before the name is joined to the storage
  // path.
  CheckQueueName(name);
  return path_ + "/" + name;
}

HRESULT TQueueStorage::CreateQueue(const std::string& name, std::string* transaction_id) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (transaction_id == nullptr) return E_POINTER;
    // A plain file of that name also blocks creation, since the queue's directory could not be
    // made over it.
    if (DirectoryExists(QueuePath(name)) || FileExists(QueuePath(name))) {
      throw Error(kStorageAlreadyExists, "Queue [" + name + "] already exists");
    }
    TTransactRecord record;
    record.kind = TTransactRecord::kAdd;
    record.name = name;
    *transaction_id = OpenTransaction(std::move(record));
    return S_OK;
  });
}

HRESULT TQueueStorage::DeleteQueue(const std::string& name, std::string* transaction_id) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (transaction_id == nullptr) return E_POINTER;
    if (!DirectoryExists(QueuePath(name))) {
      throw Error(kStorageNotFound, "No queue [" + name + "] exists");
    }
    TTransactRecord record;
    record.kind = TTransactRecord::kDelete;
    record.name = name;
    *transaction_id = OpenTransaction(std::move(record));
    return S_OK;
  });
}

HRESULT TQueueStorage::OpenQueue(const std::string& name, IMsgQueue** queue) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (queue == nullptr) return E_POINTER;
    *queue = nullptr;
    // Only type 0 is served; types 1 and 2 give E_NOTIMPL, and any other type fails with
    // kStorageInvalidType.
    switch (type_) {
      case 0:
        break;
      case 1:
      case 2:
        return E_NOTIMPL;
      default:
        throw Error(kStorageInvalidType, "Invalid Storage type");
    }
    std::string path = QueuePath(name);
    if (!DirectoryExists(path)) throw Error(kStorageNotFound, "No queue [" + name + "] exists");
    *queue = MakeComObject<TFSQueue>(path, fs_).Detach();
    return S_OK;
  });
}

HRESULT TQueueStorage::GetStorageName(std::string* name) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    if (name == nullptr) return E_POINTER;
    *name = LastPathComponent(path_);
    return S_OK;
  });
}

HRESULT TQueueStorage::GetStorageType(uint8_t* type) {
  // There is no ComGuard here, since nothing in this method can throw.
  if (type == nullptr) return E_POINTER;
  *type = type_;
  return S_OK;
}

void TQueueStorage::Apply(const TTransactRecord& record) {
  std::string path = QueuePath(record.name);
  if (record.kind == TTransactRecord::kDelete) {
    DeleteDirectoryTree(path, fs_);
    // Flushing the parent directory makes the removal of the queue's entry durable.
    SyncDirectory(path_, fs_);
    return;
  }
  // `created` tells whether this call made the directory, so that a failed flush removes only a
  // directory it made.
  const bool created = MakeStorageDirectory(path, fs_);
  try {
    SyncDirectory(path_, fs_);
  } catch (...) {
    // The commit fails: the queue it made must not outlive it.
    if (created) fs_.RemoveDirectory(path);
    throw;
  }
}

void TQueueStorage::ApplyToListLocked(const TTransactRecord& record) {
  // Any kind other than kAdd is treated as a delete.
  if (record.kind == TTransactRecord::kAdd) {
    QueueEntry e;
    e.id = record.name;
    list_.Insert(std::move(e));
  } else {
    list_.Remove(record.name);
  }
}

}  // namespace velt
