// TQueueStorageFactory: the creatable entry of the storage library (class
// "QueueStorageFactory"). It creates, deletes and opens storage
// directories "<base directory>/<storage name>"; it has no state and works
// on the file system directly, so it is thread-safe.
//
// Each operation checks, in this order: the storage type (0 and 1 go on, 2
// gives E_NOTIMPL, others 0x80040403), the parameter list (exactly one value,
// else 0x80040401; text, else 0x80040402) and the storage name (a plain
// directory name, else 0x80040402). Failures are returned, never thrown.
#ifndef VELT_STORAGE_INTERNAL_FACTORY_H_
#define VELT_STORAGE_INTERNAL_FACTORY_H_

#include <span>
#include <string>
#include <string_view>

#include "platform/com/com_object.h"
#include "platform/file_system.h"
#include "storage/storage_interfaces.h"

namespace velt {

inline constexpr std::string_view kQueueStorageFactoryClassName = "QueueStorageFactory";
inline constexpr std::string_view kQueueStorageFactoryProgId = "msgstore.QueueStorageFactory";
inline constexpr std::string_view kQueueStorageFactoryDescription = "DS Queue Storage Factory";

class TQueueStorageFactory final : public ComObject<IQueueStorageFactory> {
 public:
  // Storages are written through `fs`, which must outlive the factory and
  // every object it makes.
  explicit TQueueStorageFactory(FileSystem& fs = FileSystem::Default()) : fs_(fs) {}

  // 0x80040404 (without error text) when the directory exists; creates it
  // (mode kStorageDirectoryMode) with its missing parents otherwise.
  HRESULT CreateStorage(uint8_t storage_type, const std::string& storage_name,
                        std::span<const StorageParam> params) override;
  // 0x80040405 when the directory does not exist; deletes it with all below.
  HRESULT DeleteStorage(uint8_t storage_type, const std::string& storage_name,
                        std::span<const StorageParam> params) override;
  // 0x80040405 when the directory does not exist; a storage object otherwise.
  HRESULT OpenStorage(uint8_t storage_type, const std::string& storage_name,
                      std::span<const StorageParam> params, IQueueStorage** storage) override;

 private:
  FileSystem& fs_;
};

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_FACTORY_H_
