// TQueueStorage: an open storage, a directory whose sub-directories are
// queues. Its names list holds the visible entries of the directory in the
// order the file system lists them (unsorted) and changes only through this
// object's commits. Creating and deleting a queue are transactions;
// OpenQueue makes a new queue object (storage/queue_object.h) per call, so
// each caller that needs a walk of its own can have one.
//
// Thread-safe (see storage/queue_base.h). Queue names are checked before
// they touch the file system (storage/queue_files.h).
#ifndef VELT_STORAGE_INTERNAL_STORAGE_OBJECT_H_
#define VELT_STORAGE_INTERNAL_STORAGE_OBJECT_H_

#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "storage/internal/queue_base.h"

namespace velt {

class TQueueStorage final : public TNavigatedTransactedObject<IQueueStorage> {
 public:
  // Lists the storage directory `path`. Throws velt::Error (E_UNEXPECTED
  // with the path) when it cannot be listed. The storage and its queues
  // write through `fs`, which must outlive them.
  TQueueStorage(const std::string& path, uint8_t storage_type,
                FileSystem& fs = FileSystem::Default());

  HRESULT CreateQueue(const std::string& name, std::string* transaction_id) override;
  HRESULT OpenQueue(const std::string& name, IMsgQueue** queue) override;
  HRESULT DeleteQueue(const std::string& name, std::string* transaction_id) override;
  HRESULT GetStorageName(std::string* name) override;
  HRESULT GetStorageType(uint8_t* type) override;

 private:
  void Apply(const TTransactRecord& record) override;
  void ApplyToListLocked(const TTransactRecord& record) override;

  std::string QueuePath(const std::string& name) const;

  const std::string path_;
  const uint8_t type_;
  FileSystem& fs_;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_STORAGE_OBJECT_H_
