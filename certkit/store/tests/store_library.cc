#include "certkit/store/tests/store_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/home.h"

namespace velt::certkit::testing {

namespace {

template <typename F>
void Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  if (out == nullptr) {
    std::fprintf(stderr, "libcertkit.so has no %s\n", name);
    std::abort();
  }
}

StoreApi Load() {
  const std::string path = ExecutableDirectory() + "libcertkit.so";
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    std::abort();
  }
  StoreApi a{};
  Bind(library, "CrtOpenStore", a.CrtOpenStore);
  Bind(library, "CrtSetStoreProperty", a.CrtSetStoreProperty);
  Bind(library, "CrtSetProxy", a.CrtSetProxy);
  Bind(library, "IsLDAPexist", a.IsLDAPexist);
  Bind(library, "CrtCloseStore", a.CrtCloseStore);
  Bind(library, "CreateUserStore", a.CreateUserStore);
  Bind(library, "AddOwnerName", a.AddOwnerName);
  Bind(library, "GetOwnerName", a.GetOwnerName);
  Bind(library, "GetModifyTime", a.GetModifyTime);
  Bind(library, "GetOwnerCountryGroup", a.GetOwnerCountryGroup);
  Bind(library, "AddCertificate", a.AddCertificate);
  Bind(library, "AddCACertificate", a.AddCACertificate);
  Bind(library, "AddCAOldCertificate", a.AddCAOldCertificate);
  Bind(library, "AddCANewOld", a.AddCANewOld);
  Bind(library, "AddCAOldNew", a.AddCAOldNew);
  Bind(library, "AddUserRequest", a.AddUserRequest);
  Bind(library, "AddCRL", a.AddCRL);
  Bind(library, "AddTrustNode", a.AddTrustNode);
  Bind(library, "GetTrustNode", a.GetTrustNode);
  Bind(library, "DelTrustNode", a.DelTrustNode);
  Bind(library, "DelCertificate", a.DelCertificate);
  Bind(library, "RevCertificate", a.RevCertificate);
  Bind(library, "DelRevokedNode", a.DelRevokedNode);
  Bind(library, "DelInvalidNode", a.DelInvalidNode);
  Bind(library, "DelNode", a.DelNode);
  Bind(library, "killZombi", a.killZombi);
  Bind(library, "GetMYCertificate", a.GetMYCertificate);
  Bind(library, "GetNumberCertificate", a.GetNumberCertificate);
  Bind(library, "GetNameCertificate", a.GetNameCertificate);
  Bind(library, "GetCACertificateNum", a.GetCACertificateNum);
  Bind(library, "GetCACertificateKey", a.GetCACertificateKey);
  Bind(library, "GetCAOldCertificate", a.GetCAOldCertificate);
  Bind(library, "GetCANewOld", a.GetCANewOld);
  Bind(library, "GetCAOldNew", a.GetCAOldNew);
  Bind(library, "GetCurrentCRL", a.GetCurrentCRL);
  Bind(library, "GetGroupCertificate", a.GetGroupCertificate);
  Bind(library, "StartGroupCertificate", a.StartGroupCertificate);
  Bind(library, "NextGroupCertificate", a.NextGroupCertificate);
  Bind(library, "GetGroupRevoke", a.GetGroupRevoke);
  Bind(library, "GetGroupCA", a.GetGroupCA);
  Bind(library, "GetDName", a.GetDName);
  Bind(library, "GetUserRequest", a.GetUserRequest);
  Bind(library, "GetCertificateCollection", a.GetCertificateCollection);
  Bind(library, "GetCertificateCollectionEx", a.GetCertificateCollectionEx);
  Bind(library, "GetCertificateCollectionCount", a.GetCertificateCollectionCount);
  Bind(library, "FreeCertificateCollection", a.FreeCertificateCollection);
  Bind(library, "CrtThreadSlots", a.CrtThreadSlots);
  Bind(library, "CSPOpenContext", a.CSPOpenContext);
  Bind(library, "CSPCloseContext", a.CSPCloseContext);
  Bind(library, "CSPExportPublicKey", a.CSPExportPublicKey);
  Bind(library, "CSPHashPublicKey", a.CSPHashPublicKey);
  return a;
}

}  // namespace

const StoreApi& Api() {
  static const StoreApi api = Load();
  return api;
}

}  // namespace velt::certkit::testing
