// The functions libcertkit.so exports, with the types a caller needs.
// Callers load the library with dlopen and bind each function by name.
//
// Every function returns a library code: 0 on success, 300-399 or 3001-3013
// (or, for an operation code, the provider's own NTE_* error when it gave
// one), as certkit/provider/csp_operations.h describes. No exception leaves
// the library. Buffers given with a pointer to their length take the
// capacity in it and get the length written or needed back.
#ifndef VELT_CERTKIT_CERTKIT_EXPORTS_H_
#define VELT_CERTKIT_CERTKIT_EXPORTS_H_

#include <cstddef>
#include <cstdint>

extern "C" {

using CertkitProv = uintptr_t;

// Field sizes of the texts some functions write.
#define CERTKIT_OID_FIELD 64
#define CERTKIT_NAME_PART_FIELD 128

// Loads the provider on the first open (load kind 25: through the
// registry's provider entry) and acquires a context for `container` with
// `flags` (8: a new key set, whose encoded container comes back in
// `container_key`; a null `container_key` with a length pointer asks for its
// length and opens nothing). `module`, when given, receives the provider's
// module handle. `reserved` must be 0.
int CSPOpenContext(CertkitProv* prov, const char* container, int load_kind, int reserved,
                   uint32_t flags, uint8_t* container_key, uint32_t* container_key_length,
                   void** module);
// Releases the context, sets it to 0; the last one releases the provider.
int CSPCloseContext(CertkitProv* prov);
// A provider-wide setting (parameter 51/52: the parameter sets of new
// keys). Loads the provider when no context has (through the registry).
int CSPSetProvParam(uint32_t param, const uint8_t* data);
int CSPGetProviderParam(CertkitProv prov, uint32_t param, uint8_t* out, uint32_t* out_length);
// The provider's container names, each in a field of `field_size` bytes
// (NUL-terminated) of `names`; `*count` holds the number of fields on entry
// and the number of names on return (more than fit: 347).
int CSPGetContainersName(CertkitProv prov, uint32_t* count, char* names, size_t field_size);
int CSPGetKeyParam(CertkitProv prov, uint32_t key_spec, uint32_t param, uint8_t* out,
                   uint32_t* out_length);

// The ALG_ID of an OID; an unknown OID gives 0 with result 0.
int CSPOIDtoAlgId(const char* oid, uint32_t* alg_id);
// The digest or MAC OID of a signature or cipher OID (empty for others),
// into `out` of `out_size` bytes (347 when it does not fit).
int CSPOIDtoHashOID(const char* oid, char* out, size_t out_size);
// The default OID of an algorithm class (empty for others).
int CSPAlgClassToOID(uint32_t alg_class, char* out, size_t out_size);
// The algorithms of a class: `*count` fields of CERTKIT_OID_FIELD bytes in
// `names` and `oids` on entry, the number of algorithms on return (347
// when they do not fit).
int CSPOIDInfo(uint32_t alg_class, uint32_t* count, char* names, char* oids);

int CSPGetHash(CertkitProv prov, const char* digest_oid, int reserved, const uint8_t* data,
               uint32_t length, uint8_t* out, uint32_t* out_length);
// key_spec: 1 (exchange) or 2 (signature); others 304.
int CSPSetSign(CertkitProv prov, const char* digest_oid, uint32_t key_spec, const uint8_t* data,
               uint32_t length, uint8_t* out, uint32_t* out_length);
// 0 when `signature` verifies under the signer's PUBLICKEYBLOB, else 307.
int CSPCheckSign(CertkitProv prov, const char* digest_oid, const uint8_t* data, uint32_t length,
                 const uint8_t* signature, uint32_t signature_length, const uint8_t* signer_blob,
                 uint32_t signer_blob_length);
// Encrypts `data` in place under a new key of `cipher_oid` and exports that
// key as a SIMPLEBLOB to each of `count` recipients (a recipient without a
// blob gets length 0). On failure the data is left as it was. More than
// 1,024 recipients: 302.
int CSPEncrypt(CertkitProv prov, const char* cipher_oid, uint32_t count,
               const uint8_t* const* recipient_blobs, const uint32_t* recipient_blob_lengths,
               uint8_t* data, uint32_t data_length, uint8_t* const* encrypted_keys,
               uint32_t* encrypted_key_lengths);
int CSPDecrypt(CertkitProv prov, const char* cipher_oid, const uint8_t* sender_blob,
               uint32_t sender_blob_length, uint8_t* data, uint32_t* data_length,
               const uint8_t* encrypted_key, uint32_t encrypted_key_length);
int CSPSetImit(CertkitProv prov, const char* key_oid, const char* mac_oid, uint32_t count,
               const uint8_t* const* recipient_blobs, const uint32_t* recipient_blob_lengths,
               const uint8_t* data, uint32_t length, uint8_t* mac, uint32_t* mac_length,
               uint8_t* const* encrypted_keys, uint32_t* encrypted_key_lengths);
// 0 when the MAC of `data` under the key in `encrypted_key` equals
// `expected_mac` byte for byte and in length, else 314.
int CSPCheckImit(CertkitProv prov, const char* mac_oid, const uint8_t* data,
                 const uint8_t* sender_blob, uint32_t sender_blob_length, uint32_t data_length,
                 const uint8_t* expected_mac, uint32_t expected_mac_length,
                 const uint8_t* encrypted_key, uint32_t encrypted_key_length);
int CSPRandomSess(CertkitProv prov, const char* oid, uint8_t* out, uint32_t* out_length);
int CSPHashPublicKey(CertkitProv prov, uint32_t key_spec, const char* digest_oid, uint8_t* out,
                     uint32_t* out_length);
int CSPExportPublicKey(CertkitProv prov, uint32_t key_spec, uint8_t* out, uint32_t* out_length);

// The key package's key wrapping (exports 100 to 103 of the original
// library, which had no names): a container pair as a PRIVATEKEYBLOB under a
// key derived from a password and a fresh 16-byte parameter, or wrapped for
// a recipient's public key; and the import of each into a context opened for
// a new key set. A null `blob` asks for the blob's length.
int CSPExportKeyPairWithPassword(CertkitProv prov, uint32_t key_spec, const char* password,
                                 uint8_t* parameter, uint32_t* parameter_length, uint8_t* blob,
                                 uint32_t* blob_length);
int CSPExportKeyPairForRecipient(CertkitProv prov, uint32_t key_spec, const uint8_t* recipient_blob,
                                 uint32_t recipient_blob_length, uint8_t* blob,
                                 uint32_t* blob_length);
int CSPImportKeyPairWithPassword(CertkitProv prov, const char* password, const uint8_t* parameter,
                                 uint32_t parameter_length, const uint8_t* blob,
                                 uint32_t blob_length);
// Unwraps a blob made for `source`'s own exchange key and moves the pair
// into `target`.
int CSPImportKeyPairWithOwnKey(CertkitProv source, CertkitProv target, const uint8_t* blob,
                               uint32_t blob_length);

// Splits a name text into its country, organisation and common-name parts,
// each into a field of CERTKIT_NAME_PART_FIELD bytes.
int DN2struct(const char* text, char* country, char* organization, char* common_name);

// Sends one PKI message to a certification authority at `address`:`port`
// and waits for its answer, within `timeout_ms` milliseconds (1 to
// 3,600,000). Mode 0: RFC 2510 TCP framing (length, type 0, message; the
// answer of type 5 is the body, an answer of type 6 makes its one error
// byte the result with length 0). Mode 1: the message as it is; the answer
// is its 4-byte length followed by that many bytes. `answer` holds
// *answer_length bytes on entry and nothing is written beyond them; an
// answer that does not fit gives 347 with the size needed in
// *answer_length. Returns 0, 301 (no message, no answer buffer, unknown
// mode), 395 (address shorter than 7 or port shorter than 3 characters),
// the error byte of a type-6 answer, or a negative transfer code: -10 time
// out, -12 port, -14 address, -16 no connection, -17 time limit, -21/-22
// sending, -23/-24 receiving, -25 address not resolved, -26 protocol
// (an announced length of 0, of 1 in mode 0, or beyond 16 MiB; an unknown
// answer type). It blocks up to the time limit: call it from a worker
// thread, never from the delivery service's main thread.
int SendPKIMessage(const uint8_t* message, uint32_t length, const char* address, const char* port,
                   int timeout_ms, int mode, uint8_t* answer, uint32_t* answer_length);
}

#endif  // VELT_CERTKIT_CERTKIT_EXPORTS_H_
