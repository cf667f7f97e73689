// The crypt session: the stores, the owner's certificates and the recipient
// collection of one thread (or message pipeline) that signs, encrypts and
// authenticates over a client context. Used by one thread at a time.
#ifndef VELT_TRUSTCLI_CRYPT_SESSION_H_
#define VELT_TRUSTCLI_CRYPT_SESSION_H_

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "certkit/certkit_exports.h"

struct ClientContext;

struct CryptSession {
  CertkitStore root_store = nullptr;
  CertkitStore ca_store = nullptr;
  CertkitStore local_store = nullptr;
  CertkitStore my_store = nullptr;
  CertificateCollection* recipients = nullptr;
  // The names `recipients` was found by (empty when given whole) and when.
  std::vector<std::string> recipient_names;
  std::chrono::steady_clock::time_point recipients_found;
  CertificateChain* chain = nullptr;
  CertificateContext* kx_cert = nullptr;
  CertificateContext* sig_cert = nullptr;
  CmsMessage* crypt_msg = nullptr;
  CmsMessage* imit_msg = nullptr;
  CmsMessage* sign_msg = nullptr;
  CmsAuth* auth_msg = nullptr;
  std::optional<std::string> store_path_copy;
  int verify_level = 1;
  ClientContext* context = nullptr;  // not owned
  // Certificates carried by messages whose issuer signature this session
  // has verified: checked once, not per message (their validity and
  // revocation still are).
  std::set<std::vector<uint8_t>> vouched;
  // Issuers' current CRLs as last read, reused for a few seconds.
  struct CachedCrl {
    std::vector<uint8_t> der;
    std::chrono::steady_clock::time_point read;
  };
  std::map<std::string, CachedCrl> crls;
  // Certificates' statuses as last worked out, reused as long as the CRLs.
  struct CachedStatus {
    int code;
    bool revocation;  // the code is the revocation check's
    std::chrono::steady_clock::time_point checked;
  };
  std::map<std::vector<uint8_t>, CachedStatus> statuses;
};

namespace velt::trustcli {

// Looks up the owner's certificate of `key_spec` (1 exchange, 2 signature)
// in `my` under `owner`; nullptr when there is none.
CertificateContext* FindOwnCertificate(CertkitStore my, const std::string& owner,
                                       uint32_t key_spec);

}  // namespace velt::trustcli

#endif  // VELT_TRUSTCLI_CRYPT_SESSION_H_
