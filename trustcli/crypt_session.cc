/*
 * Builds and tears down a crypt session. InitCrypt opens the four CMS engines and four certificate
 * stores over a client context, points each store at its folder under a store root, and looks up
 * the owner's exchange and signature certificates when the context is keyed. A local guard
 * releases whatever was opened if a step throws, and it is disarmed only when the session is
 * handed out. DeinitCrypt releases the same parts through ReleaseSessionParts and then deletes the
 * session, so a new session part must be added to both.
 */
#include "trustcli/crypt_session.h"

#include <memory>
#include <vector>

#include "trustcli/client_context.h"
#include "trustcli/guard.h"
#include "trustcli/process_settings.h"
#include "trustcli/trustcli_exports.h"

namespace velt::trustcli {
namespace {

// Each part is released only when set, so a session that InitCrypt built only partly can be passed
// here.
void ReleaseSessionParts(CryptSession* s) {
  if (s->sig_cert != nullptr) ReleaseCertificateContext(&s->sig_cert);
  if (s->kx_cert != nullptr) ReleaseCertificateContext(&s->kx_cert);
  if (s->recipients != nullptr) FreeCertificateCollection(&s->recipients);
  if (s->chain != nullptr) FreeCertificateChain(&s->chain);
  if (s->auth_msg != nullptr) AuthMsgClose(&s->auth_msg);
  if (s->crypt_msg != nullptr) CrptMsgClose(&s->crypt_msg);
  if (s->imit_msg != nullptr) ImitMsgClose(&s->imit_msg);
  if (s->sign_msg != nullptr) SignMsgClose(&s->sign_msg);
  for (CertkitStore* store : {&s->my_store, &s->root_store, &s->ca_store, &s->local_store}) {
    if (*store != nullptr) CrtCloseStore(store);
  }
}

}  // namespace

CertificateContext* FindOwnCertificate(CertkitStore my, const std::string& owner,
                                       uint32_t key_spec) {
  // `length` goes in as the 4096-byte capacity and is then passed on as the certificate body's
  // length.
  std::vector<uint8_t> body(4096);
  uint32_t length = static_cast<uint32_t>(body.size());
  // A non-zero code from either lookup yields nullptr rather than an error.
  if (GetMYCertificate(my, owner.c_str(), key_spec, 0, body.data(), &length) != 0) return nullptr;
  CertificateContext* context = nullptr;
  if (GetCertificateContext(my, body.data(), length, &context) != 0) return nullptr;
  return context;
}

}  // namespace velt::trustcli

namespace tc = velt::trustcli;

TRUSTCLI_EXPORT int InitCrypt(ClientContext* context, const char* store_root, CryptSession** out) {
  if (out == nullptr) return tc::kNullArgument;
  *out = nullptr;
  if (context == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    auto session = std::make_unique<CryptSession>();
    session->context = context;
    struct Cleanup {
      CryptSession* s;
      ~Cleanup() {
        if (s != nullptr) tc::ReleaseSessionParts(s);
      }
    } cleanup{session.get()};
    // Without the keyed context the engines still verify.
    const CertkitProv prov = context->StoreProvider();
    tc::Check(CrptMsgOpen(prov, 0, &session->crypt_msg));
    tc::Check(ImitMsgOpen(prov, 0, &session->imit_msg));
    tc::Check(SignMsgOpen(prov, 0, &session->sign_msg));
    tc::Check(AuthMsgOpen(prov, 0, &session->auth_msg));
    // The same inversed flag from process settings is applied to all four stores.
    const uint8_t inversed = tc::ProcessSettings::Instance().inversed();
    for (CertkitStore* store :
         {&session->ca_store, &session->local_store, &session->my_store, &session->root_store}) {
      tc::Check(CrtOpenStore(context->store_mode, context->StoreProvider(), context->store_kind,
                             inversed, 0, store));
    }
    // An explicit store_root wins over the context's path. With neither, the stores keep their
    // opened defaults and store_path_copy stays empty.
    std::optional<std::string> root;
    if (store_root != nullptr) {
      root = store_root;
    } else if (context->store_path) {
      root = context->store_path;
    }
    if (root) {
      std::string trimmed;
      const tc::StoreLayout layout = tc::DeriveLayout(*root, context->store_kind, &trimmed);
      session->store_path_copy = trimmed;
      const std::pair<CertkitStore, tc::Folder> order[] = {
          {session->my_store, tc::Folder::kMy},
          {session->local_store, tc::Folder::kLocal},
          {session->root_store, tc::Folder::kRoot},
          {session->ca_store, tc::Folder::kCa}};
      for (const auto& [store, folder] : order) {
        tc::Check(CrtSetStoreProperty(store, context->store_kind, layout.Path(folder).c_str(),
                                      tc::FolderName(folder), nullptr, nullptr));
      }
    }
    std::string owner;
    {
      // The owner name is copied under the context's mutex so the certificate lookups run
      // unlocked.
      std::lock_guard<std::mutex> lock(context->mu);
      owner = context->owner_name;
    }
    // With no keyed context neither certificate is looked up. A lookup that finds nothing leaves
    // its member null instead of failing the call.
    if (context->key_context != 0) {
      session->kx_cert = tc::FindOwnCertificate(session->my_store, owner, 1);
      session->sig_cert = tc::FindOwnCertificate(session->my_store, owner, 2);
    }
    // Disarms the guard so the opened parts survive. The caller then owns the session and must
    // pass it to DeinitCrypt.
    cleanup.s = nullptr;
    *out = session.release();
    return 0;
  });
}

TRUSTCLI_EXPORT int DeinitCrypt(CryptSession** session) {
  if (session == nullptr) return tc::kNullArgument;
  // Because a successful call nulls `*session`, a second DeinitCrypt on the same pointer returns
  // kNotInitialised.
  if (*session == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    tc::ReleaseSessionParts(*session);
    delete *session;
    *session = nullptr;
    return 0;
  });
}

TRUSTCLI_EXPORT int setVerifyLevel(CryptSession* session, int level) {
  if (session == nullptr) return tc::kNotInitialised;
  // The level is stored unchecked and returned as given, not as 0.
  session->verify_level = level;
  return level;
}
