/*
 * Builds a throwaway PKI for tests by running the veltca tool as a child process, then loads what
 * it writes into certificate stores through the certkit library. The constructor points VELT_HOME
 * and VELT_REGISTRY at two temporary folders and makes the root CA (root.key, root.cer) in a
 * third, so later calls can rely on those files. Participant, Crl and MakeParticipantStores only
 * assemble veltca argument lists, and every file they name resolves through At() into the work
 * folder. Fill and AddToFolder then copy the DER bytes that Der reads back into store folders,
 * opening and closing a certkit context for each added item.
 */
#include "trustcli/tests/pki_world.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/child_process.h"
#include "trustcli/tests/trustcli_library.h"

namespace velt::trustcli::testing {

// Members initialise in declaration order, so the three TempDirs exist before the ScopedEnvs read
// home_.path() and registry_.path().
PkiWorld::PkiWorld()
    : home_env_("VELT_HOME", home_.path()), registry_env_("VELT_REGISTRY", registry_.path()) {
  // The root gets serial 1 and 3650 days of validity; Participant and Crl default to issuer
  // "root", which resolves to the two files written here.
  Veltca({"new-ca", "--subject", kRootName, "--serial", "1", "--key-out", At("root.key"),
          "--cert-out", At("root.cer"), "--key-set", "11", "--days", "3650"});
}

// Reads the whole file at At(name) as raw bytes, so "root.cer" returns what the constructor's
// veltca run wrote.
Bytes PkiWorld::Der(const std::string& name) const {
  const std::string s = ReadFile(At(name));
  return Bytes(s.begin(), s.end());
}

// Besides the scoped environment, the home and registry paths are also handed to the child
// explicitly, and its output goes to veltca.out in the work folder.
void PkiWorld::Veltca(const std::vector<std::string>& args) const {
  ::velt::testing::ChildProcess p(
      VELTCA_PATH, args, {{"VELT_HOME", home_.path()}, {"VELT_REGISTRY", registry_.path()}},
      dir_.path() + "/veltca.out");
  // Waits up to 120 seconds; a result other than 0 fails the test without stopping it, and the
  // message names the subcommand and the last argument, e.g. "new-ca 3650" for the constructor's
  // call.
  EXPECT_EQ(p.ExitCode(std::chrono::seconds(120)), 0) << args[0] << " " << args.back();
}

void PkiWorld::Participant(const std::string& name, const std::string& serial,
                           const std::string& issuer, const std::vector<std::string>& extra,
                           bool own) const {
  // The subject always gets the prefix C=KZ;O=Bank;CN=, so "peer" becomes C=KZ;O=Bank;CN=peer, the
  // same owner string the tests pass to InitClient.
  std::vector<std::string> args = {"new-participant",
                                   "--ca-key",
                                   At(issuer + ".key"),
                                   "--ca-cert",
                                   At(issuer + ".cer"),
                                   "--subject",
                                   "C=KZ;O=Bank;CN=" + name,
                                   "--serial",
                                   serial,
                                   "--key-out",
                                   At(name + ".key"),
                                   "--cert-out",
                                   At(name + ".cer"),
                                   "--key-set",
                                   "11"};
  // With own set (the default), the header's rule applies and the certificate is numbered by its
  // key digest rather than by `serial`.
  if (own) args.push_back("--key-serial");
  // Extra options go after the fixed ones, e.g. --not-before and --days for the expired owner.
  args.insert(args.end(), extra.begin(), extra.end());
  Veltca(args);
}

void PkiWorld::Crl(const std::string& issuer, const std::string& number, const std::string& out,
                   const std::vector<std::string>& extra) const {
  // The CRL is signed with the issuer's key and certificate files; `out` is a file name inside the
  // work folder.
  std::vector<std::string> args = {"crl",
                                   "--ca-key",
                                   At(issuer + ".key"),
                                   "--ca-cert",
                                   At(issuer + ".cer"),
                                   "--number",
                                   number,
                                   "--out",
                                   At(out)};
  args.insert(args.end(), extra.begin(), extra.end());
  Veltca(args);
}

void PkiWorld::AddToFolder(const std::string& store_name, const std::string& folder,
                           const std::string& kind, const Bytes& der,
                           const std::string& name) const {
  // Each call opens its own context and store, points the store at one folder, adds one item and
  // closes both handles again.
  const CertkitApi& ck = Certkit();
  CertkitProv prov = 0;
  // ASSERT_EQ returns from this void function on failure, so every later step of the call is
  // skipped.
  ASSERT_EQ(ck.CSPOpenContext(&prov, "", 25, 0, 0xF0000000, nullptr, nullptr, nullptr), 0);
  CertkitStore store = nullptr;
  ASSERT_EQ(ck.CrtOpenStore(3, prov, 0, 0, 0, &store), 0);
  // E.g. store "st-desk" and folder "LOCAL" give <work folder>/st-desk/LOCAL; the bare folder name
  // is passed as the second property value.
  const std::string path = StorePath(store_name) + "/" + folder;
  ASSERT_EQ(ck.CrtSetStoreProperty(store, 0, path.c_str(), folder.c_str(), nullptr, nullptr), 0);
  const auto size = static_cast<uint32_t>(der.size());
  // "ca" and "crl" pass `name` (the root's subject in Fill); any other kind, such as "user", adds
  // a plain certificate and ignores `name`.
  if (kind == "ca") {
    EXPECT_EQ(ck.AddCACertificate(store, name.c_str(), der.data(), size), 0) << folder;
  } else if (kind == "crl") {
    EXPECT_EQ(ck.AddCRL(store, name.c_str(), der.data(), size), 0) << folder;
  } else {
    EXPECT_EQ(ck.AddCertificate(store, der.data(), size), 0) << folder;
  }
  ck.CrtCloseStore(&store);
  ck.CSPCloseContext(&prov);
}

void PkiWorld::Fill(const std::string& owner, const std::string& crl,
                    const std::string& store) const {
  // The root is always added; owner and crl are each skipped when empty, so Fill("", "", s) gives
  // a store holding only ROOT.
  AddToFolder(store, "ROOT", "ca", Der("root.cer"), kRootName);
  if (!owner.empty()) AddToFolder(store, "MY", "user", Der(owner + ".cer"));
  if (!crl.empty()) AddToFolder(store, "CA", "crl", Der(crl), kRootName);
}

void PkiWorld::MakeParticipantStores(const std::vector<std::string>& names,
                                     const std::string& revoked) const {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // The i-th name gets serial 100+i, e.g. desk, peer, gone get 100, 101, 102.
    Participant(name, std::to_string(100 + i));
    // A second certificate for the same key, marked --exchange, goes to <name>.kx.cer.
    Veltca({"issue", "--ca-key", At("root.key"), "--ca-cert", At("root.cer"), "--key",
            At(name + ".key"), "--subject", "C=KZ;O=Bank;CN=" + name, "--serial", "1",
            "--key-serial", "--exchange", "--cert-out", At(name + ".kx.cer")});
  }
  // The CRL is made only after the loop, because revoking needs both certificate files of
  // `revoked`, which must therefore be one of `names`.
  std::vector<std::string> crl = {"--days", "10"};
  if (!revoked.empty()) {
    crl.insert(crl.end(),
               {"--revoke-cert", At(revoked + ".cer"), "--revoke-cert", At(revoked + ".kx.cer")});
  }
  Crl("root", "1", "root.crl", crl);
  for (const std::string& name : names) {
    // Fill supplies ROOT, the signature certificate in MY and the CRL in CA; the lines below add
    // the exchange certificate to MY and the CRL again to LOCAL.
    const std::string store = "st-" + name;
    Fill(name, "root.crl", store);
    AddToFolder(store, "MY", "user", Der(name + ".kx.cer"));
    AddToFolder(store, "LOCAL", "crl", Der("root.crl"), kRootName);
    // Every other participant goes into LOCAL, the revoked one included, so a refusal comes from
    // the CRL and not from a missing certificate.
    for (const std::string& other : names) {
      if (other == name) continue;
      // The key-exchange certificate first: veltca gives both the same key
      // algorithm, and a lookup by name and algorithm takes the first.
      for (const char* suffix : {".kx.cer", ".cer"}) {
        AddToFolder(store, "LOCAL", "user", Der(other + suffix));
      }
    }
  }
}

}  // namespace velt::trustcli::testing
