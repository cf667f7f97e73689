// CertificateChain: a certificate, the CA certificates above it up to a
// trusted root, the cross certificates of CA key changes and one CRL per
// issuer, built from one or two stores and then validated at a time.
//
// Trust comes from the second store only (the client passes its CA store
// first and its ROOT store second): a chain is complete when its last
// certificate is self-issued and that very certificate is held by the
// second store; a certificate that calls itself a root proves nothing by
// itself. Chains hold at most kMaxChain certificates; a loop (a
// certificate met twice) ends the climb. Every certificate above the first
// must be a CA (basicConstraints cA, within its path length constraint).
//
// Parents are checked at the moment their child became valid (the child's
// notBefore lies within the parent's validity), not at the time of the
// check: a signature made while the CA was valid stays valid after the
// CA's certificate ends (the chain model); revocation of
// every level is still checked at the time of the check.
//
// A chain is used by one thread at a time.
#ifndef VELT_CERTKIT_VALIDATION_CERTIFICATE_CHAIN_H_
#define VELT_CERTKIT_VALIDATION_CERTIFICATE_CHAIN_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "certkit/certkit_exports.h"
#include "certkit/store/certificate_records.h"
#include "certkit/validation/revocation_index.h"

inline constexpr uint32_t kMaxChain = CERTKIT_MAX_CHAIN;

struct CertificateChain {
  CertStore* checker = nullptr;  // its provider parses and checks signatures
  CertStore* first = nullptr;
  CertStore* second = nullptr;
  bool without_crls = false;
  bool complete = false;  // ends in a root the second store holds
  std::vector<std::unique_ptr<CertificateContext>> certificates;
  std::vector<std::unique_ptr<CertificateContext>> cross;  // one slot per level
  struct CrlRecord {
    CRLContext context{};
    // The certificate whose key verified the CRL's signature: a chain
    // checked again does not hash a large CRL again.
    std::vector<uint8_t> verified_by;
    // Its serials, sorted once when the chain is built.
    std::shared_ptr<const velt::certkit::validation::RevocationIndex> index;
    ~CrlRecord();
  };
  std::vector<std::unique_ptr<CrlRecord>> crls;  // one per level below the root
};

namespace velt::certkit::validation {

// Builds the chain of `certificate` (see SetCertificateChain): 0, 344 when
// a level's CRL is missing, 347, 302, or 374 when no trusted root is
// reached.
int BuildChain(CertificateChain& chain, const CertificateContext& certificate, bool reuse);
// A chain of `certificate` under `ca` with `crl` as the CA's CRL (null:
// none), without a store search; complete only when `ca` is a root the
// second store holds. 374 when `ca` did not issue `certificate` or is no CA.
int SetChain(CertificateChain& chain, const CertificateContext& certificate,
             const CertificateContext& ca, const CRLContext* crl);
// Validates the chain at `time`, with signatures when `check_signatures`.
int VerifyChain(CertificateChain& chain, std::string_view time, bool check_signatures);
// Validates another certificate issued by the chain's first CA.
int VerifyWithChain(CertificateChain& chain, const CertificateContext& certificate,
                    std::string_view time, bool check_signatures);
// The CA certificate of `certificate` from `first`, else `second`: a CA,
// whose key algorithm is the certificate's signature algorithm and whose
// serial its authority key identifier. 374 when there is none.
int FindCaOf(CertStore* first, CertStore* second, const CertificateContext& certificate,
             std::unique_ptr<CertificateContext>* ca);

}  // namespace velt::certkit::validation

#endif  // VELT_CERTKIT_VALIDATION_CERTIFICATE_CHAIN_H_
