// CountOutgoingFor: how many messages of one sender wait in the storage's
// transport queue "OutQueue". The delivery service calls it with its open
// storage; it reads every message's envelope, so it costs one file read per
// queued message. Thread-safe as far as the storage is (it walks a queue
// object of its own).
#ifndef VELT_STORAGE_INTERNAL_COUNT_OUTGOING_H_
#define VELT_STORAGE_INTERNAL_COUNT_OUTGOING_H_

#include <string>

#include "common/event_logging.h"
#include "storage/storage_interfaces.h"

namespace velt {

// The number of messages in the queue of `storage` whose name in upper case
// is "OUTQUEUE" whose sender equals `name`, `application` and `instance`
// exactly (0 when there is no such queue). On any failure writes
// "Ошибка при запросе количества сообщений" at level ERR to `system_log`
// (when given) and throws velt::Error with the failing call's code.
int CountOutgoingFor(IQueueStorage* storage, const std::string& name,
                     const std::string& application, const std::string& instance,
                     TEventLogging* system_log = nullptr);

}  // namespace velt

#endif  // VELT_STORAGE_INTERNAL_COUNT_OUTGOING_H_
