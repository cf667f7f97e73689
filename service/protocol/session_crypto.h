// The crypto steps of a session with the node, on the session thread: the
// crypto fields of the client's identification document, the installation
// of what the node's document delivers, and the names handed to the crypto
// layer. Stateless functions over the main crypto; they reach the PKI
// library, so they never run on the service's main thread.
#ifndef VELT_SERVICE_PROTOCOL_SESSION_CRYPTO_H_
#define VELT_SERVICE_PROTOCOL_SESSION_CRYPTO_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/event_logging.h"
#include "service/crypto/main_crypto.h"
#include "service/protocol/identity_info.h"

namespace velt {

// Fills the serial numbers of the signature and the encryption certificate
// and the CRL data of the node (`node_name`) and then of the client
// (`ds_name`) into `document`. A party whose lookups fail (a name that does
// not fit the crypto layer's 256-byte field among them) keeps the rest of its
// fields empty; the failure is logged at ERR and goes no further.
void FillCryptoFields(TMainCrypto& crypto, TIdentityInfo& document, const std::string& node_name,
                      const std::string& ds_name, TEventLogging& log);

// Whether the DER certificate `der` names itself as its issuer, as a root
// does. Its signature is not asked: a forged root that does not verify is
// refused as well as a real one. False when the library cannot parse it
// (the store's add judges such a one).
bool IsSelfIssued(TMainCrypto& crypto, std::span<const uint8_t> der);

// Adds what the node's `document` delivers to the stores, in order: the
// node's encryption and signature certificates and its CRL, then the
// client's. Empty elements are skipped; a self-signed root is never taken
// from the node (it would become a trust anchor before the node has proved
// anything): it is skipped with an ERR line. Returns how many were added.
// Throws velt::Error when an element is missing and the classified crypto
// error when an add fails.
int InstallNodeDelivery(TMainCrypto& crypto, const TIdentityInfo& document, TEventLogging& log);

}  // namespace velt

#endif  // VELT_SERVICE_PROTOCOL_SESSION_CRYPTO_H_
