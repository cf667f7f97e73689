/*
 * Creates, deletes and opens storage directories. Each of the three operations runs inside
 * ComGuard with kStorageMapping, so a thrown velt::Error becomes the returned HRESULT and nothing
 * escapes. Each first calls StoragePath, which validates type, parameters and name in that order
 * and builds the directory path from the single base-directory parameter and the storage name. The
 * operations then check for existence and act on the file system through fs_.
 */
#include "storage/internal/factory.h"

#include <string>
#include <variant>

#include "platform/files.h"
#include "storage/internal/queue_base.h"
#include "storage/internal/queue_files.h"
#include "storage/internal/storage_object.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

constexpr std::string_view kSource = "msgstore.QueueStorageFactory";

// Steps shared by the three operations: the storage directory's path, or
// the HRESULT that ends the call (S_OK = go on). Throws for named failures.
HRESULT StoragePath(uint8_t storage_type, const std::string& storage_name,
                    std::span<const StorageParam> params, std::string* path) {
  // Types 0 and 1 are handled identically. Type 2 is returned rather than thrown, so the caller
  // gets E_NOTIMPL before any parameter is checked.
  switch (storage_type) {
    case 0:
    case 1:
      break;
    case 2:
      return E_NOTIMPL;
    default:
      throw Error(kStorageInvalidType, "Invalid Storage type");
  }
  // The single parameter is the base directory and must hold a string.
  if (params.size() != 1) throw Error(kStorageInvalidParamsCount, "Invalid Params count");
  const std::string* base = std::get_if<std::string>(&params[0]);
  if (base == nullptr) throw Error(kStorageInvalidParamType, "Invalid Parameter type");
  CheckStorageName(storage_name);
  *path = JoinPath(*base, storage_name);
  return S_OK;
}

}  // namespace

HRESULT TQueueStorageFactory::CreateStorage(uint8_t storage_type, const std::string& storage_name,
                                            std::span<const StorageParam> params) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    std::string path;
    if (HRESULT hr = StoragePath(storage_type, storage_name, params, &path); hr != S_OK) return hr;
    // An existing file at the path also blocks creation, not only a directory.
    if (FileExists(path) || DirectoryExists(path)) return kStorageAlreadyExists;
    MakeStorageDirectory(path, fs_);
    // The parent is synced only after the new directory exists, since the parent holds its new
    // entry.
    SyncDirectory(DirName(path), fs_);
    return S_OK;
  });
}

HRESULT TQueueStorageFactory::DeleteStorage(uint8_t storage_type, const std::string& storage_name,
                                            std::span<const StorageParam> params) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    std::string path;
    if (HRESULT hr = StoragePath(storage_type, storage_name, params, &path); hr != S_OK) return hr;
    if (!DirectoryExists(path)) return kStorageNotFound;
    DeleteDirectoryTree(path, fs_);
    return S_OK;
  });
}

HRESULT TQueueStorageFactory::OpenStorage(uint8_t storage_type, const std::string& storage_name,
                                          std::span<const StorageParam> params,
                                          IQueueStorage** storage) {
  return ComGuard(kStorageMapping, kSource, [&]() -> HRESULT {
    // Checked before validation, so a null out-pointer gives E_POINTER even when the type or
    // parameters are invalid.
    if (storage == nullptr) return E_POINTER;
    *storage = nullptr;
    std::string path;
    if (HRESULT hr = StoragePath(storage_type, storage_name, params, &path); hr != S_OK) return hr;
    if (!DirectoryExists(path)) return kStorageNotFound;
    *storage = MakeComObject<TQueueStorage>(path, storage_type, fs_).Detach();
    return S_OK;
  });
}

}  // namespace velt
