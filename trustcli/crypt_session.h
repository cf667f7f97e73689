// The crypt session: the stores, the owner's certificates and the recipient
// collection of one thread (or message pipeline) that signs, encrypts and
// authenticates over a client context. Used by one thread at a time.
#ifndef VELT_TRUSTCLI_CRYPT_SESSION_H_
#define VELT_TRUSTCLI_CRYPT_SESSION_H_

#include <optional>
#include <string>

#include "certkit/certkit_exports.h"

struct ClientContext;

struct CryptSession {
  CertkitStore root_store = nullptr;
  CertkitStore ca_store = nullptr;
  CertkitStore local_store = nullptr;
  CertkitStore my_store = nullptr;
  CertificateCollection* recipients = nullptr;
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
};

namespace velt::trustcli {

// Looks up the owner's certificate of `key_spec` (1 exchange, 2 signature)
// in `my` under `owner`; nullptr when there is none.
CertificateContext* FindOwnCertificate(CertkitStore my, const std::string& owner,
                                       uint32_t key_spec);

}  // namespace velt::trustcli

#endif  // VELT_TRUSTCLI_CRYPT_SESSION_H_
