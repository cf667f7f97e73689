// The functions libtrustcli.so exports, with the records its callers fill.
// The delivery service loads the library with dlopen and binds each
// function by name.
//
// Every function that returns an int returns a library code: 0 on success,
// 300-399 as GetErrorString describes, or a code of libcertkit.so passed
// through. No exception leaves the library. Handles are opaque: a create
// function hands one out, the matching destroy function frees it and clears
// the caller's variable. A ClientContext may be shared by threads (the
// calls that change it take its own lock); a CryptSession is used by one
// thread at a time.
#ifndef VELT_TRUSTCLI_TRUSTCLI_EXPORTS_H_
#define VELT_TRUSTCLI_TRUSTCLI_EXPORTS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ClientContext;
struct CryptSession;

// ---- Process-wide settings ----------------------------------------------
// The container key is the provider's encoded key container (both private
// keys in clear); it is kept in memory that is zeroed when it is replaced,
// at DeinitClient of the last context and at unload.
#define TRUSTCLI_CONTAINER_KEY_MAX 2112
#define TRUSTCLI_NEW_CONTAINER_KEY_MAX 1024

// Null `name` selects "YVS94425". A key longer than
// TRUSTCLI_CONTAINER_KEY_MAX is refused whole (338; the kept key is wiped,
// so InitClient refuses too); 315 for a name of 512 bytes or more.
int setKeyParam(const char* name, const uint8_t* key, uint32_t key_length);
// The new container key made by a request for new keys: copied when
// `out` is given, its length stored when `length` is.
void getKeyParam(uint8_t* out, uint32_t* length);
uint8_t setInversed(uint8_t flag);
int setVerifyLevel(struct CryptSession* session, int level);
int getContainersName(uint32_t* count, void* ignored);
int getKeyAlgId(void* ignored, uint32_t* alg_id);

// ---- Handles ------------------------------------------------------------
// `store_path`: the store root; its folders ROOT, CA, LOCAL, MY and ARCH
// are derived from it ("/" joins; one trailing "/" or "\" is dropped). A
// path of 4,096 bytes or more, or with control characters, is refused
// (315). 338 when the container key is shorter than 32 bytes; 338/373 when
// only the keyed provider context failed (the context is handed out all
// the same and must be released).
int InitClient(int provider_type, const char* key_container, const char* store_path,
               const char* owner_name, uint8_t init_flag, struct ClientContext** out);
int DeinitClient(struct ClientContext** context);
int InitCrypt(struct ClientContext* context, const char* store_root, struct CryptSession** out);
int DeinitCrypt(struct CryptSession** session);
// 0 when the store's ROOT folder answers.
int AccessStore(struct ClientContext* context);
// Kind 1 container name, 2 medium name, 3 medium code (decimal), 4 profile
// URL, into `out` of at least TRUSTCLI_TEXT_FIELD bytes.
#define TRUSTCLI_TEXT_FIELD 256
int GetContainerNameEx(struct ClientContext* context, int kind, char* out);

// ---- Time and texts -----------------------------------------------------
// Local time "YYYYMMDDhhmmss+hhmm" (its offset from universal time) and
// universal time "YYYYMMDDhhmmssZ", into the caller's `out` of `size`
// bytes; `out` is returned, or null when it is null or too small.
#define TRUSTCLI_LOCAL_TIME_FIELD 20
#define TRUSTCLI_GMT_TIME_FIELD 16
char* GetTimeLocal(char* out, uint32_t size);
char* GetTimeGMT(char* out, uint32_t size);
// The text of a code, in storage of the calling thread valid until its next
// call.
const char* GetErrorString(int code);
int IsRegistryLib(void);
int IsOnlineMode(void);
int IsArbitrLib(void);

// ---- Certificate store and state ----------------------------------------
struct CertInfoRecord {
  char subject[256];
  char valid_from[16];
  char valid_to[16];
  char issuer[256];
  char distribution_point[32];
  char key_alg_oid[32];
  uint8_t serial[64];
  uint32_t serial_length;
  uint8_t issuer_serial[64];
  uint32_t issuer_serial_length;
  uint8_t public_key[1024];
  uint32_t public_key_length;
  uint8_t body[2048];
  uint32_t body_length;
};

struct CrlInfoRecord {
  char this_update[16];
  char next_update[16];
  uint32_t number;
  char issuer[256];
  char alternative_name[256];
  uint8_t issuer_serial[64];
  uint32_t issuer_serial_length;
};

// Store selectors: 1 MY, 2 CA, 3 ROOT, 4 LOCAL (others 320).
int VerifyCertCRL(struct ClientContext* context);
int GetOwnerValid(struct ClientContext* context, char* from, char* to);
int GetCAValid(struct ClientContext* context, char* from, char* to);
int GetCRLValid(struct ClientContext* context, uint32_t* number, char* this_update,
                char* next_update);
// "C=%s;O=%s;CN=%s" into `out` of at least TRUSTCLI_TEXT_FIELD bytes.
int GetOwnerKeyName(struct ClientContext* context, char* out);
int GetOwnerKeyNum(struct ClientContext* context, int kind, uint8_t* out, uint32_t* length);
// `*count` is the capacity of `records` on entry (when they are given) and
// the number of certificates found on return; at most the capacity of
// records is filled.
int GetCertificateInfo(struct ClientContext* context, int selector, const char* name,
                       const char* alg_oid, uint32_t* count, struct CertInfoRecord* records);
int GetCRLInfo(struct ClientContext* context, int selector, const char* issuer, uint8_t* out,
               uint32_t* length);
int GetArchCertInfo(void* ignored, const uint8_t* body, uint32_t length,
                    struct CertInfoRecord* record);
int GetArchCRLInfo(void* ignored, const uint8_t* body, uint32_t length,
                   struct CrlInfoRecord* record);
int GetArchCertificate(struct ClientContext* context, void* a2, const char* alg_oid, void* a4,
                       void* a5, uint32_t* count, void* a7, void* a8);
int GetCertificatePolicy(struct ClientContext* context, void* a2, void* a3, uint32_t* count);
int GetCertificateAltName(struct ClientContext* context, void* a2, void* a3, uint32_t* count);
// The single checks: 0 only when the check was made and passed.
int VerifCertSign(struct ClientContext* context, const uint8_t* body, uint32_t length,
                  const uint8_t* issuer, uint32_t issuer_length);
int VerifCRLSign(struct ClientContext* context, const uint8_t* body, uint32_t length,
                 const uint8_t* issuer, uint32_t issuer_length);
int VerifRootSign(struct ClientContext* context, const uint8_t* body, uint32_t length);
// The three trailing arguments are not used.
int CheckCertRevoke(struct ClientContext* context, const uint8_t* body, uint32_t length,
                    const uint8_t* crl, uint32_t crl_length, void* a6, void* a7, void* a8);
int DelOutOfStore(struct ClientContext* context, int selector, const char* name);
int CreateLocalStore(struct ClientContext* context, const char* owner_name, const char* path);
int AddCertOffline(struct ClientContext* context, const uint8_t* body, uint32_t length);
int AddCRLOffline(struct ClientContext* context, const uint8_t* body, uint32_t length);

// ---- Data protection ----------------------------------------------------
// A producing call with a null `out` is a size query: `*out_length` gets an
// upper bound and 0 is returned. Otherwise `*out_length` is the capacity of
// `out` on entry and the bytes written on success (0 on failure). Content
// is typed id-data. Per-signer outputs (names, times, descriptions) are
// arrays of fields of 256, 16 and 256 bytes, one per signer; null arrays
// are skipped.
#define TRUSTCLI_CONTENT_NAME "VELT"
int SignData(struct ClientContext* context, struct CryptSession* session, const uint8_t* data,
             uint32_t length, const char* name, uint8_t* out, uint32_t* out_length);
// With `statuses` (one per certificate the message carries) the
// certificates' statuses go there and the result is the signature's; without
// it the first failing certificate's status is the result.
int VerifySignData(struct ClientContext* context, struct CryptSession* session,
                   const uint8_t* message, uint32_t length, char* const* names, char* const* times,
                   char* const* descriptions, uint8_t* out, uint32_t* out_length, int* statuses);
// `names`: `count` recipient names; without them the session's collection
// (AddCertToCollection) is used. A named recipient the stores do not hold is
// refused (392). `statuses[1..n-1]` get the other recipients' statuses.
int CryptData(struct ClientContext* context, struct CryptSession* session, const uint8_t* data,
              uint32_t length, const char* name, int count, const char* const* names,
              const char* alg_oid, uint8_t* out, uint32_t* out_length, int* statuses);
int DecryptData(struct ClientContext* context, struct CryptSession* session, const uint8_t* message,
                uint32_t length, char* sender_name, char* signing_time, char* description,
                uint8_t* out, uint32_t* out_length, int* sender_status);
// The three steps: the challenge, the peer's answer (the challenger's name,
// when `sender_name` is given, into 256 bytes) and its check on the
// challenger. VerifyAuthentic refuses an answer without a sender
// certificate (355), returns a failed MAC check's status, and requires the
// answering name to be the sender certificate's subject by country,
// organisation and common name (339); a name given in `sender_name` on
// entry is the node expected, compared the same way. `sender_name` gets the
// answering name.
int SetAuthentic(struct ClientContext* context, struct CryptSession* session, void* ignored,
                 uint8_t* out, uint32_t* out_length);
int DoneAuthentic(struct ClientContext* context, struct CryptSession* session,
                  const uint8_t* challenge, uint32_t length, const char* alg_oid, char* sender_name,
                  uint8_t* out, uint32_t* out_length);
int VerifyAuthentic(struct ClientContext* context, struct CryptSession* session,
                    const uint8_t* answer, uint32_t length, char* sender_name, char* signing_time,
                    int* sender_status);
int AddCertToCollection(struct CryptSession* session, int count, const uint8_t* const* bodies,
                        const uint32_t* lengths);
int AddOwnerCertToCollect(struct CryptSession* session, const uint8_t* body, uint32_t length);

// Inspection of received messages (certkit's Message* functions).
int CMSMessageInfo(struct ClientContext* context, const uint8_t* message, uint32_t length,
                   uint32_t* sender_count, char* const* sender_names, uint32_t* recipient_count,
                   char* const* recipient_names, char* signing_time, uint8_t* signature,
                   uint32_t* signature_length, int* type);
int CMSMessageKey(struct ClientContext* context, const uint8_t* message, uint32_t length,
                  uint32_t* count, uint8_t* has_certificates, uint8_t* const* certificates,
                  uint32_t* certificate_lengths, uint8_t* const* serials, uint32_t* serial_lengths,
                  char* const* issuers);
int CMSMessageRecip(struct ClientContext* context, const uint8_t* message, uint32_t length,
                    uint32_t* count, uint8_t* const* serials, uint32_t* serial_lengths);
int CryptMessageOID(struct ClientContext* context, const uint8_t* message, uint32_t length,
                    char* oid);
int CMSBinToHex(struct ClientContext* context, const uint8_t* bytes, uint32_t length, char* text);
// Kind 1 signature, 2 data encryption, 3 hash, 4 key exchange algorithms.
int AlgOIDInfo(struct ClientContext* context, int kind, uint32_t* count, char* names, char* oids);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VELT_TRUSTCLI_TRUSTCLI_EXPORTS_H_
