// Whether the TCP carrier reaches a target without its proxy.
// "localhost" and "127.0.0.1" are direct unless the settings send local
// targets through the proxy. Each entry of the direct-host list (split at
// blanks and ';') matches the target name or its resolved dotted address,
// ignoring case: "*suffix" matches a text ending in suffix, "prefix*" one
// beginning with prefix, "*middle*" one containing it, "*" everything, any
// other entry the whole text. Stateless; thread-safe.
#ifndef VELT_CERTKIT_CARRIERS_DIRECT_HOSTS_H_
#define VELT_CERTKIT_CARRIERS_DIRECT_HOSTS_H_

#include <string>

#include "certkit/carriers/proxy_settings.h"

namespace velt::certkit::carriers {

// `dotted` is the target's resolved address, empty when it has none.
bool ReachDirectly(const ProxySettings& settings, const std::string& target,
                   const std::string& dotted);

}  // namespace velt::certkit::carriers

#endif  // VELT_CERTKIT_CARRIERS_DIRECT_HOSTS_H_
