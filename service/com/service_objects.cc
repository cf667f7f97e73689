#include "service/com/service_objects.h"

#include <memory>

#include "service/com/opt_control.h"
#include "service/com/type_library.h"
#include "service/com/velt_message.h"

namespace velt {

void ServeAutomationClasses(BusServer& server, const TDeliverySubSystem3::Context& context) {
  server.AddClass(FindCoclassByName("DeliverySubSystem3")->clsid,
                  [context] { return std::make_shared<TDeliverySubSystem3>(context); });
  server.AddClass(FindCoclassByName("DSOptControl")->clsid, [context] {
    return std::make_shared<TDSOptControl>(
        TDSOptControl::Context{context.info, context.global, context.system_log,
                               [&global = context.global] { return global.client_count(); }});
  });
  const TLocalDSInfo& info = context.info;
  server.AddClass(FindCoclassByName("VELT3Message")->clsid,
                  [&info] { return std::make_shared<TVeltMessage>(info); });
}

}  // namespace velt
