// The state of the owner's certificates: the refresh that finds the own
// certificates, the authority's certificate and CRL and checks the owner's
// chain, and the reports of what it found.
#include <cstring>
#include <memory>

#include "trustcli/client_context.h"
#include "trustcli/crypt_session.h"
#include "trustcli/guard.h"
#include "trustcli/store_access.h"
#include "trustcli/store_lock.h"
#include "trustcli/trustcli_exports.h"

namespace velt::trustcli {
namespace {

// Class given to CSPAlgClassToOID to pick the hash OID in GetOwnerKeyNum.
constexpr uint32_t kHashClass = 0x8000;

// Swaps a context pointer under the context's mutex and releases the old object only after the
// lock is dropped; a null old value is left alone.
template <typename T, typename Release>
void Replace(ClientContext& context, T** field, T* value, Release release) {
  T* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(context.mu);
    old = *field;
    *field = value;
  }
  if (old != nullptr) release(&old);
}

void ReplaceCertificate(ClientContext& context, CertificateContext** field,
                        CertificateContext* value) {
  Replace(context, field, value, ReleaseCertificateContext);
}

// Reads the current CRL of `issuer` from the CA folder into the context.
void TakeCrl(ClientContext& context, CertkitStore ca, CertkitStore checker,
             const std::string& issuer) {
  // The old CRL is dropped first, so if reading or parsing the new one throws, the context holds
  // no CRL rather than a stale one.
  Replace(context, &context.crl, static_cast<CRLContext*>(nullptr), ReleaseCRLContext);
  const Bytes crl = ReadCurrentCrl(ca, issuer);
  CRLContext* record = nullptr;
  Check(GetCRLContext(checker, crl.data(), static_cast<uint32_t>(crl.size()), &record));
  Replace(context, &context.crl, record, ReleaseCRLContext);
}

struct ChainHolder {
  CertificateChain* chain = nullptr;
  ~ChainHolder() {
    if (chain != nullptr) FreeCertificateChain(&chain);
  }
};

int Refresh(ClientContext& context) {
  // The store lock is held for the whole refresh, so a concurrent refresh in this or another
  // process waits up to kStoreLockWait.
  StoreLockHold hold;
  // Cleared first: any early return or throw below leaves the context unverified, and only a
  // completed chain check sets it again.
  context.verified_flag = 0;
  FolderStore root(context, Folder::kRoot), ca(context, Folder::kCa), my(context, Folder::kMy);
  const std::string now = Now();
  // Expired entries of the owner's country go; the group comes from the
  // owner's own name, never a fixed country.
  const std::string group = OwnerCountryGroup(context, my.get());
  // With no country group nothing is purged; the results of DelInvalidNode are ignored.
  if (!group.empty()) {
    for (CertkitStore store : {root.get(), ca.get(), my.get()}) {
      DelInvalidNode(store, group.c_str(), now.c_str(), 8);
    }
    FolderStore local(context, Folder::kLocal);
    DelInvalidNode(local.get(), group.c_str(), now.c_str(), 8);
  }
  std::string owner;
  {
    std::lock_guard<std::mutex> lock(context.mu);
    // Copied under the mutex, since the signing lookup below rewrites owner_name.
    owner = context.owner_name;
  }
  // Each certificate is dropped before its lookup, so a failed lookup or a zero key_context leaves
  // it null.
  ReplaceCertificate(context, &context.sig_cert, nullptr);
  if (context.key_context != 0) {
    if (CertificateContext* sig = FindOwnCertificate(my.get(), owner, 2)) {
      ReplaceCertificate(context, &context.sig_cert, sig);
      std::lock_guard<std::mutex> lock(context.mu);
      // The signing certificate's subject becomes the owner name; the key exchange lookup below
      // still uses the name copied before.
      context.owner_name = sig->subject_name;
      context.request_sig_oid = sig->public_key_algorithm;
    }
  }
  ReplaceCertificate(context, &context.kx_cert, nullptr);
  if (context.key_context != 0) {
    if (CertificateContext* kx = FindOwnCertificate(my.get(), owner, 1)) {
      ReplaceCertificate(context, &context.kx_cert, kx);
      std::lock_guard<std::mutex> lock(context.mu);
      context.request_kx_oid = kx->public_key_algorithm;
    }
  }
  // The signing certificate is preferred as the owner's; the key exchange one stands in only when
  // no signing one was found.
  const CertificateContext* own = context.sig_cert != nullptr ? context.sig_cert : context.kx_cert;
  ReplaceCertificate(context, &context.ca_cert, nullptr);
  // Without an own certificate, the root folder's certificate for the country group is loaded as
  // CA together with its CRL, no chain is checked, and kOwnNotFound is returned.
  if (own == nullptr) {
    std::vector<uint8_t> body(sizeof(CertificateContext::certificate));
    uint32_t length = static_cast<uint32_t>(body.size());
    if (group.empty() ||
        GetCACertificateKey(root.get(), group.c_str(), nullptr, 1, body.data(), &length) != 0) {
      return kCaNotFound;
    }
    CertificateContext* ca_cert = nullptr;
    if (GetCertificateContext(root.get(), body.data(), length, &ca_cert) != 0) return kCaNotFound;
    ReplaceCertificate(context, &context.ca_cert, ca_cert);
    TakeCrl(context, ca.get(), my.get(), ca_cert->subject_name);
    return kOwnNotFound;
  }
  // With an own certificate, its issuer is looked up by issuer name and authority key id.
  const Bytes ca_body = FindIssuer(root.get(), ca.get(), own->issuer_name, own->authority_key_id,
                                   own->authority_key_id_length);
  CertificateContext* ca_cert = nullptr;
  if (GetCertificateContext(root.get(), ca_body.data(), static_cast<uint32_t>(ca_body.size()),
                            &ca_cert) != 0) {
    return kCaNotFound;
  }
  ReplaceCertificate(context, &context.ca_cert, ca_cert);
  // The CRL taken is that of the own certificate's issuer, read from the CA folder.
  TakeCrl(context, ca.get(), my.get(), own->issuer_name);
  ChainHolder chain;
  Check(OpenCertificateChain(my.get(), ca.get(), root.get(), 0, context.init_flag, &chain.chain));
  // The chain holds the own certificate and the CA and CRL just loaded; verification uses the
  // current time, and a failure throws so verified_flag stays 0.
  Check(SetCertificateChainEx(chain.chain, own, context.ca_cert, context.crl, 1));
  Check(VerifyCertificateChain(chain.chain, now.c_str(), 1));
  context.verified_flag = 1;
  return 0;
}

// Copies a validity pair under the context's lock; `missing` when the
// certificate is absent.
int CopyValidity(const ClientContext& context, CertificateContext* const ClientContext::*field,
                 int missing, char* from, char* to) {
  // The pointer to member selects which certificate is read; both copies happen under the mutex so
  // a concurrent Refresh cannot swap it midway, and null buffers are skipped.
  std::lock_guard<std::mutex> lock(context.mu);
  const CertificateContext* certificate = context.*field;
  if (certificate == nullptr) return missing;
  if (from != nullptr) std::memcpy(from, certificate->not_before, CERTKIT_TIME_FIELD);
  if (to != nullptr) std::memcpy(to, certificate->not_after, CERTKIT_TIME_FIELD);
  return 0;
}

// Rebuilds the name from its country, organisation and common name only, e.g. parts KZ, Org and
// Desk give "C=KZ;O=Org;CN=Desk".
std::string OwnerForm(const std::string& name) {
  const NameParts parts = SplitName(name);
  return "C=" + parts.country + ";O=" + parts.organization + ";CN=" + parts.common_name;
}

}  // namespace
}  // namespace velt::trustcli

namespace tc = velt::trustcli;

TRUSTCLI_EXPORT int VerifyCertCRL(ClientContext* context) {
  if (context == nullptr) return tc::kNotInitialised;
  // Refresh's own codes, such as kOwnNotFound and kCaNotFound, come back as the result.
  return tc::Guard([&] { return tc::Refresh(*context); });
}

TRUSTCLI_EXPORT int GetOwnerValid(ClientContext* context, char* from, char* to) {
  if (context == nullptr) return tc::kNotInitialised;
  // The owner's validity is that of the signing certificate alone; without one the result is
  // kNoCertificate.
  return tc::CopyValidity(*context, &ClientContext::sig_cert, tc::kNoCertificate, from, to);
}

TRUSTCLI_EXPORT int GetCAValid(ClientContext* context, char* from, char* to) {
  if (context == nullptr) return tc::kNotInitialised;
  return tc::CopyValidity(*context, &ClientContext::ca_cert, tc::kCaNotFound, from, to);
}

TRUSTCLI_EXPORT int GetCRLValid(ClientContext* context, uint32_t* number, char* this_update,
                                char* next_update) {
  if (context == nullptr) return tc::kNotInitialised;
  // Read under the mutex; a missing CRL gives kCrlNotFound, and null out-pointers are skipped.
  std::lock_guard<std::mutex> lock(context->mu);
  const CRLContext* crl = context->crl;
  if (crl == nullptr) return tc::kCrlNotFound;
  if (number != nullptr) *number = crl->crl_number;
  if (this_update != nullptr) std::memcpy(this_update, crl->this_update, CERTKIT_TIME_FIELD);
  if (next_update != nullptr) std::memcpy(next_update, crl->next_update, CERTKIT_TIME_FIELD);
  return 0;
}

TRUSTCLI_EXPORT int GetOwnerKeyName(ClientContext* context, char* out) {
  if (context == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    // The first 4 bytes are zeroed so each early return of 0 below leaves an empty text.
    if (out != nullptr) std::memset(out, 0, 4);
    std::string subject;
    {
      std::lock_guard<std::mutex> lock(context->mu);
      if (context->sig_cert != nullptr) subject = context->sig_cert->subject_name;
    }
    // Without a signing certificate the name is read from the owner's folder; a failed read, a
    // name filling the whole buffer with no room for a terminator, or one under 2 characters
    // returns 0 with the empty text.
    if (subject.empty()) {
      tc::FolderStore my(*context, tc::Folder::kMy);
      char owner[CERTKIT_NAME_FIELD] = {};
      uint32_t length = sizeof owner;
      if (GetOwnerName(my.get(), "", owner, &length) != 0 || length >= sizeof owner) return 0;
      // strnlen stops at the first NUL within the reported length.
      subject.assign(owner, ::strnlen(owner, length));
      if (subject.size() < 2) return 0;
      std::lock_guard<std::mutex> lock(context->mu);
      // The name found is kept as the context's owner name for later calls.
      context->owner_name = subject;
    }
    if (out != nullptr) tc::CopyText(tc::OwnerForm(subject), out, TRUSTCLI_TEXT_FIELD);
    return 0;
  });
}

TRUSTCLI_EXPORT int GetOwnerKeyNum(ClientContext* context, int kind, uint8_t* out,
                                   uint32_t* length) {
  if (context == nullptr) return tc::kNotInitialised;
  if (length == nullptr) return tc::kNullArgument;
  return tc::Guard([&] {
    if (context->key_context == 0) return tc::kProviderFailed;
    // Kinds other than 1 and 2 return 0 without writing anything.
    if (kind != 1 && kind != 2) return 0;
    char oid[CERTKIT_OID_FIELD] = {};
    tc::Check(CSPAlgClassToOID(tc::kHashClass, oid, sizeof oid));
    // With no output buffer the length is reset to zero before the provider call.
    if (out == nullptr) *length = 0;
    // Kind 1 reaches the provider as 2, and kind 2 as 1.
    return CSPHashPublicKey(context->key_context, kind == 1 ? 2 : 1, oid, out, length);
  });
}
