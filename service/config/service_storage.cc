/*
 * Opens the service's storage and its named queues. The StorageType setting picks the type code,
 * and DSName with the home directory picks the storage. A missing queue is created in its own
 * committed transaction and then opened again.
 */
#include "service/config/service_storage.h"

#include <vector>

#include "platform/com/activation.h"
#include "service/config/hex_code.h"
#include "storage/storage_codes.h"

namespace velt {

std::optional<uint8_t> StorageTypeCode(int setting) {
  if (setting != 1 && setting != 2) return std::nullopt;
  return static_cast<uint8_t>(setting - 1);
}

HRESULT OpenServiceStorage(const TLocalDSInfo& info, ComPtr<IQueueStorage>* storage,
                           IQueueStorageFactory* factory) {
  std::optional<uint8_t> type = StorageTypeCode(info.StorageType());
  // An unusable setting fails before any factory is created.
  if (!type) return kStorageInvalidType;
  ComPtr<IQueueStorageFactory> own;
  if (factory == nullptr) {
    HRESULT hr = CoCreateInstance(kClsidQueueStorageFactory, &own, "libmsgstore.so");
    if (hr != S_OK) return hr;
    // `own` keeps the created factory alive until the return, so the raw pointer stays usable for
    // OpenStorage.
    factory = own.get();
  }
  const std::vector<StorageParam> params{StorageParam(info.home())};
  return factory->OpenStorage(*type, info.DSName(), params, storage->Put());
}

HRESULT OpenOrCreateQueue(IQueueStorage* storage, const std::string& name, TEventLogging& log,
                          ComPtr<IMsgQueue>* queue) {
  log.Write(kLogDbg, " Запрос очереди  " + name);
  HRESULT hr = storage->OpenQueue(name, queue->Put());
  if (hr == kStorageNotFound) {
    log.Write(kLogDbg, " Очередь  " + name + " отсутствует. Создаеться очередь " + name);
    std::string transaction;
    HRESULT created = storage->CreateQueue(name, &transaction);
    if (created == S_OK) {
      created = storage->Commit(transaction);
      if (created != S_OK) storage->Rollback(transaction);
    }
    // kStorageAlreadyExists is not logged as a failure: the queue is there, and the second open
    // below picks it up.
    if (created != S_OK && created != kStorageAlreadyExists)
      log.Write(kLogErr,
                " Ошибка при создание очереди " + name + " Код ошибки = " + HexCode(created));
    hr = storage->OpenQueue(name, queue->Put());
  }
  // Any failed open, first or second, clears the queue pointer and logs the code.
  if (hr != S_OK) {
    *queue = nullptr;
    log.Write(kLogErr, " Ошибка при запросе очереди " + name + " Код ошибки = " + HexCode(hr));
  }
  return hr;
}

}  // namespace velt
