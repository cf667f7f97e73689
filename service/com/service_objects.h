// The classes the service serves on the bus, wired to the service's
// process-wide objects.
#ifndef VELT_SERVICE_COM_SERVICE_OBJECTS_H_
#define VELT_SERVICE_COM_SERVICE_OBJECTS_H_

#include "service/com/bus_server.h"
#include "service/com/delivery_subsystem.h"

namespace velt {

// DeliverySubSystem3, VELT3Message, DSOptControl and the crypto objects
// (ExCryptoUsage, TCertInfo, TCRLInfo); `context` outlives `server`.
void ServeAutomationClasses(BusServer& server, const TDeliverySubSystem3::Context& context);

}  // namespace velt

#endif  // VELT_SERVICE_COM_SERVICE_OBJECTS_H_
