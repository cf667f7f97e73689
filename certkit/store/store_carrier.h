// The carrier a store speaks to its directory through, made from the
// store's carrier type: 3 the in-process file-backed directory (TMEM);
// 0 TCP to a directory server and 1, 2 the local socket to the store server
// are made here once their carriers are part of the library (until then
// they give nullptr, which the store reports as 315, as for an unknown
// type). Thread-safe.
#ifndef VELT_CERTKIT_STORE_STORE_CARRIER_H_
#define VELT_CERTKIT_STORE_STORE_CARRIER_H_

#include <memory>
#include <string>

#include "certkit/directory/carrier.h"

namespace velt::certkit {

inline constexpr int kCarrierTcp = 0;
inline constexpr int kCarrierLocal = 1;
inline constexpr int kCarrierLocalSecond = 2;
inline constexpr int kCarrierInProcess = 3;

// The proxy settings a store keeps for its TCP carrier (CrtSetProxy).
struct StoreProxy {
  int type = 0;  // 0 none, 1 HTTP CONNECT, 2 SOCKS 4, 3 SOCKS 5
  std::string host, port, user, password, direct_hosts;
  bool local_through_proxy = false;
  bool remote_resolve = false;
};

// A new carrier of `type`, nullptr for a type that has none.
std::unique_ptr<ldap::Carrier> MakeStoreCarrier(int type, const StoreProxy& proxy);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_STORE_STORE_CARRIER_H_
