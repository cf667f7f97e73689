#include "certkit/store/store_carrier.h"

#include "certkit/carriers/tdde.h"
#include "certkit/carriers/tsock.h"
#include "certkit/directory/mem_carrier.h"

namespace velt::certkit {

std::unique_ptr<ldap::Carrier> MakeStoreCarrier(int type, const StoreProxy& proxy) {
  switch (type) {
    case kCarrierTcp: {
      auto tcp = std::make_unique<carriers::TSOCK>();
      if (proxy.type != carriers::kProxyTypeNone && carriers::CheckProxySettings(proxy) == 0) {
        tcp->SetProxy(proxy);
      }
      return tcp;
    }
    case kCarrierLocal:
    case kCarrierLocalSecond:
      return std::make_unique<carriers::TDDE>();
    case kCarrierInProcess:
      return std::make_unique<ldap::TMEM>();
    default:
      return nullptr;
  }
}

}  // namespace velt::certkit
