// libtrustcli.so as the delivery service sees it: loaded with dlopen from
// beside the test program, each export bound by name (the test aborts when
// one is missing). A few libcertkit.so exports fill stores the way the
// authority's answers would, where the library itself offers no way.
#ifndef VELT_TRUSTCLI_TESTS_TRUSTCLI_LIBRARY_H_
#define VELT_TRUSTCLI_TESTS_TRUSTCLI_LIBRARY_H_

#include "certkit/certkit_exports.h"
#include "trustcli/trustcli_exports.h"

// clang-format off
#define VELT_TRUSTCLI_EXPORTS(X) \
  X(setKeyParam) \
  X(getKeyParam) \
  X(setInversed) \
  X(setVerifyLevel) \
  X(getContainersName) \
  X(getKeyAlgId) \
  X(InitClient) \
  X(DeinitClient) \
  X(InitCrypt) \
  X(DeinitCrypt) \
  X(AccessStore) \
  X(GetContainerNameEx) \
  X(GetTimeLocal) \
  X(GetTimeGMT) \
  X(GetErrorString) \
  X(IsRegistryLib) \
  X(IsOnlineMode) \
  X(IsArbitrLib) \
  X(VerifyCertCRL) \
  X(GetOwnerValid) \
  X(GetCAValid) \
  X(GetCRLValid) \
  X(GetOwnerKeyName) \
  X(GetOwnerKeyNum) \
  X(GetCertificateInfo) \
  X(GetCRLInfo) \
  X(GetArchCertInfo) \
  X(GetArchCRLInfo) \
  X(GetArchCertificate) \
  X(GetCertificatePolicy) \
  X(GetCertificateAltName) \
  X(VerifCertSign) \
  X(VerifCRLSign) \
  X(VerifRootSign) \
  X(CheckCertRevoke) \
  X(DelOutOfStore) \
  X(CreateLocalStore) \
  X(AddCertOffline) \
  X(AddCRLOffline) \
  X(SignData) \
  X(VerifySignData) \
  X(CryptData) \
  X(DecryptData) \
  X(SetAuthentic) \
  X(DoneAuthentic) \
  X(VerifyAuthentic) \
  X(AddCertToCollection) \
  X(AddOwnerCertToCollect) \
  X(CMSMessageInfo) \
  X(CMSMessageKey) \
  X(CMSMessageRecip) \
  X(CryptMessageOID) \
  X(CMSBinToHex) \
  X(AlgOIDInfo)

#define VELT_TRUSTCLI_CERTKIT_EXPORTS(X) \
  X(CSPOpenContext) \
  X(CSPCloseContext) \
  X(CrtOpenStore) \
  X(CrtCloseStore) \
  X(CrtSetStoreProperty) \
  X(AddCRL) \
  X(AddCertificate) \
  X(AddCACertificate) \
  X(AuthMsgOpen) \
  X(AuthMsgSet) \
  X(AuthMsgClose) \
  X(SignMsgOpen) \
  X(SignMsgClose) \
  X(SignMessage) \
  X(VerifySignMessage) \
  X(CrptMsgOpen) \
  X(CrptMsgClose) \
  X(CryptMessage) \
  X(DecryptMessage) \
  X(GetCertificateContext) \
  X(ReleaseCertificateContext) \
  X(GetMessageCertificate) \
  X(GetCertificateCollectionEx) \
  X(FreeCertificateCollection) \
  X(MessageKeysCount) \
  X(ImitMsgOpen) \
  X(ImitMessage) \
  X(ImitMsgClose)
// clang-format on

namespace velt::trustcli::testing {

struct TrustApi {
#define VELT_DECLARE_EXPORT(name) decltype(&::name) name;
  VELT_TRUSTCLI_EXPORTS(VELT_DECLARE_EXPORT)
#undef VELT_DECLARE_EXPORT
};

struct CertkitApi {
#define VELT_DECLARE_EXPORT(name) decltype(&::name) name;
  VELT_TRUSTCLI_CERTKIT_EXPORTS(VELT_DECLARE_EXPORT)
#undef VELT_DECLARE_EXPORT
};

// Loaded on the first call; Unload closes the library (for the checks of
// what it leaves behind) and the next Trust() loads it again.
const TrustApi& Trust();
void UnloadTrust();
const CertkitApi& Certkit();

}  // namespace velt::trustcli::testing

#endif  // VELT_TRUSTCLI_TESTS_TRUSTCLI_LIBRARY_H_
