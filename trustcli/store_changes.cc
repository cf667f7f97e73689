// The exports that check single certificates and CRLs and change stores:
// the signature and revocation checks, the imports of what the authority
// sends, the removal of entries and a new store for an owner. Every change
// runs under the store lock.
#include <cstring>
#include <vector>

#include "trustcli/client_context.h"
#include "trustcli/guard.h"
#include "trustcli/store_access.h"
#include "trustcli/store_lock.h"
#include "trustcli/trustcli_exports.h"

namespace velt::trustcli {
namespace {

// Returned by CheckCertRevoke when the certificate's issuer and the CRL's issuer differ.
constexpr int kIssuerNameWrong = 343;
// The slot counts bound the two group searches in NewStore; each slot holds 2048 bytes.
constexpr uint32_t kRootSlots = 16;
constexpr uint32_t kOwnSlots = 32;
constexpr uint32_t kSlotSize = 2048;

// Returns 385 for a null context first, then 301 when either body is null or empty, and 0
// otherwise. VerifRootSign passes the same body twice.
int RequireBodies(const ClientContext* context, const uint8_t* a, uint32_t a_length,
                  const uint8_t* b, uint32_t b_length) {
  if (context == nullptr) return kNotInitialised;
  if (a == nullptr || a_length == 0 || b == nullptr || b_length == 0) return kNullArgument;
  return 0;
}

// The names of `name` against the owner's: country, common name and
// organisation all equal.
bool IsOwners(const ClientContext& context, const std::string& name) {
  // The owner's name is copied under the context mutex, so SplitName runs unlocked.
  std::string owner;
  {
    std::lock_guard<std::mutex> lock(context.mu);
    owner = context.owner_name;
  }
  const NameParts a = SplitName(name), b = SplitName(owner);
  // Requiring a non-empty country keeps two failed splits, both all empty, from counting as equal.
  return !a.country.empty() && a == b;
}

// Nothing is pruned without the owner's country group. Otherwise DelInvalidNode runs on each given
// store, and its results are ignored.
void PruneExpired(const ClientContext& context, CertkitStore my, const std::string& now,
                  std::initializer_list<CertkitStore> stores) {
  const std::string group = OwnerCountryGroup(context, my);
  if (group.empty()) return;
  for (CertkitStore store : stores) DelInvalidNode(store, group.c_str(), now.c_str(), 8);
}

// Takes the store lock and opens all four folders. It prunes expired entries, rejects a
// certificate outside its validity, and verifies the signature: a root against itself, any other
// against its issuer found in ROOT, else CA. It then checks revocation against LOCAL's CRL when
// one exists and stores the certificate.
int ImportCertificate(ClientContext& context, const uint8_t* der, uint32_t length) {
  StoreLockHold hold;
  FolderStore my(context, Folder::kMy), local(context, Folder::kLocal), ca(context, Folder::kCa),
      root(context, Folder::kRoot);
  const std::string now = Now();
  PruneExpired(context, my.get(), now, {my.get(), local.get()});
  char from[CERTKIT_TIME_FIELD] = {}, to[CERTKIT_TIME_FIELD] = {};
  Check(GetCertValidInfo(my.get(), der, length, from, to));
  // The validity window is inclusive at both ends and is compared with strcmp on the time texts.
  if (!(std::strcmp(from, now.c_str()) <= 0 && std::strcmp(now.c_str(), to) <= 0)) {
    return kExpired;
  }
  const CertificateNames names = NamesOf(my.get(), der, length);
  const bool is_root = CrtVerifyIsRoot(my.get(), der, length) == 0;
  if (!is_root) {
    const Bytes issuer = FindIssuer(root.get(), ca.get(), names.issuer, names.issuer_serial,
                                    names.issuer_serial_length);
    Check(CrptVerifyCertificateSignature(my.get(), der, length, issuer.data(),
                                         static_cast<uint32_t>(issuer.size())));
    // The CRL that would list the certificate is its issuer's.
    uint32_t crl_length = 0;
    // The size-only probe lets a missing CRL skip the revocation check, where ReadCurrentCrl would
    // throw 344.
    if (GetCurrentCRL(local.get(), names.issuer.c_str(), nullptr, &crl_length) == 0 &&
        crl_length != 0) {
      const Bytes crl = ReadCurrentCrl(local.get(), names.issuer);
      Check(CrtVerifyCRLRevocation(my.get(), der, length, crl.data(),
                                   static_cast<uint32_t>(crl.size())));
    }
  } else {
    Check(CrptVerifyRootSignature(my.get(), der, length));
  }
  // An owner's certificate goes only into MY. A root that is not the owner's also goes into ROOT
  // under its subject, and every certificate that is not the owner's lands in LOCAL.
  if (IsOwners(context, names.subject)) return AddCertificate(my.get(), der, length);
  if (is_root) Check(AddCACertificate(root.get(), names.subject.c_str(), der, length));
  return AddCertificate(local.get(), der, length);
}

// Checks the CRL's time validity and reads its issuer, number and issuer serial. It finds the
// issuer's certificate in ROOT, else CA, and verifies the signature before anything is stored.
int ImportCrl(ClientContext& context, const uint8_t* der, uint32_t length) {
  StoreLockHold hold;
  FolderStore ca(context, Folder::kCa), my(context, Folder::kMy), local(context, Folder::kLocal),
      root(context, Folder::kRoot);
  const std::string now = Now();
  Check(CRLVerifyTimeValidity(ca.get(), now.c_str(), der, length));
  char issuer[CERTKIT_NAME_FIELD] = {};
  Check(GetCRLIssuerInfo(ca.get(), der, length, issuer));
  uint32_t number = 0;
  // A CRL whose number cannot be read is refused here.
  Check(GetCRLnumber(ca.get(), der, length, &number));
  uint8_t serial[CERTKIT_SERIAL_FIELD] = {};
  uint32_t serial_length = sizeof serial;
  Check(GetCRLIssuerNumber(ca.get(), der, length, serial, &serial_length));
  const Bytes ca_body = FindIssuer(root.get(), ca.get(), issuer, serial, serial_length);
  Check(CrptVerifyCRLSignature(ca.get(), der, length, ca_body.data(),
                               static_cast<uint32_t>(ca_body.size())));
  const std::string group = OwnerCountryGroup(context, my.get());
  // The owner's own CRL is added to MY, LOCAL and CA, and its revoked entries are then removed
  // from MY for the owner's group.
  if (IsOwners(context, issuer)) {
    for (CertkitStore store : {my.get(), local.get(), ca.get()}) {
      Check(AddCRL(store, issuer, der, length));
    }
    if (!group.empty()) return DelRevokedNode(my.get(), group.c_str(), der, length);
    return 0;
  }
  // Any other issuer's CRL goes only into LOCAL. Revoked entries are removed there only when the
  // issuer text is longer than one character and a group exists.
  Check(AddCRL(local.get(), issuer, der, length));
  if (std::strlen(issuer) > 1 && !group.empty()) {
    return DelRevokedNode(local.get(), group.c_str(), der, length);
  }
  return 0;
}

// Slots for a bounded search: the search never returns more than their
// number.
struct Slots {
  // Each slot is a 2048-byte buffer, with a pointer to it and a length that starts at full
  // capacity, as the group searches take them.
  explicit Slots(uint32_t n) : bodies(n, Bytes(kSlotSize)), pointers(n), lengths(n, kSlotSize) {
    for (uint32_t i = 0; i < n; ++i) pointers[i] = bodies[i].data();
  }
  std::vector<Bytes> bodies;
  std::vector<uint8_t*> pointers;
  std::vector<uint32_t> lengths;
};

// Adds "/" unless the path already ends in "/" or "\". For example, "a" and "a/" both give "a/CA",
// and an empty path gives "/CA".
std::string Joined(const std::string& path, const char* name) {
  return path + (!path.empty() && (path.back() == '/' || path.back() == '\\') ? "" : "/") + name;
}

// Opens a fresh store handle and points it in turn at path/ROOT, path/CA and path/MY, each time
// creating the owner's user store and owner name. ROOT receives the group's root certificates, and
// MY receives the owner's certificates from the current MY folder.
int NewStore(ClientContext& context, const char* owner, const char* path) {
  std::string root_text;
  DeriveLayout(path, 0, &root_text);  // refuses what no folder may be named
  StoreLockHold hold;
  FolderStore root(context, Folder::kRoot), my(context, Folder::kMy);
  CertkitStore fresh = nullptr;
  Check(
      CrtOpenStore(context.store_mode, context.StoreProvider(), context.store_kind, 0, 0, &fresh));
  // The fresh store is closed on every exit, including a throw from point.
  struct Closer {
    CertkitStore* store;
    ~Closer() { CrtCloseStore(store); }
  } closer{&fresh};
  const std::string base = path;
  const auto point = [&](const char* name) {
    Check(CrtSetStoreProperty(fresh, context.store_kind, Joined(base, name).c_str(), name, nullptr,
                              nullptr));
    Check(CreateUserStore(fresh, owner));
    Check(AddOwnerName(fresh, "", owner));
  };
  point("ROOT");
  const std::string group = OwnerCountryGroup(context, my.get());
  Slots roots(kRootSlots);
  uint32_t count = kRootSlots;
  // Without a group, or when the search fails, the new ROOT stays empty. The count is capped again
  // by kRootSlots when indexing.
  if (!group.empty() && GetGroupCA(root.get(), group.c_str(), nullptr, 1, &count,
                                   roots.pointers.data(), roots.lengths.data()) == 0) {
    for (uint32_t i = 0; i < std::min(count, kRootSlots); ++i) {
      const uint8_t* der = roots.pointers[i];
      const uint32_t length = roots.lengths[i];
      // Only entries that verify as roots are copied. An existing node under the same subject is
      // deleted first, and failures of the copy are ignored, so one bad entry does not stop the
      // rest.
      if (CrtVerifyIsRoot(root.get(), der, length) != 0) continue;
      char common_name[CERTKIT_NAME_FIELD] = {}, subject[CERTKIT_NAME_FIELD] = {};
      if (GetCertSubjectInfo(root.get(), der, length, common_name, subject) != 0) continue;
      DelNode(fresh, subject);
      AddCACertificate(fresh, subject, der, length);
    }
  }
  point("CA");
  point("MY");
  // Any node under the owner's name in MY is removed before the owner's certificates are copied.
  DelNode(fresh, owner);
  Slots own(kOwnSlots);
  count = kOwnSlots;
  if (GetGroupCertificate(my.get(), owner, nullptr, 0, 0, nullptr, 1, 0, &count,
                          own.pointers.data(), own.lengths.data()) == 0) {
    for (uint32_t i = 0; i < std::min(count, kOwnSlots); ++i) {
      AddCACertificate(fresh, owner, own.pointers[i], own.lengths[i]);
    }
  }
  return 0;
}

}  // namespace
}  // namespace velt::trustcli

namespace tc = velt::trustcli;

// The checks in this and the next three exports use a checker store on verify_context rather than
// the folders, so they take no store lock.
TRUSTCLI_EXPORT int VerifCertSign(ClientContext* context, const uint8_t* body, uint32_t length,
                                  const uint8_t* issuer, uint32_t issuer_length) {
  if (const int r = tc::RequireBodies(context, body, length, issuer, issuer_length); r != 0) {
    return r;
  }
  return tc::Guard([&] {
    tc::CheckerStore store(context->verify_context);
    return CrptVerifyCertificateSignature(store.get(), body, length, issuer, issuer_length);
  });
}

TRUSTCLI_EXPORT int VerifCRLSign(ClientContext* context, const uint8_t* body, uint32_t length,
                                 const uint8_t* issuer, uint32_t issuer_length) {
  if (const int r = tc::RequireBodies(context, body, length, issuer, issuer_length); r != 0) {
    return r;
  }
  return tc::Guard([&] {
    tc::CheckerStore store(context->verify_context);
    return CrptVerifyCRLSignature(store.get(), body, length, issuer, issuer_length);
  });
}

TRUSTCLI_EXPORT int VerifRootSign(ClientContext* context, const uint8_t* body, uint32_t length) {
  // A root signs itself, so its body serves as both arguments to the presence check.
  if (const int r = tc::RequireBodies(context, body, length, body, length); r != 0) return r;
  return tc::Guard([&] {
    tc::CheckerStore store(context->verify_context);
    return CrptVerifyRootSignature(store.get(), body, length);
  });
}

TRUSTCLI_EXPORT int CheckCertRevoke(ClientContext* context, const uint8_t* body, uint32_t length,
                                    const uint8_t* crl, uint32_t crl_length, void*, void*, void*) {
  if (const int r = tc::RequireBodies(context, body, length, crl, crl_length); r != 0) return r;
  return tc::Guard([&] {
    tc::CheckerStore store(context->verify_context);
    // A CRL of another issuer cannot say the certificate is not revoked.
    char common_name[CERTKIT_NAME_FIELD] = {}, issuer[CERTKIT_NAME_FIELD] = {},
         crl_issuer[CERTKIT_NAME_FIELD] = {};
    tc::Check(GetCertIssuerInfo(store.get(), body, length, common_name, issuer));
    tc::Check(GetCRLIssuerInfo(store.get(), crl, crl_length, crl_issuer));
    // A mismatch is reported before any revocation check runs.
    if (std::strcmp(issuer, crl_issuer) != 0) return tc::kIssuerNameWrong;
    return CrtVerifyCRLRevocation(store.get(), body, length, crl, crl_length);
  });
}

TRUSTCLI_EXPORT int DelOutOfStore(ClientContext* context, int selector, const char* name) {
  if (context == nullptr) return tc::kNotInitialised;
  if (name == nullptr) return tc::kNullArgument;
  return tc::Guard([&] {
    // The selector is mapped before the lock is taken; 320 for an unknown selector comes back
    // through Guard.
    const tc::Folder folder = tc::FolderOfSelector(selector);
    tc::StoreLockHold hold;
    tc::FolderStore store(*context, folder);
    return DelNode(store.get(), name);
  });
}

TRUSTCLI_EXPORT int CreateLocalStore(ClientContext* context, const char* owner_name,
                                     const char* path) {
  // Unlike the other exports, a null owner or path gives 301 even when the context is also null.
  if (owner_name == nullptr || path == nullptr) return tc::kNullArgument;
  if (context == nullptr) return tc::kNotInitialised;
  return tc::Guard([&] { return tc::NewStore(*context, owner_name, path); });
}

// The argument checks run outside Guard; the import itself runs inside it, under the store lock.
TRUSTCLI_EXPORT int AddCertOffline(ClientContext* context, const uint8_t* body, uint32_t length) {
  if (context == nullptr) return tc::kNotInitialised;
  if (body == nullptr || length == 0) return tc::kNullArgument;
  return tc::Guard([&] { return tc::ImportCertificate(*context, body, length); });
}

// The same order of checks as AddCertOffline, followed by the CRL import.
TRUSTCLI_EXPORT int AddCRLOffline(ClientContext* context, const uint8_t* body, uint32_t length) {
  if (context == nullptr) return tc::kNotInitialised;
  if (body == nullptr || length == 0) return tc::kNullArgument;
  return tc::Guard([&] { return tc::ImportCrl(*context, body, length); });
}
