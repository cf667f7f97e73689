/*
 * Turns a carrier type into a new directory carrier; only the in-process type yields one, and the
 * proxy goes unused.
 */
#include "certkit/store/store_carrier.h"

#include "certkit/directory/mem_carrier.h"

namespace velt::certkit {

std::unique_ptr<ldap::Carrier> MakeStoreCarrier(int type, const StoreProxy& /*proxy*/) {
  switch (type) {
    case kCarrierInProcess:
      return std::make_unique<ldap::TMEM>();
    default:
      return nullptr;
  }
}

}  // namespace velt::certkit
