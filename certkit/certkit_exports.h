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

#include "certkit/store/certificate_records.h"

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
// ---- The certificate store -------------------------------------------------
// A store keeps the participants' certificates, CA certificates, revoked
// certificates, CRLs, trust settings and pending requests in a directory
// named by distinguished names ("C=..;O=..;CN=.."), reached through a
// carrier: 3 the in-process file-backed directory (host: its folder, port:
// the base name of its files); 0 TCP to a directory server; 1 and 2 the
// local socket of the store server. A handle is used by one thread at a
// time. Outputs given with a pointer to their length take the capacity in it
// and get the length written (or needed, with 347) back; a null output with
// a length pointer asks for the length. Certificates are handed out in the
// records of certkit/store/certificate_records.h.

#define CERTKIT_TRUST_FIELD 256
#define CERTKIT_TIME_FIELD 16

using CertkitStore = CertStore*;

// Creates the handle and registers the calling thread: 301 null `store`,
// 302 memory, 320 when the thread cannot be registered.
int CrtOpenStore(int carrier_type, CertkitProv prov, int placement_mode, uint8_t reserved_byte,
                 int reserved, CertkitStore* store);
// Keeps the texts (user and password may be null), makes the carrier and
// binds the persistent client of the read operations (353 when it fails).
int CrtSetStoreProperty(CertkitStore store, int placement_mode, const char* host, const char* port,
                        const char* user, const char* password);
// Proxy of the TCP carrier, taken when CrtSetStoreProperty makes it.
// `flags` bit 0: local addresses through the proxy too; bit 1: the proxy
// resolves the target name. 24 for settings the carrier refuses (a type
// outside 0..4, a text longer than its field); nothing is kept then.
int CrtSetProxy(CertkitStore store, int type, const char* host, const char* port, const char* user,
                const char* password, const char* direct_hosts, int flags);
// 0 when the directory answers for the root entry, else 360.
int IsLDAPexist(CertkitStore store);
// Unbinds, releases the thread's registration, frees the handle and sets
// `*store` to null (320 for a null handle, 321 when the release fails).
int CrtCloseStore(CertkitStore* store);
int CreateUserStore(CertkitStore store, const char* owner);
int AddOwnerName(CertkitStore store, const char* name, const char* owner);
int GetOwnerName(CertkitStore store, const char* name, char* owner, uint32_t* owner_length);
int GetModifyTime(CertkitStore store, const char* name, char* time, uint32_t* time_length);
// "C=%s;" of the country of the owner name of the store (the root entry's
// `owner` in placement mode 1, else that of `name`), the group under which
// the owner's participants are found and pruned; 360 when there is no owner
// name with a country.
int GetOwnerCountryGroup(CertkitStore store, const char* name, char* group, uint32_t* group_length);

int AddCertificate(CertkitStore store, const uint8_t* der, uint32_t length);
int AddCACertificate(CertkitStore store, const char* name, const uint8_t* der, uint32_t length);
int AddCAOldCertificate(CertkitStore store, const char* name, const uint8_t* der, uint32_t length);
int AddCANewOld(CertkitStore store, const char* name, const uint8_t* der, uint32_t length);
int AddCAOldNew(CertkitStore store, const char* name, const uint8_t* der, uint32_t length);
int AddUserRequest(CertkitStore store, int kind, const char* name, const uint8_t* data,
                   uint32_t length);
int AddCRL(CertkitStore store, const char* issuer, const uint8_t* der, uint32_t length);
// Hosts are dotted IPv4 addresses (empty allowed); another text is 395.
int AddTrustNode(CertkitStore store, const char* organization, const char* trust_name,
                 const char* ca_trust_name, const char* ldap_host, const char* ldap_port,
                 const char* crl_host, const char* crl_port);
// The six trust values, each into a field of CERTKIT_TRUST_FIELD bytes (any
// output may be null); `*count` becomes the number of values found.
int GetTrustNode(CertkitStore store, const char* organization, uint32_t* count, char* trust_name,
                 char* ca_trust_name, char* ldap_host, char* ldap_port, char* crl_host,
                 char* crl_port);
int DelTrustNode(CertkitStore store, const char* organization);
// kind 0: user certificates, 1: CA certificates.
int DelCertificate(CertkitStore store, const char* name, int kind, const uint8_t* der,
                   uint32_t length);
int RevCertificate(CertkitStore store, int reason, const uint8_t* der, uint32_t length);
int DelRevokedNode(CertkitStore store, const char* name, const uint8_t* crl, uint32_t length);
// Removes the user certificates not valid at `time` (null: now) under the
// group; an entry goes only when none of its certificates remains.
int DelInvalidNode(CertkitStore store, const char* group, const char* time, int reserved);
int DelNode(CertkitStore store, const char* name);
int killZombi(CertkitStore store, const char* name);

int GetMYCertificate(CertkitStore store, const char* name, uint32_t key_spec, int ca, uint8_t* out,
                     uint32_t* out_length);
int GetNumberCertificate(CertkitStore store, const char* name, const uint8_t* serial,
                         uint32_t serial_length, int revoked, uint8_t* out, uint32_t* out_length);
int GetNameCertificate(CertkitStore store, const char* name, const char* key_oid, int revoked,
                       uint8_t* out, uint32_t* out_length);
int GetCACertificateNum(CertkitStore store, const char* name, const uint8_t* serial,
                        uint32_t serial_length, int reserved, uint8_t* out, uint32_t* out_length);
int GetCACertificateKey(CertkitStore store, const char* name, const char* key_oid, int valid,
                        uint8_t* out, uint32_t* out_length);
int GetCAOldCertificate(CertkitStore store, const char* name, const uint8_t* serial,
                        uint32_t serial_length, int reserved, uint8_t* out, uint32_t* out_length);
int GetCANewOld(CertkitStore store, const char* name, const uint8_t* serial, uint32_t serial_length,
                int reserved, uint8_t* out, uint32_t* out_length);
int GetCAOldNew(CertkitStore store, const char* name, const uint8_t* serial, uint32_t serial_length,
                int reserved, uint8_t* out, uint32_t* out_length);
int GetCurrentCRL(CertkitStore store, const char* issuer, uint8_t* out, uint32_t* out_length);

// Certificates of a group: `*count` is the number wanted on entry (0: all)
// and the number returned; `certificates[i]` has the capacity
// `lengths[i]` and gets the length back (null arrays only count).
int GetGroupCertificate(CertkitStore store, const char* group, const uint8_t* filter,
                        uint32_t filter_length, uint32_t alg_class, const char* time, int valid,
                        int revoked, uint32_t* count, uint8_t* const* certificates,
                        uint32_t* lengths);
int StartGroupCertificate(CertkitStore store, const char* group, const uint8_t* filter,
                          uint32_t filter_length, int revoked);
// The next batch of the search StartGroupCertificate opened; `*count` 0
// when it has ended.
int NextGroupCertificate(CertkitStore store, uint32_t alg_class, const char* time, int valid,
                         uint32_t* count, uint8_t* const* certificates, uint32_t* lengths);
// Revoked certificates of the group with key algorithm `key_oid` (null:
// any), revoked at or before `revoked_before` (null: any time) and still
// valid at `valid_at` (null: any); each with its revocation date and
// validity bounds (fields of CERTKIT_TIME_FIELD bytes) and reason.
int GetGroupRevoke(CertkitStore store, const char* group, const char* key_oid,
                   const char* revoked_before, const char* valid_at, uint32_t* count,
                   uint8_t* const* certificates, uint32_t* lengths, char* revoke_dates,
                   char* valid_from, char* valid_to, int* reasons);
int GetGroupCA(CertkitStore store, const char* group, const char* time, int valid, uint32_t* count,
               uint8_t* const* certificates, uint32_t* lengths);
// Common names below a group, a page at a time: `*count` is the page size
// (1024 when 0) and becomes the number of names written, each into a field
// of `name_field` bytes of `names` (347 when one does not fit); the filter
// of the names numbered so far goes into `filter` of capacity
// `*filter_length`.
int GetDName(CertkitStore store, const char* group, int scope, uint32_t offset, uint32_t* count,
             char* names, uint32_t name_field, uint8_t* filter, uint32_t* filter_length);
// Stored requests of `kind`: `*count` is the number of slots on entry and
// the number returned; `requests[i]` has the capacity `lengths[i]`.
int GetUserRequest(CertkitStore store, int kind, const char* name, const char* transaction_id,
                   const char* owner, const char* time_from, const char* time_to, uint32_t* count,
                   uint8_t* const* requests, uint32_t* lengths);

int GetCertificateCollection(CertkitStore store, CertkitStore second_store, const char* key_oid,
                             uint32_t count, const char* const* names,
                             CertificateCollection** collection);
int GetCertificateCollectionEx(CertkitStore store, uint32_t count, const uint8_t* const* ders,
                               const uint32_t* lengths, CertificateCollection** collection);
int GetCertificateCollectionCount(const CertificateCollection* collection);
int FreeCertificateCollection(CertificateCollection** collection);

// Observations of the library's thread table: slots in use, and the counts
// of open TCP and local-socket stores of the calling thread's slot (-1 when
// it has none).
int CrtThreadSlots(int* used, int* slot, int* tcp_stores, int* local_stores);

// ---- Inspection and single checks of certificates and CRLs --------------
// Every function takes a store handle (320 when null) whose provider does
// the signature and key checks (324 without one). Certificates and CRLs
// are DER; 347 when a certificate does not parse, 348 for a CRL. Names are
// "C=%s; O=%s; CN=%s" in fields of CERTKIT_NAME_FIELD bytes, times
// "YYYYMMDDhhmmssZ" in fields of CERTKIT_TIME_FIELD bytes; a value that
// does not fit its field gives 347 and is not written. Outputs that may be
// null are skipped when they are.

#define CERTKIT_NAME_FIELD 256
#define CERTKIT_ADDRESS_FIELD 128
#define CERTKIT_SERIAL_FIELD 64
#define CERTKIT_ALT_KIND_FIELD 32
#define CERTKIT_ALT_NAME_FIELD 260

int GetCertificateContext(CertkitStore store, const uint8_t* der, uint32_t length,
                          CertificateContext** context);
int ReleaseCertificateContext(CertificateContext** context);
int GetCRLContext(CertkitStore store, const uint8_t* der, uint32_t length, CRLContext** context);
int ReleaseCRLContext(CRLContext** context);

int GetCertSubjectInfo(CertkitStore store, const uint8_t* der, uint32_t length, char* common_name,
                       char* name);
int GetCertIssuerInfo(CertkitStore store, const uint8_t* der, uint32_t length, char* common_name,
                      char* name);
int GetCertValidInfo(CertkitStore store, const uint8_t* der, uint32_t length, char* not_before,
                     char* not_after);
// The PUBLICKEYBLOB (capacity in `*key_length`) and its algorithm OID (a
// field of CERTKIT_OID_FIELD bytes).
int GetCertSubjectKey(CertkitStore store, const uint8_t* der, uint32_t length, uint8_t* key,
                      char* algorithm, uint32_t* key_length);
int GetCertSubjectNumber(CertkitStore store, const uint8_t* der, uint32_t length, uint8_t* out,
                         uint32_t* out_length);
// The authority key identifier: keyIdentifier, else authorityCertSerialNumber.
int GetCertIssuerNumber(CertkitStore store, const uint8_t* der, uint32_t length, uint8_t* out,
                        uint32_t* out_length);
// Dotted IPv4 texts in fields of CERTKIT_ADDRESS_FIELD bytes, each left
// untouched when the certificate names no such address.
int GetDistributionPoint(CertkitStore store, const uint8_t* der, uint32_t length,
                         char* authority_address, char* crl_address);
// The certificate policies: `*count` slots on entry, the number of policies
// on return (347 when more than the slots); each text into a field of
// `field_size` bytes of its array. The two notice arrays are filled only
// when both are given. 365 for a certificate without extensions.
int GetCertIssuerPolicy(CertkitStore store, const uint8_t* der, uint32_t length, uint32_t* count,
                        char* oids, char* cps, char* notice_organizations, char* notice_texts,
                        uint32_t field_size);
// The otherName entries of subjectAltName (at most 8): type-id OID texts in
// fields of CERTKIT_ALT_KIND_FIELD bytes, value texts in fields of
// CERTKIT_ALT_NAME_FIELD bytes; `*count` slots on entry, entries written on
// return. A value that is not a text or does not fit its field is skipped.
int GetCertAltName(CertkitStore store, const uint8_t* der, uint32_t length, uint32_t* count,
                   char* kinds, char* values);

// 0 when the CRL has no number.
int GetCRLnumber(CertkitStore store, const uint8_t* der, uint32_t length, uint32_t* number);
// nextUpdate empty when the CRL has none.
int GetCRLUpDates(CertkitStore store, const uint8_t* der, uint32_t length, char* this_update,
                  char* next_update);
int GetCRLIssuerInfo(CertkitStore store, const uint8_t* der, uint32_t length, char* name);
int GetCRLIssuerNumber(CertkitStore store, const uint8_t* der, uint32_t length, uint8_t* out,
                       uint32_t* out_length);
// The issuer alternative name's first URI as a name, into `name` of
// `name_size` bytes (empty when there is none).
int GetCRLalterName(CertkitStore store, const uint8_t* der, uint32_t length, char* name,
                    uint32_t name_size);
// The revoked entries: `*count` slots on entry, the number of entries on
// return (347 when more than the slots and an array is given); dates as they
// stand in fields of CERTKIT_TIME_FIELD bytes, serials in fields of
// CERTKIT_SERIAL_FIELD bytes with their lengths.
int GetSerialNumberFromCRL(CertkitStore store, const uint8_t* der, uint32_t length, uint32_t* count,
                           char* dates, uint8_t* serials, uint32_t* serial_lengths);

// 0 when notBefore <= time <= notAfter, else 326 (301: not a time text).
int CrtVerifyTimeValidity(CertkitStore store, const char* time, const uint8_t* der,
                          uint32_t length);
// 0 when thisUpdate <= time <= nextUpdate, else 329; a CRL without
// nextUpdate is never current.
int CRLVerifyTimeValidity(CertkitStore store, const char* time, const uint8_t* der,
                          uint32_t length);
// `*order` 1 when the first CRL is the current one, -1 when the second is.
int CrtCompareCRL(CertkitStore store, const uint8_t* first, uint32_t first_length,
                  const uint8_t* second, uint32_t second_length, int* order);
// 327 when the CRL lists the certificate.
int CrtVerifyCRLRevocation(CertkitStore store, const uint8_t* certificate,
                           uint32_t certificate_length, const uint8_t* crl, uint32_t crl_length);
// The reason code, revocation date and invalidity date of the
// certificate's entry; 0 and empty texts when it is not listed.
int CrtGetRevocationReason(CertkitStore store, const uint8_t* certificate,
                           uint32_t certificate_length, const uint8_t* crl, uint32_t crl_length,
                           uint32_t* reason, char* revocation_date, char* invalidity_date);
// 306 when the certificate's signature algorithm is not the CA key's, 374
// when its authority key identifier is not the CA's serial number.
int CrtVerifySubjectCertificate(CertkitStore store, const uint8_t* certificate,
                                uint32_t certificate_length, const uint8_t* ca, uint32_t ca_length);
// Signature checks: 340 (certificate), 341 (CRL), 325 (root) when the
// signature does not verify in the order this system writes it.
int CrptVerifyCertificateSignature(CertkitStore store, const uint8_t* certificate,
                                   uint32_t certificate_length, const uint8_t* ca,
                                   uint32_t ca_length);
int CrptVerifyCRLSignature(CertkitStore store, const uint8_t* crl, uint32_t crl_length,
                           const uint8_t* ca, uint32_t ca_length);
int CrptVerifyRootSignature(CertkitStore store, const uint8_t* certificate,
                            uint32_t certificate_length);
// 0 when the authority key identifier is the certificate's own serial.
int CrtVerifyIsRoot(CertkitStore store, const uint8_t* certificate, uint32_t certificate_length);
// 0 when basicConstraints says cA; `*path_length` its constraint or -1.
int CrtVerifyIsCA(CertkitStore store, const uint8_t* certificate, uint32_t certificate_length,
                  int* path_length);
// The key spec of the certificate's key (305 for a key of no class) and 0
// when the own public key of that spec is the certificate's key, else 397.
int CrtKeyCompare(CertkitStore store, const uint8_t* certificate, uint32_t certificate_length,
                  uint32_t* key_spec);

// Time texts in fields of CERTKIT_TIME_FIELD bytes: now, now plus hours,
// and a text plus hours in place (301 when it is not a time text).
int GetTime(char* out);
int GetTimePlusHour(char* out, int hours);
int SetTimePlusHour(char* text, int hours);

// ---- Certificate chains ----------------------------------------------------
// A chain climbs from a certificate through the CA certificates of the
// first store (as far as its levels-above numbers say) to a root the second
// store holds; trust comes from the second store only. It carries the
// current CRL of every level unless opened with a non-zero CRL flag.
// Results: 374 no trusted root (or a loop, or a parent that is no CA), 344
// a level's CRL missing, 322 nothing built, 396 no chain; validation as
// below, the first failure ends it.
#define CERTKIT_MAX_CHAIN 7

struct CertificateChain;  // opaque

// What GetCertificateChain hands out: the chain's records, valid until the
// chain changes or is freed.
struct CertificateChainView {
  uint32_t certificate_count;
  CertificateContext* certificates[CERTKIT_MAX_CHAIN];  // from the first up to the root
  uint32_t cross_count;
  CertificateContext* cross[CERTKIT_MAX_CHAIN];  // per level; may be null
  uint32_t crl_count;
  CRLContext* crls[CERTKIT_MAX_CHAIN];  // the CRL of each level's issuer
};

int OpenCertificateChain(CertkitStore checker, CertkitStore first, CertkitStore second,
                         int reserved, int crl_flag, CertificateChain** chain);
// Builds the chain of `certificate`; with `flag` 0 a chain of the same CA
// whose CRL is still current keeps everything but its first entry.
int SetCertificateChain(CertificateChain* chain, const CertificateContext* certificate, int flag);
// A chain of `certificate` under `ca` (which must be a root the second
// store holds) with `crl` as the CA's CRL (null for a chain without CRLs).
int SetCertificateChainEx(CertificateChain* chain, const CertificateContext* certificate,
                          const CertificateContext* ca, const CRLContext* crl, int reserved);
int GetCertificateChain(CertificateChain* chain, CertificateChainView* out);
// At `time`: the first certificate valid (326 after, 398 before), each link
// by identifier (374) with the parent valid when the child became valid
// (328), cross certificates valid (326), with `verify_flag` 1 every
// signature (340, 341), every CRL current (329), no certificate revoked
// (327), and with `verify_flag` 1 the root's own signature (325).
int VerifyCertificateChain(CertificateChain* chain, const char* time, int verify_flag);
// The same checks for another certificate of the chain's first CA.
int VerifyFastCertificate(CertificateChain* chain, const CertificateContext* certificate,
                          const char* time, int verify_flag);
int FreeCertificateChain(CertificateChain** chain);
// The CA certificate of `certificate` from `first`, else `second`.
int GetCACertificateContext(CertkitStore checker, CertkitStore first, CertkitStore second,
                            const CertificateContext* certificate, CertificateContext** ca);
// Validates every certificate of a collection: a chain of the first, then
// each further one with it; `statuses` (one per certificate) start at 326.
int VerifyCertificateCollection(const CertificateCollection* collection, CertkitStore first,
                                CertkitStore second, int reserved, int crl_flag, const char* time,
                                int verify_flag, int* statuses);

// ---- CMS messages ----------------------------------------------------------
// Messages are CMS ContentInfo in DER (certkit/cms/FORMAT.md). A message
// context is opened on a provider context (CSPOpenContext) and used by one
// thread at a time; the producing and consuming functions also hold the
// library-wide lock "APITRUSTCLIMUTEX" (399 when it cannot be had in 600 s).
// Every output is bounded: a buffer given with a pointer to its length
// takes its capacity there and gets the length written or needed back (347
// when it does not fit, nothing written past it; a null buffer asks for the
// length); a text goes into a field of the size named here (347 when it
// does not fit). Names are "C=%s;O=%s;CN=%s". Arrays of per-signer,
// per-certificate or per-name outputs take their number of slots in the
// count on entry where a count is given (347 when the message has more),
// else (VerifySignMessage) as many slots as MessageKeysCount gives.
#define CERTKIT_CMS_NAME_FIELD 256
#define CERTKIT_CMS_TIME_FIELD 16
#define CERTKIT_CMS_DESCRIPTION_FIELD 256

struct CmsMessage;  // opaque
struct CmsAuth;     // opaque

// Open: 301 for a null `context`, 302 memory; Close sets `*context` to null.
int SignMsgOpen(CertkitProv prov, int reserved, CmsMessage** context);
int CrptMsgOpen(CertkitProv prov, int reserved, CmsMessage** context);
int HashMsgOpen(CertkitProv prov, int reserved, CmsMessage** context);
int ImitMsgOpen(CertkitProv prov, int reserved, CmsMessage** context);
int AuthMsgOpen(CertkitProv prov, int reserved, CmsAuth** context);
int SignMsgClose(CmsMessage** context);
int CrptMsgClose(CmsMessage** context);
int HashMsgClose(CmsMessage** context);
int ImitMsgClose(CmsMessage** context);
int AuthMsgClose(CmsAuth** context);
// When the last provider call started and ended (any output may be null).
int CryptMsgTime(const CmsMessage* context, int32_t* start_seconds, int16_t* start_milliseconds,
                 int32_t* end_seconds, int16_t* end_milliseconds);

// SignedData of `data`, or one more signer of `data` when it is a
// SignedData (376 for another CMS type). `attributes_unsigned`: bit 0 puts
// the attributes unsigned and signs the content itself; bit 1 leaves the
// content out of the message (detached). A null `out` asks for an upper
// bound of the size.
int SignMessage(CmsMessage* context, CertkitStore store, const CertificateContext* signer,
                const char* digest_oid, const char* signature_oid, const char* content_type,
                uint8_t attributes_unsigned, const uint8_t* data, uint32_t length,
                const char* description, int include_certificate, uint8_t* out,
                uint32_t* out_length);
// Each signer's status (0, 307 signature, 313 digest, 339 no candidate
// certificate, 376 structure or signed attributes without messageDigest),
// name (fields of CERTKIT_CMS_NAME_FIELD), signing time, description and
// content type (fields of CERTKIT_OID_FIELD); any array may be null. The
// content goes into `content`; for a message without content (detached)
// `content` holds the content to check on entry, `*content_length` long.
int VerifySignMessage(CmsMessage* context, const CertificateCollection* candidates,
                      const uint8_t* message, uint32_t length, int verify, char* const* names,
                      char* const* times, char* const* descriptions, uint8_t* content,
                      uint32_t* content_length, char* const* content_types, int* statuses);
// EnvelopedData for the recipients' public keys (null entries skipped).
int CryptMessage(CmsMessage* context, const CertificateCollection* recipients,
                 const CertificateContext* sender, const char* cipher_oid, const char* content_type,
                 int reserved, const uint8_t* data, uint32_t length, const char* description,
                 int include_certificate, uint8_t* out, uint32_t* out_length);
// 332 when no encrypted key is the own one, 339 when the first sender's
// serial is not the originator's. The sender name comes from the message's
// unprotected attributes: it is what the sender claims, not proven
// (MessageNameSource).
int DecryptMessage(CmsMessage* context, const CertificateCollection* senders,
                   const CertificateContext* own, int reserved, const uint8_t* message,
                   uint32_t length, char* sender_name, char* signing_time, char* description,
                   uint8_t* content, uint32_t* content_length);
int ImitMessage(CmsMessage* context, const CertificateCollection* recipients,
                const CertificateContext* sender, const char* key_oid, const char* digest_oid,
                const char* mac_oid, const char* content_type, int reserved, const uint8_t* data,
                uint32_t length, const char* description, int include_certificate, uint8_t* out,
                uint32_t* out_length);
// `*status`: 0, 313 digest, 314 MAC, 339 a MAC check asked without the
// sender's key, 376 attributes without messageDigest. A non-zero status is
// also the result, so that a failed check never reads as success.
int DeimitMessage(CmsMessage* context, const CertificateCollection* senders,
                  const CertificateContext* own, int reserved, const uint8_t* message,
                  uint32_t length, int verify, char* sender_name, char* signing_time,
                  char* description, uint8_t* content, uint32_t* content_length, int* status);
int HashMessage(CmsMessage* context, const char* digest_oid, const char* content_type, int reserved,
                const uint8_t* data, uint32_t length, int reserved2, uint8_t* out,
                uint32_t* out_length);
int VerifyHashMessage(CmsMessage* context, const uint8_t* message, uint32_t length,
                      uint8_t reserved, uint8_t* content, uint32_t* content_length,
                      char* content_type, int* status);

// The authentication token: AuthMsgSet makes one with a fresh challenge,
// AuthMsgDone reads a peer's token (the peer name into a field of
// CERTKIT_CMS_NAME_FIELD; blob C stays the context's until its next call),
// AuthMsgVerify checks a token's challenge against the last one made (314).
int AuthMsgSet(CmsAuth* context, const char* owner, const uint8_t* a, uint32_t a_length,
               const uint8_t* b, uint32_t b_length, const uint8_t* c, uint32_t c_length,
               uint8_t* token, uint32_t* token_length);
int AuthMsgDone(CmsAuth* context, const uint8_t* token, uint32_t token_length, char* peer_name,
                uint8_t* a, uint32_t* a_length, uint8_t* b, uint32_t* b_length, const uint8_t** c,
                uint32_t* c_length);
int AuthMsgVerify(CmsAuth* context, const uint8_t* token, uint32_t token_length);

// Information about a message without opening it.
int MessageType(const uint8_t* message, uint32_t length, int* type);
int MessageKeysCount(const uint8_t* message, uint32_t length, uint32_t* count);
int MessageInfo(const uint8_t* message, uint32_t length, uint8_t* has_certificates,
                char* signing_time);
int MessageDigest(const uint8_t* message, uint32_t length, uint8_t* out, uint32_t* out_length);
int MessageSignature(const uint8_t* message, uint32_t length, uint8_t* out, uint32_t* out_length);
int MessageCert(const uint8_t* message, uint32_t length, uint32_t* count,
                uint8_t* const* certificates, uint32_t* lengths);
// Serials (lengths give each slot's capacity) and issuer names (fields of
// CERTKIT_CMS_NAME_FIELD) of the signers, or of the originator.
int MessageSender(const uint8_t* message, uint32_t length, uint32_t* count, uint8_t* const* serials,
                  uint32_t* lengths, char* const* issuers);
int MessageRecip(const uint8_t* message, uint32_t length, uint32_t* count, uint8_t* const* serials,
                 uint32_t* lengths);
int MessageEncryptedKey(const uint8_t* message, uint32_t length, char* algorithm, uint32_t* count,
                        uint8_t* const* keys, uint32_t* lengths);
int MessageName(const uint8_t* message, uint32_t length, uint32_t* sender_count,
                char* const* sender_names, uint32_t* recipient_count, char* const* recipient_names);
// Where each sender name of MessageName came from.
#define CERTKIT_NAME_FROM_CERTIFICATE 0    // a certificate the message carries
#define CERTKIT_NAME_FROM_SIGNED 1         // the first signer's signed attributes
#define CERTKIT_NAME_FROM_UNSIGNED 2       // a signer's unsigned attributes: not proven
#define CERTKIT_NAME_FROM_UNPROTECTED 3    // an enveloped message's attributes: not proven
#define CERTKIT_NAME_FROM_AUTHENTICATED 4  // a MAC message's attributes (proven by the MAC)
int MessageNameSource(const uint8_t* message, uint32_t length, uint32_t* count, int* sources);
int GetMessageCertificate(CertkitStore store, const uint8_t* message, uint32_t length,
                          CertificateCollection** collection);

// Two upper-case hexadecimal digits per byte (`out` holds 2 x length + 1
// with its NUL), and back (`length` digits, an even number; 315 for a
// character that is no digit).
int BinToHex(const uint8_t* data, uint32_t length, char* out);
int HexToBin(const char* text, uint32_t length, uint8_t* out);
// The text of a library code: a constant text, or a text formatted into
// storage of the calling thread, valid until its next call.
const char* ErrorString(int code);
}

#endif  // VELT_CERTKIT_CERTKIT_EXPORTS_H_
