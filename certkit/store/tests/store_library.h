// libcertkit.so's store exports as callers see them: the library loaded
// with dlopen from beside the test program, each export bound by name.
#ifndef VELT_CERTKIT_STORE_TESTS_STORE_LIBRARY_H_
#define VELT_CERTKIT_STORE_TESTS_STORE_LIBRARY_H_

#include "certkit/certkit_exports.h"

namespace velt::certkit::testing {

// Holds one function pointer per export, each typed with decltype of its declaration in
// certkit_exports.h. A change to an export's signature there changes the member's type, and calls
// through the member are checked against it.
struct StoreApi {
  // Tests call it with the carrier, a provider handle and the placement, and get the store through
  // the last argument; CrtSetStoreProperty then sets the host, port, user and password.
  decltype(&::CrtOpenStore) CrtOpenStore;
  decltype(&::CrtSetStoreProperty) CrtSetStoreProperty;
  decltype(&::CrtSetProxy) CrtSetProxy;
  decltype(&::IsLDAPexist) IsLDAPexist;
  // Takes the handle's address, as both TearDown and the crash writer pass &store.
  decltype(&::CrtCloseStore) CrtCloseStore;
  decltype(&::CreateUserStore) CreateUserStore;
  decltype(&::AddOwnerName) AddOwnerName;
  decltype(&::GetOwnerName) GetOwnerName;
  decltype(&::GetModifyTime) GetModifyTime;
  decltype(&::GetOwnerCountryGroup) GetOwnerCountryGroup;
  // Takes the DER and its length as a uint32_t.
  decltype(&::AddCertificate) AddCertificate;
  decltype(&::AddCACertificate) AddCACertificate;
  decltype(&::AddCAOldCertificate) AddCAOldCertificate;
  decltype(&::AddCANewOld) AddCANewOld;
  decltype(&::AddCAOldNew) AddCAOldNew;
  decltype(&::AddUserRequest) AddUserRequest;
  decltype(&::AddCRL) AddCRL;
  decltype(&::AddTrustNode) AddTrustNode;
  decltype(&::GetTrustNode) GetTrustNode;
  decltype(&::DelTrustNode) DelTrustNode;
  decltype(&::DelCertificate) DelCertificate;
  decltype(&::RevCertificate) RevCertificate;
  decltype(&::DelRevokedNode) DelRevokedNode;
  decltype(&::DelInvalidNode) DelInvalidNode;
  decltype(&::DelNode) DelNode;
  decltype(&::killZombi) killZombi;
  decltype(&::GetMYCertificate) GetMYCertificate;
  decltype(&::GetNumberCertificate) GetNumberCertificate;
  decltype(&::GetNameCertificate) GetNameCertificate;
  decltype(&::GetCACertificateNum) GetCACertificateNum;
  decltype(&::GetCACertificateKey) GetCACertificateKey;
  decltype(&::GetCAOldCertificate) GetCAOldCertificate;
  decltype(&::GetCANewOld) GetCANewOld;
  decltype(&::GetCAOldNew) GetCAOldNew;
  decltype(&::GetCurrentCRL) GetCurrentCRL;
  // count and the lengths array go in as capacities and come back as the number of certificates
  // and their sizes. Null outputs with a count of 0 ask only for the number, as GroupCount does.
  decltype(&::GetGroupCertificate) GetGroupCertificate;
  decltype(&::StartGroupCertificate) StartGroupCertificate;
  decltype(&::NextGroupCertificate) NextGroupCertificate;
  decltype(&::GetGroupRevoke) GetGroupRevoke;
  decltype(&::GetGroupCA) GetGroupCA;
  decltype(&::GetDName) GetDName;
  decltype(&::GetUserRequest) GetUserRequest;
  decltype(&::GetCertificateCollection) GetCertificateCollection;
  decltype(&::GetCertificateCollectionEx) GetCertificateCollectionEx;
  decltype(&::GetCertificateCollectionCount) GetCertificateCollectionCount;
  // Takes the collection's address, as the mends test passes &collection.
  decltype(&::FreeCertificateCollection) FreeCertificateCollection;
  decltype(&::CrtThreadSlots) CrtThreadSlots;
  // Hands out the provider handle that CrtOpenStore takes as its second argument in the
  // own-certificate test.
  decltype(&::CSPOpenContext) CSPOpenContext;
  decltype(&::CSPCloseContext) CSPCloseContext;
  decltype(&::CSPExportPublicKey) CSPExportPublicKey;
  decltype(&::CSPHashPublicKey) CSPHashPublicKey;
};

// The library, loaded once (the test aborts when it or an export is missing).
const StoreApi& Api();

}  // namespace velt::certkit::testing

#endif  // VELT_CERTKIT_STORE_TESTS_STORE_LIBRARY_H_
