/*
 * Loads libcertkit.so from the test program's folder and binds each store export into a StoreApi
 * by its exported name, so the tests call the library the way an outside caller would. Api builds
 * the table on its first call, in a function-local static that C++ initialises once even when
 * first calls race. Every later call returns that same table. StoreApi's members are filled only
 * here.
 */
#include "certkit/store/tests/store_library.h"

#include "testing/library_loader.h"

namespace velt::certkit::testing {

namespace {

using ::velt::testing::BindExport;

// Starts from a value-initialised StoreApi, so each member stays null until BindExport sets it.
StoreApi Load() {
  // The handle is never closed, so the library stays loaded for the rest of the process, as the
  // bound pointers need.
  void* library = ::velt::testing::LoadBesideProgram("libcertkit.so");
  StoreApi a{};
  // The string is the export's symbol name, and the member beside it receives that export's
  // address.
  BindExport(library, "CrtOpenStore", a.CrtOpenStore);
  BindExport(library, "CrtSetStoreProperty", a.CrtSetStoreProperty);
  BindExport(library, "CrtSetProxy", a.CrtSetProxy);
  BindExport(library, "IsLDAPexist", a.IsLDAPexist);
  BindExport(library, "CrtCloseStore", a.CrtCloseStore);
  BindExport(library, "CreateUserStore", a.CreateUserStore);
  BindExport(library, "AddOwnerName", a.AddOwnerName);
  BindExport(library, "GetOwnerName", a.GetOwnerName);
  BindExport(library, "GetModifyTime", a.GetModifyTime);
  BindExport(library, "GetOwnerCountryGroup", a.GetOwnerCountryGroup);
  BindExport(library, "AddCertificate", a.AddCertificate);
  BindExport(library, "AddCACertificate", a.AddCACertificate);
  BindExport(library, "AddCAOldCertificate", a.AddCAOldCertificate);
  BindExport(library, "AddCANewOld", a.AddCANewOld);
  BindExport(library, "AddCAOldNew", a.AddCAOldNew);
  BindExport(library, "AddUserRequest", a.AddUserRequest);
  BindExport(library, "AddCRL", a.AddCRL);
  BindExport(library, "AddTrustNode", a.AddTrustNode);
  BindExport(library, "GetTrustNode", a.GetTrustNode);
  BindExport(library, "DelTrustNode", a.DelTrustNode);
  BindExport(library, "DelCertificate", a.DelCertificate);
  BindExport(library, "RevCertificate", a.RevCertificate);
  BindExport(library, "DelRevokedNode", a.DelRevokedNode);
  BindExport(library, "DelInvalidNode", a.DelInvalidNode);
  BindExport(library, "DelNode", a.DelNode);
  // The exported names keep their own spelling, as in "killZombi" and "IsLDAPexist".
  BindExport(library, "killZombi", a.killZombi);
  BindExport(library, "GetMYCertificate", a.GetMYCertificate);
  BindExport(library, "GetNumberCertificate", a.GetNumberCertificate);
  BindExport(library, "GetNameCertificate", a.GetNameCertificate);
  BindExport(library, "GetCACertificateNum", a.GetCACertificateNum);
  BindExport(library, "GetCACertificateKey", a.GetCACertificateKey);
  BindExport(library, "GetCAOldCertificate", a.GetCAOldCertificate);
  BindExport(library, "GetCANewOld", a.GetCANewOld);
  BindExport(library, "GetCAOldNew", a.GetCAOldNew);
  BindExport(library, "GetCurrentCRL", a.GetCurrentCRL);
  BindExport(library, "GetGroupCertificate", a.GetGroupCertificate);
  BindExport(library, "StartGroupCertificate", a.StartGroupCertificate);
  BindExport(library, "NextGroupCertificate", a.NextGroupCertificate);
  BindExport(library, "GetGroupRevoke", a.GetGroupRevoke);
  BindExport(library, "GetGroupCA", a.GetGroupCA);
  BindExport(library, "GetDName", a.GetDName);
  BindExport(library, "GetUserRequest", a.GetUserRequest);
  BindExport(library, "GetCertificateCollection", a.GetCertificateCollection);
  BindExport(library, "GetCertificateCollectionEx", a.GetCertificateCollectionEx);
  BindExport(library, "GetCertificateCollectionCount", a.GetCertificateCollectionCount);
  BindExport(library, "FreeCertificateCollection", a.FreeCertificateCollection);
  BindExport(library, "CrtThreadSlots", a.CrtThreadSlots);
  // The provider exports are bound from the same library as the store exports.
  BindExport(library, "CSPOpenContext", a.CSPOpenContext);
  BindExport(library, "CSPCloseContext", a.CSPCloseContext);
  BindExport(library, "CSPExportPublicKey", a.CSPExportPublicKey);
  BindExport(library, "CSPHashPublicKey", a.CSPHashPublicKey);
  return a;
}

}  // namespace

// The returned reference stays valid for the whole process, so callers may keep it.
const StoreApi& Api() {
  static const StoreApi api = Load();
  return api;
}

}  // namespace velt::certkit::testing
