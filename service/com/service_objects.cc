#include "service/com/service_objects.h"

#include <memory>

#include "service/com/crypto_jobs.h"
#include "service/com/crypto_lookup_objects.h"
#include "service/com/ex_crypto_usage.h"
#include "service/com/opt_control.h"
#include "service/com/type_library.h"
#include "service/com/velt_message.h"

namespace velt {
namespace {

// Two at a time: the machine's cores are shared with the rest of the
// service, and one long signature does not hold up another client.
constexpr size_t kCryptoJobThreads = 2;

}  // namespace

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
  // The crypto objects' library calls run on these threads; they go with
  // the last object and the server, before the global module's main crypto.
  auto jobs = std::make_shared<TCryptoJobs>(context.loop, kCryptoJobThreads);
  TdtDSGlobal& global = context.global;
  TEventLogging& client_log = context.client_log;
  server.AddClass(FindCoclassByName("ExCryptoUsage")->clsid, [&info, &global, &client_log, jobs] {
    return std::make_shared<TExCryptoUsage>(TExCryptoUsage::Context{
        info, [&global] { return global.main_crypto(); }, client_log, jobs});
  });
  server.AddClass(FindCoclassByName("TCertInfo")->clsid,
                  [&info] { return std::make_shared<TExCertInfo>(info); });
  server.AddClass(FindCoclassByName("TCRLInfo")->clsid,
                  [&info] { return std::make_shared<TExCRLInfo>(info); });
}

}  // namespace velt
