/*
 * Creates and destroys the client contexts handed out by the exported functions, and closes the
 * stores they open. InitClient opens a verification-only provider context, then tries a keyed one
 * with the process's container key. It records the container, medium and profile texts, derives
 * the store folders from the store path, opens the context's store and passes ownership to the
 * caller; DeinitClient releases it all. Two process-wide counters under cache_mu track the session
 * key cache's holders and the live contexts; the last DeinitClient wipes the process's keys.
 * FolderStore and CheckerStore close their store when they go out of scope.
 */
#include "trustcli/client_context.h"

#include <array>
#include <cstring>
#include <memory>

#include "trustcli/debug_log.h"
#include "trustcli/guard.h"
#include "trustcli/process_settings.h"
#include "trustcli/trustcli_exports.h"

namespace velt::trustcli {
namespace {

constexpr int kKeysetNotDefined = static_cast<int>(0x80090019u);  // NTE_KEYSET_NOT_DEF
constexpr uint32_t kVerifyOnly = 0xF0000000u;
constexpr uint32_t kParamContainer = 6;
constexpr uint32_t kParamMedium = 17;
constexpr uint32_t kParamProfile = 56;
constexpr uint32_t kParamCacheOn = 53;
constexpr uint32_t kParamCacheOff = 54;
constexpr size_t kMinContainerKey = 32;
constexpr char kLog[] = "InitClient.log";

std::mutex cache_mu;
int cache_holders = 0;  // Guarded by cache_mu.
int live_contexts = 0;  // Guarded by cache_mu.

// The length offered is one less than the zeroed buffer, so a terminator always fits. A failure,
// or a reported length of the whole buffer or more, gives nullopt. The text ends at its first NUL
// within the reported length.
std::optional<std::string> ProviderText(CertkitProv prov, uint32_t param) {
  std::array<char, TRUSTCLI_TEXT_FIELD> text{};
  uint32_t length = text.size() - 1;
  if (CSPGetProviderParam(prov, param, reinterpret_cast<uint8_t*>(text.data()), &length) != 0 ||
      length >= text.size()) {
    return std::nullopt;
  }
  return std::string(text.data(), ::strnlen(text.data(), length));
}

}  // namespace

const char* FolderName(Folder folder) {
  switch (folder) {
    case Folder::kRoot:
      return "ROOT";
    case Folder::kCa:
      return "CA";
    case Folder::kLocal:
      return "LOCAL";
    case Folder::kMy:
      return "MY";
    case Folder::kArch:
      return "ARCH";
  }
  // A value outside the five folders names nothing.
  return "";
}

const std::string& StoreLayout::Path(Folder folder) const {
  switch (folder) {
    case Folder::kRoot:
      return root;
    case Folder::kCa:
      return ca;
    case Folder::kLocal:
      return local;
    case Folder::kMy:
      return my;
    case Folder::kArch:
      return arch;
  }
  // A value outside the five folders gets the root's path.
  return root;
}

StoreLayout DeriveLayout(const std::string& path, int store_kind, std::string* root) {
  // Example: "D:\store\" becomes root "D:/store"; under kind 2 the folders are paths such as
  // "D:/store/MY", under kind 1 all five are "D:/store". Only one trailing slash is dropped, and a
  // lone "/" is kept.
  if (path.size() >= kStorePathMax) throw TrustError{kBadParameter};
  std::string r;
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) throw TrustError{kBadParameter};
    r += c == '\\' ? '/' : c;
  }
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  *root = r;
  StoreLayout layout;
  for (const Folder f : {Folder::kRoot, Folder::kCa, Folder::kLocal, Folder::kMy, Folder::kArch}) {
    // Path hands out a const reference; writing through it is allowed because layout itself is not
    // const.
    const_cast<std::string&>(layout.Path(f)) = store_kind == 1 ? r : r + "/" + FolderName(f);
  }
  return layout;
}

void ReleaseContextParts(ClientContext* c) {
  // Releases only the parts that are set. The store is closed before the provider contexts it may
  // have been opened with.
  for (CertificateContext** cert : {&c->kx_cert, &c->sig_cert, &c->ca_cert}) {
    if (*cert != nullptr) ReleaseCertificateContext(cert);
  }
  if (c->crl != nullptr) ReleaseCRLContext(&c->crl);
  if (c->store != nullptr) CrtCloseStore(&c->store);
  if (c->key_context != 0) CSPCloseContext(&c->key_context);
  if (c->verify_context != 0) CSPCloseContext(&c->verify_context);
}

FolderStore::FolderStore(const ClientContext& context, Folder folder)
    : FolderStore(context, context.layout.Path(folder), FolderName(folder)) {}

// If pointing the store at the folder fails, the store is closed here: a constructor that throws
// leaves no object, so the destructor would not run.
FolderStore::FolderStore(const ClientContext& context, const std::string& path, const char* name) {
  Check(CrtOpenStore(context.store_mode, context.StoreProvider(), context.store_kind,
                     ProcessSettings::Instance().inversed(), 0, &store_));
  if (const int r =
          CrtSetStoreProperty(store_, context.store_kind, path.c_str(), name, nullptr, nullptr);
      r != 0) {
    CrtCloseStore(&store_);
    throw TrustError{r};
  }
}

FolderStore::~FolderStore() {
  if (store_ != nullptr) CrtCloseStore(&store_);
}

CheckerStore::CheckerStore(CertkitProv prov) { Check(CrtOpenStore(3, prov, 0, 0, 0, &store_)); }

CheckerStore::~CheckerStore() {
  if (store_ != nullptr) CrtCloseStore(&store_);
}

// The owner name is copied under the context's lock and parsed outside it. When the MY store is
// asked instead, its answer counts only if the reported length fits the buffer.
std::string OwnerCountryGroup(const ClientContext& context, CertkitStore my) {
  std::string owner;
  {
    std::lock_guard<std::mutex> lock(context.mu);
    owner = context.owner_name;
  }
  char country[CERTKIT_NAME_PART_FIELD] = {}, organization[CERTKIT_NAME_PART_FIELD] = {},
       common_name[CERTKIT_NAME_PART_FIELD] = {};
  if (!owner.empty() && DN2struct(owner.c_str(), country, organization, common_name) == 0 &&
      country[0] != '\0') {
    return std::string("C=") + country + ";";
  }
  if (my != nullptr) {
    char group[CERTKIT_NAME_FIELD] = {};
    uint32_t length = sizeof group;
    if (GetOwnerCountryGroup(my, "", group, &length) == 0 && length < sizeof group) {
      return std::string(group, ::strnlen(group, length));
    }
  }
  return "";
}

// Every call raises the count, but only the call taking it from 0 to 1 switches the cache on: 0 to
// 1 returns true, 1 to 2 returns false.
bool HoldSessionCache() {
  std::lock_guard<std::mutex> lock(cache_mu);
  if (cache_holders++ > 0) return false;
  CSPSetProvParam(kParamCacheOn, nullptr);
  DebugLog(kLog, "session key cache on");
  return true;
}

bool DropSessionCache() {
  std::lock_guard<std::mutex> lock(cache_mu);
  // A call with no holders changes nothing and returns false. Only the call taking the count from
  // 1 to 0 switches the cache off.
  if (cache_holders == 0 || --cache_holders > 0) return false;
  CSPSetProvParam(kParamCacheOff, nullptr);
  DebugLog(kLog, "session key cache off");
  return true;
}

}  // namespace velt::trustcli

namespace tc = velt::trustcli;

TRUSTCLI_EXPORT int InitClient(int provider_type, const char* key_container, const char* store_path,
                               const char* owner_name, uint8_t init_flag, ClientContext** out) {
  // A null out is rejected before anything is logged or opened.
  if (out == nullptr) return tc::kNullArgument;
  return tc::Guard([&] {
    tc::DebugLog(tc::kLog, "Begin...storePath=%s, DName=%s", store_path ? store_path : "(null)",
                 owner_name ? owner_name : "(null)");
    tc::DebugLog(tc::kLog, "        keyContainer=%s", key_container ? key_container : "(null)");
    tc::SecureBytes key = tc::ProcessSettings::Instance().ContainerKey();
    // The key's bytes are a secret: only its length is logged.
    tc::DebugLog(tc::kLog, "        containerKey length=%zu", key.size());
    // A key shorter than 32 bytes stops here and leaves *out untouched.
    if (key.size() < tc::kMinContainerKey) return tc::kKeyLoadFailed;
    *out = nullptr;
    auto context = std::make_unique<ClientContext>();
    // Declared after context, so on an early return or exception it runs first and releases what
    // was opened; the unique_ptr then deletes the record. Clearing c once the store is open hands
    // both to the caller.
    struct Cleanup {
      ClientContext* c;
      ~Cleanup() {
        if (c != nullptr) tc::ReleaseContextParts(c);
      }
    } cleanup{context.get()};
    context->provider_type = provider_type;
    context->init_flag = init_flag;
    const std::string name = tc::ProcessSettings::Instance().ContainerName();
    if (CSPOpenContext(&context->verify_context, name.c_str(), provider_type, 0, tc::kVerifyOnly,
                       nullptr, nullptr, nullptr) != 0) {
      return tc::kProviderFailed;
    }
    uint32_t key_length = static_cast<uint32_t>(key.size());
    const int keyed = CSPOpenContext(&context->key_context, name.c_str(), provider_type, 0, 0,
                                     key.data(), &key_length, nullptr);
    // A failed keyed open is not fatal: the key context is cleared and the context is still handed
    // out with only the verification context. The failure code is returned after *out is set.
    if (keyed != 0) {
      context->key_context = 0;
    } else {
      context->container_name = tc::ProviderText(context->key_context, tc::kParamContainer);
      context->media_name = tc::ProviderText(context->key_context, tc::kParamMedium);
      if (auto profile = tc::ProviderText(context->key_context, tc::kParamProfile)) {
        context->profile_url = "profile://" + *profile;
      }
    }
    if (owner_name != nullptr) {
      context->owner_name.assign(owner_name, ::strnlen(owner_name, TRUSTCLI_TEXT_FIELD));
    }
    // A path of one character or fewer, such as "/", leaves the layout empty and store_path unset.
    if (store_path != nullptr && std::strlen(store_path) > 1) {
      std::string root;
      context->layout = tc::DeriveLayout(store_path, context->store_kind, &root);
      context->store_path = root;
    }
    // The context's own store uses the verification context. If opening it throws, the cleanup
    // releases both provider contexts.
    tc::Check(CrtOpenStore(context->store_mode, context->verify_context, context->store_kind,
                           tc::ProcessSettings::Instance().inversed(), 0, &context->store));
    cleanup.c = nullptr;
    {
      std::lock_guard<std::mutex> lock(tc::cache_mu);
      // Counted even when the keyed open failed, because that context is handed out too and its
      // DeinitClient lowers the count.
      ++tc::live_contexts;
    }
    *out = context.release();
    if (keyed != 0) {
      tc::DebugLog(tc::kLog, "End: keyed context failed with %i", keyed);
      // The caller now owns a context yet gets an error: a keyset-not-defined failure maps to
      // kKeysetNotLoaded, any other to kKeyLoadFailed.
      return keyed == tc::kKeysetNotDefined ? tc::kKeysetNotLoaded : tc::kKeyLoadFailed;
    }
    (*out)->holds_session_cache = true;
    tc::HoldSessionCache();
    tc::DebugLog(tc::kLog, "End: 0");
    return 0;
  });
}

TRUSTCLI_EXPORT int DeinitClient(ClientContext** context) {
  if (context == nullptr) return tc::kNullArgument;
  // A null handle address is a bad argument, while an already cleared handle reports not
  // initialised, so a second DeinitClient on the same handle is refused.
  if (*context == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    ClientContext* c = *context;
    // The cache is dropped before the parts are released. The record is deleted and the caller's
    // handle cleared before the live count goes down.
    if (c->holds_session_cache) tc::DropSessionCache();
    tc::ReleaseContextParts(c);
    delete c;
    *context = nullptr;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(tc::cache_mu);
      last = --tc::live_contexts == 0;
    }
    // The container key is needed only while a context may open it again.
    if (last) tc::ProcessSettings::Instance().WipeKeys();
    return 0;
  });
}

TRUSTCLI_EXPORT int AccessStore(ClientContext* context) {
  if (context == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    // The ROOT folder store lives only for this call; the check's result is returned as is.
    tc::FolderStore root(*context, tc::Folder::kRoot);
    return IsLDAPexist(root.get());
  });
}

TRUSTCLI_EXPORT int GetContainerNameEx(ClientContext* context, int kind, char* out) {
  if (context == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] {
    std::optional<std::string> text;
    // Kinds 1, 2 and 4 return the texts read at initialisation, which are absent when the keyed
    // open failed.
    switch (kind) {
      case 1:
        text = context->container_name;
        break;
      case 2:
        text = context->media_name;
        break;
      case 4:
        text = context->profile_url;
        break;
      // Kind 3 maps the medium's name to a number, 0 for an unknown or absent medium, so this kind
      // always has a text.
      case 3: {
        const std::string medium = context->media_name.value_or("");
        int code = 0;
        if (medium == "Ключевая информация Карст7") {
          code = 2;
        } else if (medium == "Клиент NORDi") {
          code = 6;
        } else if (medium == "Ключевая информация Карст6") {
          code = 4;
        } else if (medium == "eToken USB") {
          code = 1;
        }
        text = std::to_string(code);
        break;
      }
      default:
        return tc::kBadParameter;
    }
    // A missing text gives kKeyLoadFailed. A null out only reports availability with 0 and copies
    // nothing.
    if (!text) return tc::kKeyLoadFailed;
    if (out == nullptr) return 0;
    // The text and its terminator must fit in TRUSTCLI_TEXT_FIELD bytes, so the longest accepted
    // text is one byte shorter.
    if (text->size() >= TRUSTCLI_TEXT_FIELD) return tc::kBadParameter;
    std::memcpy(out, text->c_str(), text->size() + 1);
    return 0;
  });
}
