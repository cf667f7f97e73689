// The service's own storage and its queues, as the global module, the
// translators and the session open them: the storage named by the
// configuration (DSName in the home directory, of the StorageType kind), and
// a queue that is created when it does not exist yet.
#ifndef VELT_SERVICE_CONFIG_SERVICE_STORAGE_H_
#define VELT_SERVICE_CONFIG_SERVICE_STORAGE_H_

#include <optional>
#include <string>

#include "common/event_logging.h"
#include "platform/com/com_ptr.h"
#include "service/config/local_ds_info.h"
#include "storage/storage_interfaces.h"

namespace velt {

// The storage type code of a StorageType setting (1 -> 0, 2 -> 1); none for
// a setting that names no storage.
std::optional<uint8_t> StorageTypeCode(int setting);

// Opens the configured storage through `factory`, or through a factory of
// its own when `factory` is null. kStorageInvalidType when the setting
// names no storage; otherwise the factory's result.
HRESULT OpenServiceStorage(const TLocalDSInfo& info, ComPtr<IQueueStorage>* storage,
                           IQueueStorageFactory* factory = nullptr);

// Opens queue `name` of `storage`, creating and committing it first when it
// does not exist; writes the queue request lines to `log` (DBG) and a
// failure to create or open at ERR. Returns the open's result.
HRESULT OpenOrCreateQueue(IQueueStorage* storage, const std::string& name, TEventLogging& log,
                          ComPtr<IMsgQueue>* queue);

}  // namespace velt

#endif  // VELT_SERVICE_CONFIG_SERVICE_STORAGE_H_
