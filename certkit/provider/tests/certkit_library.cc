/*
 * Builds the table of libcertkit.so entry points that the provider tests call through, by loading
 * the library from beside the test program and binding each export into its matching Certkit
 * field. Ck() does this once and then hands every caller the same table.
 */
#include "certkit/provider/tests/certkit_library.h"

#include "testing/library_loader.h"

namespace velt::certkit::testing {

namespace {

using ::velt::testing::BindExport;

Certkit Load() {
  void* library = ::velt::testing::LoadBesideProgram("libcertkit.so");
  // Value-initialized, so every pointer starts null before its export is bound.
  Certkit c{};
  BindExport(library, "CSPOpenContext", c.OpenContext);
  BindExport(library, "CSPCloseContext", c.CloseContext);
  BindExport(library, "CSPSetProvParam", c.SetProvParam);
  BindExport(library, "CSPGetProviderParam", c.GetProviderParam);
  BindExport(library, "CSPGetContainersName", c.GetContainersName);
  BindExport(library, "CSPGetKeyParam", c.GetKeyParam);
  BindExport(library, "CSPOIDtoAlgId", c.OIDtoAlgId);
  BindExport(library, "CSPOIDtoHashOID", c.OIDtoHashOID);
  BindExport(library, "CSPAlgClassToOID", c.AlgClassToOID);
  BindExport(library, "CSPOIDInfo", c.OIDInfo);
  BindExport(library, "CSPGetHash", c.GetHash);
  BindExport(library, "CSPSetSign", c.SetSign);
  BindExport(library, "CSPCheckSign", c.CheckSign);
  BindExport(library, "CSPEncrypt", c.Encrypt);
  BindExport(library, "CSPDecrypt", c.Decrypt);
  BindExport(library, "CSPSetImit", c.SetImit);
  BindExport(library, "CSPCheckImit", c.CheckImit);
  BindExport(library, "CSPRandomSess", c.RandomSess);
  BindExport(library, "CSPHashPublicKey", c.HashPublicKey);
  BindExport(library, "CSPExportPublicKey", c.ExportPublicKey);
  BindExport(library, "CSPExportKeyPairWithPassword", c.ExportKeyPairWithPassword);
  BindExport(library, "CSPExportKeyPairForRecipient", c.ExportKeyPairForRecipient);
  BindExport(library, "CSPImportKeyPairWithPassword", c.ImportKeyPairWithPassword);
  BindExport(library, "CSPImportKeyPairWithOwnKey", c.ImportKeyPairWithOwnKey);
  // These two exports have no CSP prefix, and DN2struct lands in a field with a different name,
  // DnToStruct.
  BindExport(library, "DN2struct", c.DnToStruct);
  BindExport(library, "SendPKIMessage", c.SendPKIMessage);
  return c;
}

}  // namespace

const Certkit& Ck() {
  // A function-local static: Load runs only on the first Ck() call, concurrent first calls wait
  // for that one initialization, and later calls return the same table.
  static const Certkit certkit = Load();
  return certkit;
}

}  // namespace velt::certkit::testing
