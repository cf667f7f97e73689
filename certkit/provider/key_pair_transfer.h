// A container's key pairs carried out of a provider context and into
// another one: wrapped under a key derived from a password (the
// participant's own backup), or for a recipient's public key (deposit with
// the certification authority), and imported back. The key package builds
// on these; they are the library's exports 100 to 103.
//
// Results follow csp_operations.h: library codes with the provider's error
// in place of an operation code (3001-3013) when it gave one; every key and
// hash made on the way is destroyed on every path. Not thread-safe for one
// context (callers serialise their use of a context).
#ifndef VELT_CERTKIT_PROVIDER_KEY_PAIR_TRANSFER_H_
#define VELT_CERTKIT_PROVIDER_KEY_PAIR_TRANSFER_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "cryptprov/frame/cryptospi.h"

namespace velt::certkit {

using cryptprov::spi::HCRYPTPROV;

// The length of the derivation parameter (random bytes hashed before the
// password, so that one password never gives the same key twice).
inline constexpr uint32_t kPasswordParameterLength = 16;

// The pair of `key_spec` as a PRIVATEKEYBLOB under a GOST 28147-89 key
// derived (GOST R 34.11-94) from a fresh parameter and `password`; the
// parameter goes to `parameter` (kPasswordParameterLength bytes). A null
// `blob` asks for its length (no parameter is drawn then). 301 for an empty
// password or a null length.
int CspExportPairWithPassword(HCRYPTPROV prov, uint32_t key_spec, std::string_view password,
                              uint8_t* parameter, uint32_t* parameter_length, uint8_t* blob,
                              uint32_t* blob_length);
// The pair of `key_spec` as a PRIVATEKEYBLOB wrapped (ElGamal) for the
// recipient's PUBLICKEYBLOB. A null `blob` asks for its length.
int CspExportPairForRecipient(HCRYPTPROV prov, uint32_t key_spec,
                              std::span<const uint8_t> recipient_blob, uint8_t* blob,
                              uint32_t* blob_length);
// Imports a password-wrapped PRIVATEKEYBLOB as the context's pair of its
// kind (a context opened for a new key set). 301 for an empty password or
// a parameter of another length.
int CspImportPairWithPassword(HCRYPTPROV prov, std::string_view password,
                              std::span<const uint8_t> parameter, std::span<const uint8_t> blob);
// Unwraps a PRIVATEKEYBLOB made for `source`'s own exchange key and moves
// the pair into `target` (a context opened for a new key set) through a
// transfer key both contexts derive from one text drawn for this call.
int CspImportPairWithOwnKey(HCRYPTPROV source, HCRYPTPROV target, std::span<const uint8_t> blob);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_PROVIDER_KEY_PAIR_TRANSFER_H_
