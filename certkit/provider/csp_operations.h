// The library's operations on the provider: each one library call made of a
// CryptoSPI call sequence (hash, sign, verify, envelope encryption for
// several recipients and its decryption, MAC and its check, random session
// values, the own public key and its digest, provider and key parameters).
//
// Results are library codes: 0, or 301 (null output), 304 (key spec), 307
// (signature does not verify), 309 (digest or MAC OID), 312 (cipher OID),
// 314 (MAC differs), 324 (no provider handle), 347 (output too small for a
// fixed text), 300 (unexpected failure) or an operation code 3001-3013. For
// an operation code, the provider's own last error (provider parameter 55)
// is returned instead when it is not zero. Every failure leaves a line in
// the library's log (library_log.h). Every key and hash object a call makes
// is destroyed on every path.
//
// Buffers with an in/out length: in, the capacity; out, the length written
// or needed. A null output asks for the length where the provider allows it.
// The calls take no lock (callers serialise their own use of one context).
// REQUIRES: a context opened through ProviderModule and still open.
#ifndef VELT_CERTKIT_PROVIDER_CSP_OPERATIONS_H_
#define VELT_CERTKIT_PROVIDER_CSP_OPERATIONS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cryptprov/frame/cryptospi.h"

namespace velt::certkit {

using cryptprov::spi::HCRYPTPROV;

// One recipient of an envelope or MAC key: its public key blob (may be
// empty: that recipient gets length 0) and where its encrypted key goes.
struct KeyRecipient {
  std::span<const uint8_t> public_key_blob;
  uint8_t* encrypted_key = nullptr;
  uint32_t* encrypted_key_length = nullptr;
};

// The largest public key blob the library handles.
inline constexpr uint32_t kMaxPublicKeyBlob = 4096;

int CspGetHash(HCRYPTPROV prov, std::string_view digest_oid, std::span<const uint8_t> data,
               uint8_t* out, uint32_t* out_length);
int CspSetSign(HCRYPTPROV prov, std::string_view digest_oid, uint32_t key_spec,
               std::span<const uint8_t> data, uint8_t* out, uint32_t* out_length);
int CspCheckSign(HCRYPTPROV prov, std::string_view digest_oid, std::span<const uint8_t> data,
                 std::span<const uint8_t> signature, std::span<const uint8_t> signer_blob);
// Encrypts `data` in place under a new session key and exports that key to
// each recipient.
int CspEncrypt(HCRYPTPROV prov, std::string_view cipher_oid,
               std::span<const KeyRecipient> recipients, std::span<uint8_t> data);
int CspDecrypt(HCRYPTPROV prov, std::string_view cipher_oid, std::span<const uint8_t> sender_blob,
               uint8_t* data, uint32_t* data_length, std::span<const uint8_t> encrypted_key);
int CspSetImit(HCRYPTPROV prov, std::string_view key_oid, std::string_view mac_oid,
               std::span<const KeyRecipient> recipients, std::span<const uint8_t> data,
               uint8_t* mac, uint32_t* mac_length);
int CspCheckImit(HCRYPTPROV prov, std::string_view mac_oid, std::span<const uint8_t> data,
                 std::span<const uint8_t> sender_blob, std::span<const uint8_t> expected_mac,
                 std::span<const uint8_t> encrypted_key);
int CspRandomSess(HCRYPTPROV prov, std::string_view oid, uint8_t* out, uint32_t* out_length);
int CspExportPublicKey(HCRYPTPROV prov, uint32_t key_spec, uint8_t* out, uint32_t* out_length);
int CspHashPublicKey(HCRYPTPROV prov, uint32_t key_spec, std::string_view digest_oid, uint8_t* out,
                     uint32_t* out_length);
int CspGetProviderParam(HCRYPTPROV prov, uint32_t param, uint8_t* out, uint32_t* out_length);
int CspGetKeyParam(HCRYPTPROV prov, uint32_t key_spec, uint32_t param, uint8_t* out,
                   uint32_t* out_length);
// The names of the containers the provider lists (provider parameter 57).
int CspGetContainersName(HCRYPTPROV prov, std::vector<std::string>* names);

}  // namespace velt::certkit

#endif  // VELT_CERTKIT_PROVIDER_CSP_OPERATIONS_H_
