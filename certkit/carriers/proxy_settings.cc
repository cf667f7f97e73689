/*
 * Accepts settings whose type is 0 to 4, that name a host whenever a proxy type is set, and whose
 * texts fit their size limits; the port is not checked here.
 */
#include "certkit/carriers/proxy_settings.h"

namespace velt::certkit::carriers {

int CheckProxySettings(const ProxySettings& settings) {
  if (settings.type < 0 || settings.type > 4) return kBadProxySettings;
  if (settings.type != kProxyTypeNone && settings.host.empty()) return kBadProxySettings;
  if (settings.host.size() > kMaxProxyHost || settings.user.size() > kMaxProxyCredential ||
      settings.password.size() > kMaxProxyCredential ||
      settings.direct_hosts.size() > kMaxDirectHosts)
    return kBadProxySettings;
  return 0;
}

}  // namespace velt::certkit::carriers
