#include "service/com/service_objects.h"

#include <memory>

#include "service/com/type_library.h"
#include "service/com/velt_message.h"

namespace velt {

void ServeAutomationClasses(BusServer& server, const TDeliverySubSystem3::Context& context) {
  server.AddClass(FindCoclassByName("DeliverySubSystem3")->clsid,
                  [context] { return std::make_shared<TDeliverySubSystem3>(context); });
  const TLocalDSInfo& info = context.info;
  server.AddClass(FindCoclassByName("VELT3Message")->clsid,
                  [&info] { return std::make_shared<TVeltMessage>(info); });
}

}  // namespace velt
