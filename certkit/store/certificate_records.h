// The records in which the library hands certificates and CRLs to its
// callers: CertificateContext, CRLContext and CertificateCollection, laid
// out field by field as the PKI client library reads them (fixed fields,
// texts NUL-terminated). Only the library creates and releases them.
//
// Filling a record from the DER happens in one place (FillCertificateContext,
// FillCrlContext): a value that does not fit its fixed field is refused
// with 347 (certificate) or 348 (CRL), never cut or copied past the field.
// Stateless functions; thread-safe.
#ifndef VELT_CERTKIT_STORE_CERTIFICATE_RECORDS_H_
#define VELT_CERTKIT_STORE_CERTIFICATE_RECORDS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct CertificateContext {
  uint32_t reserved;
  uint8_t serial_number[64];
  uint32_t serial_length;
  char signature_algorithm[32];
  char issuer_name[256];  // "C=%s; O=%s; CN=%s"
  char not_before[16];    // "YYYYMMDDhhmmssZ"
  char not_after[16];
  char subject_name[256];
  uint8_t public_key[1024];  // the PUBLICKEYBLOB
  uint32_t public_key_length;
  char public_key_algorithm[32];
  uint8_t authority_key_id[64];
  uint32_t authority_key_id_length;  // 0 when absent
  char authority_address[128];       // dotted IPv4, empty when absent
  char crl_address[128];
  uint8_t certificate[4096];
  uint32_t certificate_length;
};

struct CRLContext {
  uint32_t reserved;
  uint32_t crl_number;
  char signature_algorithm[32];
  char issuer_name[256];
  uint8_t authority_key_id[64];
  uint32_t authority_key_id_length;
  char this_update[16];
  char next_update[16];
  uint32_t revoked_count;
  char authority_address[128];
  uint8_t* crl;  // a copy of the DER, owned by the record
  uint32_t crl_length;
};

struct CertStore;

struct CertificateCollection {
  uint32_t count;
  struct CertStore* store;
  struct CertStore* second_store;        // may be null
  struct CertificateContext** contexts;  // `count` entries, each may be null
};

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>
#include <span>

namespace velt::certkit {

inline constexpr int kCertificateDamaged = 347;
inline constexpr int kCrlDamaged = 348;

// Fills `out` (zeroed first) from the certificate `der`: 0, or 347 when it
// does not parse or a field does not fit.
int FillCertificateContext(std::span<const uint8_t> der, CertificateContext* out);
// Fills `out` (zeroed first, its DER copy allocated): 0, 302 when the copy
// cannot be allocated, or 348. Release with ReleaseCrlContextCopy.
int FillCrlContext(std::span<const uint8_t> der, CRLContext* out);
void ReleaseCrlContextCopy(CRLContext* context);

// A collection of `count` empty slots; nullptr when it cannot be allocated.
CertificateCollection* NewCertificateCollection(uint32_t count, CertStore* store,
                                                CertStore* second_store);
// Releases every context, the array and the collection.
void DeleteCertificateCollection(CertificateCollection* collection);

}  // namespace velt::certkit

#endif  // __cplusplus

#endif  // VELT_CERTKIT_STORE_CERTIFICATE_RECORDS_H_
