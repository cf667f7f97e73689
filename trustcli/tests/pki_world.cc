#include "trustcli/tests/pki_world.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testing/child_process.h"
#include "trustcli/tests/trustcli_library.h"

namespace velt::trustcli::testing {

PkiWorld::PkiWorld()
    : home_env_("VELT_HOME", home_.path()), registry_env_("VELT_REGISTRY", registry_.path()) {
  Veltca({"new-ca", "--subject", kRootName, "--serial", "1", "--key-out", At("root.key"),
          "--cert-out", At("root.cer"), "--key-set", "11", "--days", "3650"});
}

Bytes PkiWorld::Der(const std::string& name) const {
  const std::string s = ReadFile(At(name));
  return Bytes(s.begin(), s.end());
}

void PkiWorld::Veltca(const std::vector<std::string>& args) const {
  ::velt::testing::ChildProcess p(
      VELTCA_PATH, args, {{"VELT_HOME", home_.path()}, {"VELT_REGISTRY", registry_.path()}},
      dir_.path() + "/veltca.out");
  EXPECT_EQ(p.ExitCode(std::chrono::seconds(120)), 0) << args[0] << " " << args.back();
}

void PkiWorld::Participant(const std::string& name, const std::string& serial,
                           const std::string& issuer, const std::vector<std::string>& extra,
                           bool own) const {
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
  if (own) args.push_back("--key-serial");
  args.insert(args.end(), extra.begin(), extra.end());
  Veltca(args);
}

void PkiWorld::Crl(const std::string& issuer, const std::string& number, const std::string& out,
                   const std::vector<std::string>& extra) const {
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
  const CertkitApi& ck = Certkit();
  CertkitProv prov = 0;
  ASSERT_EQ(ck.CSPOpenContext(&prov, "", 25, 0, 0xF0000000, nullptr, nullptr, nullptr), 0);
  CertkitStore store = nullptr;
  ASSERT_EQ(ck.CrtOpenStore(3, prov, 0, 0, 0, &store), 0);
  const std::string path = StorePath(store_name) + "/" + folder;
  ASSERT_EQ(ck.CrtSetStoreProperty(store, 0, path.c_str(), folder.c_str(), nullptr, nullptr), 0);
  const auto size = static_cast<uint32_t>(der.size());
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
  AddToFolder(store, "ROOT", "ca", Der("root.cer"), kRootName);
  if (!owner.empty()) AddToFolder(store, "MY", "user", Der(owner + ".cer"));
  if (!crl.empty()) AddToFolder(store, "CA", "crl", Der(crl), kRootName);
}

}  // namespace velt::trustcli::testing
