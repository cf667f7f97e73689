// libcertkit.so as its callers see it: loaded with dlopen from beside the
// test program, every export bound with dlsym by name.
#ifndef VELT_CERTKIT_PROVIDER_TESTS_CERTKIT_LIBRARY_H_
#define VELT_CERTKIT_PROVIDER_TESTS_CERTKIT_LIBRARY_H_

#include "certkit/certkit_exports.h"

namespace velt::certkit::testing {

struct Certkit {
  decltype(&::CSPOpenContext) OpenContext;
  decltype(&::CSPCloseContext) CloseContext;
  decltype(&::CSPSetProvParam) SetProvParam;
  decltype(&::CSPGetProviderParam) GetProviderParam;
  decltype(&::CSPGetContainersName) GetContainersName;
  decltype(&::CSPGetKeyParam) GetKeyParam;
  decltype(&::CSPOIDtoAlgId) OIDtoAlgId;
  decltype(&::CSPOIDtoHashOID) OIDtoHashOID;
  decltype(&::CSPAlgClassToOID) AlgClassToOID;
  decltype(&::CSPOIDInfo) OIDInfo;
  decltype(&::CSPGetHash) GetHash;
  decltype(&::CSPSetSign) SetSign;
  decltype(&::CSPCheckSign) CheckSign;
  decltype(&::CSPEncrypt) Encrypt;
  decltype(&::CSPDecrypt) Decrypt;
  decltype(&::CSPSetImit) SetImit;
  decltype(&::CSPCheckImit) CheckImit;
  decltype(&::CSPRandomSess) RandomSess;
  decltype(&::CSPHashPublicKey) HashPublicKey;
  decltype(&::CSPExportPublicKey) ExportPublicKey;
  decltype(&::CSPExportKeyPairWithPassword) ExportKeyPairWithPassword;
  decltype(&::CSPExportKeyPairForRecipient) ExportKeyPairForRecipient;
  decltype(&::CSPImportKeyPairWithPassword) ImportKeyPairWithPassword;
  decltype(&::CSPImportKeyPairWithOwnKey) ImportKeyPairWithOwnKey;
  decltype(&::DN2struct) DnToStruct;
  decltype(&::SendPKIMessage) SendPKIMessage;
};

// The library, loaded once (the test aborts when it or an export is missing).
const Certkit& Ck();

}  // namespace velt::certkit::testing

#endif  // VELT_CERTKIT_PROVIDER_TESTS_CERTKIT_LIBRARY_H_
