// The carrier a store speaks to its directory through, made from the
// store's carrier type: 0 TCP to a directory server (TSOCK, through the
// store's proxy when one is set), 1 and 2 the local socket to the store
// server veltdir (TDDE), 3 the in-process file-backed directory (TMEM).
// Another type has no carrier. Thread-safe.
#ifndef VELT_CERTKIT_STORE_STORE_CARRIER_H_
#define VELT_CERTKIT_STORE_STORE_CARRIER_H_

#include <memory>

#include "certkit/carriers/proxy_settings.h"
#include "certkit/directory/carrier.h"

namespace velt::certkit {

inline constexpr int kCarrierTcp = 0;
inline constexpr int kCarrierLocal = 1;
inline constexpr int kCarrierLocalSecond = 2;
inline constexpr int kCarrierInProcess = 3;

// The proxy settings a store keeps for its TCP carrier (CrtSetProxy).
using StoreProxy = carriers::ProxySettings;

// A new carrier of `type`, nullptr for a type that has none. The proxy is
// handed to the TCP carrier only when its type is set and its settings
// pass CheckProxySettings.
std::unique_ptr<ldap::Carrier> MakeStoreCarrier(int type, const StoreProxy& proxy);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_STORE_STORE_CARRIER_H_
