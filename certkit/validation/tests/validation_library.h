// libcertkit.so's inspection and check exports as callers see them: the
// library loaded with dlopen from beside the test program, each export
// bound by name (the test aborts when one is missing).
#ifndef VELT_CERTKIT_VALIDATION_TESTS_VALIDATION_LIBRARY_H_
#define VELT_CERTKIT_VALIDATION_TESTS_VALIDATION_LIBRARY_H_

#include "certkit/certkit_exports.h"

// clang-format off
#define VELT_VALIDATION_EXPORTS(X) \
  X(CSPOpenContext) \
  X(CSPCloseContext) \
  X(CrtOpenStore) \
  X(CrtCloseStore) \
  X(CrtSetStoreProperty) \
  X(AddCACertificate) \
  X(AddCANewOld) \
  X(AddCRL) \
  X(GetCertificateContext) \
  X(ReleaseCertificateContext) \
  X(GetCRLContext) \
  X(ReleaseCRLContext) \
  X(GetCertSubjectInfo) \
  X(GetCertIssuerInfo) \
  X(GetCertValidInfo) \
  X(GetCertSubjectKey) \
  X(GetCertSubjectNumber) \
  X(GetCertIssuerNumber) \
  X(GetDistributionPoint) \
  X(GetCertIssuerPolicy) \
  X(GetCertAltName) \
  X(GetCRLnumber) \
  X(GetCRLUpDates) \
  X(GetCRLIssuerInfo) \
  X(GetCRLIssuerNumber) \
  X(GetCRLalterName) \
  X(GetSerialNumberFromCRL) \
  X(CrtVerifyTimeValidity) \
  X(CRLVerifyTimeValidity) \
  X(CrtCompareCRL) \
  X(CrtVerifyCRLRevocation) \
  X(CrtGetRevocationReason) \
  X(CrtVerifySubjectCertificate) \
  X(CrptVerifyCertificateSignature) \
  X(CrptVerifyCRLSignature) \
  X(CrptVerifyRootSignature) \
  X(CrtVerifyIsRoot) \
  X(CrtVerifyIsCA) \
  X(CrtKeyCompare) \
  X(GetTime) \
  X(GetTimePlusHour) \
  X(SetTimePlusHour) \
  X(OpenCertificateChain) \
  X(SetCertificateChain) \
  X(GetCertificateChain) \
  X(SetCertificateChainEx) \
  X(VerifyCertificateChain) \
  X(VerifyFastCertificate) \
  X(FreeCertificateChain) \
  X(GetCACertificateContext)
// clang-format on

namespace velt::certkit::testing {

struct ValidationApi {
#define VELT_DECLARE_EXPORT(name) decltype(&::name) name;
  VELT_VALIDATION_EXPORTS(VELT_DECLARE_EXPORT)
#undef VELT_DECLARE_EXPORT
};

const ValidationApi& Api();

}  // namespace velt::certkit::testing

#endif  // VELT_CERTKIT_VALIDATION_TESTS_VALIDATION_LIBRARY_H_
