/*
 * Keeps the library's creatable classes in one constant table, each row pairing a class identifier
 * and its class factory with name, ProgID and description texts, and returns it as a read-only
 * span.
 */
#include "storage/internal/class_table.h"

#include "storage/internal/factory.h"
#include "storage/internal/message_object.h"
#include "storage/message_interfaces.h"
#include "storage/storage_interfaces.h"

namespace velt {
namespace {

// The row order here is the order StorageClasses() returns.
constexpr StorageClass kStorageClasses[] = {
    {{kClsidVELTMessage, &NewClassFactory<TVELTMessage>},
     kVELTMessageClassName,
     kVELTMessageProgId,
     kVELTMessageDescription},
    {{kClsidQueueStorageFactory, &NewClassFactory<TQueueStorageFactory>},
     kQueueStorageFactoryClassName,
     kQueueStorageFactoryProgId,
     kQueueStorageFactoryDescription},
};

}  // namespace

std::span<const StorageClass> StorageClasses() { return kStorageClasses; }

}  // namespace velt
