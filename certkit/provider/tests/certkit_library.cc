#include "certkit/provider/tests/certkit_library.h"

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

Certkit Load() {
  const std::string path = ExecutableDirectory() + "libcertkit.so";
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
    std::abort();
  }
  Certkit c{};
  Bind(library, "CSPOpenContext", c.OpenContext);
  Bind(library, "CSPCloseContext", c.CloseContext);
  Bind(library, "CSPSetProvParam", c.SetProvParam);
  Bind(library, "CSPGetProviderParam", c.GetProviderParam);
  Bind(library, "CSPGetContainersName", c.GetContainersName);
  Bind(library, "CSPGetKeyParam", c.GetKeyParam);
  Bind(library, "CSPOIDtoAlgId", c.OIDtoAlgId);
  Bind(library, "CSPOIDtoHashOID", c.OIDtoHashOID);
  Bind(library, "CSPAlgClassToOID", c.AlgClassToOID);
  Bind(library, "CSPOIDInfo", c.OIDInfo);
  Bind(library, "CSPGetHash", c.GetHash);
  Bind(library, "CSPSetSign", c.SetSign);
  Bind(library, "CSPCheckSign", c.CheckSign);
  Bind(library, "CSPEncrypt", c.Encrypt);
  Bind(library, "CSPDecrypt", c.Decrypt);
  Bind(library, "CSPSetImit", c.SetImit);
  Bind(library, "CSPCheckImit", c.CheckImit);
  Bind(library, "CSPRandomSess", c.RandomSess);
  Bind(library, "CSPHashPublicKey", c.HashPublicKey);
  Bind(library, "CSPExportPublicKey", c.ExportPublicKey);
  Bind(library, "CSPExportKeyPairWithPassword", c.ExportKeyPairWithPassword);
  Bind(library, "CSPExportKeyPairForRecipient", c.ExportKeyPairForRecipient);
  Bind(library, "CSPImportKeyPairWithPassword", c.ImportKeyPairWithPassword);
  Bind(library, "CSPImportKeyPairWithOwnKey", c.ImportKeyPairWithOwnKey);
  Bind(library, "DN2struct", c.DnToStruct);
  Bind(library, "SendPKIMessage", c.SendPKIMessage);
  return c;
}

}  // namespace

const Certkit& Ck() {
  static const Certkit certkit = Load();
  return certkit;
}

}  // namespace velt::certkit::testing
