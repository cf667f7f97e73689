// libcertkit.so's CMS message exports (and what the tests need of the
// provider binding and the store) as callers see them: the library loaded
// with dlopen from beside the test program, each export bound by name (the
// test aborts when one is missing).
#ifndef VELT_CERTKIT_CMS_TESTS_CMS_LIBRARY_H_
#define VELT_CERTKIT_CMS_TESTS_CMS_LIBRARY_H_

#include "certkit/certkit_exports.h"

// clang-format off
#define VELT_CMS_EXPORTS(X) \
  X(CSPOpenContext) \
  X(CSPCloseContext) \
  X(CSPExportPublicKey) \
  X(CSPGetHash) \
  X(CSPSetSign) \
  X(CrtOpenStore) \
  X(CrtCloseStore) \
  X(CrtSetStoreProperty) \
  X(AddCertificate) \
  X(AddUserRequest) \
  X(GetUserRequest) \
  X(GetTimePlusHour) \
  X(FreeCertificateCollection) \
  X(GetCertificateContext) \
  X(ReleaseCertificateContext) \
  X(SignMsgOpen) \
  X(CrptMsgOpen) \
  X(HashMsgOpen) \
  X(ImitMsgOpen) \
  X(AuthMsgOpen) \
  X(SignMsgClose) \
  X(CrptMsgClose) \
  X(HashMsgClose) \
  X(ImitMsgClose) \
  X(AuthMsgClose) \
  X(CryptMsgTime) \
  X(SignMessage) \
  X(VerifySignMessage) \
  X(CryptMessage) \
  X(DecryptMessage) \
  X(ImitMessage) \
  X(DeimitMessage) \
  X(HashMessage) \
  X(VerifyHashMessage) \
  X(AuthMsgSet) \
  X(AuthMsgDone) \
  X(AuthMsgVerify) \
  X(MessageType) \
  X(MessageKeysCount) \
  X(MessageInfo) \
  X(MessageDigest) \
  X(MessageSignature) \
  X(MessageCert) \
  X(MessageSender) \
  X(MessageRecip) \
  X(MessageEncryptedKey) \
  X(MessageName) \
  X(MessageNameSource) \
  X(GetMessageCertificate) \
  X(BinToHex) \
  X(HexToBin) \
  X(ErrorString)
// clang-format on

namespace velt::certkit::testing {

struct CmsApi {
#define VELT_DECLARE_EXPORT(name) decltype(&::name) name;
  VELT_CMS_EXPORTS(VELT_DECLARE_EXPORT)
#undef VELT_DECLARE_EXPORT
};

const CmsApi& Api();

}  // namespace velt::certkit::testing

#endif  // VELT_CERTKIT_CMS_TESTS_CMS_LIBRARY_H_
