// The client context: one per configured key container and store. It owns
// the two provider contexts (keyed and verification-only), the store opened
// at initialisation, the store layout derived from the store path, and the
// owner's certificates and the authority's certificate and CRL that the
// state refresh finds. Sessions and the read-only exports read it; the
// state refresh writes the certificate fields under `mu`. The store lock
// (store_lock.h) serialises the operations that change stores.
#ifndef VELT_TRUSTCLI_CLIENT_CONTEXT_H_
#define VELT_TRUSTCLI_CLIENT_CONTEXT_H_

#include <mutex>
#include <optional>
#include <string>

#include "certkit/certkit_exports.h"

namespace velt::trustcli {

enum class Folder { kRoot, kCa, kLocal, kMy, kArch };

const char* FolderName(Folder folder);

// The folders of a store root: "<root>/ROOT" and so on, or the root itself
// for a store that is not a folder tree (kind 1). Sized from the path.
struct StoreLayout {
  std::string root, ca, local, my, arch;
  const std::string& Path(Folder folder) const;
};

inline constexpr size_t kStorePathMax = 4096;
// The layout of `path` (one trailing "/" or "\" dropped; "\" read as "/");
// throws 315 for a path of kStorePathMax bytes or more or with control
// characters.
StoreLayout DeriveLayout(const std::string& path, int store_kind, std::string* root);

}  // namespace velt::trustcli

struct ClientContext {
  // Guards the owner name, the certificate fields and the request OIDs.
  mutable std::mutex mu;
  std::string owner_name;
  std::optional<std::string> store_path;
  std::optional<std::string> container_name, profile_url, media_name;
  velt::trustcli::StoreLayout layout;  // empty texts without a store path
  int provider_type = 0;
  int store_kind = 0;
  int store_mode = 3;
  CertkitProv key_context = 0;
  CertkitProv verify_context = 0;
  CertkitStore store = nullptr;
  CertificateContext* kx_cert = nullptr;
  CertificateContext* sig_cert = nullptr;
  CertificateContext* ca_cert = nullptr;
  CRLContext* crl = nullptr;
  uint8_t init_flag = 0;
  uint8_t verified_flag = 0;
  uint32_t request_counter = 0;
  std::string request_kx_oid, request_sig_oid;
  bool holds_session_cache = false;

  // The provider context the stores use: the keyed one when it opened (the
  // store finds the owner's certificates by the own public keys), else the
  // verification context.
  CertkitProv StoreProvider() const { return key_context != 0 ? key_context : verify_context; }
};

namespace velt::trustcli {

// Releases everything the context owns (not the record itself).
void ReleaseContextParts(ClientContext* context);

// A store opened with the context's settings and pointed at one folder of
// `layout`; closed when it goes. Throws the store's code on failure.
class FolderStore {
 public:
  FolderStore(const ClientContext& context, Folder folder);
  FolderStore(const ClientContext& context, const std::string& path, const char* name);
  ~FolderStore();
  FolderStore(const FolderStore&) = delete;
  FolderStore& operator=(const FolderStore&) = delete;
  CertkitStore get() const { return store_; }

 private:
  CertkitStore store_ = nullptr;
};

// A store with the context's provider and no folder, for the checks of
// certificates and CRLs given in memory.
class CheckerStore {
 public:
  explicit CheckerStore(CertkitProv prov);
  ~CheckerStore();
  CheckerStore(const CheckerStore&) = delete;
  CheckerStore& operator=(const CheckerStore&) = delete;
  CertkitStore get() const { return store_; }

 private:
  CertkitStore store_ = nullptr;
};

// The country group "C=<country>;" of the owner's name, or of the owner
// name recorded in the MY folder when the context's name has no country;
// empty when neither names one.
std::string OwnerCountryGroup(const ClientContext& context, CertkitStore my);

// The provider's session key cache is one switch for the whole process:
// on while any keyed context lives. Returns whether this call switched it.
bool HoldSessionCache();
bool DropSessionCache();

}  // namespace velt::trustcli

#endif  // VELT_TRUSTCLI_CLIENT_CONTEXT_H_
